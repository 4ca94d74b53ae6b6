// The COT service over a counted, holdable, failing source on a manual clock: kept answers and
// their freshness, one refresh for concurrent callers, the stale fallback with its warning and
// log line, the limit clamp and cache key, weeklyChange, and the answers' JSON.
#include "macro/cot_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/economic_calendar.hpp"
#include "kova/json/read.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app::cot {
namespace {

using namespace std::chrono_literals;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderResult;

// Dereferences the parse result unchecked, so the text must be a valid decimal; the tests pass
// literals.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// Builds a row in which one figure fixes all three nets: spec "10" gives speculative 10,
// commercial -10 and retail 0. The contract code and name stay those of the euro contract whatever
// symbol is passed, so a "GC" row differs only in its symbol and sector.
domain::CotSymbolRow row(std::string date, std::string_view spec, std::string_view oi,
                         domain::CotSector sector = domain::CotSector::Currencies, std::string symbol = "6E") {
  domain::CotSymbolRow r;
  r.contract_code = "099741";
  r.display_symbol = std::move(symbol);
  r.name = "Euro FX";
  r.sector = sector;
  r.report_date = std::move(date);
  r.open_interest = dec(oi);
  r.speculative_net = dec(spec);
  r.commercial_net = -dec(spec);
  r.retail_net = dec("0");
  return r;
}

// Both report calls end in reply(), so answer(), fail() and the hold act on either of them. The
// test thread sets the source up while runtime threads call it, which is why the counters and the
// flag are atomic and the rest sits behind mutex_.
class FakeSource final : public provider::CotReportSource {
 public:
  std::atomic<int> latest_calls{0};
  std::atomic<int> history_calls{0};
  // Starts with no permits: while holding is set, a call stays suspended until the test adds one.
  async::Semaphore hold{0};
  std::atomic<bool> holding{false};

  void answer(std::vector<domain::CotSymbolRow> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
    // Clears an earlier failure, so the later of answer() and fail() decides what the next reply
    // is.
    fail_.reset();
  }
  void fail(ProviderErrorKind kind) {
    std::lock_guard lock(mutex_);
    // rows_ is left as it was, but reply() looks at fail_ first, so the rows are not handed out
    // until answer() is called again.
    fail_ = ProviderError{true, provider::ProviderId::Cftc, kind};
  }
  // Reads both values under one lock, so the code and the limit come from the same call.
  std::pair<std::string, std::uint16_t> last_history() {
    std::lock_guard lock(mutex_);
    return {code_, limit_};
  }

  provider::ProviderId id() const noexcept override { return provider::ProviderId::Cftc; }
  async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> latest_report(async::CancellationToken) override {
    // Counted before reply() can suspend, so a test can see that a call has arrived while it is
    // still held.
    ++latest_calls;
    co_return co_await reply();
  }
  async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> contract_history(std::string code,
                                                                                  std::uint16_t limit,
                                                                                  async::CancellationToken) override {
    {
      // The enclosing block ends this lock before the co_await below. reply() locks the same
      // non-recursive mutex, and a lock held over a suspension could be released on another
      // thread.
      std::lock_guard lock(mutex_);
      code_ = code;
      limit_ = limit;
    }
    // Raised after the arguments are recorded, so whoever sees the new count also finds this
    // call's code and limit.
    ++history_calls;
    co_return co_await reply();
  }

 private:
  async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> reply() {
    if (holding) {
      auto permit = co_await hold.acquire();
      // Uses the permit up rather than giving it back at the end of the block, so add_permits(1)
      // lets exactly one held call through.
      permit->forget();
    }
    // Taken after the wait, so a held call replies with whatever rows or failure are set at the
    // moment it is released.
    std::lock_guard lock(mutex_);
    if (fail_) co_return std::unexpected(*fail_);
    co_return rows_;
  }

  std::mutex mutex_;
  std::vector<domain::CotSymbolRow> rows_;
  std::optional<ProviderError> fail_;
  std::string code_;
  std::uint16_t limit_ = 0;
};

// Declaration order matters: the runtime is built from the clock and the service from the source,
// so each must come after what it uses.
struct Fixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 1, clock}};
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  CotService service{source};

  // The dereference removes the layer block_on adds and leaves the service's own answer or error
  // for the test to examine.
  std::expected<domain::CotReport, AppError> symbols() { return *runtime.block_on(service.symbols({})); }
  std::expected<domain::CotHistory, AppError> history(std::string symbol, std::uint16_t limit) {
    return *kova::testkit::block_on(runtime, service.history({std::move(symbol), limit}, {}));
  }
};

TEST(CotService, FreshAnswerIsKeptForHalfAnHour) {
  Fixture f;
  f.source->answer({row("2024-03-05", "10", "100")});
  ASSERT_TRUE(f.symbols());
  // One second short of 1,800 s, the kept report is still served and the source count stays at 1.
  f.clock->advance(1799s);
  ASSERT_TRUE(f.symbols());
  EXPECT_EQ(f.source->latest_calls, 1);
  // The age is now exactly 1,800 s, which already counts as stale, so the next call goes to the
  // source.
  f.clock->advance(1s);
  ASSERT_TRUE(f.symbols());
  EXPECT_EQ(f.source->latest_calls, 2);
}

TEST(CotService, ReportAssemblyAndLog) {
  Fixture f;
  // Metals comes first and appears twice, while the expected sectors list names each sector once
  // with Currencies ahead of it. The third row is a week older: it stays among the symbols, but
  // its date must not become the report's.
  f.source->answer({row("2024-03-05", "10", "100", domain::CotSector::Metals, "GC"),
                    row("2024-03-05", "10", "100", domain::CotSector::Currencies),
                    row("2024-02-27", "10", "100", domain::CotSector::Metals, "SI")});
  // Must exist before the call whose log line it is to catch.
  log::Capture capture;
  auto report = f.symbols();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->report_date, "2024-03-05");
  EXPECT_EQ(report->sectors, (std::vector{domain::CotSector::Currencies, domain::CotSector::Metals}));
  EXPECT_EQ(report->symbols.size(), 3U);
  EXPECT_EQ(report->source, "CFTC Public Reporting");
  EXPECT_EQ(report->provider, domain::ProviderId::Cftc);
  EXPECT_TRUE(report->warnings.empty());
  const auto loaded = capture.events("cot_symbols_loaded");
  ASSERT_EQ(loaded.size(), 1U);
  EXPECT_EQ(loaded[0].line, "event=cot_symbols_loaded report_date=2024-03-05");
  EXPECT_EQ(loaded[0].target, "kova.cot");

  // An empty report has no date.
  Fixture empty;
  // An empty list is a successful answer, not a failure, so the report comes back without a date
  // or sectors.
  empty.source->answer({});
  auto none = empty.symbols();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->report_date, std::nullopt);
  EXPECT_TRUE(none->sectors.empty());
}

TEST(CotService, FailedRefreshServesTheKeptCopyWhateverItsAge) {
  Fixture f;
  f.source->answer({row("2024-03-05", "10", "100")});
  ASSERT_TRUE(f.symbols());
  // The report and the history are kept separately, so each needs one good load before the source
  // starts failing.
  ASSERT_TRUE(f.history("6E", 52));
  // Thirty days is far beyond the 1,800 s freshness, so both calls must try a refresh, and it
  // shows that the fallback sets no such short limit on age.
  f.clock->advance(30 * 24h);
  f.source->fail(ProviderErrorKind::RateLimited);
  // Created after the first loads, so their cot_symbols_loaded line is not in it and the check
  // below for none holds.
  log::Capture capture;
  auto report = f.symbols();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->warnings, (std::vector<std::string>{"The CFTC refresh failed; showing the last published report."}));
  EXPECT_EQ(report->symbols.size(), 1U);
  auto history = f.history("6E", 52);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->warnings,
            (std::vector<std::string>{"The CFTC refresh failed; showing the last published history."}));
  const auto stale = capture.events("cot_symbols_stale");
  ASSERT_EQ(stale.size(), 1U);
  EXPECT_EQ(stale[0].line, "event=cot_symbols_stale reason=\"provider operation failed: provider=Cftc kind=RateLimited\"");
  EXPECT_EQ(stale[0].level, log::Level::Warn);
  ASSERT_EQ(capture.events("cot_history_stale").size(), 1U);
  EXPECT_TRUE(capture.events("cot_symbols_loaded").empty());
  // Both refreshes were tried.
  EXPECT_EQ(f.source->latest_calls, 2);
  // One first load and one failed refresh for each kind of request.
  EXPECT_EQ(f.source->history_calls, 2);
}

TEST(CotService, FailedRefreshWithoutACopyFails) {
  Fixture f;
  // Nothing has been loaded in this fixture, so there is no copy to fall back on and the
  // provider's failure reaches the caller.
  f.source->fail(ProviderErrorKind::Unavailable);
  auto report = f.symbols();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), AppErrorKind::ProviderOperationFailed);
  auto history = f.history("GC", 10);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().kind(), AppErrorKind::ProviderOperationFailed);
}

TEST(CotService, ConcurrentCallersShareOneRequest) {
  Fixture f;
  f.source->answer({row("2024-03-05", "10", "100")});
  // Set before either caller starts, so the first request is still in flight when the second
  // arrives.
  f.source->holding = true;
  auto first = f.runtime.spawn(f.service.symbols({}));
  auto second = f.runtime.spawn(f.service.symbols({}));
  // Releasing the source before the second caller is queued could let the first finish early; the
  // second would then simply find a fresh report, and sharing would go untested.
  ASSERT_TRUE(testkit::wait_until([&] { return f.source->latest_calls == 1 && f.service.waiting_refreshes() == 1; }));
  // One permit is enough only if the second caller never reaches the source: holding is still set,
  // so a second request would stay suspended.
  f.source->hold.add_permits(1);
  auto a = first.join_blocking();
  auto b = second.join_blocking();
  // The outer check is that the task was joined, the inner one that the service answered.
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(f.source->latest_calls, 1);
  EXPECT_EQ((*a)->symbols, (*b)->symbols);
}

TEST(CotService, HistoryClampsTheLimitAndKeysByIt) {
  struct Case {
    std::uint16_t asked;
    std::uint16_t sent;
  };
  // Covers both sides of the bounds 2 and 260 along with the smallest and largest 16-bit values.
  const Case cases[] = {{0, 2}, {1, 2}, {2, 2}, {52, 52}, {260, 260}, {261, 260}, {65535, 260}};
  Fixture f;
  // The empty answer is kept like any other; otherwise every case below would ask again and the
  // final count would be 7 instead of 3.
  f.source->answer({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(clamp_limit(c.asked), c.sent);
    const int before = f.source->history_calls;
    // The lower-case symbol is accepted and shares the upper-case key, and the source is asked for
    // the contract code, not the symbol.
    ASSERT_TRUE(f.history("6e", c.asked));
    // A case that is answered from a kept history makes no call, so there are no new arguments to
    // compare. Asking for 1 after 0, for example, finds "6E:2" already there.
    if (f.source->history_calls > before) {
      EXPECT_EQ(f.source->last_history(), (std::pair<std::string, std::uint16_t>{"099741", c.sent}));
    }
  }
  // 0, 1 and 2 share "6E:2"; 260, 261 and 65535 share "6E:260".
  EXPECT_EQ(f.source->history_calls, 3);
  EXPECT_EQ(history_key("6E", 52), "6E:52");
}

TEST(CotService, UnknownOrBlankSymbolAsksNothing) {
  Fixture f;
  // The last entry is a real contract code, yet it is refused: only display symbols are looked up.
  for (const char* symbol : {"", "  ", "AAPL", "099741"}) {
    SCOPED_TRACE(symbol);
    auto history = f.history(symbol, 10);
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().kind(), AppErrorKind::InvalidMarketRequest);
  }
  // The refusal comes before any request to the source.
  EXPECT_EQ(f.source->history_calls, 0);
}

TEST(CotService, HistoryIsOldestFirstWithTheLatestWeeksChange) {
  Fixture f;
  // The source answers newest first.
  f.source->answer({row("2024-03-05", "-150", "1000"), row("2024-02-27", "200", "1100"), row("2024-02-20", "50", "900")});
  auto history = f.history("6E", 3);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->history.size(), 3U);
  EXPECT_EQ(history->history.front().report_date, "2024-02-20");
  // The latest row is the last one once the list runs oldest first.
  EXPECT_EQ(history->latest->report_date, "2024-03-05");
  // Newest minus the week before: -150 - 200 = -350 here, 150 - (-200) = 350 for commercial and
  // 1000 - 1100 = -100 for open interest. The oldest row plays no part.
  EXPECT_EQ(history->weekly_change.speculative_net, dec("-350"));
  EXPECT_EQ(history->weekly_change.commercial_net, dec("350"));
  EXPECT_EQ(history->weekly_change.retail_net, dec("0"));
  EXPECT_EQ(history->weekly_change.open_interest, dec("-100"));
  EXPECT_EQ(history->display_symbol, "6E");
}

TEST(CotService, WeeklyChangeNeedsTwoRows) {
  const std::vector<domain::CotSymbolRow> none;
  const std::vector<domain::CotSymbolRow> one{row("2024-03-05", "1", "2")};
  // With fewer than two rows there is nothing to subtract, and the result is the default point,
  // whose fields are written as null and not as zero.
  EXPECT_EQ(weekly_change(none), domain::CotNetPoint{});
  EXPECT_EQ(weekly_change(one), domain::CotNetPoint{});
  // The function expects rows oldest first, so the change is second minus first: 1 - 5 = -4 and 2
  // - 10 = -8.
  const std::vector<domain::CotSymbolRow> two{row("2024-02-27", "5", "10"), row("2024-03-05", "1", "2")};
  EXPECT_EQ(weekly_change(two).speculative_net, dec("-4"));
  EXPECT_EQ(weekly_change(two).open_interest, dec("-8"));
}

TEST(CotRecords, GoldenJson) {
  domain::CotSymbolRow r = row("2024-03-05", "-67889", "702334");
  r.non_commercial = {dec("236121"), dec("168232"), dec("17401")};
  r.commercial = {dec("381922"), dec("478411"), std::nullopt};
  r.non_reportable = {dec("66890"), dec("38290"), std::nullopt};
  r.changes = {dec("-4120"), dec("3012"), dec("-2210"), dec("-6020"), dec("1180")};
  const std::string row_json =
      R"({"contractCode":"099741","displaySymbol":"6E","name":"Euro FX","sector":"currencies","reportDate":"2024-03-05",)"
      R"("openInterest":"702334","speculativeNet":"-67889","commercialNet":"67889","retailNet":"0",)"
      R"("nonCommercial":{"long":"236121","short":"168232","spread":"17401"},)"
      R"("commercial":{"long":"381922","short":"478411","spread":null},)"
      R"("nonReportable":{"long":"66890","short":"38290","spread":null},)"
      R"("changes":{"openInterest":"-4120","nonCommercialLong":"3012","nonCommercialShort":"-2210",)"
      R"("commercialLong":"-6020","commercialShort":"1180"}})";
  // Comparing the whole text pins the key names and their order, decimals written as strings, and
  // an absent spread written as null instead of being dropped.
  EXPECT_EQ(json::to_json(r), row_json);

  // The report date and provider are not set here, so the expected text also fixes their defaults:
  // null and "cftc".
  domain::CotReport report;
  report.sectors = {domain::CotSector::Currencies};
  report.symbols = {r};
  report.source = "CFTC Public Reporting";
  report.requested_at = *timetext::parse_rfc3339("2024-03-06T10:00:00Z");
  EXPECT_EQ(json::to_json(report), R"({"reportDate":null,"sectors":["currencies"],"symbols":[)" + row_json +
                                       R"(],"source":"CFTC Public Reporting","provider":"cftc",)"
                                       R"("requestedAt":"2024-03-06T10:00:00Z","warnings":[]})");

  // A history without rows keeps all its keys: latest is null, the weekly change is an object of
  // nulls and the list is empty.
  domain::CotHistory empty;
  empty.display_symbol = "GC";
  empty.source = "CFTC Public Reporting";
  empty.requested_at = report.requested_at;
  empty.warnings = {"The CFTC refresh failed; showing the last published history."};
  EXPECT_EQ(json::to_json(empty),
            R"({"displaySymbol":"GC","latest":null,)"
            R"("weeklyChange":{"speculativeNet":null,"commercialNet":null,"retailNet":null,"openInterest":null},)"
            R"("history":[],"source":"CFTC Public Reporting","provider":"cftc","requestedAt":"2024-03-06T10:00:00Z",)"
            R"("warnings":["The CFTC refresh failed; showing the last published history."]})");
}

TEST(CotRecords, HistoryRequestReader) {
  // 1000 is above the service's maximum of 260 but reads unchanged; the clamp belongs to the
  // service, not to the reader.
  auto read = json::read_text<domain::CotHistoryRequest>(R"({"displaySymbol":"6E","limit":1000})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->limit, 1000);
  // A number inside quotes is refused, not converted.
  auto text_limit = json::read_text<domain::CotHistoryRequest>(R"({"displaySymbol":"6E","limit":"52"})");
  ASSERT_FALSE(text_limit);
  EXPECT_NE(text_limit.error().message.find("expected u16"), std::string::npos) << text_limit.error().message;
  // A bare date stops too early for the reader, which wants a full date and time.
  auto calendar = json::read_text<domain::EconomicCalendarRequest>(R"({"start":"2024-06-03","end":"2024-06-07"})");
  ASSERT_FALSE(calendar);
  EXPECT_NE(calendar.error().message.find("premature end of input"), std::string::npos) << calendar.error().message;
  // 19:00 at five hours behind UTC is midnight UTC of the next day, so the two texts name one
  // instant.
  auto window = json::read_text<domain::EconomicCalendarRequest>(
      R"({"start":"2025-03-02T19:00:00-05:00","end":"2025-03-03T00:00:00Z"})");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->start, window->end);  // the same instant; the reader does not compare them
}

}  // namespace
}  // namespace kova::app::cot
