// The price server's list of streamable symbols: one short sign-in exchange on a connection
// of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/lse/wire.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider::lse::realtime {

using namespace std::chrono_literals;

// From the established connection to the symbol list.
inline constexpr std::chrono::seconds kCatalogueDeadline = 12s;
// Name look-up, TCP, TLS and the WebSocket upgrade of every stream connection.
inline constexpr std::chrono::seconds kConnectTimeout = 10s;

// How a stream connection is opened.
struct StreamConnect {
  std::string url;                    // the price server's wss address
  std::optional<std::string> ca_pem;  // trust only this CA (tests)
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
};

// Connect, answer every "welcome" with the sign-in and every "authenticated" with the list
// request, and answer the rows of the first "symbols" frame after sign-in, in server order
// (rows that do not read are passed over). Fails with Cancelled, Unavailable (connection,
// deadline, stream end, send), MalformedResponse (not JSON, no symbol array) or the error
// frame's kind. Logs nothing.
async::Task<ProviderResult<std::vector<WebSocketCatalogRow>>> fetch_stream_catalogue(std::string_view key,
                                                                                     StreamConnect connect,
                                                                                     async::CancellationToken token);

}  // namespace kova::provider::lse::realtime
