// The filings wire on a manual clock with a scripted feed: the merge of a cycle, the 5 s / 20 s
// cadence, the end after 30 idle cycles, the stored wake, shared hubs per form, and the
// forwarding task (lag, unsubscribe, closed window). The races are in filings_wire_race_test.cpp.
#include "filings/filings_wire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "filings/filings.hpp"
#include "filings/filings_wire_fixture.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using namespace filings_test;

TEST(FilingsFeedMerge, NewRowsInFrontAndTheRingKeeps500) {
  FilingsFeedState state;
  auto fresh = merge_feed_batch(state, {row("c"), row("b"), row("a")}, "t1");
  EXPECT_EQ(accessions(fresh), (std::vector<std::string>{"c", "b", "a"}));
  fresh = merge_feed_batch(state, {row("e"), row("d"), row("c"), row("b")}, "t2");
  EXPECT_EQ(accessions(fresh), (std::vector<std::string>{"e", "d"}));
  EXPECT_EQ(state.recent.front().accession_number, "e");
  EXPECT_EQ(state.recent.size(), 5u);
  EXPECT_EQ(state.fetched_at, "t2");
  state.error = "x";
  EXPECT_TRUE(merge_feed_batch(state, {row("e")}, "t3").empty());
  EXPECT_EQ(state.error, std::nullopt);

  std::vector<FilingsFeedEntry> many;
  for (int i = 600; i > 0; --i) many.push_back(row("n" + std::to_string(i)));
  merge_feed_batch(state, many, "t4");
  EXPECT_EQ(state.recent.size(), 500u);
  EXPECT_EQ(state.seen.size(), 500u);
  EXPECT_EQ(state.recent.front().accession_number, "n600");
  EXPECT_FALSE(state.seen.contains("e"));
  // A row that left the ring is new again.
  EXPECT_EQ(accessions(merge_feed_batch(state, {row("e")}, "t5")), std::vector<std::string>{"e"});
}

TEST(FilingsWire, CadenceIdleEndAndTheStoredWake) {
  WireFixture f;
  log::Capture capture;
  f.feed->answer({row("b"), row("a")});
  auto sub = f.subscribe("s1", " 8-k ");
  EXPECT_EQ(sub.form, "8-K");
  EXPECT_TRUE(sub.first.reset);
  EXPECT_TRUE(sub.first.items.empty());
  EXPECT_EQ(sub.first.fetched_at, std::nullopt);
  // The first cycle runs at once and publishes every row as new.
  auto first = f.runtime.block_on(sub.receiver.recv());
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->reset);
  EXPECT_EQ(accessions((*first)->items), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE((*first)->fetched_at);

  // 5 s with a subscriber; a cycle with nothing new still publishes.
  f.next_cycle(5s);
  auto second = f.runtime.block_on(sub.receiver.recv());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->items.empty());
  EXPECT_EQ((*second)->error, std::nullopt);

  // A wake given while the poller sleeps a listened cycle is kept for its next idle wait.
  f.wire->hub("8-K")->wake.notify_one();
  EXPECT_TRUE(f.wire->remove_feed_subscription("s1"));
  EXPECT_FALSE(f.wire->remove_feed_subscription("s1"));
  f.next_cycle(5s);  // idle cycle 1, its wait ends at once on the stored wake
  ASSERT_TRUE(testkit::wait_until([&] { return f.feed->calls() == 4; }));

  // Then 20 s cycles; the 31st idle cycle fetches nothing and ends the poller.
  while (f.feed->calls() < 32) f.next_cycle(20s);
  const auto log = f.feed->log();
  EXPECT_EQ(log[1].second - log[0].second, async::Duration(5s));
  EXPECT_EQ(log[4].second - log[3].second, async::Duration(20s));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(20s);
  ASSERT_TRUE(testkit::wait_until([&] { return !f.poller_running("8-K"); }));
  EXPECT_EQ(f.feed->calls(), 32u);  // 30 idle fetches after the subscriber left
  auto lines = capture.events("wire_stopped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "event=wire_stopped form=8-K");
  EXPECT_EQ(lines[0].target, "kova.filings");
  for (const auto& [form, at] : log) EXPECT_EQ(form, "8-K");

  // The hub keeps its rows; the next subscription sees them and starts a new poller.
  auto again = f.subscribe("s2", "8-K");
  EXPECT_EQ(accessions(again.first.items), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(f.poller_running("8-K"));
}

TEST(FilingsWire, FormsShareHubsAndFailuresKeepTheLastFetch) {
  WireFixture f;
  f.feed->answer({row("a")});
  auto a = f.subscribe("a", "8-k");
  auto b = f.subscribe("b", "8-K");
  auto all1 = f.subscribe("c", "");
  auto all2 = f.subscribe("d", std::nullopt);
  EXPECT_EQ(a.form, b.form);
  EXPECT_EQ(all1.form, "");
  EXPECT_EQ(all2.form, "");
  ASSERT_TRUE(testkit::wait_until([&] { return f.feed->calls() == 2; }));  // one poller per form
  auto cycle = f.runtime.block_on(a.receiver.recv());
  ASSERT_TRUE(cycle && *cycle);
  const auto fetched = (*cycle)->fetched_at;

  f.feed->answer({}, true);
  ASSERT_TRUE(f.clock->wait_for_sleepers(2));
  f.clock->advance(5s);
  auto failed = f.runtime.block_on(a.receiver.recv());
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->error, "The SEC could not be reached.");
  EXPECT_EQ((*failed)->fetched_at, std::nullopt);
  auto snapshot = f.wire->feed_snapshot_for_subscription("b");
  EXPECT_TRUE(snapshot.reset);
  EXPECT_EQ(snapshot.fetched_at, fetched);
  EXPECT_EQ(snapshot.error, "The SEC could not be reached.");
  EXPECT_EQ(accessions(snapshot.items), std::vector<std::string>{"a"});
  auto unknown = f.wire->feed_snapshot_for_subscription("nobody");
  EXPECT_EQ(unknown, (FilingsFeedEvent{true, {}, std::nullopt, std::nullopt}));
}

struct ChannelLog {
  std::mutex mu;
  std::vector<std::string> payloads;
  std::atomic<bool> closed{false};
  shell::Channel channel(std::uint64_t id) {
    auto sink = std::make_shared<const shell::Channel::Sink>([this](std::uint64_t, std::string payload) {
      std::lock_guard lock(mu);
      payloads.push_back(std::move(payload));
    });
    return shell::Channel(id, sink);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
};

TEST(FilingsForwarding, LagGivesOneSnapshotAndUnsubscribeEndsTheTask) {
  WireFixture f;
  f.feed->answer({row("a")});
  auto sub = f.subscribe("fw", "8-K");
  // Let the poller publish well past the receiver's room before the task reads anything.
  auto hub = f.wire->hub("8-K");
  ASSERT_TRUE(testkit::wait_until([&] { return feed_snapshot(*hub).items.size() == 1; }));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));  // the first cycle's event is out
  for (int i = 0; i < 70; ++i) (void)hub->events.send(FilingsFeedEvent{false, {}, "t" + std::to_string(i), std::nullopt});
  ChannelLog out;
  auto task = f.runtime.spawn(commands::forward_filings_feed("fw", sub.serial, out.channel(9), std::move(sub.receiver),
                                                             f.wire, sub.ended));
  ASSERT_TRUE(testkit::wait_until([&] { return out.size() >= 65; }));
  {
    std::lock_guard lock(out.mu);
    auto snapshot = *json::parse(out.payloads[0]);
    EXPECT_EQ(snapshot.find("reset")->as_bool(), true);
    EXPECT_EQ(snapshot.find("items")->as_array().size(), 1u);
    // After the snapshot, the oldest events still held, in order.
    for (std::size_t i = 1; i < out.payloads.size(); ++i)
      EXPECT_EQ(json::parse(out.payloads[i])->find("reset")->as_bool(), false);
  }
  // 71 events for a room of 64: one snapshot, then the 64 still held.
  EXPECT_EQ(out.size(), 65u);

  EXPECT_TRUE(f.wire->remove_feed_subscription("fw"));
  EXPECT_TRUE(task.join_blocking());
  (void)hub->events.send(FilingsFeedEvent{false, {}, "after", std::nullopt});
  EXPECT_EQ(out.size(), 65u);
  EXPECT_FALSE(feed_has_subscribers(*hub));
}

TEST(FilingsForwarding, AClosedWindowEndsTheTaskAndItsRegistration) {
  WireFixture f;
  auto sub = f.subscribe("gone", "4");
  // A channel whose page side is gone refuses every send.
  shell::Channel closed;
  auto task = f.runtime.spawn(
      commands::forward_filings_feed("gone", sub.serial, closed, std::move(sub.receiver), f.wire, sub.ended));
  (void)f.wire->hub("4")->events.send(FilingsFeedEvent{});
  EXPECT_TRUE(task.join_blocking());
  EXPECT_FALSE(f.wire->remove_feed_subscription("gone"));
  EXPECT_FALSE(feed_has_subscribers(*f.wire->hub("4")));
}

provider::edgar::RecentFiling filing(std::string accession) {
  provider::edgar::RecentFiling f;
  f.accession_number = std::move(accession);
  f.form = "8-K";
  f.base_form = "8-K";
  f.filing_date = std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{12}, std::chrono::day{17}};
  return f;
}

TEST(IssuerWatch, RefreshesOnTheMinuteAndOnItsRegistrantsFeedRows) {
  WireFixture f;
  log::Capture capture;
  f.feed->submissions(provider::edgar::CompanySubmissions{"0000123456", "Example Holdings Inc.", {filing("a")}});
  auto subscribe = [&](std::string id) {
    auto sub = f.runtime.block_on([](FilingsWire& w, std::string i, std::shared_ptr<FilingsSource> s,
                                     async::CancellationToken t) -> async::Task<std::expected<CompanyFilingsSubscription, AppError>> {
      co_return w.subscribe_issuer(std::move(i), " exh ", std::move(s), t);
    }(*f.wire, std::move(id), f.feed, f.app_token));
    EXPECT_TRUE(sub && *sub);
    return std::move(**sub);
  };
  auto first = subscribe("w1");
  EXPECT_EQ(first.ticker, "EXH");
  EXPECT_EQ(first.first, CompanyFilingsEvent{});
  auto refreshed = f.runtime.block_on(first.receiver.recv());
  ASSERT_TRUE(refreshed && *refreshed);
  ASSERT_TRUE((*refreshed)->filings);
  EXPECT_EQ((*refreshed)->filings->cik, "0000123456");
  EXPECT_TRUE((*refreshed)->arrived.empty());
  EXPECT_TRUE((*refreshed)->filings->warnings.empty());
  // The watch listens to the all-forms feed under its own id.
  ASSERT_TRUE(testkit::wait_until([&] { return f.wire->hub("") && feed_has_subscribers(*f.wire->hub("")); }));

  // A second subscriber gets the remembered picture at once; no second watch starts.
  auto second = subscribe("w2");
  ASSERT_TRUE(second.first.filings);
  EXPECT_EQ(second.first.filings->filings.size(), 1u);

  // Without feed traffic (its poller stopped) the watch refreshes 60 s later; the same filings
  // publish nothing.
  ASSERT_TRUE(testkit::wait_until([&] { return f.feed->recent_calls() == 1; }));
  const auto feed_hub = f.wire->hub("");
  {
    std::lock_guard lock(feed_hub->poller_mutex);
    feed_hub->poller->stop.cancel();
  }
  ASSERT_TRUE(testkit::wait_until([&] { return !f.poller_running(""); }));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(testkit::wait_until([&] { return f.feed->recent_calls() == 2; }));
  f.feed->submissions(provider::edgar::CompanySubmissions{"0000123456", "Example Holdings Inc.", {filing("b"), filing("a")}});
  // A feed row of another registrant only restarts the timer; one of this registrant (written
  // without its zeros) brings a refresh at once.
  auto other = row("x");
  other.cik = "0000999999";
  (void)feed_hub->events.send(FilingsFeedEvent{false, {other}, "t", std::nullopt});
  auto ours = row("y");
  ours.cik = "123456";
  (void)feed_hub->events.send(FilingsFeedEvent{false, {ours}, "t", std::nullopt});
  ASSERT_TRUE(testkit::wait_until([&] { return f.feed->recent_calls() >= 3; }));
  auto arrived = f.runtime.block_on(first.receiver.recv());
  ASSERT_TRUE(arrived && *arrived);
  EXPECT_EQ((*arrived)->arrived, std::vector<std::string>{"b"});

  // An unreachable SEC: the last picture with the error text.
  f.feed->submissions(std::nullopt, true);
  (void)feed_hub->events.send(FilingsFeedEvent{false, {ours}, "t", std::nullopt});
  auto failed = f.runtime.block_on(first.receiver.recv());
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->error, "The SEC could not be reached.");
  ASSERT_TRUE((*failed)->filings);
  EXPECT_EQ((*failed)->filings->filings.size(), 2u);

  // The last subscriber leaving stops the watch and its feed subscription.
  EXPECT_TRUE(f.wire->remove_issuer_subscription("w1"));
  EXPECT_TRUE(f.wire->remove_issuer_subscription("w2"));
  EXPECT_FALSE(f.wire->remove_issuer_subscription("w2"));
  ASSERT_TRUE(testkit::wait_until([&] { return !capture.events("issuer_watch_stopped").empty(); }));
  EXPECT_EQ(capture.events("issuer_watch_stopped")[0].line, "event=issuer_watch_stopped ticker=EXH");
  EXPECT_FALSE(feed_has_subscribers(*feed_hub));
  std::lock_guard lock(f.wire->watch("EXH")->stop_mutex);
  EXPECT_FALSE(f.wire->watch("EXH")->running.has_value());
}

TEST(IssuerWatch, NotARegistrantAndTheHelpers) {
  WireFixture f;
  f.feed->submissions(std::nullopt);
  auto sub = f.runtime.block_on([](FilingsWire& w, std::shared_ptr<FilingsSource> s,
                                   async::CancellationToken t) -> async::Task<std::expected<CompanyFilingsSubscription, AppError>> {
    co_return w.subscribe_issuer("n1", "brk.b", std::move(s), t);
  }(*f.wire, f.feed, f.app_token));
  ASSERT_TRUE(sub && *sub);
  auto event = f.runtime.block_on((*sub)->receiver.recv());
  ASSERT_TRUE(event && *event && (*event)->filings);
  EXPECT_EQ((*event)->filings->ticker, "BRK.B");
  EXPECT_EQ((*event)->filings->name, "BRK.B");
  EXPECT_EQ((*event)->filings->cik, "");
  EXPECT_EQ((*event)->filings->warnings, std::vector<std::string>{"this security is not a US SEC registrant"});

  // The writers' key order.
  EXPECT_EQ(company_filings_event_to_json(**event),
            R"({"filings":{"ticker":"BRK.B","cik":"","name":"BRK.B","filings":[],)"
            R"("warnings":["this security is not a US SEC registrant"]},"arrived":[],"error":null})");
  CompanyFilingsEvent listed;
  listed.filings = CompanyFilingsSnapshot{"EXH", "0000123456", "Example", {filing("a")}, {}};
  listed.filings->filings[0].document_url = "u";
  listed.arrived = {"a"};
  EXPECT_EQ(company_filings_event_to_json(listed),
            R"({"filings":{"ticker":"EXH","cik":"0000123456","name":"Example","filings":[{"accessionNumber":"a",)"
            R"("form":"8-K","baseForm":"8-K","filingDate":"2026-12-17","periodOfReport":null,"documentUrl":"u",)"
            R"("description":null,"items":null}],"warnings":[]},"arrived":["a"],"error":null})");
  EXPECT_EQ(filings_feed_event_to_json(FilingsFeedEvent{false, {row("a")}, "t", std::nullopt}),
            R"({"reset":false,"items":[{"accessionNumber":"a","form":"8-K","baseForm":"8-K",)"
            R"("filerName":"Example Holdings Inc.","cik":"0000123456","ticker":null,)"
            R"("filedAt":"2026-12-17T09:00:00-05:00","url":"https://www.sec.gov/Archives/edgar/data/123456/x-index.htm"}],)"
            R"("fetchedAt":"t","error":null})");

  EXPECT_TRUE(same_cik(" 0000123456", "123456"));
  EXPECT_FALSE(same_cik("0000", "0"));
  EXPECT_FALSE(same_cik("12", "120"));
  const std::vector<provider::edgar::RecentFiling> before{filing("a")};
  EXPECT_TRUE(arrived_accessions(nullptr, {filing("a")}).empty());
  EXPECT_EQ(arrived_accessions(&before, {filing("c"), filing("a"), filing("b")}), (std::vector<std::string>{"c", "b"}));
}

}  // namespace
}  // namespace kova::app
