// The market digest archive: the window rules (due editions, attempt filter, cursor estimates,
// day pages) as tables, and a search against a loopback fake of the channel's preview pages that
// finds an edition on the page before the newest and stores it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/market_digests.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/timetext/timetext.hpp"
#include "news/market_digest.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace md = market_digest;
using domain::MarketDigestEdition;
using domain::MarketDigestSession;
using testkit::Reply;

// Checks the digest archive from its rules up to whole calls. The first tests feed fixed times and
// editions to the functions that say what is due, where in the channel to look and which day pages
// to show. The last two run market_digests with a real store and a fake preview site, where a
// missing edition leads to a page request, a found one is stored, and the reply is built from the
// archive. The current time is passed in as an argument, so no result depends on the machine's
// date.
md::UtcTime at(std::string_view text) { return *timetext::parse_rfc3339(text); }

// Sets only what the window rules look at; the other fields keep their defaults. The id matters
// only where a test needs to tell editions apart.
MarketDigestEdition edition(std::string date, MarketDigestSession session, std::int64_t id = 1) {
  MarketDigestEdition e;
  e.message_id = id;
  e.channel = "marketnewsdigest";
  e.digest_date = std::move(date);
  e.session = session;
  return e;
}

// Writes m or e after each date and a space after each key, so one string comparison checks
// content and order together.
std::string keys_text(const std::vector<md::EditionKey>& keys) {
  std::string out;
  for (const auto& k : keys) out += k.date + (k.session == MarketDigestSession::Morning ? "m " : "e ");
  return out;
}

// The morning edition is due from 11:02 UTC (06:02 Eastern) and the evening one from 20:32 UTC
// (15:32 Eastern), each tested a second before and on the minute. The row with 30 days still gives
// three dates only, so the search looks back less far than the window that is shown.
TEST(MarketDigest, DueEditionsAndTheAttemptFilter) {
  struct Case {
    std::string now;
    std::uint8_t days;
    std::string expected;
  };
  // 2026-01-15 is a winter date: Eastern is UTC - 5 h.
  const Case cases[] = {
      {"2026-01-15T11:01:59Z", 1, ""},
      {"2026-01-15T11:02:00Z", 1, "2026-01-15m "},
      {"2026-01-15T20:31:59Z", 1, "2026-01-15m "},
      {"2026-01-15T20:32:00Z", 1, "2026-01-15e 2026-01-15m "},
      {"2026-01-15T20:32:00Z", 2, "2026-01-15e 2026-01-15m 2026-01-14e 2026-01-14m "},
      {"2026-01-15T20:32:00Z", 30, "2026-01-15e 2026-01-15m 2026-01-14e 2026-01-14m 2026-01-13e 2026-01-13m "},
      // 02:00 UTC is still the previous Eastern date, whose evening is due.
      {"2026-01-16T02:00:00Z", 1, "2026-01-15e 2026-01-15m "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(keys_text(md::due_missing_editions({}, at(c.now), c.days)), c.expected);
  }
  // A stored edition is taken out of the due list: four are due over two days, and three remain.
  const std::vector<MarketDigestEdition> stored{edition("2026-01-15", MarketDigestSession::Morning)};
  auto keys = md::due_missing_editions(stored, at("2026-01-15T20:32:00Z"), 2);
  EXPECT_EQ(keys_text(keys), "2026-01-15e 2026-01-14e 2026-01-14m ");
  // Two attempts drop an edition and one does not, so the evening of the 15th goes. The evening of
  // the 14th stays, as does its morning, which has no entry. next_unseen changes the list in
  // place.
  md::Attempts attempts{{{"2026-01-15", MarketDigestSession::Evening}, 2},
                        {{"2026-01-14", MarketDigestSession::Evening}, 1}};
  md::next_unseen(keys, attempts);
  EXPECT_EQ(keys_text(keys), "2026-01-14e 2026-01-14m ");
  // The day count is held between 1 and 30, so 0 gives one day and not an empty window.
  EXPECT_EQ(md::effective_days(0), 1);
  EXPECT_EQ(md::effective_days(31), 30);
  EXPECT_EQ(md::effective_days(255), 30);
}

TEST(MarketDigest, CursorEstimatesAndPostPositions) {
  // Without a known post there is nothing to estimate from.
  EXPECT_EQ(md::estimate_cursor({}, at("2026-01-15T11:00:00Z")), std::nullopt);
  // The target lies halfway between posts 100 and 200, which gives 150, and 12 is added: 162.
  EXPECT_EQ(md::estimate_cursor({{100, at("2026-01-15T10:00:00Z")}, {200, at("2026-01-15T12:00:00Z")}},
                                at("2026-01-15T11:00:00Z")),
            162);
  // The target lies before both posts, so their rate is carried back: 60 posts in half an hour are
  // 120 an hour, 500 - 120 = 380, and with the 12 added 392.
  EXPECT_EQ(md::estimate_cursor({{500, at("2026-01-15T12:00:00Z")}, {560, at("2026-01-15T12:30:00Z")}},
                                at("2026-01-15T11:00:00Z")),
            392);
  // One post gives no rate. From post 1 the result is 14 and not 1 + 12 = 13, whether the target
  // is earlier or later, so the estimate has a lower bound.
  EXPECT_EQ(md::estimate_cursor({{1, at("2026-01-15T12:00:00Z")}}, at("2026-01-14T11:00:00Z")), 14);
  EXPECT_EQ(md::estimate_cursor({{1, at("2026-01-15T12:00:00Z")}}, at("2026-01-16T11:00:00Z")), 14);
  // Every post older than the target: the newest of them.
  EXPECT_EQ(md::estimate_cursor({{40, at("2026-01-15T08:00:00Z")}, {50, at("2026-01-15T09:00:00Z")}},
                                at("2026-01-15T11:00:00Z")),
            62);
  struct Case {
    std::string post;
    std::string time;
    // Empty when the post gives no position, which needs both a number and a readable time.
    std::optional<std::int64_t> number;
  };
  // The number is what follows the slash, or the whole text when there is none. A plus sign is
  // accepted; a letter after the digits or an empty number is not.
  const Case cases[] = {{"chan/42", "2026-01-15T11:00:00+00:00", 42}, {"chan/+7", "2026-01-15T11:00:00Z", 7},
                        {"chan/4x", "2026-01-15T11:00:00Z", std::nullopt}, {"chan/", "2026-01-15T11:00:00Z", std::nullopt},
                        {"chan/9", "yesterday", std::nullopt}, {"9", "2026-01-15T11:00:00Z", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    const auto position = md::post_position(provider::telegram::ChannelPost{c.post, "x", c.time, std::nullopt});
    EXPECT_EQ(position ? std::optional(position->first) : std::nullopt, c.number);
  }
}

TEST(MarketDigest, DayPagesCoverTheWindowNewestFirst) {
  // Three days back from the 15th give three pages with or without editions, and the stored
  // edition of the 1st adds a fourth.
  const auto pages = md::day_pages({edition("2026-01-15", MarketDigestSession::Evening, 3),
                                    edition("2026-01-01", MarketDigestSession::Morning, 1)},
                                   std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::January,
                                                               std::chrono::day{15}},
                                   3);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].date, "2026-01-15");
  EXPECT_TRUE(pages[0].evening.has_value());
  EXPECT_FALSE(pages[0].morning.has_value());
  EXPECT_EQ(pages[1].date, "2026-01-14");
  EXPECT_EQ(pages[2].date, "2026-01-13");
  EXPECT_FALSE(pages[2].morning || pages[2].evening);
  EXPECT_EQ(pages[3].date, "2026-01-01");  // outside the window, still its own page
}

// Imitates one post of the preview page. The text goes in unescaped, so callers can pass line
// breaks as tags. Each block ends by opening the wrapper of a next post, which lets blocks be
// joined one after another.
std::string post_block(std::int64_t number, std::string_view time, std::string_view text) {
  return "<div class=\"tgme_widget_message js-widget_message\" data-post=\"marketnewsdigest/" +
         std::to_string(number) + "\" data-view=\"x\"><div class=\"tgme_widget_message_bubble\">" +
         "<div class=\"tgme_widget_message_text js-message_text\" dir=\"auto\">" + std::string(text) +
         "</div><a class=\"tgme_widget_message_date\"><time datetime=\"" + std::string(time) +
         "\" class=\"time\">x</time></a></div></div><div class=\"tgme_widget_message_wrap js-widget_message_wrap\">";
}

TEST(MarketDigest, AnEditionFoundOnTheSecondPageIsStoredAndShown) {
  test_support::TempDir dir;
  auto store = test_support::open_test_store(dir.path());
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer telegram;
  // The newest page: posts of the 15th evening (Eastern), no digest among them; any older page
  // holds the morning digest of the 15th.
  telegram.route("GET", "/s/marketnewsdigest", [&](const testkit::RecordedRequest& r) {
    // A request without a query is for the newest page; one with a query asks for older posts.
    // Both posts here are later than the morning digest, so the search has to go further back.
    if (r.query.empty())
      return Reply::text("<html>" + post_block(200, "2026-01-15T22:00:00+00:00", "Chatter") +
                             post_block(210, "2026-01-15T23:00:00+00:00", "More chatter") + "</html>",
                         "text/html");
    // 11:00 UTC is 06:00 Eastern, which makes post 150 the morning edition of the 15th. Post 151
    // has no digest heading and must not be taken for one.
    return Reply::text("<html>" + post_block(150, "2026-01-15T11:00:00+00:00", "Market news digest<br/>\u2022 Fed holds") +
                           post_block(151, "2026-01-15T12:00:00+00:00", "Later") + "</html>",
                       "text/html");
  });
  auto http = http::Client::builder().build();
  MarketDigestClient client(std::move(*http), provider::telegram::PreviewSite{telegram.base_url()}, store);
  // 02:00 UTC on the 16th is 21:00 Eastern on the 15th, so both editions of the 15th are due and
  // missing when the search starts.
  auto reply = *runtime.block_on(market_digests(client, 1, at("2026-01-16T02:00:00Z"), async::CancellationToken()));
  ASSERT_TRUE(reply.has_value());
  // An edition that was searched for and not found leaves its half of the page empty without a
  // warning.
  EXPECT_EQ(reply->warnings, std::vector<std::string>{});
  ASSERT_EQ(reply->pages.size(), 1u);
  EXPECT_EQ(reply->pages[0].date, "2026-01-15");
  ASSERT_TRUE(reply->pages[0].morning.has_value());
  EXPECT_EQ(reply->pages[0].morning->message_id, 150);
  EXPECT_FALSE(reply->pages[0].evening.has_value());  // searched for, not found
  // Read from the store itself, which shows that the edition was saved and not only put in the
  // reply.
  auto saved = storage::digests::editions_since(*store, "marketnewsdigest", "2026-01-15");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->size(), 1u);
  // Both editions of the 15th are past, so the next is the morning of the 16th at 06:00 Eastern,
  // 11:00 UTC.
  EXPECT_EQ(reply->next_session, MarketDigestSession::Morning);
  EXPECT_EQ(timetext::format_rfc3339(reply->next_at, timetext::Offset::PlusZero), "2026-01-16T11:00:00+00:00");
  const std::string json = market_digests_to_json(*reply);
  // Only the start and the end are compared, because the fields of the edition itself lie between
  // them.
  EXPECT_TRUE(json.starts_with(R"({"channel":"marketnewsdigest","days":1,"pages":[{"date":"2026-01-15","morning":{)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("evening":null}],"nextPublish":{"session":"morning","at":"2026-01-16T11:00:00+00:00"},"warnings":[]})"))
      << json;
  // Within 60 s no second search runs.
  const auto requests = telegram.request_count();
  auto again = *runtime.block_on(market_digests(client, 1, at("2026-01-16T02:00:00Z"), async::CancellationToken()));
  ASSERT_TRUE(again.has_value());
  // The evening edition is still missing, so the archive is not complete, and yet the second call
  // sends nothing.
  EXPECT_EQ(telegram.request_count(), requests);
}

TEST(MarketDigest, ACallDuringAnotherCallsSearchAnswersAtOnceFromItsArchive) {
  test_support::TempDir dir;
  auto store = test_support::open_test_store(dir.path());
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer telegram;
  // The newest page is held until the test lets it go (bounded); it carries both digests of the
  // 15th, so the search reads no other page.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: the test's thread sets it and the fake's handler reads it.
  bool released = false;
  telegram.route("GET", "/s/marketnewsdigest", [&](const testkit::RecordedRequest&) {
    std::unique_lock lock(mu);
    // The predicate also covers a release that comes before the wait begins. The limit of 20 s
    // keeps a failing test from hanging.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    // Both posts carry the same heading. Their times, 06:00 and 16:00 Eastern, make one the
    // morning and the other the evening edition.
    return Reply::text("<html>" + post_block(150, "2026-01-15T11:00:00+00:00", "Market news digest<br/>\u2022 Fed holds") +
                           post_block(151, "2026-01-15T21:00:00+00:00", "Market news digest<br/>\u2022 Oil slips") +
                           "</html>",
                       "text/html");
  });
  const auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  auto http = http::Client::builder().build();
  MarketDigestClient client(std::move(*http), provider::telegram::PreviewSite{telegram.base_url()}, store);
  const auto now = at("2026-01-16T02:00:00Z");
  auto first = runtime.spawn(market_digests(client, 1, now, async::CancellationToken()));
  // The first call's request has to reach the fake before the second call starts; otherwise the
  // second could be the one that begins the search.
  ASSERT_TRUE(telegram.wait_for_requests(1));

  // Atomic because a runtime thread sets it while the test's thread polls it.
  std::atomic<bool> answered = false;
  // The lambda captures nothing and takes its pointers as parameters. Parameters are copied into
  // the coroutine's frame, while captures would stay in the lambda object, which is gone at the
  // end of this statement with the coroutine still running.
  auto second = runtime.spawn([](MarketDigestClient* c, md::UtcTime t,
                                 std::atomic<bool>* done) -> async::Task<std::expected<MarketDigestReply, AppError>> {
    auto reply = co_await market_digests(*c, 1, t, async::CancellationToken());
    done->store(true);
    co_return reply;
  }(&client, now, &answered));
  // The result is kept and asserted only after release(), so that a failure does not leave the
  // fake holding the page until its time limit.
  const bool at_once = testkit::wait_until([&] { return answered.load(); });
  release();
  ASSERT_TRUE(at_once) << "the second call waited for the first one's search";
  auto waiting = second.join_blocking();
  // The join and the call can fail separately, so both layers are checked before the reply is
  // read.
  ASSERT_TRUE(waiting && waiting->has_value());
  EXPECT_EQ((*waiting)->warnings, std::vector<std::string>{});
  // The day has its page even while the archive is empty, since pages come from the window and not
  // from the editions found.
  ASSERT_EQ((*waiting)->pages.size(), 1u);
  EXPECT_FALSE((*waiting)->pages[0].morning.has_value());  // the archive as it was before the search
  EXPECT_FALSE((*waiting)->pages[0].evening.has_value());

  // The call that ran the search waits for it, so its reply holds both editions that the other
  // call's reply lacks.
  auto searched = first.join_blocking();
  ASSERT_TRUE(searched && searched->has_value());
  ASSERT_TRUE((*searched)->pages[0].morning.has_value());
  EXPECT_EQ((*searched)->pages[0].morning->message_id, 150);
  ASSERT_TRUE((*searched)->pages[0].evening.has_value());
  // One request for both calls: the second started no search of its own, and the newest page held
  // everything the first was looking for.
  EXPECT_EQ(telegram.request_count(), 1u);
}

}  // namespace
}  // namespace kova::app
