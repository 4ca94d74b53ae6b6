// The catalogue exchange on the price stream: the normal exchange, frames it passes over,
// its 12-second deadline and its failures.
#include <gtest/gtest.h>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/lse/realtime/stream_catalogue.hpp"
#include "price_server.hpp"
#include "test_support.hpp"

namespace kova::provider::lse::realtime {
namespace {

using namespace std::chrono_literals;
using test::text_frame;
constexpr ProviderId kCatalogueProviderId = ProviderId::LondonStrategicEdge;

// Greets with the given frames, signs in on "auth", and answers "list_symbols" with `list`
// (nothing when empty).
testkit::WsRoute exchange(std::vector<testkit::Frame> greeting, std::string list) {
  // With an empty list the server signs the client in but never answers the request for symbols,
  // which leaves the client waiting.
  testkit::WsRoute route;
  route.greeting = std::move(greeting);
  route.on_message = [list](const testkit::Frame& f) -> std::vector<testkit::Frame> {
    // A tick goes out ahead of the sign-in answer, so each exchange that gets this far also checks
    // that the client passes over unrelated frames.
    if (f.data.find(R"("auth")") != std::string::npos) {
      return {text_frame(R"({"type":"tick","symbol":"X","ts":1,"price":1})"), text_frame(R"({"type":"authenticated"})")};
    }
    if (f.data.find("list_symbols") != std::string::npos && !list.empty()) return {text_frame(list)};
    return {};
  };
  return route;
}

TEST(LseStreamCatalogue, SignsInAsksAndReadsTheRows) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  testkit::FakeServer server;
  // The binary frame after the welcome is not JSON, yet it must be skipped and not treated as a
  // malformed answer.
  server.websocket("/", exchange({text_frame(R"({"type":"welcome"})"), {testkit::FrameKind::Binary, "\x01"}},
                                 R"({"type":"symbols","symbols":[{"symbol":" aapl "},{"symbol":"MSFT","category":"stocks"}]})"));
  auto rows = *runtime.block_on(fetch_stream_catalogue("key", StreamConnect{server.ws_url()}, {}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The symbol comes back with its spaces, so trimming is left to whoever uses the rows.
  EXPECT_EQ((*rows)[0].symbol, " aapl ");
  // The exact list also proves the order: symbols are asked for after sign-in, and only once.
  EXPECT_EQ(test::received_texts(server),
            (std::vector<std::string>{R"({"action":"auth","api_key":"key"})", R"({"action":"list_symbols"})"}));
}

TEST(LseStreamCatalogue, SymbolsBeforeSignInAreDroppedAndTheDeadlineEnds) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime(async::RuntimeOptions{2, 2, clock});
  testkit::FakeServer server;
  // EARLY is sent before sign-in and no later list follows. Had the client accepted it, the call
  // would succeed, so the error at the end shows it was dropped.
  server.websocket("/", exchange({text_frame(R"({"type":"symbols","symbols":[{"symbol":"EARLY"}]})"),
                                  text_frame(R"({"type":"welcome"})")},
                                 ""));
  auto call = runtime.spawn(fetch_stream_catalogue("key", StreamConnect{server.ws_url()}, {}));
  // Two received frames, the sign-in and the request for symbols, mean that only the missing
  // answer is still awaited.
  ASSERT_TRUE(testkit::wait_until([&] { return server.ws_received().size() == 2; }));
  // The deadline must be waiting on the clock before time moves. If the clock were advanced first,
  // the 12 seconds could start from the later time and the call would not end.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(11s);
  EXPECT_FALSE(call.is_finished());
  // 11 plus 1 reaches the 12 seconds.
  clock->advance(1s);
  auto rows = *call.join_blocking();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), (ProviderError{true, kCatalogueProviderId, ProviderErrorKind::Unavailable}));
}

TEST(LseStreamCatalogue, Failures) {
  struct Case {
    const char* name;
    std::vector<testkit::Frame> greeting;
    std::string list;
    ProviderError error;
  };
  // The first, fourth and fifth cases fail on the greeting, so their list stays empty. A "symbols"
  // that is an object and one that is absent are both malformed. The two refusals differ only in
  // their code: INVALID_KEY becomes Unauthorized, and BUSY becomes Unavailable.
  const Case cases[] = {
      {"not JSON",
       {text_frame("hello")},
       "",
       ProviderError{true, kCatalogueProviderId, ProviderErrorKind::MalformedResponse}},
      {"no symbol array",
       {text_frame(R"({"type":"welcome"})")},
       R"({"type":"symbols","symbols":{}})",
       ProviderError{true, kCatalogueProviderId, ProviderErrorKind::MalformedResponse}},
      {"missing symbols",
       {text_frame(R"({"type":"welcome"})")},
       R"({"type":"symbols"})",
       ProviderError{true, kCatalogueProviderId, ProviderErrorKind::MalformedResponse}},
      {"key refused",
       {text_frame(R"({"type":"error","code":"INVALID_KEY"})")},
       "",
       ProviderError{false, kCatalogueProviderId, ProviderErrorKind::Unauthorized}},
      {"other refusal",
       {text_frame(R"({"type":"error","code":"BUSY"})")},
       "",
       ProviderError{true, kCatalogueProviderId, ProviderErrorKind::Unavailable}},
  };
  // No manual clock is needed, since each case is ended by a frame and not by the deadline. The
  // runtime is shared, but each case gets its own server.
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer server;
    server.websocket("/", exchange(c.greeting, c.list));
    auto rows = *runtime.block_on(fetch_stream_catalogue("key", StreamConnect{server.ws_url()}, {}));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), c.error);
  }
  async::CancellationToken stopped;
  // Cancelled before the call starts. The server sends no greeting, so no frame can end the
  // exchange first, and the result must be Cancelled and not the Unavailable of a missed deadline.
  stopped.cancel();
  testkit::FakeServer server;
  server.websocket("/", exchange({}, ""));
  auto rows = *runtime.block_on(fetch_stream_catalogue("key", StreamConnect{server.ws_url()}, stopped));
  EXPECT_EQ(rows.error(), (ProviderError{true, kCatalogueProviderId, ProviderErrorKind::Cancelled}));
}

}  // namespace
}  // namespace kova::provider::lse::realtime
