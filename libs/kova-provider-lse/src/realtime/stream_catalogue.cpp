// The catalogue exchange: sign in, ask for the symbol list, read it; one connection, 12 s.
#include "kova/provider/lse/realtime/stream_catalogue.hpp"

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/lse/realtime/messages.hpp"
#include "kova/ws/client.hpp"

namespace kova::provider::lse::realtime {

namespace {

// Fetches the list of streamable symbols over a connection of its own, driven by the server's
// frames. "welcome" is answered with the key, "authenticated" with the request for the list, and
// "symbols" ends the exchange with the parsed rows. Frames of other types are skipped, while an
// error frame, bad JSON, a cancel or the deadline ends it with a ProviderError.
constexpr ProviderId kLse = ProviderId::LondonStrategicEdge;
ProviderError fail(ProviderErrorKind kind) { return ProviderError{true, kLse, kind}; }

}  // namespace

// The key is only viewed, so its bytes must stay valid until the task has finished. The connect
// settings are taken by value and moved from.
async::Task<ProviderResult<std::vector<WebSocketCatalogRow>>> fetch_stream_catalogue(std::string_view key,
                                                                                     StreamConnect connect,
                                                                                     async::CancellationToken token) {
  using Result = ProviderResult<std::vector<WebSocketCatalogRow>>;
  ws::Options options;
  options.url = std::move(connect.url);
  options.ca_pem = std::move(connect.ca_pem);
  options.connect_timeout = connect.connect_timeout;
  // The one large message is the list of stream symbols: tens of thousands of short rows fit.
  options.max_message_bytes = 8u * 1024 * 1024;
  auto connection = co_await ws::Connection::connect(std::move(options), token);
  if (!connection) {
    co_return Result(std::unexpected(
        fail(connection.error().kind == ws::ErrorKind::Cancelled || token.is_cancelled() ? ProviderErrorKind::Cancelled
                                                                                        : ProviderErrorKind::Unavailable)));
  }
  // One fixed point in time for all reads, taken after the connect, which has its own timeout.
  // Skipped frames therefore do not extend the wait.
  const auto deadline = async::now() + kCatalogueDeadline;
  bool signed_in = false;
  for (;;) {
    if (token.is_cancelled()) co_return Result(std::unexpected(fail(ProviderErrorKind::Cancelled)));
    auto read = co_await async::with_deadline(connection->read(token), deadline);
    // Two layers: an empty outer result means the deadline passed, an inner error means the read
    // itself failed or was cancelled.
    if (!read) co_return Result(std::unexpected(fail(ProviderErrorKind::Unavailable)));
    if (!*read) {
      const bool stopped = read->error().kind == ws::ErrorKind::Cancelled || token.is_cancelled();
      co_return Result(std::unexpected(fail(stopped ? ProviderErrorKind::Cancelled : ProviderErrorKind::Unavailable)));
    }
    const auto& message = **read;
    if (message.kind != ws::MessageKind::Text) continue;
    auto frame = json::parse(message.data);
    if (!frame) co_return Result(std::unexpected(fail(ProviderErrorKind::MalformedResponse)));
    const auto type = frame_type(*frame);
    if (!type) continue;
    if (*type == "error") co_return Result(std::unexpected(classify_error_code(*frame)));
    // Filled by the two branches that answer the server; the others return or continue before the
    // send below.
    std::string reply;
    const bool signing_in = *type == "welcome";
    if (signing_in) {
      reply = auth_frame(key);
    } else if (*type == "authenticated") {
      signed_in = true;
      reply = list_symbols_frame();
    } else if (*type == "symbols") {
      // A list that arrives before the sign-in was accepted is passed over, and the loop goes on
      // waiting.
      if (!signed_in) continue;
      const auto* symbols = frame->find("symbols");
      if (!symbols) co_return Result(std::unexpected(fail(ProviderErrorKind::MalformedResponse)));
      // One unreadable row refuses the whole list, so a partial catalogue is not returned.
      auto rows = read_websocket_catalog_rows(*symbols);
      if (!rows) co_return Result(std::unexpected(fail(ProviderErrorKind::MalformedResponse)));
      co_return std::move(*rows);
    } else {
      continue;
    }
    // The sign-in frame holds the key: the socket zeroes it once written, and also when the write
    // fails or never starts.
    auto sending = signing_in ? connection->send_secret_text(std::move(reply)) : connection->send_text(std::move(reply));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Result(std::unexpected(fail(ProviderErrorKind::Unavailable)));
  }
}

}  // namespace kova::provider::lse::realtime
