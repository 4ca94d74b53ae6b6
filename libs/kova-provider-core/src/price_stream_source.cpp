// Names of the stream states.
#include "kova/provider/price_stream_source.hpp"

namespace kova::provider {

// Maps each stream state to a fixed lower-case word; a value outside the five listed falls past
// the switch and reads as "closed".
std::string_view state_name(StreamState state) noexcept {
  switch (state) {
    case StreamState::Connecting: return "connecting";
    case StreamState::Connected: return "connected";
    case StreamState::Reconnecting: return "reconnecting";
    case StreamState::Stale: return "stale";
    case StreamState::Closed: return "closed";
  }
  return "closed";
}

}  // namespace kova::provider
