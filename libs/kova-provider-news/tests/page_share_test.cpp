// The page frames and the readers' turns shared among hosts: which page gives up its frame to
// which, that a frame given up is a place another frame is made in, that a host's pages wait for
// a reader one at a time, and that a page of another host is read while one host's pages hold
// every frame of the page readers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "page_share.hpp"
#include "reader_pool.hpp"

namespace kova::provider::news {
namespace {

constexpr std::size_t kFrames = 8;

struct Held {
  std::string host;
  std::size_t waiting = 0, reading = 0;
};

// The pages of each host in a room of kFrames frames, in their order of making: its reading ones
// first, then its waiting ones.
class Holdings {
 public:
  explicit Holdings(const std::vector<Held>& held) {
    for (const auto& h : held) {
      for (std::size_t i = 0; i < h.reading + h.waiting; ++i) {
        auto frame = std::make_shared<const reader::Frame>(
            reader::Request{.time_ms = 1000, .what = reader::WireTextRequest{.html = "<p>x</p>", .url = "u"}}, room);
        EXPECT_TRUE(frame->held());
        auto page = share.enter(h.host, frame, async::CancellationToken());
        if (i < h.reading) {
          EXPECT_EQ(share.begin_read(*page), PageShare::Begun::Reading);
        }
        pages[h.host].push_back(page);
      }
    }
  }
  std::size_t given_up(const std::string& host) const {
    std::size_t n = 0;
    for (const auto& page : pages.at(host)) n += share.given_up(*page);
    return n;
  }

  reader::FrameRoom room{kFrames, std::size_t{1} << 20, std::size_t{1} << 20};
  PageShare share{kFrames};
  std::map<std::string, std::vector<std::shared_ptr<PageShare::Page>>> pages;
};

// Which host gives up a frame to a page of the asking one, by what each holds.
TEST(PageShare, AHostUnderItsShareTakesTheNewestWaitingFrameOfTheHostHoldingMost) {
  struct Case {
    const char* what;
    std::vector<Held> held;
    std::string asking;
    std::string gives;  // empty: none
  };
  const std::vector<Case> cases = {
      {"one host holds every frame, another asks", {{"a", 8, 0}}, "b", "a"},
      {"a host alone keeps every frame", {{"a", 8, 0}}, "a", ""},
      {"reading pages are counted but keep their frames", {{"a", 2, 6}}, "b", "a"},
      {"no waiting page to give", {{"a", 0, 8}}, "b", ""},
      {"a host under its share takes from the one over it", {{"a", 5, 0}, {"b", 3, 0}}, "b", "a"},
      {"a host at its share takes nothing", {{"a", 4, 0}, {"b", 4, 0}}, "b", ""},
      {"a host over its share takes nothing", {{"a", 3, 0}, {"b", 5, 0}}, "b", ""},
      {"two hosts alike trade no frames", {{"a", 2, 0}, {"b", 1, 0}}, "b", ""},
      {"the one holding most gives, not the one with most waiting", {{"a", 6, 0}, {"b", 1, 1}}, "c", "a"},
      {"most counts reading pages too", {{"a", 1, 5}, {"b", 2, 0}}, "c", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Holdings h(c.held);
    EXPECT_EQ(h.share.would_trade(c.asking), !c.gives.empty());
    const std::size_t frames = h.room.now().frames;
    reader::FramePlace place = h.share.trade(c.asking);
    EXPECT_EQ(static_cast<bool>(place), !c.gives.empty());
    // A place moves; the room counts no frame more or less.
    EXPECT_EQ(h.room.now().frames, frames);
    for (const auto& held : c.held) {
      EXPECT_EQ(h.given_up(held.host), held.host == c.gives ? 1u : 0u) << held.host;
    }
    if (c.gives.empty()) continue;
    // The newest waiting page gave it, its wait was cancelled, and it has no place left.
    const auto& newest = h.pages.at(c.gives).back();
    EXPECT_TRUE(h.share.given_up(*newest));
    EXPECT_TRUE(newest->token.is_cancelled());
    EXPECT_FALSE(newest->frame->held());
    EXPECT_EQ(h.share.begin_read(*newest), PageShare::Begun::GivenUp);
    EXPECT_EQ(h.share.pages(), frames - 1);
    place = {};
    EXPECT_EQ(h.room.now().frames, frames - 1);
  }
}

// A frame is made in a place traded to it, and the frames it displaced end without giving back a
// place they no longer have.
TEST(PageShare, AFrameGivenUpEndsWithoutCountingItsPlaceTwice) {
  Holdings h({{"a", 8, 0}});
  EXPECT_TRUE(h.room.full());
  EXPECT_FALSE(static_cast<bool>(reader::FramePlace::take(h.room)));
  reader::FramePlace place = h.share.trade("b");
  ASSERT_TRUE(static_cast<bool>(place));
  auto given = h.pages.at("a").back();
  h.pages.at("a").pop_back();
  h.share.leave(*given);
  given.reset();
  EXPECT_EQ(h.room.now().frames, kFrames);
  place = {};
  EXPECT_EQ(h.room.now().frames, kFrames - 1);
  EXPECT_TRUE(static_cast<bool>(reader::FramePlace::take(h.room)));
}

// Of the hosts with pages waiting, only those with the fewest pages reading wait for the next
// reader, each with its oldest page; one that waited steps back when a host with fewer reading
// comes, and waits again once it has the fewest.
TEST(PageShare, TheHostsWithFewestPagesReadingWaitForTheNextReader) {
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  Holdings h({{"a", 4, 0}, {"b", 1, 0}});
  const auto& a = h.pages.at("a");
  auto& b = h.pages.at("b");
  auto queued = [&](const std::shared_ptr<PageShare::Page>& page) {
    std::chrono::milliseconds wait{0};
    return *testkit::block_on(runtime, h.share.wait_to_be_queued(page, wait));
  };
  EXPECT_TRUE(queued(a[0]));
  EXPECT_FALSE(queued(a[1]));
  EXPECT_TRUE(queued(b[0]));
  // A reads one: B, with none reading, has the next reader to itself.
  EXPECT_EQ(h.share.begin_read(*a[0]), PageShare::Begun::Reading);
  EXPECT_FALSE(queued(a[1]));
  EXPECT_TRUE(queued(b[0]));
  // B reads its only one: A's next waits again, and is woken for it.
  std::chrono::milliseconds wait{30'000};
  auto woken = runtime.spawn(h.share.wait_to_be_queued(a[1], wait));
  EXPECT_EQ(h.share.begin_read(*b[0]), PageShare::Begun::Reading);
  auto was_woken = woken.join_blocking_for(testkit::kTaskLimit);
  ASSERT_TRUE(was_woken && *was_woken);
  EXPECT_TRUE(**was_woken);
  EXPECT_FALSE(queued(a[2]));
  // A's next waits for a reader; then a page of C, with none reading, comes: A's steps back.
  const auto turn = h.share.turn_of(*a[1]);
  ASSERT_TRUE(turn.has_value());
  auto frame = std::make_shared<const reader::Frame>(
      reader::Request{.time_ms = 1000, .what = reader::WireTextRequest{.html = "<p>x</p>", .url = "u"}}, h.room);
  const auto c = h.share.enter("c", frame, async::CancellationToken());
  EXPECT_TRUE(turn->is_cancelled());
  EXPECT_FALSE(queued(a[1]));
  EXPECT_TRUE(queued(c));
  EXPECT_EQ(h.share.begin_read(*a[1]), PageShare::Begun::SteppedBack);
  EXPECT_TRUE(h.share.waiting(*a[1]));
  // C's page goes: A's and B's hosts read alike, A's next waits again.
  std::chrono::milliseconds again{30'000};
  auto requeued = runtime.spawn(h.share.wait_to_be_queued(a[1], again));
  h.share.leave(*c);
  auto was_requeued = requeued.join_blocking_for(testkit::kTaskLimit);
  ASSERT_TRUE(was_requeued && *was_requeued);
  EXPECT_TRUE(**was_requeued);
  // Equal hosts both wait: another page of B is queued beside A's next.
  b.push_back(h.share.enter("b", frame, async::CancellationToken()));
  EXPECT_TRUE(queued(b[1]));
  EXPECT_TRUE(queued(a[1]));
  // A page given up while it waited to be queued is woken by its cancelled wait.
  Holdings more({{"a", 8, 0}});
  std::chrono::milliseconds long_wait{30'000};
  auto waiting = runtime.spawn(more.share.wait_to_be_queued(more.pages.at("a").back(), long_wait));
  EXPECT_TRUE(static_cast<bool>(more.share.trade("b")));
  auto ended = waiting.join_blocking_for(testkit::kTaskLimit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(**ended);
  for (const auto& page : b) h.share.leave(*page);
}

// A page that stepped back and was queued again before its called-off turn came to a reader does
// not read on that turn (its read would end cancelled though nothing was called off): it steps back
// once more and reads on a turn of its own.
TEST(PageShare, ATurnCalledOffIsNoTurnOnceThePageIsQueuedAgain) {
  Holdings h({{"a", 1, 1}});
  const auto& waiting = h.pages.at("a").back();
  const auto first = h.share.turn_of(*waiting);
  ASSERT_TRUE(first.has_value());
  // C, with nothing reading, comes: A's page steps back; C reads, and A's page is queued again.
  auto frame = std::make_shared<const reader::Frame>(
      reader::Request{.time_ms = 1000, .what = reader::WireTextRequest{.html = "<p>x</p>", .url = "u"}}, h.room);
  const auto c = h.share.enter("c", frame, async::CancellationToken());
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_EQ(h.share.begin_read(*c), PageShare::Begun::Reading);
  EXPECT_FALSE(h.share.turn_of(*c).has_value());
  EXPECT_EQ(h.share.begin_read(*waiting, *first), PageShare::Begun::SteppedBack);
  EXPECT_TRUE(h.share.waiting(*waiting));
  const auto second = h.share.turn_of(*waiting);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->is_cancelled());
  EXPECT_EQ(h.share.begin_read(*waiting, *second), PageShare::Begun::Reading);
  h.share.leave(*c);
}

// A page that stepped back waits to be queued again without spending its wait: the wake left from
// its earlier queuing sends it round once, not again and again.
TEST(PageShare, APageThatSteppedBackWaitsWithoutSpinning) {
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  Holdings h({{"a", 1, 1}});
  const auto& waiting = h.pages.at("a").back();
  auto frame = std::make_shared<const reader::Frame>(
      reader::Request{.time_ms = 1000, .what = reader::WireTextRequest{.html = "<p>x</p>", .url = "u"}}, h.room);
  const auto c = h.share.enter("c", frame, async::CancellationToken());
  EXPECT_FALSE(h.share.turn_of(*waiting).has_value());
  std::chrono::milliseconds wait{30'000};
  auto requeued = runtime.spawn(h.share.wait_to_be_queued(waiting, wait));
  // It used up the wake left from its queuing and waits in line for the next one (a wake that came
  // back each time would never leave it in line). The test only looks: a permit it took to look
  // and gave back would be a wake of its own making.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return waiting->wake.waiting() == 1 && waiting->wake.available_permits() == 0; }, testkit::kTaskLimit));
  // C's page reads, and A's is queued again: that one wake ends its wait, and none is left.
  EXPECT_EQ(h.share.begin_read(*c), PageShare::Begun::Reading);
  auto was_requeued = requeued.join_blocking_for(testkit::kTaskLimit);
  ASSERT_TRUE(was_requeued && *was_requeued);
  EXPECT_TRUE(**was_requeued);
  EXPECT_EQ(waiting->wake.available_permits(), 0u);
  EXPECT_EQ(waiting->wake.waiting(), 0u);
  h.share.leave(*c);
}

// A read that waits without a frame waits in its host's turns, and has no frame to give up: a host
// whose waiting reads hold none gives another host nothing.
TEST(PageShare, AReadWithoutAFrameWaitsInTurnAndGivesNoFrame) {
  Holdings h({{"a", 0, 1}});
  std::vector<std::shared_ptr<PageShare::Page>> beside;
  for (int i = 0; i < 4; ++i) beside.push_back(h.share.enter("s", nullptr, async::CancellationToken()));
  EXPECT_TRUE(h.share.turn_of(*beside[0]).has_value());
  EXPECT_FALSE(h.share.turn_of(*beside[1]).has_value());
  EXPECT_FALSE(h.share.would_trade("b"));
  EXPECT_FALSE(static_cast<bool>(h.share.trade("b")));
  for (const auto& page : beside) EXPECT_FALSE(h.share.given_up(*page));
  for (const auto& page : beside) h.share.leave(*page);
}

const bool kReaderProgram = (reader::use_program(KOVA_PAGE_READER), true);
constexpr std::string_view kBusy = "the page reader is busy; ask for that page again";

std::string story(const std::string& path) {
  std::string page = "<html><head><title>" + path + "</title></head><body><article><p>";
  for (int i = 0; i < 10; ++i) page += "The committee explained at length what it decided and why it did so. ";
  return page + "</p></article></body></html>";
}

// A paragraph of distinct attributes, which the parser compares pairwise: its reader runs out its
// clock. The holding reader (HoldingReader) holds such a read without working until its clock ends.
std::string slow_page() {
  std::string page = "<html><body><p";
  for (int i = 0; page.size() < 3'900'000; ++i) page += " a" + std::to_string(i);
  return page + ">x</p></body></html>";
}

async::Task<void> ask(std::string url, const NewsClient& client, std::atomic<std::size_t>& answered) {
  auto fetching = fetch_article(std::move(url), client, async::CancellationToken());
  (void)co_await std::move(fetching);
  ++answered;
}

async::Task<void> read_text(std::string url, std::atomic<std::size_t>& answered) {
  auto reading = read_wire_text(story(url), std::move(url), async::CancellationToken());
  (void)co_await std::move(reading);
  ++answered;
}

// The reader for a test: the reader itself, but for the slow pages, whose reads it holds without
// working (kova_page_reader_holding), so that they keep the readers as busy without the processor.
struct HoldingReader {
  HoldingReader() { reader::use_program(KOVA_PAGE_READER_HOLDING); }
  ~HoldingReader() { reader::use_program(KOVA_PAGE_READER); }
  HoldingReader(const HoldingReader&) = delete;
  HoldingReader& operator=(const HoldingReader&) = delete;
};

// Host A's six slow pages hold the readers and its ordinary pages wait for them, holding every
// frame but those of `texts` wire texts that wait too: a page of host B is read (it takes the place
// of A's newest in the line, and the frame that leaves, or the frame of A's newest waiting page
// where texts hold the rest), and A's next page is answered busy at once without a fetch.
// The test keeps the readers' turns while A's pages are fetched (two at a time, on a loaded machine
// for longer than a read's time limit), so that the slow pages start reading once every page waits.
TEST(PageShareReads, AnotherHostsPageIsReadWhileOneHostHoldsEveryFrame) {
  ASSERT_TRUE(kReaderProgram);
  const HoldingReader holding;
  for (const std::size_t texts : {std::size_t{0}, std::size_t{10}}) {
    SCOPED_TRACE(texts);
    testkit::FakeServer a;
    a.route("GET", "/slow", testkit::Reply::text(slow_page(), "text/html"));
    a.route("GET", "/story-*",
            [](const testkit::RecordedRequest& r) { return testkit::Reply::text(story(r.path), "text/html"); });
    testkit::FakeServer b({.address = "127.0.0.2"});
    b.route("GET", "/story-*",
            [](const testkit::RecordedRequest& r) { return testkit::Reply::text(story(r.path), "text/html"); });
    NewsClient client{*http::Client::builder().build(), std::make_shared<const CatalogIndex>(catalog::index_rows({})),
                      {}, NewsClientOptions{.admit_loopback = true}};
    async::Runtime runtime{async::RuntimeOptions{2, 2}};
    std::atomic<std::size_t> answered{0};
    std::vector<async::JoinHandle<void>> asked;
    std::vector<async::SemaphorePermit> turns;
    while (auto turn = reader::page_turns().try_acquire()) turns.push_back(std::move(*turn));
    ASSERT_EQ(turns.size(), reader::kPagesReadAtOnce);
    for (int i = 0; i < 6; ++i) asked.push_back(runtime.spawn(ask(a.base_url() + "/slow", client, answered)));
    // The slow pages are the oldest in A's line.
    ASSERT_TRUE(testkit::wait_for_count([] { return reader::frames_now().frames; }, 6, testkit::kTaskLimit));
    const std::size_t waiting = reader::kFramesAtOnce - 6 - texts;
    for (std::size_t i = 0; i < waiting; ++i) {
      asked.push_back(runtime.spawn(ask(a.base_url() + "/story-" + std::to_string(i), client, answered)));
    }
    ASSERT_TRUE(testkit::wait_for_count([] { return reader::frames_now().frames; }, 6 + waiting, testkit::kTaskLimit))
        << reader::frames_now().frames;
    turns.clear();
    ASSERT_TRUE(testkit::wait_until([] { return reader::page_pool().reading().size() == 6; }, testkit::kTaskLimit));
    for (std::size_t i = 0; i < texts; ++i) {
      asked.push_back(runtime.spawn(read_text("https://wire.example/" + std::to_string(i), answered)));
    }
    ASSERT_TRUE(testkit::wait_until([] { return reader::frames_full(); }, testkit::kTaskLimit))
        << reader::frames_now().frames;
    const auto alone = *testkit::block_on(runtime, fetch_article(a.base_url() + "/story-beyond", client, {}));
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error(), kBusy);
    const auto other = *testkit::block_on(runtime, fetch_article(b.base_url() + "/story-b", client, {}));
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(other->title, "/story-b");
    ASSERT_TRUE(testkit::wait_until([&] { return answered.load() == asked.size(); }, testkit::kTaskLimit))
        << answered.load() << " of " << asked.size();
    for (const auto& r : a.requests()) EXPECT_NE(r.path, "/story-beyond");
    EXPECT_EQ(page_share().pages(), 0u);
    EXPECT_EQ(reader::frames_now().frames, 0u);
  }
}

}  // namespace
}  // namespace kova::provider::news
