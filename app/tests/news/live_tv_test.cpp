// Live TV: the live page's scrape, and the client against a loopback fake of the video site
// (one request for concurrent callers, answers kept 300 s on a manual clock, failures not kept,
// the status and redirect sentences, the 4 MiB reading limit).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/youtube.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/live_tv.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

// Builds small live pages and checks how a video id and title are read from them, first through
// the parsing functions alone and then through LiveTvClient over HTTP. LiveFixture gives the
// client a fake site and the runtime a clock that moves only when a test advances it, so the age
// of a kept answer is exact. The client's tests tell a kept or shared answer from a new fetch by
// counting the fake's requests per path.
std::string live_page(std::string_view id, std::string_view title_tag) {
  return std::string("<html><head>") + std::string(title_tag) +
         R"(<link rel="canonical" href="https://www.youtube.com/watch?v=)" + std::string(id) + R"("></head></html>)";
}

TEST(LiveTv, LivePagesAndTheirTitles) {
  struct Case {
    std::string page;
    // Empty when the page does not show a live stream.
    std::optional<live_tv::LiveStream> expected;
  };
  // Left open after the content quote, so each case supplies its own title and closing quote, or
  // leaves the quote out.
  const std::string meta = R"(<meta name="title" content=")";
  // The id decides whether a page is live, the title does not: a missing or unclosed title gives
  // an empty one beside a valid id. A canonical link to another path or host gives nothing.
  const Case cases[] = {
      {live_page("abcDEF12_-x", meta + R"(Markets &amp; more">)"), live_tv::LiveStream{"abcDEF12_-x", "Markets & more"}},
      // The ampersand is decoded last and once.
      {live_page("abcDEF12_-x", meta + R"(a &amp;lt; b &quot;q&quot; &#39;s&#39; &gt;">)"),
       live_tv::LiveStream{"abcDEF12_-x", "a &lt; b \"q\" 's' >"}},
      {live_page("abcDEF12_-x", ""), live_tv::LiveStream{"abcDEF12_-x", ""}},
      {live_page("abcDEF12_-x", "") + meta + "no closing quote", live_tv::LiveStream{"abcDEF12_-x", ""}},
      {live_page("abc", ""), std::nullopt},                   // three id characters and a quote
      {live_page("abcdefghij!", ""), std::nullopt},           // a character outside the id alphabet
      {R"(<link rel="canonical" href="https://www.youtube.com/@chan">)", std::nullopt},  // not live
      {R"(<link rel="canonical" href="https://m.youtube.com/watch?v=abcDEF12_-x">)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(live_tv::parse_live_page(c.page), c.expected);
  }
  // 250 characters (multi-byte ones among them): the first 200, decoded afterwards (33 whole
  // "é&amp;" and the first two characters of the next).
  std::string long_title;
  // Each piece is 6 characters but 7 bytes, so the title has 41 * 6 + 4 = 250 characters. The
  // first 200 are 33 pieces and "é&". A cut by bytes would keep 28 whole pieces, and decoding
  // before the cut would leave 86 characters and cut nothing.
  for (int i = 0; i < 41; ++i) long_title += "é&amp;";
  long_title += "abcd";
  const auto cut = live_tv::parse_live_page(live_page("abcDEF12_-x", meta + long_title + "\">"));
  ASSERT_TRUE(cut.has_value());
  std::string expected;
  // The cut falls inside the last entity, and its bare ampersand stays as it is, so the result
  // looks like 34 decoded pieces.
  for (int i = 0; i < 34; ++i) expected += "é&";
  EXPECT_EQ(cut->title, expected);
}

TEST(LiveTv, HandlesAndPageText) {
  // Normalizing drops the spaces and every leading @, while the validity check below accepts one @
  // and refuses two. Handles typed by a user therefore need normalizing first.
  EXPECT_EQ(live_tv::normalize_handle("  @@Bloomberg "), "Bloomberg");
  struct Case {
    std::string handle;
    bool valid;
  };
  // The length limits are 3 and 30, each tested on both sides.
  const Case cases[] = {{"abc", true},  {"@abc", true},  {"ab", false}, {std::string(30, 'a'), true},
                        {std::string(31, 'a'), false}, {"a.b-c_d", true}, {"a b c", false}, {"@@abc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(domain::valid_youtube_handle(c.handle), c.valid);
  }
  // Malformed bytes become U+FFFD; the text stops at a character boundary within 4 MiB.
  EXPECT_EQ(live_tv::live_page_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // One byte more than the limit in total. The limit falls between the two bytes of the last
  // character, so that character is dropped whole and the text ends one byte short of the limit.
  const std::string big = std::string(live_tv::kMaxLivePageBytes - 1, 'x') + "\xC3\xA9";
  EXPECT_EQ(live_tv::live_page_text(big).size(), live_tv::kMaxLivePageBytes - 1);
}

// The clock is declared before the runtime because the runtime's initializer takes it.
struct LiveFixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 2, clock}};
  testkit::FakeServer youtube;
  async::CancellationToken token;
  std::shared_ptr<LiveTvClient> client;

  LiveFixture() {
    auto http = http::Client::builder()
                    .base_url(youtube.base_url())
                    .redirect(http::RedirectPolicy::limited(5))
                    .build();
    client = std::make_shared<LiveTvClient>(std::move(*http));
  }
  ~LiveFixture() {
    token.cancel();
    runtime.shutdown();
  }
  LiveFixture(const LiveFixture&) = delete;
  LiveFixture& operator=(const LiveFixture&) = delete;

  std::expected<live_tv::LiveStream, std::string> resolve(std::string handle) {
    // Blocks the test's thread until the task ends. The outer result is the join's, and the inner
    // one returned here is the client's answer or its error sentence.
    auto joined = runtime.spawn(client->resolve(std::move(handle), token)).join_blocking();
    return *joined;
  }
  std::size_t requests(std::string_view path) const {
    std::size_t n = 0;
    // The path is compared exactly, letter case included, so a fetch under another spelling is not
    // counted.
    for (const auto& r : youtube.requests()) n += r.path == path;
    return n;
  }
};

TEST(LiveTvClient, AnswersAreKeptFiveMinutesAndSharedAcrossLetterCase) {
  LiveFixture f;
  f.youtube.route("GET", "/@Chan/live", Reply::text(live_page("abcDEF12_-x", R"(<meta name="title" content="Live">)")));
  auto first = f.resolve("  @@Chan ");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->video_id, "abcDEF12_-x");
  EXPECT_EQ(first->title, "Live");
  const auto request = f.youtube.requests().front();
  EXPECT_EQ(request.header("Cookie"), "CONSENT=YES+cb");
  EXPECT_EQ(request.header("Accept-Language"), "en-US,en;q=0.9");
  // Another letter case within 300 s: from the table.
  f.clock->advance(299s);
  // At 299 s the kept answer still serves, under a key that ignores letter case.
  EXPECT_EQ(f.resolve("chan"), first);
  EXPECT_EQ(f.requests("/@Chan/live"), 1u);
  // The age is now exactly 300 s, which is already too old, and the read at 299 s did not renew
  // it.
  f.clock->advance(1s);
  EXPECT_TRUE(f.resolve("Chan").has_value());
  EXPECT_EQ(f.requests("/@Chan/live"), 2u);
}

TEST(LiveTvClient, ConcurrentCallersShareOneFetch) {
  LiveFixture f;
  // The delay keeps the first fetch open while the other three calls arrive, so they have to join
  // it.
  f.youtube.route("GET", "/@chan/live",
                  Reply::text(live_page("abcDEF12_-x", "")).after(std::chrono::milliseconds(300)));
  std::vector<async::JoinHandle<std::expected<live_tv::LiveStream, std::string>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(f.runtime.spawn(f.client->resolve("chan", f.token)));
  for (auto& call : calls) {
    auto answer = call.join_blocking();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)->video_id, "abcDEF12_-x");
  }
  EXPECT_EQ(f.requests("/@chan/live"), 1u);
}

TEST(LiveTvClient, FailuresAreSentencesAndAreNotKept) {
  LiveFixture f;
  f.youtube.route("GET", "/@off-air/live", Reply::text(R"(<link rel="canonical" href="https://www.youtube.com/@off-air">)"));
  f.youtube.route("GET", "/@missing/live", Reply::status_only(404));
  f.youtube.route("GET", "/@blocked/live", Reply::status_only(403));
  // With the step from the channel page to /hop0 the chain has seven redirects, two over the
  // fixture's limit.
  for (int i = 0; i < 6; ++i)
    f.youtube.route("GET", "/hop" + std::to_string(i), Reply::redirect(302, "/hop" + std::to_string(i + 1)));
  f.youtube.route("GET", "/@loop/live", Reply::redirect(302, "/hop0"));
  // The watch link lies past the first 4 MiB.
  f.youtube.route("GET", "/@late/live",
                  Reply::text(std::string(live_tv::kMaxLivePageBytes, ' ') + live_page("abcDEF12_-x", "")));
  struct Case {
    std::string handle;
    std::string message;
  };
  // Only the 403 row shows the status number; 404 has a sentence of its own. The row "ab" is
  // refused before anything is sent.
  const Case cases[] = {
      {"ab", "That is not a YouTube channel handle."},
      {"off-air", "That channel is not live right now."},
      {"missing", "There is no YouTube channel with that handle."},
      {"blocked", "YouTube answered 403 for that channel."},
      {"loop", "That channel could not be reached."},
      {"late", "That channel is not live right now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    auto answer = f.resolve(c.handle);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.message);
  }
  EXPECT_EQ(f.requests("/@ab/live"), 0u);
  // A failure is not kept: the retry asks again at once.
  (void)f.resolve("missing");
  // One request from the table and one from the retry, with the clock not moved between them.
  EXPECT_EQ(f.requests("/@missing/live"), 2u);
}

}  // namespace
}  // namespace kova::app
