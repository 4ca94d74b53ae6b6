// The earnings-call service against HTTPS fakes of the site and its media host, with a manual
// clock for the cache ages.
#include <gtest/gtest.h>

#include <filesystem>

#include "earnings/earnings_calls.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;
using namespace std::chrono_literals;

// A listing with a single card, which the board tests expect to be read as exactly one call.
const std::string kBoardPage =
    R"(<div class="earnings-card"><span class="h4">ACME</span><span class="stock-badge badge-live">1h ago</span>)"
    R"(<a href="/earnings/reports/2025-10-30-acme/">x</a></div>)";

// Both fakes speak TLS with their own certificates. The manual clock drives the cache ages, while
// requests to the fakes travel over real sockets.
struct Calls {
  testkit::FakeServer site{testkit::ServerOptions{.tls = true}};
  testkit::FakeServer media{testkit::ServerOptions{.tls = true}};
  test_support::TempDir dir{"kova-earnings-calls"};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  std::shared_ptr<EarningsCallService> service;

  Calls() {
    // The media host is given as address and port, so a URL on the site's base address counts as
    // foreign where a media file is expected; the refusal tests below rely on this. The CA text
    // lets the client accept the fakes' certificates.
    auto client = provider::marketbeat::EarningsCallClient::create(
        provider::marketbeat::SiteConfig{site.base_url(), "127.0.0.1:" + std::to_string(media.port())},
        provider::clients::ClientEnvironment{site.ca_pem()});
    service = EarningsCallService::create(dir.path(), std::make_shared<provider::marketbeat::EarningsCallClient>(
                                                          std::move(*client)));
  }
  // The default argument is evaluated at the call, so block_on receives the place in the test and
  // not this line.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return kova::testkit::block_on(runtime, std::move(task), where).value();
  }
  // Counts requests whose path is exactly this one, whatever their method, so requests for other
  // pages do not disturb a test's numbers.
  std::size_t count(const testkit::FakeServer& server, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  std::string report(std::string_view slug) const { return site.base_url() + "/earnings/reports/" + std::string(slug); }
  std::string file(std::string_view path) const { return media.base_url() + std::string(path); }
};

constexpr std::string_view kBoardPath = "/earnings/live-conference-calls/";

TEST(EarningsCallBoard, FreshForAMinuteThenFetchedAgain) {
  Calls c;
  c.site.route("GET", std::string(kBoardPath), Reply::text(kBoardPage, "text/html"));
  auto first = c.run(c.service->board());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->calls.size(), 1u);
  // With a manual clock, a board fetched now would carry a later time. An equal fetched_at
  // therefore means the stored board was answered.
  c.clock->advance(10s);
  EXPECT_EQ(c.run(c.service->board())->fetched_at, first->fetched_at);
  c.clock->advance(49900ms);  // 59.9 s old
  EXPECT_EQ(c.run(c.service->board())->fetched_at, first->fetched_at);
  EXPECT_EQ(c.count(c.site, kBoardPath), 1u);
  // At exactly 60 s the board is stale, so the limit itself is outside the fresh range. The hits
  // at 10 s and 59.9 s did not extend its life.
  c.clock->advance(100ms);  // 60 s
  ASSERT_TRUE(c.run(c.service->board()).has_value());
  EXPECT_EQ(c.count(c.site, kBoardPath), 2u);
}

TEST(EarningsCallBoard, FailedRefreshAnswersABoardYoungerThanTenMinutes) {
  // Both ages are past the fresh minute, so each forces a refresh; they differ in whether the old
  // board may stand in when that fails. 5 min is inside the ten-minute limit and 11 min is beyond
  // it.
  for (const auto age : {5min, 11min}) {
    SCOPED_TRACE(age.count());
    Calls c;
    c.site.route("GET", std::string(kBoardPath), Reply::text(kBoardPage, "text/html"));
    auto first = c.run(c.service->board());
    ASSERT_TRUE(first.has_value());
    c.clock->advance(age);
    c.site.route("GET", std::string(kBoardPath), Reply::status_only(503));
    auto refreshed = c.run(c.service->board());
    if (age == 5min) {
      ASSERT_TRUE(refreshed.has_value());
      EXPECT_EQ(refreshed->fetched_at, first->fetched_at);
      // The old board went back into the slot: the next request refreshes again and still has it.
      EXPECT_TRUE(c.run(c.service->board()).has_value());
      // One successful fetch and two failed refreshes. Serving the old board does not make it
      // fresh again, so the second request went to the site too.
      EXPECT_EQ(c.count(c.site, kBoardPath), 3u);
    } else {
      ASSERT_FALSE(refreshed.has_value());
      EXPECT_EQ(refreshed.error(), (EarningsCallFailure{"the earnings-call listing declined to answer", true}));
      EXPECT_FALSE(c.run(c.service->board()).has_value());  // the slot is empty: fetched and failed again
      EXPECT_EQ(c.count(c.site, kBoardPath), 3u);
    }
  }
}

TEST(EarningsCallBoard, CallersOfOneRefreshShareItsFetchAndItsFallback) {
  Calls c;
  c.site.route("GET", std::string(kBoardPath), Reply::text(kBoardPage, "text/html"));
  auto first = c.run(c.service->board());
  ASSERT_TRUE(first.has_value());
  c.clock->advance(5min);
  // The delayed failure holds the refresh open long enough for a second caller to join it.
  c.site.route("GET", std::string(kBoardPath), Reply::status_only(503).after(300ms));
  auto a = c.runtime.spawn(c.service->board());
  // The first request was the original fetch and the second is a's refresh. Starting b before that
  // one arrived would leave open which caller began the refresh.
  ASSERT_TRUE(c.site.wait_for_requests(2));
  auto b = c.runtime.spawn(c.service->board());
  auto got_a = a.join_blocking().value();
  auto got_b = b.join_blocking().value();
  // Both answer the older board, and it stays in the slot whichever caller came back first.
  ASSERT_TRUE(got_a.has_value());
  ASSERT_TRUE(got_b.has_value());
  EXPECT_EQ(got_b->fetched_at, first->fetched_at);
  // The original fetch and one shared refresh; a third request would mean that b had started its
  // own.
  EXPECT_EQ(c.count(c.site, kBoardPath), 2u);
  // Without the delay, one more failed refresh shows that the older board is still there to fall
  // back on.
  c.site.route("GET", std::string(kBoardPath), Reply::status_only(503));
  EXPECT_TRUE(c.run(c.service->board()).has_value());
}

// With form set, the page carries the script values that lead the service on to the call-media
// request. Without them the detail is complete after the page alone, and its audio is Unavailable.
std::string report_page(bool form) {
  std::string page = "<dt>Quarter</dt><dd>Q3 2025</dd>";
  if (form) page += R"(<script>var ScrpRestrict = "t"; var ScrpPrefix = "p"; var ScrpSymbol = "S";</script>)";
  return page;
}

TEST(EarningsCallDetail, FreshnessByAudioAndTheCacheLimit) {
  Calls c;
  kova::log::Capture capture;
  const auto level = kova::log::level();
  // The media failure checked below is logged at debug level, so the level has to be lowered for
  // the capture to see it. The former level is put back after that check.
  kova::log::set_level(kova::log::Level::Debug);
  const std::string replay = c.report("2025-10-30-replay/");
  const std::string upcoming = c.report("2025-10-30-upcoming/");
  c.site.route("GET", "/earnings/reports/2025-10-30-replay/", Reply::text(report_page(true), "text/html"));
  c.site.route("GET", "/earnings/reports/2025-10-30-upcoming/", Reply::text(report_page(false), "text/html"));
  // The audio address lies on the media fake, the host the client was configured with, and a
  // detail that has it is reported as Replay.
  c.site.route("POST", "/Scripts/ConferenceCallEventHandler.ashx",
               Reply::json(R"({"audioUrl":")" + c.file("/a/call.mp3") + R"("})"));
  auto d = c.run(c.service->detail(replay, "2025-10-30"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->audio, domain::EarningsCallAudio::Replay);
  EXPECT_EQ(d->fiscal_period, "Q3 2025");
  auto u = c.run(c.service->detail(upcoming, "2025-10-30"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->audio, domain::EarningsCallAudio::Unavailable);  // no form: no call-media request
  EXPECT_EQ(c.count(c.site, "/Scripts/ConferenceCallEventHandler.ashx"), 1u);
  // At 46 s the detail without audio has expired while the one with a replay is still cached. A
  // call that has no audio yet is thus looked up again much sooner.
  c.clock->advance(46s);
  ASSERT_TRUE(c.run(c.service->detail(replay, "")).has_value());
  ASSERT_TRUE(c.run(c.service->detail(upcoming, "")).has_value());
  EXPECT_EQ(c.count(c.site, "/earnings/reports/2025-10-30-replay/"), 1u);
  EXPECT_EQ(c.count(c.site, "/earnings/reports/2025-10-30-upcoming/"), 2u);

  // A call-media failure still answers the detail and is logged at debug level.
  c.site.route("POST", "/Scripts/ConferenceCallEventHandler.ashx", Reply::status_only(500));
  // The replay is now 31 min 46 s old and past its longer limit, so its page is fetched again and
  // the failing media request is reached.
  c.clock->advance(31min);
  auto failed_media = c.run(c.service->detail(replay, ""));
  ASSERT_TRUE(failed_media.has_value());
  EXPECT_EQ(failed_media->audio, domain::EarningsCallAudio::Unavailable);
  bool logged = false;
  for (const auto& line : capture.lines("kova.marketbeat")) {
    logged |= line.starts_with("event=call_media_unavailable url=" + replay) &&
              line.find("the call's media was not available") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  kova::log::set_level(level);

  // 64 URLs cached: asking again for one of them keeps the map, a 65th empties it first.
  for (int i = 0; i < 62; ++i) {
    const std::string slug = "2025-10-30-n" + std::to_string(i) + "/";
    c.site.route("GET", "/earnings/reports/" + slug, Reply::text(report_page(false), "text/html"));
    ASSERT_TRUE(c.run(c.service->detail(c.report(slug), "")).has_value());
  }
  EXPECT_EQ(c.service->cached_details(), 64u);
  // This entry is 31 min old and is fetched again, but its key is already in the map. Replacing it
  // adds nothing, so the other 63 stay.
  ASSERT_TRUE(c.run(c.service->detail(upcoming, "")).has_value());
  EXPECT_EQ(c.service->cached_details(), 64u);
  c.site.route("GET", "/earnings/reports/2025-10-30-last/", Reply::text(report_page(false), "text/html"));
  ASSERT_TRUE(c.run(c.service->detail(c.report("2025-10-30-last/"), "")).has_value());
  // The 65th URL empties the map before it is stored, which leaves itself as the single entry.
  EXPECT_EQ(c.service->cached_details(), 1u);
}

TEST(EarningsCallDetail, RefusedAndFailedReports) {
  Calls c;
  // Taken before the two refused addresses, one with the right host but a wrong path and one on
  // another host. An unchanged count shows that they are turned away without a request.
  const auto before = c.site.request_count();
  EXPECT_EQ(c.run(c.service->detail(c.site.base_url() + "/earnings/other/x", "")).error(),
            (EarningsCallFailure{"that is not a MarketBeat earnings report", false}));
  EXPECT_EQ(c.run(c.service->detail("https://elsewhere.test/earnings/reports/x/", "")).error().retryable, false);
  EXPECT_EQ(c.site.request_count(), before);
  c.site.route("GET", "/earnings/reports/gone/", Reply::status_only(404));
  EXPECT_EQ(c.run(c.service->detail(c.report("gone/"), "")).error(),
            (EarningsCallFailure{"the earnings-call listing declined to answer", true}));
  EXPECT_EQ(c.service->cached_details(), 0u);  // a failed fetch leaves no entry
}

TEST(EarningsCallTranscript, FourSecondCacheOfOneEntry) {
  Calls c;
  // The second line holds the byte ff, which is not valid UTF-8. It must become the replacement
  // character U+FFFD, bytes ef bf bd, and not cost the transcript that paragraph.
  c.media.route("GET", "/t/a.jsonl", Reply::text("{\"t\":\"Hello\",\"S\":\"1\",\"p\":\"1\",\"s\":1}\n{\"t\":\"\xff\"}",
                                                 "application/jsonl"));
  c.media.route("GET", "/t/b.jsonl", Reply::text("{\"t\":\"B\"}", "application/jsonl"));
  const std::string a = c.file("/t/a.jsonl");
  auto first = c.run(c.service->transcript(a));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->paragraphs.size(), 2u);
  EXPECT_EQ(first->paragraphs[1].text, "\xef\xbf\xbd");
  EXPECT_EQ(c.media.requests().front().header("Accept"), "application/jsonl,text/plain,*/*");
  c.clock->advance(1s);
  EXPECT_EQ(c.run(c.service->transcript(a))->fetched_at, first->fetched_at);
  EXPECT_EQ(c.count(c.media, "/t/a.jsonl"), 1u);
  // 1 s + 3 s = 4 s since the fetch, which is already stale. The hit at 1 s did not restart the
  // count, or the entry would be 3 s old and still served.
  c.clock->advance(3s);  // 4 s
  ASSERT_TRUE(c.run(c.service->transcript(a)).has_value());
  EXPECT_EQ(c.count(c.media, "/t/a.jsonl"), 2u);
  ASSERT_TRUE(c.run(c.service->transcript(c.file("/t/b.jsonl"))).has_value());
  // The clock has not moved since A was last fetched, so age cannot explain the third request; A
  // lost its place to B.
  ASSERT_TRUE(c.run(c.service->transcript(a)).has_value());  // storing B removed A
  EXPECT_EQ(c.count(c.media, "/t/a.jsonl"), 3u);

  // The path is the same as A's but the host is the site, so it is refused, and as not retryable.
  EXPECT_EQ(c.run(c.service->transcript(c.site.base_url() + "/t/a.jsonl")).error(),
            (EarningsCallFailure{"that is not an earnings-call transcript", false}));
  c.media.route("GET", "/t/gone.jsonl", Reply::status_only(404));
  EXPECT_EQ(c.run(c.service->transcript(c.file("/t/gone.jsonl"))).error(),
            (EarningsCallFailure{"that file is no longer available", true}));
}

TEST(EarningsCallDocument, FileNames) {
  // Fixed names matter because documents are kept on disk under them: if the naming changed, files
  // already saved would no longer be found. The empty string also has a name of the same form.
  EXPECT_EQ(earnings_call_document_file_name("abc"), "ef09e0f4895a251d.pdf");
  EXPECT_EQ(earnings_call_document_file_name(""), "30406ea523c53def.pdf");
}

TEST(EarningsCallDocument, SavedOnceAndAnsweredOffline) {
  Calls c;
  // The delay keeps the first download open, so that the second can overlap it and both meet at
  // the same target file.
  c.media.route("GET", "/d/deck.pdf", Reply::text("%PDF-1.7 deck", "application/pdf").after(200ms));
  const std::string url = c.file("/d/deck.pdf");
  // Two downloads of one new document at once: both answer the same complete file.
  auto a = c.runtime.spawn(c.service->document(url));
  auto b = c.runtime.spawn(c.service->document(url));
  auto path_a = a.join_blocking().value();
  auto path_b = b.join_blocking().value();
  ASSERT_TRUE(path_a.has_value()) << path_a.error().message;
  ASSERT_TRUE(path_b.has_value());
  EXPECT_EQ(*path_a, *path_b);
  EXPECT_EQ(std::filesystem::path(*path_a), c.dir.path() / earnings_call_document_file_name(url));
  EXPECT_EQ(test_support::read_file(*path_a), "%PDF-1.7 deck");
  std::size_t files = 0;
  // Counts every entry in the folder, so a second copy or a leftover partial file would make the
  // number larger than 1.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(c.dir.path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  const auto fetched = c.media.request_count();
  // From here the media host would answer this address with a failure. The same path with no new
  // request shows that the saved file was used.
  c.media.route("GET", "/d/deck.pdf", Reply::status_only(503));
  EXPECT_EQ(c.run(c.service->document(url)), *path_a);
  EXPECT_EQ(c.media.request_count(), fetched);

  EXPECT_EQ(c.run(c.service->document(c.site.base_url() + "/d/x.pdf")).error(),
            (EarningsCallFailure{"that is not an earnings-call document", false}));
  // One byte over the limit, the smallest body that has to be refused. Nothing may be left under
  // its final name, where a later call would take it for a saved document.
  c.media.route("GET", "/d/big.pdf", Reply::text(std::string(kMaxDocumentBytes + 1, 'x'), "application/pdf"));
  EXPECT_EQ(c.run(c.service->document(c.file("/d/big.pdf"))).error(),
            (EarningsCallFailure{"that file is larger than this build will fetch", true}));
  EXPECT_FALSE(std::filesystem::exists(c.dir.path() / earnings_call_document_file_name(c.file("/d/big.pdf"))));

  // With the folder gone the download still succeeds but the file cannot be written, which singles
  // out the saving step. The address is new, so no earlier copy can answer it.
  std::filesystem::remove_all(c.dir.path());
  c.media.route("GET", "/d/new.pdf", Reply::text("%PDF new", "application/pdf"));
  EXPECT_EQ(c.run(c.service->document(c.file("/d/new.pdf"))).error(),
            (EarningsCallFailure{"that document could not be saved", true}));
}

}  // namespace
}  // namespace kova::app
