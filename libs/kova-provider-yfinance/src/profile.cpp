// The company profile parser of quote-summary answers, and its request.
#include "kova/provider/yfinance/profile.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>
#include <limits>
#include <utility>

#include <locale.h>

#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/provider/yfinance/quote_summary.hpp"
#include "kova/provider/yfinance/summary_values.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::profile {

using domain::CompanyQuoteType;
using kova::json::Array;
using kova::json::Value;

namespace {

constexpr std::size_t kMaxOfficers = 8;
constexpr std::size_t kMaxRatings = 100;

using OptDecimal = std::optional<kova::Decimal>;

OptDecimal decimal_or(OptDecimal first, KeyPath fallback, const Value& root) {
  return first ? first : read_decimal_at(root, fallback);
}

std::uint32_t count_or_zero(const Value& entry, std::string_view key) {
  return read_count(at_path(entry, {key})).value_or(0);
}

std::optional<std::uint64_t> employee_count(const Value& root) {
  const auto value = read_decimal_at(root, {"assetProfile", "fullTimeEmployees"});
  if (!value) return std::nullopt;
  const auto whole = value->trunc();
  if (whole.is_negative()) return std::nullopt;
  const auto magnitude = whole.round_dp(0).magnitude();
  if (whole.round_dp(0).scale() != 0 || magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(magnitude);
}

std::string address_of(const Value& root) {
  std::string address;
  for (const auto key : {"city", "state", "country"}) {
    if (auto part = read_text(root, {"assetProfile", key})) {
      if (!address.empty()) address += ", ";
      address += *part;
    }
  }
  return address;
}

std::vector<domain::CompanyOfficer> officers_of(const Value& root) {
  std::vector<domain::CompanyOfficer> officers;
  const Array* list = list_at(root, {"assetProfile", "companyOfficers"});
  if (!list) return officers;
  for (const auto& entry : *list) {
    if (officers.size() == kMaxOfficers) break;
    auto name = read_text(entry, {"name"});
    if (!name) continue;
    officers.push_back({std::move(*name), read_text(entry, {"title"}).value_or("")});
  }
  return officers;
}

// Unicode simple upper case of one character through the C library's UTF-8 tables.
char32_t upper_char(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(kova::text::ascii_upper(static_cast<char>(c)));
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

}  // namespace

std::string map_sector(std::string_view sector) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSectors = {{
      {"Technology", "Information Technology"},
      {"Financial Services", "Financials"},
      {"Financial", "Financials"},
      {"Healthcare", "Health Care"},
      {"Basic Materials", "Materials"},
      {"Consumer Cyclical", "Consumer Discretionary"},
      {"Consumer Defensive", "Consumer Staples"},
  }};
  const auto trimmed = trim_space(sector);
  for (const auto& [yahoo, stored] : kSectors) {
    if (kova::text::equals_ignoring_ascii_case(trimmed, yahoo)) return std::string(stored);
  }
  return std::string(trimmed);
}

std::string map_rating_action(std::string_view action) {
  const std::string lower = kova::text::to_ascii_lower(trim_space(action));
  if (lower == "up") return "Upgrade";
  if (lower == "down") return "Downgrade";
  if (lower == "main") return "Maintains";
  if (lower == "init") return "Initiates";
  if (lower == "reit") return "Reiterates";
  if (lower.empty()) return lower;
  std::size_t pos = 0;
  const char32_t first = kova::text::next_char(lower, pos);
  std::string out;
  kova::text::append_utf8(out, upper_char(first));
  out.append(lower, pos);
  return out;
}

CompanyQuoteType quote_type_from_text(std::optional<std::string> text) {
  if (!text) return CompanyQuoteType::Other;
  const std::string type = trim_upper(*text);
  if (type == "EQUITY") return CompanyQuoteType::Equity;
  if (type == "ETF") return CompanyQuoteType::Etf;
  if (type == "MUTUALFUND" || type == "MONEYMARKET") return CompanyQuoteType::Fund;
  if (type == "INDEX") return CompanyQuoteType::Index;
  if (type == "CURRENCY") return CompanyQuoteType::Currency;
  if (type == "CRYPTOCURRENCY") return CompanyQuoteType::Cryptocurrency;
  if (type == "FUTURE") return CompanyQuoteType::Future;
  return CompanyQuoteType::Other;
}

std::optional<kova::Decimal> read_trend_estimate(const Value& result, std::string_view period) {
  const Array* trend = list_at(result, {"earningsTrend", "trend"});
  if (!trend) return std::nullopt;
  for (const auto& entry : *trend) {
    if (read_text(entry, {"period"}) != period) continue;
    return read_decimal_at(entry, {"earningsEstimate", "avg"});
  }
  return std::nullopt;
}

std::optional<domain::CompanyRecommendationTrend> read_rating_trend_row(const Value& entry) {
  const auto period = read_text(entry, {"period"});
  static constexpr std::array<std::string_view, 4> kPeriods = {"0m", "-1m", "-2m", "-3m"};
  const auto found = period ? std::find(kPeriods.begin(), kPeriods.end(), *period) : kPeriods.end();
  if (found == kPeriods.end()) return std::nullopt;
  domain::CompanyRecommendationTrend row{static_cast<std::uint8_t>(found - kPeriods.begin()),
                                         count_or_zero(entry, "strongBuy"),
                                         count_or_zero(entry, "buy"),
                                         count_or_zero(entry, "hold"),
                                         count_or_zero(entry, "sell"),
                                         count_or_zero(entry, "strongSell")};
  if (row.strong_buy == 0 && row.buy == 0 && row.hold == 0 && row.sell == 0 && row.strong_sell == 0) {
    return std::nullopt;
  }
  return row;
}

std::optional<domain::CompanyRatingChange> read_rating_change_row(const Value& entry) {
  auto date = read_epoch_date(entry, {"epochGradeDate"});
  if (!date) return std::nullopt;
  auto firm = read_text(entry, {"firm"});
  if (!firm) return std::nullopt;
  const auto positive = [](OptDecimal value) { return value && value->is_positive() ? value : std::nullopt; };
  return domain::CompanyRatingChange{std::move(*date),
                                     std::move(*firm),
                                     map_rating_action(read_text(entry, {"action"}).value_or("")),
                                     read_text(entry, {"toGrade"}).value_or(""),
                                     positive(read_decimal_at(entry, {"priorPriceTarget"})),
                                     positive(read_decimal_at(entry, {"currentPriceTarget"}))};
}

domain::CompanyOverview parse_company_profile(std::string_view ticker, const Value& result) {
  domain::CompanyOverview overview;
  const Value* asset = at_path(result, {"assetProfile"});
  if (!asset || asset->is_null()) overview.warnings.emplace_back(kNoDescriptionWarning);

  overview.ticker = std::string(ticker);
  auto name = read_text(result, {"price", "longName"});
  if (!name) name = read_text(result, {"price", "shortName"});
  overview.name = name.value_or(std::string(ticker));
  overview.quote_type = quote_type_from_text(read_text(result, {"price", "quoteType"}));

  auto& g = overview.general;
  g.description = read_text(result, {"assetProfile", "longBusinessSummary"}).value_or("");
  g.sector = map_sector(read_text(result, {"assetProfile", "sector"}).value_or(""));
  g.industry = read_text(result, {"assetProfile", "industry"}).value_or("");
  auto exchange = read_text(result, {"price", "exchangeName"});
  g.exchange = exchange ? *exchange : read_text(result, {"price", "exchange"}).value_or("");
  auto currency = read_text(result, {"price", "currency"});
  g.currency = currency ? *currency : read_text(result, {"summaryDetail", "currency"}).value_or("");
  g.country = read_text(result, {"assetProfile", "country"}).value_or("");
  g.web_url = domain::web_address_or_empty(read_text(result, {"assetProfile", "website"}).value_or(""));
  g.phone = read_text(result, {"assetProfile", "phone"}).value_or("");
  g.address = address_of(result);
  g.full_time_employees = employee_count(result);
  g.fiscal_year_end_month = read_epoch_month(result, {"defaultKeyStatistics", "lastFiscalYearEnd"});
  g.officers = officers_of(result);

  auto& s = overview.snapshot;
  const auto at = [&](KeyPath path) { return read_decimal_at(result, path); };
  s.price = decimal_or(at({"financialData", "currentPrice"}), {"price", "regularMarketPrice"}, result);
  s.market_cap = decimal_or(at({"summaryDetail", "marketCap"}), {"price", "marketCap"}, result);
  s.enterprise_value = at({"defaultKeyStatistics", "enterpriseValue"});
  s.trailing_pe = at({"summaryDetail", "trailingPE"});
  s.forward_pe = decimal_or(at({"summaryDetail", "forwardPE"}), {"defaultKeyStatistics", "forwardPE"}, result);
  s.price_to_book = at({"defaultKeyStatistics", "priceToBook"});
  s.price_to_sales = at({"summaryDetail", "priceToSalesTrailing12Months"});
  s.ev_to_ebitda = at({"defaultKeyStatistics", "enterpriseToEbitda"});
  s.ev_to_revenue = at({"defaultKeyStatistics", "enterpriseToRevenue"});
  s.revenue = at({"financialData", "totalRevenue"});
  s.net_income = at({"defaultKeyStatistics", "netIncomeToCommon"});
  s.profit_margin =
      decimal_or(at({"financialData", "profitMargins"}), {"defaultKeyStatistics", "profitMargins"}, result);
  s.operating_margin = at({"financialData", "operatingMargins"});
  s.return_on_equity = at({"financialData", "returnOnEquity"});
  s.return_on_assets = at({"financialData", "returnOnAssets"});
  s.dividend_yield = at({"summaryDetail", "trailingAnnualDividendYield"});
  s.forward_dividend_yield = s.dividend_yield;
  if (const auto rate = at({"summaryDetail", "dividendRate"}); rate && s.price && !s.price->is_zero()) {
    // A quotient beyond the decimal's range falls back to the trailing yield.
    if (auto quotient = rate->checked_div(*s.price)) s.forward_dividend_yield = *quotient;
  }
  s.payout_ratio = at({"summaryDetail", "payoutRatio"});
  s.five_year_average_dividend_yield_percent = at({"summaryDetail", "fiveYearAvgDividendYield"});
  s.ex_dividend_date = read_epoch_date(result, {"summaryDetail", "exDividendDate"});
  if (!s.ex_dividend_date) s.ex_dividend_date = read_epoch_date(result, {"calendarEvents", "exDividendDate"});
  s.dividend_date = read_epoch_date(result, {"calendarEvents", "dividendDate"});
  s.beta = decimal_or(at({"summaryDetail", "beta"}), {"defaultKeyStatistics", "beta"}, result);
  s.shares_outstanding = at({"defaultKeyStatistics", "sharesOutstanding"});
  s.float_shares = at({"defaultKeyStatistics", "floatShares"});
  s.shares_short = at({"defaultKeyStatistics", "sharesShort"});
  s.short_ratio = at({"defaultKeyStatistics", "shortRatio"});
  s.short_percent_of_float = at({"defaultKeyStatistics", "shortPercentOfFloat"});
  s.percent_held_by_insiders = at({"defaultKeyStatistics", "heldPercentInsiders"});
  s.percent_held_by_institutions = at({"defaultKeyStatistics", "heldPercentInstitutions"});
  s.week52_high = at({"summaryDetail", "fiftyTwoWeekHigh"});
  s.week52_low = at({"summaryDetail", "fiftyTwoWeekLow"});

  auto& e = overview.eps;
  e.estimate_current_quarter = read_trend_estimate(result, "0q");
  e.estimate_next_quarter = read_trend_estimate(result, "+1q");
  e.estimate_current_year = read_trend_estimate(result, "0y");
  e.estimate_next_year = read_trend_estimate(result, "+1y");
  e.trailing = at({"defaultKeyStatistics", "trailingEps"});

  auto& a = overview.analysts;
  if (const Array* trend = list_at(result, {"recommendationTrend", "trend"}); trend && !trend->empty()) {
    const auto current = std::find_if(trend->begin(), trend->end(),
                                      [](const Value& entry) { return read_text(entry, {"period"}) == "0m"; });
    const Value& counts = current != trend->end() ? *current : trend->front();
    a.strong_buy = count_or_zero(counts, "strongBuy");
    a.buy = count_or_zero(counts, "buy");
    a.hold = count_or_zero(counts, "hold");
    a.sell = count_or_zero(counts, "sell");
    a.strong_sell = count_or_zero(counts, "strongSell");
    for (const auto& entry : *trend) {
      if (auto row = read_rating_trend_row(entry)) a.rating_trend.push_back(*row);
    }
    std::stable_sort(a.rating_trend.begin(), a.rating_trend.end(),
                     [](const auto& x, const auto& y) { return x.months_ago < y.months_ago; });
  }
  a.consensus = read_text(result, {"financialData", "recommendationKey"});
  if (a.consensus == "none") a.consensus.reset();
  a.consensus_score = at({"financialData", "recommendationMean"});
  a.target_mean = at({"financialData", "targetMeanPrice"});
  a.target_high = at({"financialData", "targetHighPrice"});
  a.target_low = at({"financialData", "targetLowPrice"});
  a.target_analyst_count = read_count(at_path(result, {"financialData", "numberOfAnalystOpinions"}));
  if (const Array* history = list_at(result, {"upgradeDowngradeHistory", "history"})) {
    for (const auto& entry : *history) {
      if (auto row = read_rating_change_row(entry)) a.ratings.push_back(std::move(*row));
    }
    std::stable_sort(a.ratings.begin(), a.ratings.end(), [](const auto& x, const auto& y) { return x.date > y.date; });
    if (a.ratings.size() > kMaxRatings) a.ratings.resize(kMaxRatings);
  }
  if (!a.target_mean && a.ratings.empty()) overview.warnings.emplace_back(kNoCoverageWarning);
  return overview;
}

async::Task<ProviderResult<domain::CompanyOverview>> fetch_profile(const YahooSession& session, std::string ticker,
                                                                   async::CancellationToken token) {
  auto symbol = normalize_symbol(ticker);
  if (!symbol) co_return std::unexpected(symbol.error());
  std::string modules(kProfileModules);
  auto result = co_await quote_summary_with_session_retry(session, *symbol, modules, token);
  if (!result) co_return std::unexpected(result.error());
  co_return parse_company_profile(*symbol, *result);
}

}  // namespace kova::provider::yfinance::profile
