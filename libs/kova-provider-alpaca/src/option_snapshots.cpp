// Alpaca option market-data readers.
#include "kova/provider/alpaca/option_snapshots.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "kova/domain/option_fields.hpp"
#include "kova/json/number.hpp"
#include "kova/text/ascii.hpp"

namespace kova::provider::alpaca {

namespace oc = domain::options_chain;

namespace {

// Reads option quotes, last trades, volume and implied volatility out of parsed JSON.
// read_snapshot_page walks the page's members and hands each to read_option_snapshot, which uses
// read_option_quote for the quote part. A figure that is missing or out of range becomes none
// instead of an error, and an entry left with no figure is dropped. Prices must be above zero,
// while sizes and volume may be zero.
std::optional<Decimal> above_zero(const json::Value* v) {
  if (!v) return std::nullopt;
  auto d = oc::json_value_to_decimal(*v);
  if (d && d->is_positive()) return d;
  return std::nullopt;
}

std::optional<Decimal> zero_or_more(const json::Value* v) {
  if (!v) return std::nullopt;
  auto d = oc::json_value_to_decimal(*v);
  if (d && !d->is_negative()) return d;
  return std::nullopt;
}

// A plain whole number within 64 bits: digits with an optional "-", no fraction or exponent.
std::optional<std::int64_t> whole_number(const std::string& text) {
  if (text.empty() || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  // strtoll reports overflow through errno but never clears it, so a value left by an earlier call
  // would look like a failure here.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // The end pointer must reach the last character, so text with anything after the digits is
  // refused rather than cut short.
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

}  // namespace

// Also forms the last part of the stream's url in option_stream_config, so a changed word changes
// the address that is connected to.
std::string_view feed_word(AlpacaOptionFeed feed) noexcept {
  return feed == AlpacaOptionFeed::Opra ? "opra" : "indicative";
}

std::optional<timetext::Instant> read_alpaca_time(const json::Value& value) {
  using namespace std::chrono;
  if (value.is_string()) {
    auto t = timetext::parse_rfc3339(value.as_string());
    if (!t) return std::nullopt;
    return *t;
  }
  if (!value.is_number()) return std::nullopt;
  auto n = whole_number(value.number_text());
  if (!n) return std::nullopt;
  // Numbers above ten billion are taken as milliseconds: 1700000000999 becomes 1700000000, losing
  // the fraction, while 1700000000 is already seconds and stays.
  const std::int64_t seconds = *n > 10'000'000'000LL ? *n / 1000 : *n;
  return timetext::instant_from_unix(seconds);
}

std::optional<domain::OptionQuote> read_option_quote(std::string_view symbol, const json::Value& value,
                                                     AlpacaOptionFeed feed) {
  if (!value.is_object()) return std::nullopt;
  auto bid = above_zero(value.find("bp"));
  auto ask = above_zero(value.find("ap"));
  // One usable side is enough: a bid of 0 with an ask of 1.25 gives a quote with no bid.
  if (!bid && !ask) return std::nullopt;
  domain::OptionQuote q;
  q.occ_symbol = text::to_ascii_upper(symbol);
  q.bid = bid;
  q.ask = ask;
  q.bid_size = zero_or_more(value.find("bs"));
  q.ask_size = zero_or_more(value.find("as"));
  // A time that does not read leaves observed_at empty and keeps the quote.
  if (const auto* t = value.find("t")) q.observed_at = read_alpaca_time(*t);
  q.provider = domain::ProviderId::Alpaca;
  q.indicative = feed == AlpacaOptionFeed::Indicative;
  q.delayed = false;
  return q;
}

std::optional<AlpacaOptionSnapshot> read_option_snapshot(std::string_view name, const json::Value& value,
                                                         AlpacaOptionFeed feed) {
  auto symbol = oc::normalize_contract_symbol(name);
  if (!symbol || !value.is_object()) return std::nullopt;
  AlpacaOptionSnapshot row;
  row.symbol = std::move(*symbol);
  if (const auto* quote = value.find("latestQuote")) row.quote = read_option_quote(row.symbol, *quote, feed);
  if (const auto* trade = value.find("latestTrade"); trade && trade->is_object()) {
    row.last_price = above_zero(trade->find("p"));
    // The trade's time is read only beside a usable price, so last_trade_at is never set alone.
    if (row.last_price) {
      if (const auto* t = trade->find("t")) row.last_trade_at = read_alpaca_time(*t);
    }
  }
  if (const auto* bar = value.find("dailyBar"); bar && bar->is_object()) row.volume = zero_or_more(bar->find("v"));
  if (const auto* iv = value.find("impliedVolatility"); iv && iv->is_number()) {
    const double d = json::parse_double(iv->number_text());
    if (std::isfinite(d)) {
      auto exact = Decimal::from_f64(d);
      // The sign is tested on the decimal, not the double, so the check holds for the value that
      // is stored.
      if (exact && exact->is_positive()) row.implied_volatility = exact;
    }
  }
  // A volume of zero counts as a figure here and keeps the row.
  if (!row.quote && !row.last_price && !row.volume && !row.implied_volatility) return std::nullopt;
  return row;
}

// A page that is not an object gives an empty result without a token, the same as a page with
// nothing in it.
AlpacaSnapshotPage read_snapshot_page(const json::Value& page, AlpacaOptionFeed feed) {
  AlpacaSnapshotPage out;
  if (!page.is_object()) return out;
  if (const auto* token = page.find("next_page_token"); token && token->is_string()) out.next_page_token = token->as_string();
  if (const auto* snapshots = page.find("snapshots"); snapshots && snapshots->is_object()) {
    for (const auto& member : snapshots->as_object()) {
      if (auto row = read_option_snapshot(member.key, member.value, feed)) out.snapshots.push_back(std::move(*row));
    }
  }
  return out;
}

}  // namespace kova::provider::alpaca
