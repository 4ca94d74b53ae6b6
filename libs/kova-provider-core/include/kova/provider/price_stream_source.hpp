// A live price source as the stream hub drives it: the demand it follows, the ticks and the
// status it reports, and the set of symbols it can stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/watch.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider {

// The state of one stream connection, or of a whole stream.
enum class StreamState : std::uint8_t { Connecting = 0, Connected = 1, Reconnecting = 2, Stale = 3, Closed = 4 };

// "connecting", "connected", "reconnecting", "stale", "closed".
std::string_view state_name(StreamState state) noexcept;

// A state with an optional user sentence; copies share one immutable text.
struct StreamStatus {
  StreamState state = StreamState::Connecting;
  std::shared_ptr<const std::string> message;

  static StreamStatus of(StreamState state) { return StreamStatus{state, nullptr}; }
  static StreamStatus of(StreamState state, std::shared_ptr<const std::string> message) {
    return StreamStatus{state, std::move(message)};
  }
  std::optional<std::string_view> message_text() const {
    if (!message) return std::nullopt;
    return std::string_view(*message);
  }
  friend bool operator==(const StreamStatus& a, const StreamStatus& b) {
    return a.state == b.state && a.message_text() == b.message_text();
  }
};

// One price observation; the symbol is in the stream form (trimmed, ASCII upper case).
struct StreamTick {
  std::string symbol;
  kova::timetext::Instant ts{};
  Decimal price;
  std::optional<Decimal> bid;
  std::optional<Decimal> ask;
  std::optional<Decimal> volume;
};

using StreamDemand = std::vector<domain::RealtimeInstrument>;
using SymbolSet = std::unordered_set<std::string>;

class PriceStreamSource {
 public:
  virtual ~PriceStreamSource() = default;

  virtual ProviderId id() const noexcept = 0;
  // The live stream: follows the demand, puts every tick on the tick channel and replaces the
  // status on every change; ends when stopped (success) or on a failure it cannot cure.
  virtual async::Task<ProviderResult<void>> run(async::watch::Receiver<StreamDemand> demand,
                                                async::mpsc::Sender<StreamTick> ticks,
                                                async::watch::Sender<StreamStatus> status,
                                                async::CancellationToken stop) = 0;
  // The symbols the source can stream now, or none when they cannot be learnt.
  virtual async::Task<std::optional<SymbolSet>> stream_catalogue(async::CancellationToken token) = 0;
};

}  // namespace kova::provider
