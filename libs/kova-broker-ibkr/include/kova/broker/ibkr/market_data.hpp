// Market data of one option contract through the TWS API client: the messages a request yields,
// the tick rules that turn them into a quote row, and the 6-second snapshot of one contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/decimal/decimal.hpp"

namespace kova::broker::ibkr {

// The TWS API option contract of a request.
struct OptionContractSpec {
  std::string root;
  std::string expiry;  // "20" and YYMMDD
  double strike = 0;
  options::OptionRight right = options::OptionRight::Call;
  std::string exchange;
  std::string currency;
  bool operator==(const OptionContractSpec&) const = default;
};

// Exchange "SMART", currency "USD".
OptionContractSpec option_contract(const options::OccContract& contract);

// A price tick; `size` is set for the combined price-and-size form.
struct TickPrice {
  int field = 0;
  double price = 0;
  std::optional<Decimal> size;
};
struct TickSize {
  int field = 0;
  Decimal size;
};
// An option computation; absent figures are those the server left out.
struct TickOptionComputation {
  int field = 0;
  std::optional<double> implied_volatility;
  std::optional<double> delta;
  std::optional<double> gamma;
  std::optional<double> vega;
  std::optional<double> theta;
  std::optional<double> underlying_price;
};
// The market data type the server answers the request with (3 and 4 are delayed).
struct MarketDataTypeNotice {
  int type = 1;
};
// An error message of the request.
struct MarketDataError {
  int code = 0;
  std::string text;
  bool operator==(const MarketDataError&) const = default;
};
// An informational notice of the session; it ends nothing.
struct MarketDataNotice {
  int code = 0;
  std::string text;
};
// The end of a snapshot.
struct MarketDataEnd {};

using MarketDataMessage = std::variant<TickPrice, TickSize, TickOptionComputation, MarketDataTypeNotice,
                                       MarketDataError, MarketDataNotice, MarketDataEnd>;

enum class MarketDataMode : std::uint8_t { Snapshot, Streaming };

// One open market-data request.
class MarketDataStream {
 public:
  virtual ~MarketDataStream() = default;
  // The next message; none once the request's stream has ended. Cancellable at its wait.
  virtual async::Task<std::optional<MarketDataMessage>> next() = 0;
  // Cancels the request's subscription; nothing happens when it is closed already.
  virtual void cancel() = 0;
};

// The tick rules: prices above zero set bid (1), ask (2), last (4), delayed 66/67/68 the same and
// mark the row delayed; sizes of zero or more set bid size (0), ask size (3), volume (8), delayed
// 69/70/74 likewise; computations 10/11 rank 2, 12 rank 3, 13 rank 4 (80-83 delayed), the latest
// of the highest rank seen wins; a market data type above 2 marks the row delayed.
class OptionTickRow {
 public:
  explicit OptionTickRow(options::IbkrOptionSnapshot row) : row_(std::move(row)) {}
  // Answers whether the message was a tick (price, size or computation).
  bool apply(const MarketDataMessage& message);
  const options::IbkrOptionSnapshot& row() const { return row_; }
  options::IbkrOptionSnapshot& row() { return row_; }

 private:
  options::IbkrOptionSnapshot row_;
  int computation_rank_ = 0;
};

// An empty row for the symbol stamped with `taken_at`, with the messages applied in order.
options::IbkrOptionSnapshot option_quote_from_ticks(std::string symbol, const std::vector<MarketDataMessage>& ticks,
                                                    timetext::Instant taken_at);

class TwsSession;

// Longest wait for a snapshot's messages.
inline constexpr std::chrono::seconds kSnapshotWait{6};

// One snapshot request: messages until the end, an error of the request or 6 s; the ticks
// gathered so far make the row. An error keeps the ticks and rides on the row (logged at warn);
// an error before any tick answers RequestFailed with the server's code and text.
async::Task<std::expected<options::IbkrOptionSnapshot, IbkrLinkError>> contract_snapshot(
    std::shared_ptr<TwsSession> client, options::OccContract contract);

// The sentence of a server error message.
std::string server_error_text(const MarketDataError& error);

}  // namespace kova::broker::ibkr
