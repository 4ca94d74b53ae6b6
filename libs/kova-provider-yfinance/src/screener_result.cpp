// The equity screener call: paging, row conversion, local filters and the result.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/provider/yfinance/convert.hpp"
#include "kova/provider/yfinance/screener.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::screener {

using domain::EquityScreenerRow;
using domain::EquityScreenerSortField;

namespace {

constexpr std::uint32_t kCandidateLimit = 2000;
constexpr std::uint32_t kMaxPage = 250;

std::optional<std::string> clean_text(const std::optional<std::string>& text, std::size_t chars) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_space(*text);
  if (trimmed.empty() || has_control_character(trimmed)) return std::nullopt;
  return kova::text::take_chars(trimmed, chars);
}

std::optional<kova::Decimal> positive(std::optional<kova::Decimal> d) {
  return d && d->is_positive() ? d : std::nullopt;
}
std::optional<kova::Decimal> not_negative(std::optional<kova::Decimal> d) {
  return d && !d->is_negative() ? d : std::nullopt;
}

bool is_primary_exchange_code(std::string_view code) {
  for (const auto c : {"ase", "nms", "ngm", "ncm", "nyq"}) {
    if (kova::text::equals_ignoring_ascii_case(code, c)) return true;
  }
  return false;
}

bool is_primary_listing(const std::optional<std::string>& label) {
  if (!label) return false;
  for (const auto c : {"ase", "ncm", "ngm", "nms", "nyq", "nyse", "nasdaqgs", "nasdaqgm", "nasdaqcm", "nyse american"}) {
    if (kova::text::equals_ignoring_ascii_case(*label, c)) return true;
  }
  return false;
}

const std::optional<kova::Decimal>& sort_value(const EquityScreenerRow& row, EquityScreenerSortField field) {
  using F = EquityScreenerSortField;
  switch (field) {
    case F::MarketCap: return row.market_cap;
    case F::LastPrice: return row.last_price;
    case F::ChangePercent: return row.change_percent;
    case F::Volume: return row.volume;
    case F::AverageVolume: return row.average_volume;
    case F::TrailingPe: return row.trailing_pe;
    case F::PriceToBook: return row.price_to_book;
    case F::DividendYield: return row.dividend_yield;
    case F::Ticker: break;
  }
  static const std::optional<kova::Decimal> none;
  return none;
}

// Ascending order; an empty figure is smaller than any value.
bool less(const EquityScreenerRow& a, const EquityScreenerRow& b, EquityScreenerSortField field) {
  if (field == EquityScreenerSortField::Ticker) return a.instrument.symbol < b.instrument.symbol;
  const auto& x = sort_value(a, field);
  const auto& y = sort_value(b, field);
  if (!y) return false;
  if (!x) return true;
  return *x < *y;
}

std::uint32_t clamp_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<EquityScreenerRow> convert_row(const wire::YahooRow& row) {
  if (!row.quote_type || !kova::text::equals_ignoring_ascii_case(trim_space(*row.quote_type), "equity")) return std::nullopt;
  if (!row.symbol) return std::nullopt;
  auto symbol = normalize_provider_symbol(*row.symbol);
  if (!symbol) return std::nullopt;
  if (!row.currency) return std::nullopt;
  auto currency = domain::parse_currency_code(*row.currency);
  if (!currency) return std::nullopt;

  EquityScreenerRow out;
  const auto full_name = clean_text(row.full_exchange_name, 80);
  const auto code = clean_text(row.exchange, 20);
  out.exchange = full_name ? full_name : code;
  const auto region = clean_text(row.region, 40);
  std::string market = "GLOBAL";
  if ((region && kova::text::equals_ignoring_ascii_case(*region, "us")) || (code && is_primary_exchange_code(*code))) {
    market = "US";
  } else if (code) {
    market = take_ascii_alphanumerics(*code, 16);
  }
  auto id = domain::parse_instrument_id("equity:" + market + ":" + *symbol);
  if (!id) return std::nullopt;
  std::string display = *symbol;
  for (const auto* name : {&row.long_name, &row.short_name, &row.display_name}) {
    if (auto cleaned = clean_text(*name, 200)) {
      display = std::move(*cleaned);
      break;
    }
  }
  out.instrument = domain::Instrument{std::move(*id),          *symbol,        std::move(display),
                                      domain::AssetClass::Equity, std::move(*currency), out.exchange,
                                      kova::Decimal::one()};
  if (region) out.country = kova::text::equals_ignoring_ascii_case(*region, "us") ? std::string("United States") : *region;
  out.sector = clean_text(row.sector, 80);
  out.industry = clean_text(row.industry, 120);
  out.last_price = positive(decimal_from_number(row.regular_market_price));
  out.change_amount = decimal_from_number(row.regular_market_change);
  out.change_percent = decimal_from_number(row.regular_market_change_percent);
  out.volume = not_negative(decimal_from_number(row.regular_market_volume));
  out.average_volume = positive(decimal_from_number(row.average_daily_volume_3_month));
  out.market_cap = not_negative(decimal_from_number(row.market_cap));
  out.forward_pe = decimal_from_number(row.forward_pe);
  out.trailing_pe = decimal_from_number(row.trailing_pe);
  out.price_to_book = decimal_from_number(row.price_to_book);
  out.dividend_yield = decimal_from_number(row.dividend_yield);
  out.eps_forward = decimal_from_number(row.eps_forward);
  out.eps_trailing = decimal_from_number(row.eps_trailing_twelve_months);
  out.shares_outstanding = not_negative(decimal_from_number(row.shares_outstanding));
  out.book_value = decimal_from_number(row.book_value);
  out.fifty_two_week_high = positive(decimal_from_number(row.fifty_two_week_high));
  out.fifty_two_week_low = positive(decimal_from_number(row.fifty_two_week_low));
  out.fifty_day_average = positive(decimal_from_number(row.fifty_day_average));
  out.two_hundred_day_average = positive(decimal_from_number(row.two_hundred_day_average));
  if (out.volume && out.average_volume) {
    if (auto ratio = out.volume->checked_div(*out.average_volume)) out.relative_volume = *ratio;
  }
  return out;
}

async::Task<ProviderResult<domain::EquityScreenerResult>> screen(const YahooSession& session,
                                                                 domain::EquityScreenerRequest request,
                                                                 async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  auto query = build_query(request);
  if (!query) co_return std::unexpected(query.error());
  const bool relative_mode =
      std::any_of(request.filters.begin(), request.filters.end(),
                  [](const auto& f) { return f.field == domain::EquityScreenerFilterField::RelativeVolume; });
  const std::uint32_t page = std::max<std::uint32_t>(request.page, 1);
  const std::uint32_t local_offset = (page - 1) * request.page_size;
  // The rows passing the local filters are counted, so that a page is cut from them alone.
  const std::uint64_t target = relative_mode ? kCandidateLimit : std::uint64_t{local_offset} + request.page_size;
  const std::string wanted_currency = trim_upper(request.currency);

  std::vector<EquityScreenerRow> rows;
  std::unordered_set<std::string> symbols;
  std::uint64_t converted = 0;
  std::uint64_t yahoo_offset = 0;
  std::uint64_t total = 0;
  const auto collected = [&] { return relative_mode ? converted : rows.size(); };
  while (collected() < target) {
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(target - collected(), kMaxPage));
    auto answer = co_await fetch_screener_page(session, *query, clamp_u32(yahoo_offset), size, request.sort,
                                               request.direction, token);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->total) total = clamp_u32(*answer->total);
    for (const auto& raw : answer->quotes) {
      auto row = convert_row(raw);
      if (!row) continue;
      ++converted;
      if (!symbols.insert(row->instrument.symbol).second) continue;
      if (request.primary_only && !is_primary_listing(row->exchange)) continue;
      if (row->instrument.currency != wanted_currency) continue;
      if (request.hide_no_trades && !(row->volume && row->volume->is_positive())) continue;
      rows.push_back(std::move(*row));
    }
    if (answer->quotes.size() < size) break;
    yahoo_offset = std::min<std::uint64_t>(yahoo_offset + size, std::numeric_limits<std::uint32_t>::max());
    if (total >= 1 && yahoo_offset >= total) break;
  }

  bool bounded = false;
  if (relative_mode) {
    std::erase_if(rows, [&](const EquityScreenerRow& row) {
      if (!row.relative_volume) return true;
      for (const auto& f : request.filters) {
        if (f.field != domain::EquityScreenerFilterField::RelativeVolume) continue;
        if (f.minimum && *row.relative_volume < *f.minimum) return true;
        if (f.maximum && *row.relative_volume > *f.maximum) return true;
      }
      return false;
    });
    const bool descending = request.direction == domain::SortDirection::Descending;
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return descending ? less(b, a, request.sort) : less(a, b, request.sort);
    });
    bounded = total >= kCandidateLimit + 1;
    total = clamp_u32(rows.size());
  }
  const std::size_t start = std::min<std::size_t>(local_offset, rows.size());
  const std::size_t end = std::min<std::size_t>(start + request.page_size, rows.size());
  std::vector<EquityScreenerRow> page_rows(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                                           std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));

  domain::EquityScreenerResult result;
  result.provider = ProviderId::YFinance;
  result.generated_at = async::wall_now();
  result.source = "Yahoo Finance equity screener";
  result.universe = request.universe;
  using U = domain::EquityScreenerUniverse;
  const char* index = nullptr;
  switch (request.universe) {
    case U::Sp500: index = "S&P 500"; break;
    case U::Nasdaq100: index = "Nasdaq 100"; break;
    case U::Dow30: index = "Dow 30"; break;
    case U::Russell2000: index = "Russell 2000"; break;
    default: break;
  }
  result.approximate_universe = index != nullptr;
  if (index) {
    result.warnings.push_back(std::string("Yahoo does not expose exact ") + index +
                              " membership; a documented market-cap approximation is used.");
  }
  if (bounded) {
    result.warnings.push_back("Relative-volume filtering is bounded to the first " + std::to_string(kCandidateLimit) +
                              " Yahoo candidates.");
  }
  if (wanted_currency != "USD") {
    result.warnings.emplace_back("Yahoo values are not converted; only rows already reported in the selected currency are shown.");
  }
  result.coverage = {clamp_u32(total), clamp_u32(page_rows.size()), request.page, request.page_size, bounded};
  result.rows = std::move(page_rows);
  co_return result;
}

}  // namespace kova::provider::yfinance::screener
