// Large frames on Alpaca's trade updates, through the real executable: 10 MB of [1,1,...], just
// under 16 MiB of [{},{},...] and ten frames of 1 MB, each larger than any update, are refused
// and named once each, kova holding no more than it held idle (within 64 MiB), its REST reads
// answering, and the good update after them read on the same connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "large_frames.hpp"
#include "test_support.hpp"

namespace kova::app::trade_update_frames_e2e {
namespace {

using test_support::HeadlessApp;
using testkit::Frame;
using testkit::FrameKind;
using testkit::Reply;

// Counts matches that do not overlap, because each search resumes after the whole previous match:
// "aa" is found twice in "aaaa". The searched text must not be empty, or the position would never
// advance and the loop would not end.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The fake sends the whole burst as its reply to the listen request, so the test steers nothing
// after connect_broker. The verdict comes from kova's error output, its peak memory and the number
// of WebSocket sessions.
TEST(AlpacaTradeUpdateFrames, LargeFramesAreRefusedAtTheirBytesAndTheNextUpdateIsRead) {
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/account",
               Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", Reply::json("[]"));
  testkit::WsRoute route;
  // Made before kova connects, not inside the session on the fake's one thread.
  auto frames = std::make_shared<std::vector<Frame>>();
  for (auto& frame : large_frames::issue_frames()) frames->push_back(Frame{FrameKind::Text, std::move(frame)});
  // The good update goes last on purpose: once kova logs it, the twelve large frames ahead of it
  // on the connection have already been passed.
  frames->push_back(Frame{FrameKind::Text, R"({"stream":"trade_updates","data":{"event":"fill","order":{"id":"o1"}}})"});
  route.on_message = [frames](const Frame& f) -> std::vector<Frame> {
    if (f.data.find(R"("auth")") != std::string::npos) {
      return {Frame{FrameKind::Text, R"({"stream":"authorization","data":{"status":"authorized"}})"}};
    }
    // Messages other than auth and listen get no reply, so the burst cannot start before kova has
    // asked for the stream.
    if (f.data.find(R"("listen")") == std::string::npos) return {};
    std::vector<Frame> out{Frame{FrameKind::Text, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"}};
    // The frames are copied, not moved, so a second listen would be sent the same burst again, and
    // the refusals counted below would go past twelve.
    out.insert(out.end(), frames->begin(), frames->end());
    return out;
  };
  alpaca.websocket("/stream", std::move(route));
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}, {"alpaca.trade-updates", alpaca.ws_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  // The peak is a high-water mark that does not fall when memory is freed. Reading it before
  // connecting and again after the burst therefore also catches a buffer that was allocated and
  // released in between.
  const long long idle = testkit::peak_resident_bytes(kova.pid());
  const auto started = std::chrono::steady_clock::now();
  auto connected = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  ASSERT_TRUE(connected.ok) << connected.line;
  ASSERT_TRUE(kova.wait_err("event=trade_update_received", std::chrono::seconds(120))) << kova.err().substr(0, 4000);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto view = kova.call("get_orders", R"({"request":{"limit":10}})");
  EXPECT_TRUE(view.ok) << view.line;
  const long long peak = testkit::peak_resident_bytes(kova.pid());
  // One copy of the log serves both counts, so they judge the same moment.
  const std::string err = kova.err();
  std::printf("[ figures  ] trade updates: twelve large frames and an update read in %.2f s; VmHWM %lld -> %lld MiB\n",
              took, idle >> 20, peak >> 20);
  // If both readings came back as zero, the growth check below would pass with nothing measured.
  EXPECT_GT(idle, 0);
  EXPECT_LE(peak - idle, 64LL << 20);
  // Twelve is the two big arrays plus the ten frames of 1 MB, with one line for each.
  EXPECT_EQ(count_of(err, "event=trade_updates_message_refused"), 12u);
  EXPECT_EQ(count_of(err, "event=trade_updates_dropped"), 0u);
  // A single session shows that kova did not drop the connection and come back for the last
  // update.
  EXPECT_EQ(alpaca.ws_sessions(), 1u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  // The log is read afresh after the exit, so lines written during shutdown are searched for the
  // secret too.
  EXPECT_EQ(kova.err().find("secret-e2e"), std::string::npos);
}

// A message's frames bounded too: an update of 1,000 one-byte frames is read whole; 10 MiB of
// one-byte frames are refused with one line, costing kova no more than a processor-second, and
// the update after them is read on the same connection.
TEST(AlpacaTradeUpdateFrames, AMessageOfManyFragmentsCostsItsBytesAndTheNextUpdateIsRead) {
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/account",
               Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", Reply::json("[]"));
  testkit::WsRoute route;
  // This handler only completes the handshake. The test pushes the updates itself later, so that
  // the processor reading can start just before them.
  route.on_message = [](const Frame& f) -> std::vector<Frame> {
    if (f.data.find(R"("auth")") != std::string::npos) {
      return {Frame{FrameKind::Text, R"({"stream":"authorization","data":{"status":"authorized"}})"}};
    }
    if (f.data.find(R"("listen")") == std::string::npos) return {};
    return {Frame{FrameKind::Text, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"}};
  };
  alpaca.websocket("/stream", std::move(route));
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}, {"alpaca.trade-updates", alpaca.ws_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  auto connected = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  ASSERT_TRUE(connected.ok) << connected.line;
  // Nothing is pushed until the listen request has reached the fake. The wait also keeps the work
  // of connecting out of the processor time measured below.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        for (const auto& f : alpaca.ws_received())
          if (f.data.find(R"("listen")") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30)));
  // The trailing 1 makes each frame carry one byte, so a message of 1,000 bytes goes out as 1,000
  // frames.
  auto frames = [](std::string message) { return Frame{FrameKind::Text, std::move(message), 1}; };
  // Processor time is taken for kova's process alone, so the fake's own work of sending millions
  // of frames, done in the test's process, does not count.
  const double before = testkit::processor_seconds(kova.pid());
  const auto sent = std::chrono::steady_clock::now();
  alpaca.ws_send_all(frames(large_frames::padded(
      R"({"stream":"trade_updates","data":{"event":"fill","order":{"id":"o1"}}})", large_frames::kManyFragments)));
  alpaca.ws_send_all(frames(large_frames::array_of("1", large_frames::kOneByteFlood)));
  alpaca.ws_send_all(Frame{FrameKind::Text, R"({"stream":"trade_updates","data":{"event":"fill","order":{"id":"o2"}}})"});
  ASSERT_TRUE(kova.wait_err("event=trade_updates_message_refused", std::chrono::seconds(60))) << kova.err().substr(0, 4000);
  // Two updates are expected, o1 from before the flood and o2 from after it. The refusal alone
  // would not show that reading went on.
  ASSERT_TRUE(testkit::wait_until([&] { return count_of(kova.err(), "event=trade_update_received") == 2; },
                                  std::chrono::seconds(30)))
      << kova.err().substr(0, 4000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  // Read only after both waits, so the cost covers the fragmented update, the flood and the update
  // that follows.
  const double cost = testkit::processor_seconds(kova.pid()) - before;
  std::printf("[ figures  ] trade updates: 10 MiB of one-byte frames between two updates: %.2f s, %.2f processor-s\n",
              took, cost);
  // 10 MiB in one-byte frames is 10,485,760 frames, so one processor-second leaves roughly 95 ns
  // for each. Work that grew with the bytes already gathered, repeated at every frame, would go
  // far beyond that.
  EXPECT_LE(cost, 1.0);
  const std::string err = kova.err();
  // The refusal is counted per message, not per frame: the flood's millions of frames may add just
  // one line to the log.
  EXPECT_EQ(count_of(err, "event=trade_updates_message_refused"), 1u);
  EXPECT_EQ(count_of(err, "event=trade_updates_dropped"), 0u);
  EXPECT_EQ(alpaca.ws_sessions(), 1u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::trade_update_frames_e2e
