// Alpaca's paper trade-updates stream: authenticate with the key pair, listen to
// "trade_updates", and report each update. The session only wakes its caller; what an update
// means is read elsewhere (the order reconciler asks the REST interface).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/backoff.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"

namespace kova::provider::alpaca::trade_updates {

// What one message of the stream says.
enum class Signal : std::uint8_t { Authorized, Unauthorized, Listening, TradeUpdate, Other };

// The messages of one frame (a JSON object or an array of them), text or binary alike; a frame
// that is not JSON says nothing.
std::vector<Signal> read_frame(std::string_view bytes);

// The pause before reconnect attempt n (from 0) of a stream that keeps dropping at once: the
// reconnect schedule's, without its jitter.
std::chrono::milliseconds backoff(unsigned attempt);

struct SessionOptions {
  std::string url;  // "wss://host/stream"
  std::string key_id;
  std::string secret;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  async::BackoffSchedule reconnect;  // the waits between dials
  ~SessionOptions();
};

enum class SessionEnd : std::uint8_t { Unauthorized, Cancelled };

// Runs until Alpaca refuses the credentials or the token fires, reconnecting after a drop with
// the back-off (started over once a connection has listened for the schedule's steady time). `woken` runs on every trade update. Logs under
// kova.broker: trade_updates_listening (info), trade_updates_dropped and
// trade_updates_unauthorized (warn); the key pair never reaches a record.
async::Task<SessionEnd> run_session(SessionOptions options, std::function<void()> woken,
                                    async::CancellationToken token);

}  // namespace kova::provider::alpaca::trade_updates
