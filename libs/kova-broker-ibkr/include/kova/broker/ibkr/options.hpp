// Interactive Brokers option pieces: the OCC symbol reader, the snapshot row of one contract,
// and its quote picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::broker::ibkr::options {

enum class OptionRight : std::uint8_t { Call, Put };

// One contract described by its OCC symbol.
struct OccContract {
  std::string symbol;  // upper case, the root without padding, then the 15-character tail
  std::string root;
  std::string expiry;  // "20" and YYMMDD
  double strike = 0;
  OptionRight right = OptionRight::Call;
  bool operator==(const OccContract&) const = default;
};

// Trimmed and upper-cased; at least 15 ASCII bytes; a root of letters, digits and "."; six
// digits, C or P, and eight strike digits (or "+" and seven). Not a calendar check. Logs nothing.
std::optional<OccContract> parse_occ_symbol(std::string_view text);

// The model computation of a snapshot.
struct OptionModel {
  std::optional<Decimal> implied_volatility;
  std::optional<double> delta;
  std::optional<double> gamma;
  std::optional<double> vega;
  std::optional<double> theta;
  std::optional<double> underlying_price;
  bool operator==(const OptionModel&) const = default;
};

// An error message the server sent for the request, kept beside the ticks it delivered.
struct SnapshotError {
  int code = 0;
  std::string text;
  bool operator==(const SnapshotError&) const = default;
};

// One contract's snapshot row.
struct IbkrOptionSnapshot {
  std::string symbol;
  std::optional<Decimal> bid;
  std::optional<Decimal> ask;
  std::optional<Decimal> bid_size;
  std::optional<Decimal> ask_size;
  std::optional<Decimal> last_price;
  std::optional<Decimal> volume;
  std::optional<OptionModel> model;
  bool delayed = false;
  timetext::Instant taken_at{};
  std::optional<SnapshotError> error;
  bool operator==(const IbkrOptionSnapshot&) const = default;
};

// None without a bid and an ask; else the row's quote, provider interactiveBrokers.
std::optional<domain::OptionQuote> quote_from_snapshot(const IbkrOptionSnapshot& row);

}  // namespace kova::broker::ibkr::options
