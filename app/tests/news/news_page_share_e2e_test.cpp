// End to end: the page frames and the readers' turns are shared among hosts as the line is. One
// host's pages fill every frame waiting for readers its slow pages hold, and another host's pages
// are read meanwhile, each within a reader's clock and a wide margin; a host alone still holds
// every frame. The news stream's kept texts wait for the readers as one host's pages do, so that a
// burst of them keeps no other host's page from the next reader that comes free. And the page road
// follows only the redirects every other road follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "news/news_read_e2e_support.hpp"

namespace kova::app::news_share_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

constexpr std::string_view kBusy = "the page reader is busy; ask for that page again";
// A page asked while the readers run out their clock is read once one such read ends and a second
// later. A read's clock is its reader's processor time (5 s), with three times as much on the wall
// where readers share busy cores: 15 s at most (where a held read ends), and a margin. A page that
// waited behind the queue of the host holding the frames would wait for two such reads or more (or
// be answered busy).
constexpr double kReadWithin = 22.0;
// The page readers at once.
constexpr std::size_t kReaders = 6;

std::size_t requests_of(const testkit::FakeServer& server, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path.starts_with(prefix);
  return n;
}

// The requests of the numbered pages of `prefix` ("/story-0", ...; not "/story-first").
std::size_t numbered_requests_of(const testkit::FakeServer& server, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) {
    n += r.path.starts_with(prefix) && r.path.size() > prefix.size() &&
         std::isdigit(static_cast<unsigned char>(r.path[prefix.size()])) != 0;
  }
  return n;
}

// Host A is the application's own host (127.0.0.1); B and C are hosts of their own. The slow
// pages hold their readers without working (HoldingReader), so that the readers' share is tested
// without the processor those reads would take from the fetches and from the rest of the machine.
struct ShareHosts : HoldingReader, ReadingHost {
  testkit::FakeServer b{{.address = "127.0.0.2"}};
  testkit::FakeServer c{{.address = "127.0.0.3"}};

  explicit ShareHosts(std::map<std::string, std::string> endpoints = {})
      : ReadingHost(/*tls=*/false, {}, std::move(endpoints), &holding) {
    server.route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
      return Reply::text(ordinary_page(r.path), "text/html");
    });
    server.route("GET", "/slow", Reply::text(slow_page(), "text/html"));
    // Small enough to wait in memory or a small file, slow enough to keep a reader a while.
    auto small_slow = std::make_shared<const std::string>(slow_page(160'000));
    server.route("GET", "/small-slow-*",
                 [small_slow](const testkit::RecordedRequest&) { return Reply::text(*small_slow, "text/html"); });
    for (auto* other : {&b, &c}) {
      other->route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
        return Reply::text(ordinary_page(r.path), "text/html");
      });
    }
  }
  void send_url(std::uint64_t id, const std::string& url) {
    kova.send(R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"get_news_article","args":{"request":{"url":")" +
              url + R"("}}})");
  }
};

// Host A's 24 pages that run out their reader's clock, then its 232 ordinary pages: all fetched and
// waiting for the six readers, so that A's pages hold every frame. Answers `sent` with them. With
// `stop_readers`, the six readers are stopped once they run (and answer `readers`): the slow reads
// still end by their time on the clock, and nothing of a reader competes with the fetches, which
// on two busy cores once kept the frames from filling before the first of those reads ended.
bool fill_the_frames(ShareHosts& hosts, std::map<std::uint64_t, Clock::time_point>& sent,
                     std::vector<pid_t>* stop_readers = nullptr) {
  for (std::uint64_t i = 0; i < 24; ++i) {
    sent[50 + i] = Clock::now();
    hosts.send_url(50 + i, hosts.page_url("/slow"));
  }
  if (!testkit::wait_until([&] { return readers_of(hosts.kova.pid()).size() == 6; }, std::chrono::seconds(30))) {
    return false;
  }
  if (stop_readers) {
    *stop_readers = readers_of(hosts.kova.pid());
    for (const pid_t reader : *stop_readers) ::kill(reader, SIGSTOP);
  }
  for (std::uint64_t i = 0; i < 232; ++i) {
    sent[1000 + i] = Clock::now();
    hosts.send_url(1000 + i, hosts.page_url("/story-" + std::to_string(i)));
  }
  return testkit::wait_for_count([&] { return numbered_requests_of(hosts.server, "/story-"); }, 232,
                                 std::chrono::seconds(60));
}

class NewsPageShare : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// A's pages hold every frame; then an ordinary page of the hosts `others` ("b", "c") in turn every
// second for 10 s: each is read within a reader's clock of its asking (none answered cancelled, as
// one that stepped back for another host's page and was queued again once was), and A's pages are
// all answered.
void every_frame_held(const std::string& others, const char* what) {
  ShareHosts hosts;
  ASSERT_TRUE(hosts.start()) << hosts.kova.err();
  ASSERT_TRUE(is_read(hosts.article("/story-first")));
  std::map<std::uint64_t, Clock::time_point> sent;
  // The readers are stopped while A's pages are fetched, as a host alone's are below, and go on
  // once every frame is held: what B's pages meet is unchanged.
  std::vector<pid_t> stopped;
  const bool filled = fill_the_frames(hosts, sent, &stopped);
  for (const pid_t reader : stopped) ::kill(reader, SIGCONT);
  ASSERT_TRUE(filled);
  const std::size_t a_pages = sent.size();
  std::map<std::uint64_t, TimedAnswer> answers;
  std::map<char, std::size_t> asked_of;
  const auto started = Clock::now();
  for (std::uint64_t asked = 0; answers.size() < sent.size() || asked < 10;) {
    if (asked < 10 && Clock::now() >= started + std::chrono::seconds(asked)) {
      const char other = others[asked % others.size()];
      sent[20'000 + asked] = Clock::now();
      hosts.send_url(20'000 + asked,
                     (other == 'b' ? hosts.b : hosts.c).base_url() + "/story-" + other + std::to_string(asked));
      ++asked_of[other];
      ++asked;
    }
    auto got = hosts.answers_of_any(sent, std::chrono::milliseconds(50));
    if (got) answers.insert_or_assign(got->first, std::move(got->second));
    ASSERT_LT(seconds_since(started), 120.0) << answers.size() << " of " << sent.size() << " answered";
  }
  double worst = 0;
  std::size_t a_read = 0, a_busy = 0;
  for (const auto& [id, a] : answers) {
    if (id >= 20'000) {
      EXPECT_TRUE(is_read(a)) << id << ": " << a.answer.line.substr(0, 300);
      EXPECT_NE(message_of(a), "cancelled") << id;
      EXPECT_LT(a.seconds, kReadWithin) << id;
      worst = std::max(worst, a.seconds);
    } else {
      a_read += is_read(a);
      a_busy += message_of(a) == kBusy;
    }
  }
  EXPECT_EQ(requests_of(hosts.b, "/story-b"), asked_of['b']);
  EXPECT_EQ(requests_of(hosts.c, "/story-c"), asked_of['c']);
  std::printf("[ figures  ] %s beside host A's 256 holding every frame: all read, the worst in %.2f s; of A's %zu, "
              "%zu read and %zu busy\n",
              what, worst, a_pages, a_read, a_busy);
}

TEST_F(NewsPageShare, AHostHoldingEveryFrameKeepsNoOtherHostsPageFromItsRead) {
  every_frame_held("b", "10 pages of host B");
}

TEST_F(NewsPageShare, TwoHostsAskingInTurnBesideAHostHoldingEveryFrameAreRead) {
  every_frame_held("bc", "10 pages of hosts B and C in turn");
}

// A keeps 256 small slow pages asked for `seconds` (each asked again at its answer), while the
// hosts `others` ("b", "c") ask an ordinary page in turn every 2 s: every such page but one at most
// is read, each within a reader's clock of its asking, and their servers saw them.
void lasting_share(const std::string& others, int seconds, const char* what) {
  ShareHosts hosts;
  ASSERT_TRUE(hosts.start()) << hosts.kova.err();
  ASSERT_TRUE(is_read(hosts.article("/story-first")));
  std::map<std::uint64_t, Clock::time_point> sent;
  std::uint64_t a_next = 100'000;
  auto ask_a = [&](std::uint64_t page) {
    sent[a_next] = Clock::now();
    hosts.send_url(a_next++, hosts.page_url("/small-slow-" + std::to_string(page)));
  };
  std::map<std::uint64_t, std::string> paths;
  for (std::uint64_t i = 0; i < 256; ++i) {
    paths.emplace(a_next, "/small-slow-" + std::to_string(i));
    ask_a(i);
  }
  // Every one of A's pages fetched, or answered without its fetch (asked again below).
  std::map<std::uint64_t, TimedAnswer> early;
  std::string progress;
  ASSERT_TRUE(hosts.wait_fetched_or_answered(paths, sent, early, &progress)) << progress;
  // A's pages are asked again at their answers (a moment after a busy one, so that the pipe is not
  // flooded) until `seconds` are over.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> again;
  for (const auto& [id, a] : early) again.emplace_back(Clock::now(), id % 256);
  std::map<std::uint64_t, TimedAnswer> theirs;
  const auto started = Clock::now();
  const int asks = seconds / 2 - 1;
  int asked = 0;
  std::size_t a_answers = 0, a_read = 0;
  while (static_cast<int>(theirs.size()) < asks) {
    const auto now = Clock::now();
    if (asked < asks && now >= started + std::chrono::seconds(1 + 2 * asked)) {
      const testkit::FakeServer& other = others[static_cast<std::size_t>(asked) % others.size()] == 'b' ? hosts.b : hosts.c;
      const std::uint64_t id = 1 + static_cast<std::uint64_t>(asked);
      sent[id] = Clock::now();
      hosts.send_url(id, other.base_url() + "/story-" + std::to_string(asked));
      ++asked;
    }
    for (auto it = again.begin(); it != again.end();) {
      if (it->first > now) {
        ++it;
        continue;
      }
      if (seconds_since(started) < seconds) ask_a(it->second);
      it = again.erase(it);
    }
    auto got = hosts.answers_of_any(sent, std::chrono::milliseconds(50));
    if (got && got->first < 100'000) {
      theirs.insert_or_assign(got->first, std::move(got->second));
    } else if (got) {
      ++a_answers;
      a_read += got->second.answer.ok;
      const bool busy = message_of(got->second) == kBusy;
      again.emplace_back(now + std::chrono::milliseconds(busy ? 100 : 0), got->first % 256);
    }
    ASSERT_LT(seconds_since(started), seconds + 90.0) << theirs.size() << " of " << asks << " answered";
  }
  std::size_t read = 0;
  double worst = 0;
  for (const auto& [id, a] : theirs) {
    EXPECT_NE(message_of(a), "that publisher could not be reached") << id;
    if (!is_read(a)) continue;
    ++read;
    EXPECT_LT(a.seconds, kReadWithin) << id;
    worst = std::max(worst, a.seconds);
  }
  EXPECT_GE(read + 1, static_cast<std::size_t>(asks));
  const std::size_t seen = requests_of(hosts.b, "/story-") + requests_of(hosts.c, "/story-");
  EXPECT_GE(seen + 1, static_cast<std::size_t>(asks));
  std::printf("[ figures  ] %s: %zu of %d read, the worst in %.2f s; their servers saw %zu requests; %zu answers to "
              "A's pages, %zu of them views\n",
              what, read, asks, worst, seen, a_answers, a_read);
}

TEST_F(NewsPageShare, AHostAskingAgainAndAgainKeepsNoOtherHostOut) {
  lasting_share("b", 40, "host B every 2 s beside host A's 256 small slow pages asked for 40 s");
}

TEST_F(NewsPageShare, TwoHostsAskingInTurnAreReadBesideAHostHoldingTheFrames) {
  lasting_share("bc", 40, "hosts B and C in turn every 2 s beside host A's 256 small slow pages asked for 40 s");
}

// A host alone holds every frame: its 257th page is answered busy at once, and never fetched. The
// line lets a 257th in only once one of the 256 has left it, that is has ended and is being
// answered (its answer then comes before the 257th's): then the 257th is fetched as any page is.
TEST_F(NewsPageShare, AHostAloneStillHoldsEveryFrame) {
  ShareHosts hosts;
  ASSERT_TRUE(hosts.start()) << hosts.kova.err();
  ASSERT_TRUE(is_read(hosts.article("/story-first")));
  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<pid_t> stopped;
  const auto filling = Clock::now();
  const bool filled = fill_the_frames(hosts, sent, &stopped);
  const double fill_seconds = seconds_since(filling);
  std::map<std::uint64_t, TimedAnswer> answers;
  std::optional<TimedAnswer> beyond;
  constexpr std::uint64_t kBeyond = 9'999;
  if (filled) {
    std::map<std::uint64_t, Clock::time_point> asked{{kBeyond, Clock::now()}};
    hosts.send_url(kBeyond, hosts.page_url("/story-beyond"));
    asked.insert(sent.begin(), sent.end());
    while (!beyond) {
      auto got = hosts.answers_of_any(asked);
      if (!got) break;
      if (got->first == kBeyond) {
        beyond = std::move(got->second);
      } else {
        answers.insert_or_assign(got->first, std::move(got->second));
      }
    }
  }
  for (const pid_t reader : stopped) ::kill(reader, SIGCONT);
  ASSERT_TRUE(filled);
  ASSERT_TRUE(beyond.has_value());
  const std::size_t ended_before = answers.size();
  std::printf("[ figures  ] a host alone: its 256 pages asked and fetched in %.2f s, six readers stopped meanwhile; "
              "its 257th answered in %.2f s, %zu of its 256 answered before it\n",
              fill_seconds, beyond->seconds, ended_before);
  if (ended_before == 0) {
    EXPECT_EQ(message_of(*beyond), kBusy) << beyond->answer.line.substr(0, 300);
    EXPECT_LT(beyond->seconds, 5.0);
    EXPECT_EQ(requests_of(hosts.server, "/story-beyond"), 0u);
  } else {
    EXPECT_TRUE(is_read(*beyond) || message_of(*beyond) == kBusy) << beyond->answer.line.substr(0, 300);
  }
  std::map<std::uint64_t, Clock::time_point> rest;
  for (const auto& [id, at] : sent) {
    if (!answers.contains(id)) rest.emplace(id, at);
  }
  auto later = hosts.answers_of(rest);
  EXPECT_EQ(later.size() + answers.size(), sent.size());
}

// A news stream post whose text kova keeps.
std::string stream_post(int id, const std::string& url, const std::string& content) {
  return R"({"T":"n","id":)" + std::to_string(id) + R"(,"headline":"Story )" + std::to_string(id) +
         R"(","summary":"A deal.","author":"a","created_at":"2026-01-02T10:00:00Z",)"
         R"("updated_at":"2026-01-02T10:00:00Z","url":")" + url + R"(","content":")" + content +
         R"(","symbols":["ACME"],"source":"benzinga"})";
}

// The news stream, sending its posts one a message once subscribed.
struct NewsStream {
  testkit::FakeServer server;
  explicit NewsStream(std::shared_ptr<const std::vector<std::string>> posts) {
    testkit::WsRoute route;
    route.greeting = {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"success","msg":"connected"}])"}};
    route.on_message = [posts](const testkit::Frame& f) -> std::vector<testkit::Frame> {
      if (f.data.find("\"auth\"") != std::string::npos) {
        return {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"success","msg":"authenticated"}])"}};
      }
      if (f.data.find("\"subscribe\"") == std::string::npos) return {};
      std::vector<testkit::Frame> frames{
          testkit::Frame{testkit::FrameKind::Text, R"([{"T":"subscription","news":["*"]}])"}};
      for (const auto& post : *posts) frames.push_back(testkit::Frame{testkit::FrameKind::Binary, "[" + post + "]"});
      return frames;
    };
    server.websocket("/v1beta1/news", route);
  }
};

// A kept text whose read runs out its reader's clock: as large as a kept text may be.
std::string slow_kept_text() { return slow_page(520'000); }

// The stream delivers `slow` stories whose kept texts run out their reader's clock, and the page
// asks for all of them at once; their publisher (host A) has no copy of any. Host B, with nothing
// reading, asks an ordinary page at each of `b_at`: each is read at the next reader that comes
// free, not after the kept texts queued before it; every kept text is answered once.
void kept_texts_beside(int slow, const std::vector<int>& b_at, const char* what) {
  auto posts = std::make_shared<std::vector<std::string>>();
  NewsStream stream(posts);
  ShareHosts hosts({{"alpaca.stream", stream.server.ws_url()}});
  hosts.server.route("GET", "/kept-*", Reply::status_only(404));
  const std::string text = slow_kept_text();
  for (int i = 0; i < slow; ++i) posts->push_back(stream_post(100 + i, hosts.page_url("/kept-" + std::to_string(i)), text));
  // The last post tells when the others are kept.
  posts->push_back(stream_post(99, hosts.page_url("/kept-ready"), "<p>" + repeated(kStoryText + " ", 10) + "</p>"));
  ASSERT_TRUE(hosts.start()) << hosts.kova.err();
  for (const auto& [field, value] : {std::pair{"apiKeyId", "key-id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    const auto stored = hosts.kova.call(
        "set_provider_credential",
        std::string(R"({"input":{"providerId":"alpaca","fieldId":")") + field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  ASSERT_TRUE(testkit::wait_until([&] { return is_read(hosts.article("/kept-ready")); }, std::chrono::seconds(90)))
      << hosts.kova.err().substr(0, 4000);
  std::map<std::uint64_t, Clock::time_point> sent;
  const auto started = Clock::now();
  for (int i = 0; i < slow; ++i) {
    sent[100 + static_cast<std::uint64_t>(i)] = Clock::now();
    hosts.send_url(100 + static_cast<std::uint64_t>(i), hosts.page_url("/kept-" + std::to_string(i)));
  }
  std::map<std::uint64_t, std::size_t> lines;
  std::map<std::uint64_t, TimedAnswer> answers;
  std::map<std::uint64_t, std::size_t> kept_before;  // B's page: the kept texts answered before it
  std::size_t kept_answered = 0;
  // From the start: when the first kept text was answered (its read ran out the clock first), and
  // when B's first page was.
  double first_kept_at = 0, first_b_at = 0;
  std::size_t asked = 0;
  while (answers.size() < sent.size() || asked < b_at.size()) {
    if (asked < b_at.size() && Clock::now() >= started + std::chrono::seconds(b_at[asked])) {
      sent[20'000 + asked] = Clock::now();
      hosts.send_url(20'000 + asked, hosts.b.base_url() + "/story-b" + std::to_string(asked));
      ++asked;
    }
    auto got = hosts.answers_of_any(sent, std::chrono::milliseconds(50));
    if (got) {
      ++lines[got->first];
      if (got->first >= 20'000) {
        kept_before[got->first] = kept_answered;
        if (got->first == 20'000) first_b_at = seconds_since(started);
      } else {
        if (kept_answered == 0) first_kept_at = seconds_since(started);
        ++kept_answered;
      }
      answers.insert_or_assign(got->first, std::move(got->second));
    }
    ASSERT_LT(seconds_since(started), 150.0) << answers.size() << " of " << sent.size() << " answered";
  }
  // No kept text is answered twice.
  while (auto got = hosts.answers_of_any(sent, std::chrono::milliseconds(500))) ++lines[got->first];
  std::map<std::string, std::size_t> kept;
  std::string b_figures;
  for (const auto& [id, a] : answers) {
    EXPECT_EQ(lines[id], 1u) << id;
    EXPECT_NE(message_of(a), "cancelled") << id;
    if (id < 20'000) {
      ++kept[is_read(a) ? std::string("read") : message_of(a)];
      continue;
    }
    EXPECT_TRUE(is_read(a)) << id << ": " << a.answer.line.substr(0, 300);
    EXPECT_LT(a.seconds, kReadWithin) << id;
    // A read of B's waits for one reader at most: the kept texts answered before it are those
    // that read when it was asked (six at most) and those that had ended.
    if (id == 20'000) {
      EXPECT_LE(kept_before[id], kReaders) << id;
      // It is read once the first of the reads it found running ends, not a reader's clock later
      // behind kept texts that came before it (however long a clock takes on busy cores).
      if (kept_answered > 0) {
        EXPECT_LT(first_b_at, 1.5 * first_kept_at) << "the first kept text answered at " << first_kept_at << " s";
      }
    }
    b_figures += " " + std::to_string(b_at[id - 20'000]) + " s: " + std::to_string(a.seconds).substr(0, 5) +
                 " s (" + std::to_string(kept_before[id]) + " kept before it);";
  }
  std::string tally;
  for (const auto& [m, n] : kept) tally += " " + std::to_string(n) + " " + (m.empty() ? "other" : m) + ";";
  std::printf("[ figures  ] %s: host B's pages asked at%s the first kept text answered at %.2f s; kept texts:%s\n",
              what, b_figures.c_str(), first_kept_at, tally.c_str());
}

TEST_F(NewsPageShare, AHostWithNothingReadingIsReadBesideKeptTextsThatRunOutTheClock) {
  kept_texts_beside(40, {1, 6}, "40 kept texts that run out the clock");
}

TEST_F(NewsPageShare, AHostWithNothingReadingTakesTheNextReaderBeforeQueuedKeptTexts) {
  kept_texts_beside(12, {1}, "12 kept texts that run out the clock, no copy at the publisher");
}

// A page answered with a redirect to another host: only 301, 302, 303, 307 and 308 are followed;
// any other is refused with its status, and the other host is asked nothing.
TEST_F(NewsPageShare, OnlyTheFiveRedirectsAreFollowed) {
  ShareHosts hosts;
  const std::string there = hosts.b.base_url() + "/story-there";
  for (int status : {300, 301, 302, 303, 305, 306, 307, 308, 309, 399}) {
    hosts.server.route("GET", "/moved-" + std::to_string(status), Reply::redirect(status, there));
  }
  ASSERT_TRUE(hosts.start()) << hosts.kova.err();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const std::size_t before = requests_of(hosts.b, "/story-there");
    EXPECT_TRUE(is_read(hosts.article("/moved-" + std::to_string(status))));
    EXPECT_EQ(requests_of(hosts.b, "/story-there"), before + 1);
  }
  const std::size_t followed = requests_of(hosts.b, "/story-there");
  for (int status : {300, 305, 306, 309, 399}) {
    SCOPED_TRACE(status);
    const auto answer = hosts.article("/moved-" + std::to_string(status));
    EXPECT_EQ(message_of(answer), "that page answered " + std::to_string(status)) << answer.answer.line;
    EXPECT_EQ(news_read_e2e::error_code(answer.answer), "news_article_unavailable") << answer.answer.line;
  }
  EXPECT_EQ(requests_of(hosts.b, "/story-there"), followed);
}

}  // namespace
}  // namespace kova::app::news_share_e2e
