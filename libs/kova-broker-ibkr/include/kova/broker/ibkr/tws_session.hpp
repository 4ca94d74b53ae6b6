// What the adapter asks of a connected TWS API session for option market data. The socket
// client stands behind this interface; tests script it.
#pragma once

#include <expected>
#include <memory>

#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/market_data.hpp"
#include "kova/broker/ibkr/options.hpp"

namespace kova::broker::ibkr {

// The first server version that takes market data type requests.
inline constexpr int kMarketDataTypeVersion = 55;
// Delayed market data when no live subscription exists.
inline constexpr int kDelayedMarketData = 3;

class TwsSession {
 public:
  virtual ~TwsSession() = default;
  virtual int server_version() const = 0;
  virtual async::Task<std::expected<void, TwsApiError>> request_market_data_type(int type) = 0;
  // One market-data snapshot of the contract; the row's symbol is the contract's.
  virtual async::Task<std::expected<options::IbkrOptionSnapshot, TwsApiError>> option_snapshot(
      options::OccContract contract) = 0;
  // Opens a market-data request for the contract: snapshot mode closes it after one set of
  // ticks (no generic ticks, no regulatory snapshot); streaming mode runs until cancelled.
  virtual async::Task<std::expected<std::unique_ptr<MarketDataStream>, TwsApiError>> request_market_data(
      OptionContractSpec contract, MarketDataMode mode) = 0;
  virtual async::Task<void> shutdown() = 0;
};

// A pause of 250 ms, then the session's shutdown.
async::Task<void> close_session(std::shared_ptr<TwsSession> session);

}  // namespace kova::broker::ibkr
