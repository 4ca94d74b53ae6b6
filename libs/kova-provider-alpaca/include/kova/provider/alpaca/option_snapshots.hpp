// Readers of Alpaca's option market data: one latest-quote object, one snapshot, and one page of
// the snapshot service. They never fail or log: unreadable members only make fields vanish.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/json/value.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::alpaca {

using domain::AlpacaOptionFeed;

// One contract of a snapshot page; at least one of quote, last price, volume, IV is present.
struct AlpacaOptionSnapshot {
  std::string symbol;  // normalised
  std::optional<domain::OptionQuote> quote;
  std::optional<Decimal> last_price;           // above zero
  std::optional<timetext::Instant> last_trade_at;  // only with a last price
  std::optional<Decimal> volume;               // zero or more
  std::optional<Decimal> implied_volatility;   // above zero, a fraction
  bool operator==(const AlpacaOptionSnapshot&) const = default;
};

struct AlpacaSnapshotPage {
  std::vector<AlpacaOptionSnapshot> snapshots;  // ascending symbol order
  std::optional<std::string> next_page_token;   // may be empty
};

// RFC 3339 text with an offset, or whole Unix seconds (milliseconds above 10,000,000,000).
std::optional<timetext::Instant> read_alpaca_time(const json::Value& value);

// A quote from "bp", "ap" (kept above zero; none without either), "bs", "as" (zero or more), "t".
std::optional<domain::OptionQuote> read_option_quote(std::string_view symbol, const json::Value& value,
                                                     AlpacaOptionFeed feed);
std::optional<AlpacaOptionSnapshot> read_option_snapshot(std::string_view name, const json::Value& value,
                                                         AlpacaOptionFeed feed);
AlpacaSnapshotPage read_snapshot_page(const json::Value& page, AlpacaOptionFeed feed);

// "opra" or "indicative".
std::string_view feed_word(AlpacaOptionFeed feed) noexcept;

}  // namespace kova::provider::alpaca
