// The candles request, the vendor's time values, history bars and option re-bucketing.
#include "kova/provider/lse/bars.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ascii.hpp"
#include "kova/async/task.hpp"
#include "kova/json/number.hpp"
#include "kova/provider/lse/client.hpp"

namespace kova::provider::lse {

namespace {

// Turns a history request into one candles request and the answer into ascending price bars, and
// reads macro observations from JSON. fetch_price_history drives the path: it checks the range and
// interval, picks the dataset word, fetches rows, converts them, sorts by time and, for options,
// merges bars into the wanted interval. The merge relies on that sort, because it compares a bar
// only with the last merged one. No state is kept between calls. One unreadable bar time fails a
// whole history, while unreadable macro rows are just dropped.
constexpr ProviderId kBarsProviderId = ProviderId::LondonStrategicEdge;
ProviderError bars_error(ProviderErrorKind kind, bool retryable) {
  return ProviderError{retryable, kBarsProviderId, kind};
}
ProviderError malformed() { return bars_error(ProviderErrorKind::MalformedResponse, true); }

using namespace std::chrono;

// Writes UTC without a zone suffix and with the fraction of a second dropped, so 14:30:05.9 on 5
// March 2024 becomes "2024-03-05T14:30:05". parse_bar_time reads the same zone-less form back as
// UTC.
std::string vendor_time(Instant t) {
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The time rounded down to a multiple of `step` seconds since 1970 (fraction dropped).
Instant floor_to(sys_seconds secs, std::int64_t step) {
  const std::int64_t s = secs.time_since_epoch().count();
  std::int64_t q = s / step;
  // Integer division rounds toward zero, so times before 1970 need one step more to round down.
  // With s = -1 and step = 300, q is 0 and the remainder -1, so q becomes -1 and the result is
  // -300.
  if (s % step < 0) --q;
  return Instant(seconds(q * step));
}

// Gives the UTC start of the interval that holds t. rebucket_bars treats bars with equal results
// as one bar, so two times in the same interval must map to exactly the same instant.
Instant bucket_start(Instant t, BarInterval interval) {
  const auto secs = floor<seconds>(t);
  switch (interval) {
    case BarInterval::FiveMinutes: return floor_to(secs, 300);
    case BarInterval::FifteenMinutes: return floor_to(secs, 900);
    case BarInterval::OneHour: return floor_to(secs, 3600);
    case BarInterval::OneDay: return floor<days>(secs);
    // Weeks cannot use floor_to, because day 0 of the Unix epoch was a Thursday and multiples of
    // seven days would start there.
    case BarInterval::OneWeek: {
      const auto day = floor<days>(secs);
      const weekday wd{day};
      // c_encoding counts Sunday as 0, so Monday gives (1 + 6) % 7 = 0 days back, Wednesday 2 and
      // Sunday 6.
      return day - days((wd.c_encoding() + 6) % 7);  // back to Monday
    }
    case BarInterval::OneMonth: {
      const year_month_day ymd{floor<days>(secs)};
      return sys_days{ymd.year() / ymd.month() / 1};
    }
    // One-minute bars and intervals without a case keep their time, so only bars with identical
    // times would merge.
    default: return t;
  }
}

}  // namespace

// An interval without a code gives nullopt, which fetch_price_history reports as an invalid
// request before anything is sent.
std::optional<std::string_view> interval_code(BarInterval interval) noexcept {
  switch (interval) {
    case BarInterval::OneMinute: return "1m";
    case BarInterval::FiveMinutes: return "5m";
    case BarInterval::FifteenMinutes: return "15m";
    case BarInterval::OneHour: return "1h";
    case BarInterval::OneDay: return "1d";
    case BarInterval::OneWeek: return "1w";
    case BarInterval::OneMonth: return "1mo";
    default: return std::nullopt;
  }
}

bool is_option_dataset(std::string_view dataset) noexcept { return dataset == "options" || dataset == "option"; }

// Chooses the dataset word for a class. Without a dataset the class fallback is used; a given one
// must match an accepted word exactly, case included, and is returned in the caller's own
// spelling. A class without a row, or a word of another class such as "fx" for Equity, gives
// CapabilityUnavailable, which is not retryable.
ProviderResult<std::string> category_for(domain::AssetClass asset_class, const std::optional<std::string>& dataset) {
  using domain::AssetClass;
  struct Row {
    AssetClass asset_class;
    std::string_view fallback;
    // Shorter lists are filled up with empty views, which the search below has to skip; otherwise
    // an empty dataset text would count as accepted.
    std::array<std::string_view, 4> accepted;
  };
  static constexpr std::array<Row, 8> kRows{{
      {AssetClass::Equity, "stocks", {"stocks"}},
      {AssetClass::Etf, "etf", {"etf", "etfs"}},
      {AssetClass::Index, "indices", {"index", "indices", "volatility", "currency_index"}},
      {AssetClass::Currency, "forex", {"fx", "forex", "currencies"}},
      {AssetClass::Commodity, "commodities", {"commodity", "commodities"}},
      {AssetClass::Future, "futures", {"eurex", "future", "futures"}},
      {AssetClass::Crypto, "crypto", {"crypto", "cryptocurrency", "cryptocurrencies"}},
      {AssetClass::Option, "options", {"option", "options"}},
  }};
  const auto unavailable = bars_error(ProviderErrorKind::CapabilityUnavailable, false);
  const auto row = std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.asset_class == asset_class; });
  if (row == kRows.end()) return std::unexpected(unavailable);
  if (!dataset) return std::string(row->fallback);
  const bool accepted = std::any_of(row->accepted.begin(), row->accepted.end(),
                                    [&](std::string_view w) { return !w.empty() && w == *dataset; });
  if (!accepted) return std::unexpected(unavailable);
  return *dataset;
}

std::pair<std::string, std::vector<std::pair<std::string, std::string>>> candle_request(const CandleQuery& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string path;
  // Option requests name the contract as "ticker" and carry no timeframe, which is why
  // fetch_price_history merges option bars itself.
  if (is_option_dataset(query.dataset)) {
    path = "/options/candles";
    pairs.emplace_back("ticker", query.symbol);
  } else {
    path = "/candles";
    pairs.emplace_back("symbol", query.symbol);
    pairs.emplace_back("dataset", query.dataset);
    pairs.emplace_back("timeframe", query.timeframe);
  }
  pairs.emplace_back("order", query.order);
  // A limit of 0 is sent as 1, and one above kCandleLimitMax is lowered to it.
  const std::uint16_t limit = std::clamp<std::uint16_t>(query.limit, 1, kCandleLimitMax);
  pairs.emplace_back("limit", std::to_string(limit));
  if (query.start) pairs.emplace_back("start", *query.start);
  if (query.end) pairs.emplace_back("end", *query.end);
  return {std::move(path), std::move(pairs)};
}

// The query and token are taken by value so that they live in the coroutine frame; the client is
// only referenced and must outlive the task. Request errors pass through unchanged, while rows
// that cannot be read become a retryable MalformedResponse.
async::Task<ProviderResult<std::vector<CandleRow>>> fetch_candles(const LseClient& client, CandleQuery query,
                                                                  async::CancellationToken token) {
  auto request = candle_request(query);
  auto answer = co_await client.get(std::move(request.first), std::move(request.second), std::move(token));
  if (!answer) co_return std::unexpected(answer.error());
  auto rows = read_candle_rows(*answer);
  if (!rows) co_return std::unexpected(malformed());
  co_return std::move(*rows);
}

// Accepts text or a whole number. Text is tried as full RFC 3339 first, then as a zone-less date
// and time, then as a bare date, which means midnight UTC. Fractional numbers and other JSON types
// are malformed.
ProviderResult<Instant> parse_bar_time(const json::Value& value) {
  if (value.is_string()) {
    const std::string& text = value.as_string();
    if (auto t = timetext::parse_rfc3339(text)) return *t;
    // The two zone-less forms are UTC: read them as if they carried "Z".
    if (text.size() > 10 && (text[10] == ' ' || text[10] == 'T')) {
      if (auto t = timetext::parse_rfc3339(text + "Z")) return *t;
    }
    if (text.size() == 10) {
      if (auto d = timetext::parse_date(text)) {
        if (auto t = timetext::to_instant(sys_days(*d))) return *t;
      }
    }
    return std::unexpected(malformed());
  }
  if (value.is_number() && json::is_whole_literal(value.number_text())) {
    auto n = json::parse_i64(value.number_text());
    if (!n) return std::unexpected(malformed());
    // Numbers above 10,000,000,000 are taken as milliseconds: 1,700,000,000,000 becomes
    // 1,700,000,000, while 1,700,000,000 stays as it is. As seconds the threshold lies in the year
    // 2286. Smaller values, negative ones included, are read as seconds.
    const std::int64_t secs = *n > 10'000'000'000 ? *n / 1000 : *n;
    if (auto t = timetext::instant_from_unix(secs)) return *t;
    return std::unexpected(malformed());
  }
  return std::unexpected(malformed());
}

// The row's time is the only part that can fail here. All four prices get the given currency and
// the kind Last.
ProviderResult<domain::PriceBar> candle_row_to_price_bar(const CandleRow& row, std::string_view currency) {
  auto time = parse_bar_time(row.timestamp);
  if (!time) return std::unexpected(time.error());
  const auto price = [&](Decimal v) { return domain::Price{v, std::string(currency), domain::PriceKind::Last}; };
  return domain::PriceBar{*time, price(row.open), price(row.high), price(row.low), price(row.close), row.volume};
}

// Needs bars in ascending time, since only the last output bar is considered for merging. Hourly
// example: 10:15 with open 5, high 7, low 4, close 6, volume 10 and 10:45 with 6, 8, 5, 7, 20 give
// one 10:00 bar with 5, 8, 4, 7, 30. The open is that of the first bar. Empty input gives an empty
// list, and a volume sum that overflows gives nullopt.
std::optional<std::vector<domain::PriceBar>> rebucket_bars(std::vector<domain::PriceBar> bars, BarInterval interval) {
  std::vector<domain::PriceBar> out;
  for (auto& bar : bars) {
    const auto start = bucket_start(bar.observed_at, interval);
    if (!out.empty() && out.back().observed_at == start) {
      auto& merged = out.back();
      if (bar.high.value > merged.high.value) merged.high = bar.high;
      if (bar.low.value < merged.low.value) merged.low = bar.low;
      // Input is ascending, so the latest bar seen so far supplies the close.
      merged.close = bar.close;
      auto volume = merged.volume.checked_add(bar.volume);
      if (!volume) return std::nullopt;
      merged.volume = *volume;
    } else {
      // The bar takes the bucket start as its time, which later bars of the same bucket are
      // compared with.
      bar.observed_at = start;
      out.push_back(std::move(bar));
    }
  }
  return out;
}

async::Task<ProviderResult<domain::PriceHistory>> fetch_price_history(const LseClient& client,
                                                                      domain::HistoryRequest query,
                                                                      async::CancellationToken token) {
  // Equal start and end pass; only a reversed range is refused.
  if (query.end < query.start) co_return std::unexpected(bars_error(ProviderErrorKind::InvalidRequest, false));
  const auto code = interval_code(query.interval);
  if (!code) co_return std::unexpected(bars_error(ProviderErrorKind::InvalidRequest, false));
  auto category = category_for(query.instrument.asset_class, query.provider_dataset);
  if (!category) co_return std::unexpected(category.error());
  // Rows are asked for newest first, and the sort below turns them round. For options the limit
  // counts rows before merging, so the history can hold fewer bars than the limit.
  CandleQuery candles{query.provider_symbol, *category, std::string(*code), "desc", query.limit,
                      vendor_time(query.start), vendor_time(query.end)};
  auto rows = co_await fetch_candles(client, std::move(candles), std::move(token));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<domain::PriceBar> bars;
  bars.reserve(rows->size());
  for (const auto& row : *rows) {
    // A history with a hole would chart as complete: one unreadable time fails it whole.
    auto bar = candle_row_to_price_bar(row, query.instrument.currency);
    if (!bar) co_return std::unexpected(bar.error());
    bars.push_back(std::move(*bar));
  }
  std::stable_sort(bars.begin(), bars.end(),
                   [](const domain::PriceBar& a, const domain::PriceBar& b) { return a.observed_at < b.observed_at; });
  if (is_option_dataset(*category) && query.interval != BarInterval::OneMinute) {
    auto merged = rebucket_bars(std::move(bars), query.interval);
    if (!merged) co_return std::unexpected(malformed());
    bars = std::move(*merged);
  }
  // The instrument is moved only here, because the loop above still reads its currency.
  co_return domain::PriceHistory{std::move(query.instrument), ProviderId::LondonStrategicEdge, query.interval,
                                 std::move(bars)};
}

// Skips items without a readable date or a finite value, and returns an empty list when the value
// is not an array. Several observations for one day are all kept, in their input order.
std::vector<std::pair<std::chrono::year_month_day, double>> read_macro_observations(const json::Value& value) {
  std::vector<std::pair<year_month_day, double>> out;
  if (!value.is_array()) return out;
  for (const auto& item : value.as_array()) {
    if (!item.is_object()) continue;
    const json::Value* date = item.find("date");
    // "ts" is read only when "date" is absent; a "date" of the wrong type drops the item instead.
    if (!date) date = item.find("ts");
    if (!date || !date->is_string() || date->as_string().size() < 10) continue;
    // Only the date part is parsed, so "2024-03-05T08:00:00Z" counts as 2024-03-05.
    auto day = timetext::parse_date(std::string_view(date->as_string()).substr(0, 10));
    if (!day) continue;
    const json::Value* v = item.find("value");
    if (!v) continue;
    double number = 0;
    if (v->is_number()) {
      number = json::parse_double(v->number_text());
    } else if (v->is_string()) {
      // Read without the process locale: a desktop locale would want a decimal comma.
      std::string_view text = trimmed(v->as_string());
      // std::from_chars does not accept a leading plus sign, so "+1.5" is read as "1.5".
      if (text.starts_with('+')) text.remove_prefix(1);
      if (text.empty()) continue;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The number must fill the whole text: "3.4%" is skipped, not read as 3.4.
      if (ec != std::errc() || end != text.data() + text.size()) continue;
    } else {
      continue;
    }
    // std::from_chars also accepts words such as "inf" and "nan", which would otherwise get
    // through.
    if (!std::isfinite(number)) continue;
    out.emplace_back(*day, number);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return sys_days(a.first) < sys_days(b.first); });
  return out;
}

}  // namespace kova::provider::lse
