// Large frames on Alpaca's news stream, through the real executable: those over the stream's cap
// (10 MB of [1,1,...], just under 16 MiB of [{},{},...]) are refused and named once each, those
// under it (ten of 1 MB and one of 3 MB of [1,1,...]) give one warning each with the count of what
// they skipped; the story after them is shown, kova holds no more than it held idle (within
// 64 MiB), and the end of input ends it as promptly as without the frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "large_frames.hpp"
#include "test_support.hpp"

namespace kova::app::alpaca_news_frames_e2e {
namespace {

using test_support::HeadlessApp;
using testkit::Frame;
using testkit::FrameKind;

constexpr const char* kStoryUrl = "https://news.example/after-the-frames";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The log lines that hold the text, each whole.
std::string lines_with(const std::string& text, std::string_view what) {
  std::string lines;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    const auto newline = text.rfind('\n', at);
    const auto start = newline == std::string::npos ? 0 : newline + 1;
    lines += text.substr(start, text.find('\n', at) - start) + "\n";
  }
  return lines;
}

TEST(AlpacaNewsFrames, LargeFramesCostTheirBytesOneWarningEachAndTheStoryAfterIsShown) {
  testkit::FakeServer stream;
  testkit::WsRoute route;
  route.greeting = {Frame{FrameKind::Text, R"([{"T":"success","msg":"connected"}])"}};
  // The frames are made before kova connects: made inside the session, on the fake's one thread,
  // they held the subscription's answer past kova's connect limit on a busy machine.
  auto frames = std::make_shared<std::vector<Frame>>();
  for (auto& frame : large_frames::issue_frames()) frames->push_back(Frame{FrameKind::Text, std::move(frame)});
  frames->push_back(Frame{FrameKind::Text, large_frames::array_of("1", 3'000'000)});
  frames->push_back(Frame{FrameKind::Text, std::string(R"([{"T":"n","id":7,"headline":"After the frames",)") +
                                               R"("created_at":"2026-01-02T10:00:00Z","url":")" + kStoryUrl +
                                               R"(","symbols":["ACME"],"source":"benzinga"}])"});
  route.on_message = [frames](const Frame& f) -> std::vector<Frame> {
    if (f.data.find(R"("auth")") != std::string::npos) {
      return {Frame{FrameKind::Text, R"([{"T":"success","msg":"authenticated"}])"}};
    }
    if (f.data.find(R"("subscribe")") == std::string::npos) return {};
    std::vector<Frame> out{Frame{FrameKind::Text, R"([{"T":"subscription","news":["*"]}])"}};
    out.insert(out.end(), frames->begin(), frames->end());
    return out;
  };
  stream.websocket("/v1beta1/news", std::move(route));
  testkit::FakeServer host;  // the news and SEC endpoints: the lexicon's empty directory
  host.route("GET", "/files/company_tickers.json", testkit::Reply::json("{}"));
  HeadlessApp kova({.endpoints = {{"alpaca.stream", stream.ws_url()}, {"news", host.base_url()},
                                  {"sec", host.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  const long long idle = testkit::peak_resident_bytes(kova.pid());
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  // The news service starts the stream with the stored keys.
  auto catalog = kova.call("get_news_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.line;
  ASSERT_TRUE(kova.wait_err(std::string("url=") + kStoryUrl, std::chrono::seconds(120))) << kova.err().substr(0, 4000);
  const long long peak = testkit::peak_resident_bytes(kova.pid());
  const std::string err = kova.err();
  EXPECT_EQ(count_of(err, "event=alpaca_news_message_refused"), 2u);
  EXPECT_EQ(count_of(err, "event=alpaca_news_message_skipped"), 11u);
  EXPECT_EQ(count_of(err, "event=alpaca_news_message_skipped count=499999 "), 10u) << err.substr(0, 4000);
  EXPECT_EQ(count_of(err, "event=alpaca_news_message_skipped count=1499999 "), 1u);
  EXPECT_EQ(count_of(err, "event=alpaca_news_session_failed"), 0u)
      << lines_with(err, "event=alpaca_news_session_failed");
  EXPECT_GT(idle, 0);
  EXPECT_LE(peak - idle, 64LL << 20);

  const auto closed = std::chrono::steady_clock::now();
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(std::chrono::seconds(30)), 0);
  const double exit_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  std::printf("[ figures  ] news stream: thirteen large frames, %zu bytes of log; VmHWM %lld -> %lld MiB; exit %.2f s "
              "after the end of input\n",
              err.size(), idle >> 20, peak >> 20, exit_after);
  EXPECT_LT(err.size(), 1u << 20);
  EXPECT_EQ(kova.err().find("secret-e2e"), std::string::npos);
}

// A message's frames bounded too: a story of 1,000 one-byte frames is shown; 10 MiB of one-byte
// frames are refused with one line, costing kova no more than a processor-second, and the story
// after them is shown from the same connection.
TEST(AlpacaNewsFrames, AMessageOfManyFragmentsCostsItsBytesAndTheStoryAfterIsShown) {
  testkit::FakeServer stream;
  testkit::WsRoute route;
  route.greeting = {Frame{FrameKind::Text, R"([{"T":"success","msg":"connected"}])"}};
  route.on_message = [](const Frame& f) -> std::vector<Frame> {
    if (f.data.find(R"("auth")") != std::string::npos) {
      return {Frame{FrameKind::Text, R"([{"T":"success","msg":"authenticated"}])"}};
    }
    if (f.data.find(R"("subscribe")") == std::string::npos) return {};
    return {Frame{FrameKind::Text, R"([{"T":"subscription","news":["*"]}])"}};
  };
  stream.websocket("/v1beta1/news", std::move(route));
  testkit::FakeServer host;  // the news and SEC endpoints: the lexicon's empty directory
  host.route("GET", "/files/company_tickers.json", testkit::Reply::json("{}"));
  HeadlessApp kova({.endpoints = {{"alpaca.stream", stream.ws_url()}, {"news", host.base_url()},
                                  {"sec", host.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  auto catalog = kova.call("get_news_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.line;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        for (const auto& f : stream.ws_received())
          if (f.data.find(R"("subscribe")") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30)))
      << kova.err().substr(0, 4000);
  auto story = [](int id, const std::string& url) {
    return std::string(R"([{"T":"n","id":)") + std::to_string(id) + R"(,"headline":"Story )" + std::to_string(id) +
           R"(","created_at":"2026-01-02T10:00:00Z","url":")" + url + R"(","symbols":["ACME"],"source":"benzinga"}])";
  };
  const std::string first_url = "https://news.example/in-a-thousand-frames";
  const double before = testkit::processor_seconds(kova.pid());
  const auto sent = std::chrono::steady_clock::now();
  stream.ws_send_all(Frame{FrameKind::Text, large_frames::padded(story(8, first_url), large_frames::kManyFragments), 1});
  stream.ws_send_all(Frame{FrameKind::Text, large_frames::array_of("1", large_frames::kOneByteFlood), 1});
  stream.ws_send_all(Frame{FrameKind::Text, story(9, kStoryUrl)});
  ASSERT_TRUE(kova.wait_err(std::string("url=") + kStoryUrl, std::chrono::seconds(60))) << kova.err().substr(0, 4000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  const double cost = testkit::processor_seconds(kova.pid()) - before;
  std::printf("[ figures  ] news stream: 10 MiB of one-byte frames between two stories: %.2f s, %.2f processor-s\n",
              took, cost);
  EXPECT_LE(cost, 1.0);
  const std::string err = kova.err();
  EXPECT_EQ(count_of(err, std::string("url=") + first_url), count_of(err, std::string("url=") + kStoryUrl))
      << err.substr(0, 4000);
  EXPECT_EQ(count_of(err, "event=alpaca_news_message_refused"), 1u);
  EXPECT_NE(lines_with(err, "event=alpaca_news_message_refused").find("over the limit of 1024 fragments"),
            std::string::npos)
      << lines_with(err, "event=alpaca_news_message_refused");
  EXPECT_EQ(count_of(err, "event=alpaca_news_session_failed"), 0u)
      << lines_with(err, "event=alpaca_news_session_failed");
  EXPECT_EQ(stream.ws_sessions(), 1u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace kova::app::alpaca_news_frames_e2e
