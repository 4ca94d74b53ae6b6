// The equity screener query and its page request.
#include "kova/provider/yfinance/screener.hpp"

#include <algorithm>

#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/http/message.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/text/ascii.hpp"
#include "request.hpp"
#include "screener_tables.hpp"

namespace kova::provider::yfinance::screener {

using domain::EquityScreenerFilterField;
using domain::EquityScreenerFilterKind;
using domain::EquityScreenerUniverse;
using kova::json::Array;
using kova::json::Object;
using kova::json::Value;

static_assert(!kIndustries.back().empty(), "every industry of the table is named");

namespace {

const ProviderError kInvalid = yahoo_error(ProviderErrorKind::InvalidRequest, false);

Value group(std::string_view op, Array operands) {
  Object o;
  o.set("operator", Value(op));
  o.set("operands", Value(std::move(operands)));
  return Value(std::move(o));
}

Value number(std::int64_t n) { return Value(n); }

Value match_nothing() { return clause("LT", "intradayprice", number(0)); }

void market_cap(std::vector<Value>& out, std::string_view op, std::int64_t bound) {
  out.push_back(clause(op, "intradaymarketcap", number(bound)));
}

void sector_is(std::vector<Value>& out, std::string_view sector) { out.push_back(clause("EQ", "sector", Value(sector))); }

void universe_clauses(EquityScreenerUniverse universe, std::vector<Value>& out) {
  using U = EquityScreenerUniverse;
  switch (universe) {
    case U::AllUsEquities: break;
    case U::Sp500: market_cap(out, "GTE", 8'000'000'000); break;
    case U::Nasdaq100:
      out.push_back(any_of("exchange", {"NMS", "NGM", "NCM"}));
      market_cap(out, "GTE", 5'000'000'000);
      break;
    case U::Dow30: market_cap(out, "GTE", 10'000'000'000); break;
    case U::Russell2000:
      market_cap(out, "GTE", 300'000'000);
      market_cap(out, "LTE", 10'000'000'000);
      break;
    case U::Technology: sector_is(out, "Technology"); break;
    case U::Healthcare: sector_is(out, "Healthcare"); break;
    case U::Financials: sector_is(out, "Financial Services"); break;
    case U::Consumer: out.push_back(any_of("sector", {"Consumer Cyclical", "Consumer Defensive"})); break;
    case U::Energy: sector_is(out, "Energy"); break;
    case U::Industrials: sector_is(out, "Industrials"); break;
    case U::Utilities: sector_is(out, "Utilities"); break;
    case U::CommunicationServices: sector_is(out, "Communication Services"); break;
    case U::RealEstate: sector_is(out, "Real Estate"); break;
    case U::BasicMaterials: sector_is(out, "Basic Materials"); break;
    case U::MegaCap: market_cap(out, "GTE", 200'000'000'000); break;
    case U::LargeCap:
      market_cap(out, "GTE", 10'000'000'000);
      market_cap(out, "LTE", 200'000'000'000);
      break;
    case U::MidCap:
      market_cap(out, "GTE", 2'000'000'000);
      market_cap(out, "LTE", 10'000'000'000);
      break;
    case U::SmallCap:
      market_cap(out, "GTE", 300'000'000);
      market_cap(out, "LTE", 2'000'000'000);
      break;
  }
}

bool is_list_field(EquityScreenerFilterField field) {
  using F = EquityScreenerFilterField;
  return field == F::Venue || field == F::HeadquartersCountry || field == F::Sector || field == F::Industry;
}

// A headquarters country as Yahoo's region code: a two-letter code, or a few common names.
std::optional<std::string> region_code(std::string_view value) {
  const std::string text = trim_upper(value);
  if (text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
      std::isalpha(static_cast<unsigned char>(text[1]))) {
    return std::string{static_cast<char>(std::tolower(text[0])), static_cast<char>(std::tolower(text[1]))};
  }
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"UNITED STATES", "us"}, {"USA", "us"},         {"CHINA", "cn"},       {"CANADA", "ca"},
      {"UNITED KINGDOM", "gb"}, {"ISRAEL", "il"},     {"NETHERLANDS", "nl"}, {"IRELAND", "ie"},
      {"SWITZERLAND", "ch"},  {"GERMANY", "de"},      {"JAPAN", "jp"},       {"INDIA", "in"},
      {"BRAZIL", "br"},       {"BERMUDA", "bm"},      {"CAYMAN ISLANDS", "ky"}, {"HONG KONG", "hk"},
      {"TAIWAN", "tw"},       {"SINGAPORE", "sg"},    {"FRANCE", "fr"},      {"AUSTRALIA", "au"}};
  for (const auto& [name, code] : kNames) {
    if (text == name) return std::string(code);
  }
  return std::nullopt;
}

// Every row Yahoo sends here is of region "us" (the base clause): a country list is built from
// its values against that, so that excluding another country excludes nothing.
Value country_clause(const domain::EquityScreenerFilter& filter) {
  std::vector<std::string> codes;
  for (const auto& value : filter.values) {
    if (auto code = region_code(value)) codes.push_back(std::move(*code));
  }
  const bool names_us = std::find(codes.begin(), codes.end(), "us") != codes.end();
  if (filter.exclude) return names_us ? match_nothing() : clause("EQ", "region", Value("us"));
  return any_of("region", codes);
}

template <std::size_t N>
std::vector<std::string> allowed_except(const std::array<std::string_view, N>& allowed,
                                        const std::vector<std::string>& excluded) {
  std::vector<std::string> out;
  for (const auto entry : allowed) {
    const bool hit = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return kova::text::equals_ignoring_ascii_case(e, entry); });
    if (!hit) out.emplace_back(entry);
  }
  return out;
}

Value list_clause(const domain::EquityScreenerFilter& filter) {
  using F = EquityScreenerFilterField;
  if (filter.field == F::HeadquartersCountry) return country_clause(filter);
  const std::string_view yahoo_field = kFilterFields[static_cast<std::size_t>(filter.field)];
  const std::vector<std::string> candidates = filter.field == F::Venue ? venue_codes(filter.values) : filter.values;
  if (!filter.exclude) return any_of(yahoo_field, candidates);
  switch (filter.field) {
    case F::Venue: return any_of(yahoo_field, allowed_except(kScreenerExchanges, candidates));
    case F::Sector: return any_of(yahoo_field, allowed_except(kSectors, candidates));
    default: return any_of(yahoo_field, allowed_except(kIndustries, candidates));
  }
}

}  // namespace

Value clause(std::string_view op, std::string_view field, Value value) {
  return group(op, Array{Value(field), std::move(value)});
}

Value all_of(std::vector<Value> clauses) {
  if (clauses.size() == 1) return std::move(clauses.front());
  return group("AND", Array(std::make_move_iterator(clauses.begin()), std::make_move_iterator(clauses.end())));
}

Value any_of(std::string_view field, const std::vector<std::string>& values) {
  if (values.empty()) return match_nothing();
  if (values.size() == 1) return clause("EQ", field, Value(values.front()));
  Array operands;
  for (const auto& v : values) operands.push_back(clause("EQ", field, Value(v)));
  return group("OR", std::move(operands));
}

ProviderResult<Value> bound_value(kova::Decimal value) {
  auto parsed = kova::json::parse(domain::decimal_to_plain_string(value));
  if (!parsed || !parsed->is_number()) return std::unexpected(kInvalid);
  return std::move(*parsed);
}

std::vector<std::string> venue_codes(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const std::string venue = trim_upper(name);
    if (venue == "NASDAQ") {
      out.insert(out.end(), {"NMS", "NGM", "NCM"});
    } else if (venue == "NYSE") {
      out.emplace_back("NYQ");
    } else if (venue == "NYSE AMERICAN" || venue == "AMEX") {
      out.emplace_back("ASE");
    }
  }
  return out;
}

ProviderResult<Value> build_query(const domain::EquityScreenerRequest& request) {
  std::vector<Value> clauses;
  clauses.push_back(clause("EQ", "region", Value("us")));
  clauses.push_back(clause("GT", "intradayprice", number(0)));
  if (request.primary_only) {
    clauses.push_back(any_of("exchange", std::vector<std::string>(kPrimaryExchanges.begin(), kPrimaryExchanges.end())));
  }
  if (request.hide_no_trades) clauses.push_back(clause("GT", "dayvolume", number(0)));
  universe_clauses(request.universe, clauses);
  for (const auto& filter : request.filters) {
    if (filter.field == EquityScreenerFilterField::RelativeVolume) continue;
    const bool list_field = is_list_field(filter.field);
    if ((filter.kind == EquityScreenerFilterKind::List) != list_field) return std::unexpected(kInvalid);
    if (list_field) {
      clauses.push_back(list_clause(filter));
      continue;
    }
    const std::string_view yahoo_field = kFilterFields[static_cast<std::size_t>(filter.field)];
    if (filter.minimum) {
      auto bound = bound_value(*filter.minimum);
      if (!bound) return std::unexpected(bound.error());
      clauses.push_back(clause("GTE", yahoo_field, std::move(*bound)));
    }
    if (filter.maximum) {
      auto bound = bound_value(*filter.maximum);
      if (!bound) return std::unexpected(bound.error());
      clauses.push_back(clause("LTE", yahoo_field, std::move(*bound)));
    }
  }
  return all_of(std::move(clauses));
}

std::string_view sort_field_name(domain::EquityScreenerSortField field) {
  return kSortFields[static_cast<std::size_t>(field)];
}

async::Task<ProviderResult<wire::YahooScreenerResult>> post_screener_page(
    const YahooSession& session, SessionCredentials credentials, const Value& query, std::uint32_t offset,
    std::uint32_t size, domain::EquityScreenerSortField sort, domain::SortDirection direction,
    async::CancellationToken token) {
  std::string body;
  kova::json::Writer w(body);
  w.begin_object();
  w.key("offset").integer(offset);
  w.key("size").integer(size);
  w.key("sortField").string(sort_field_name(sort));
  w.key("sortType").string(direction == domain::SortDirection::Descending ? "DESC" : "ASC");
  w.key("quoteType").string("EQUITY");
  w.key("query").value(query);
  w.key("userId").string("");
  w.key("userIdType").string("guid");
  w.end_object();
  auto request = http::Request::post(http::join_url(session.endpoints().query1, "/v1/finance/screener"),
                                     std::move(body), "application/json");
  request.query = {{"corsDomain", cors_domain(session.endpoints())},
                   {"formatted", "false"},
                   {"lang", "en-US"},
                   {"region", "US"},
                   {"crumb", credentials.crumb}};
  request.headers.emplace_back("Cookie", credentials.cookie);
  request.max_body_bytes = kJsonBodyCap;
  auto answer = co_await send_request(session.endpoint(), std::move(request), token);
  if (!answer) co_return std::unexpected(answer.error());
  auto decoded = wire::read_equity_screener(answer->body);
  if (!decoded || decoded->finance.result.empty()) {
    co_return std::unexpected(yahoo_error(ProviderErrorKind::MalformedResponse));
  }
  co_return std::move(decoded->finance.result.front());
}

async::Task<ProviderResult<wire::YahooScreenerResult>> fetch_screener_page(
    const YahooSession& session, const Value& query, std::uint32_t offset, std::uint32_t size,
    domain::EquityScreenerSortField sort, domain::SortDirection direction, async::CancellationToken token) {
  co_return co_await session.run_with_refresh<wire::YahooScreenerResult>(
      token, [&](SessionCredentials credentials) {
        return post_screener_page(session, std::move(credentials), query, offset, size, sort, direction, token);
      });
}

}  // namespace kova::provider::yfinance::screener
