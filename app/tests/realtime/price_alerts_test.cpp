// The price alert service: the 64-symbol rule, firing once per arming, the reading states and
// their texts, the notifier's notices, and the snapshot's shape.
#include <gtest/gtest.h>

#include <atomic>

#include "kova/json/read.hpp"
#include "kova/storage/store.hpp"
#include "realtime/price_alerts.hpp"
#include "test_support.hpp"

namespace kova::app::price_alerts {
namespace {

// Drives the alert service with hand-built rules and quotes over a temporary store, counting
// notifications through a callback. A test saves rules, feeds prices through apply_batch, which
// updates the readings and fires alerts in memory, and then looks at build_snapshot. flush_firings
// has to run before the store can be expected to hold an event. The last two tests check the
// instrument lists and the notifier without a service.
domain::SavePriceAlertInput rule(std::string id, std::string symbol, domain::AlertParameter parameter,
                                 domain::AlertOperator op, const char* threshold, bool enabled = true) {
  domain::SavePriceAlertInput in;
  in.id = std::move(id);
  in.instrument.id = "equity:" + symbol_key(symbol);
  in.instrument.symbol = symbol;
  in.instrument.display_name = symbol + " Corp";
  in.instrument.currency = "USD";
  // Moved only here, because the lines above still read symbol.
  in.provider_symbol = std::move(symbol);
  in.parameter = parameter;
  in.op = op;
  // The parse result is dereferenced unchecked, so callers must pass valid decimal text.
  in.threshold = *Decimal::parse(threshold);
  in.enabled = enabled;
  return in;
}

// Builds a batch of one quote. Its instrument id is "equity:" plus the symbol exactly as given,
// and has to equal the id in the keys map that the test hands to apply_batch with it.
domain::PriceBatch batch_of(std::string symbol, const char* last) {
  domain::PriceBatch batch;
  domain::QuoteTick quote;
  quote.instrument.id = "equity:" + symbol;
  quote.instrument.symbol = symbol;
  quote.last = domain::Price{*Decimal::parse(last), "USD", domain::PriceKind::Last};
  batch.quotes.push_back(quote);
  return batch;
}

// Members are destroyed in reverse order, so the fixture lets go of the store before its folder is
// removed. The notifier's callback captures this, so a service must not outlive the fixture.
struct ServiceFixture : ::testing::Test {
  test_support::TempDir dir;
  std::shared_ptr<storage::Store> store = test_support::open_test_store(dir.path());
  std::atomic<int> shown{0};
  std::shared_ptr<PriceAlertService> make(bool granted = true, bool refuse = false) {
    AlertNotifier notifier(granted, [this, refuse](const std::string&, const std::string&) -> std::expected<void, std::string> {
      // Counted before the refusal is decided, so shown means attempts that reached the callback,
      // not notifications that succeeded.
      ++shown;
      if (refuse) return std::unexpected(std::string("no daemon"));
      return {};
    });
    return std::make_shared<PriceAlertService>(std::move(notifier), store, std::vector<PriceAlert>{});
  }
};

TEST_F(ServiceFixture, SixtyFourWatchedSymbolsAtMost) {
  auto service = make();
  using P = domain::AlertParameter;
  using O = domain::AlertOperator;
  for (int k = 0; k < 64; ++k) {
    ASSERT_TRUE(service->save_alert(rule("a" + std::to_string(k), "S" + std::to_string(k), P::Price, O::AtOrAbove, "1")));
  }
  // The loop filled all 64 places with distinct symbols, so this is the 65th.
  auto over = service->save_alert(rule("x", "NEW", P::Price, O::AtOrAbove, "1"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), AppErrorKind::RealtimeCapacityReached);
  // One of the 64, in another case and with blanks: the same symbol.
  EXPECT_TRUE(service->save_alert(rule("y", " s1 ", P::Price, O::AtOrAbove, "1")));
  // The same symbol was refused above. Saved as disabled it takes up no place, so it is accepted
  // even at the limit.
  EXPECT_TRUE(service->save_alert(rule("z", "NEW", P::Price, O::AtOrAbove, "1", false)));
  // Re-saving an alert under its id moves it to the new symbol.
  EXPECT_TRUE(service->save_alert(rule("a0", "OTHER", P::Price, O::AtOrAbove, "1")));
  // A blank id is the store's refusal.
  auto blank = service->save_alert(rule(" ", "S1", P::Price, O::AtOrAbove, "1"));
  // S1 is already watched, so the capacity rule cannot be what refuses this one.
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), AppErrorKind::InvalidMarketRequest);
}

TEST_F(ServiceFixture, FiresOncePerArmingAndRecordsTheFiring) {
  auto service = make();
  ASSERT_TRUE(service->save_alert(rule("up", "AAPL", domain::AlertParameter::Price, domain::AlertOperator::AtOrAbove, "150.50")));
  const std::map<std::string, std::string> keys{{"equity:AAPL", "AAPL"}};
  // 149 is below 150.50: the reading is updated and the alert stays armed.
  service->apply_batch(batch_of("AAPL", "149"), keys);
  auto snapshot = service->build_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->readings.size(), 1u);
  EXPECT_EQ(snapshot->readings[0].state, domain::PriceAlertState::Armed);
  EXPECT_EQ(snapshot->readings[0].value, *Decimal::parse("149"));

  // A burst faster than the store write fires once.
  service->apply_batch(batch_of("AAPL", "151"), keys);
  // 151 reached 150.50 and disarmed the alert in memory at once, without waiting for the store.
  // 152 therefore finds nothing armed, and the event keeps the value 151.
  service->apply_batch(batch_of("AAPL", "152"), keys);
  EXPECT_EQ(shown.load(), 1);
  snapshot = service->build_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->events.size(), 1u);  // shown before the store has it
  EXPECT_EQ(snapshot->events[0].value, *Decimal::parse("151"));
  EXPECT_FALSE(snapshot->alerts[0].armed);
  EXPECT_EQ(snapshot->readings[0].state, domain::PriceAlertState::Fired);

  service->flush_firings();
  auto stored = storage::price_alerts::list_events(*store);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // A positive id shows that the event has been through the store.
  EXPECT_GT((*stored)[0].id, 0);
  EXPECT_EQ((*stored)[0].symbol, "AAPL");
  snapshot = service->build_snapshot();
  ASSERT_TRUE(snapshot);
  // Still one event: the firing held in memory and its stored form must not both be listed.
  EXPECT_EQ(snapshot->events.size(), 1u);
  EXPECT_FALSE(snapshot->alerts[0].armed);

  // Saving arms it again.
  ASSERT_TRUE(service->save_alert(rule("up", "AAPL", domain::AlertParameter::Price, domain::AlertOperator::AtOrAbove, "150.50")));
  // The price has not dropped below 150.50 since the first firing. Re-arming is enough, because
  // the rule compares the price with the level and does not wait for a new crossing.
  service->apply_batch(batch_of("AAPL", "153"), keys);
  EXPECT_EQ(shown.load(), 2);

  // The snapshot's JSON writes every key.
  const std::string text = json::to_json(*snapshot);
  // These checks read the snapshot taken before the second save. AtOrAbove is written as "above",
  // and an optional without a value is written as null instead of being left out.
  EXPECT_NE(text.find(R"("operator":"above")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("providerDataset":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("watchedSymbols":0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("delivery":{"systemNotifications":true,"unavailable":null})"), std::string::npos) << text;
}

// A firing reaches subscribers only once the store has it, so every snapshot that shows it
// shows the store's form of its numbers, however the store write and the snapshot interleave.
TEST_F(ServiceFixture, AFiringIsAnnouncedOnceRecordedInTheStoresForm) {
  auto service = make();
  ASSERT_TRUE(service->save_alert(rule("up", "AAPL", domain::AlertParameter::Price, domain::AlertOperator::AtOrAbove, "100.00")));
  const std::map<std::string, std::string> keys{{"equity:AAPL", "AAPL"}};
  // Marking the current state as seen, on the next line, keeps the save above from counting as a
  // change. The same is done after the first batch, so that has_changed then speaks for the firing
  // alone.
  auto changes = service->changes();
  (void)changes.borrow_and_update();
  service->apply_batch(batch_of("AAPL", "99.50"), keys);
  EXPECT_TRUE(changes.has_changed());  // a reading alone is announced at once
  (void)changes.borrow_and_update();

  // This batch also changes the reading, yet nothing is announced until flush_firings has run.
  // Announcing earlier would let subscribers see an event the store does not have.
  service->apply_batch(batch_of("AAPL", "101.00"), keys);
  EXPECT_FALSE(changes.has_changed());
  auto early = service->build_snapshot();  // a snapshot taken before the write
  ASSERT_TRUE(early);
  ASSERT_EQ(early->events.size(), 1u);
  service->flush_firings();
  EXPECT_TRUE(changes.has_changed());
  auto late = service->build_snapshot();
  ASSERT_TRUE(late);
  ASSERT_EQ(late->events.size(), 1u);
  EXPECT_GT(late->events[0].id, 0);
  // 101.00 and 100.00 must already read 101 and 100 in the early snapshot. If the numbers took the
  // store's form only on being read back, the same event would change its text between two
  // snapshots.
  for (const auto* snapshot : {&*early, &*late}) {
    EXPECT_EQ(snapshot->events[0].value.to_string(), "101");
    EXPECT_EQ(snapshot->events[0].threshold.to_string(), "100");
  }
  // The live reading keeps the tick's own text.
  EXPECT_EQ(late->readings[0].value->to_string(), "101.00");
}

// A burst read late arrives as each symbol's last price and the range it passed through: a
// level crossed only inside the burst fires, with the price that crossed it.
TEST_F(ServiceFixture, ALevelCrossedInsideABurstFires) {
  auto service = make();
  using P = domain::AlertParameter;
  using O = domain::AlertOperator;
  ASSERT_TRUE(service->save_alert(rule("up", "AAPL", P::Price, O::AtOrAbove, "100")));
  ASSERT_TRUE(service->save_alert(rule("down", "AAPL", P::Price, O::AtOrBelow, "98.5")));
  ASSERT_TRUE(service->save_alert(rule("pct", "AAPL", P::PctChange, O::AtOrAbove, "2")));
  ASSERT_TRUE(service->save_alert(rule("far", "AAPL", P::Price, O::AtOrAbove, "103")));
  // Gives the percentage rule its base: with a close of 100, the high of 102 is a change of 2 %.
  service->set_previous_close("AAPL", Decimal(100));
  const std::map<std::string, std::string> keys{{"equity:AAPL", "AAPL"}};
  // Lowest price first, then highest, with one range for the batch's one quote.
  const std::vector<kova::realtime::LastRange> ranges{{*Decimal::parse("98.00"), *Decimal::parse("102.00")}};
  // The last price alone would fire nothing: 99 is under 100, over 98.5, and a change of -1 %. The
  // AtOrAbove rules are met by the high of 102 and the AtOrBelow rule by the low of 98.
  service->apply_batch(batch_of("AAPL", "99.00"), ranges, keys);
  service->flush_firings();
  auto snapshot = service->build_snapshot();
  ASSERT_TRUE(snapshot);
  std::map<std::string, std::string> fired;
  for (const auto& event : snapshot->events) fired[event.alert_id] = event.value.to_string();
  // An event holds the value in the rule's own terms, so pct records the percentage 2 and not the
  // price 102. far needs 103, which the range never reached, so it is absent here and stays armed
  // below.
  EXPECT_EQ(fired, (std::map<std::string, std::string>{{"down", "98"}, {"pct", "2"}, {"up", "102"}}));
  for (const auto& reading : snapshot->readings) {
    if (reading.alert_id == "far") {
      EXPECT_EQ(reading.state, domain::PriceAlertState::Armed);
    }
    if (reading.alert_id == "up") {
      EXPECT_EQ(reading.value->to_string(), "99.00");  // the last price
    }
  }
}

TEST_F(ServiceFixture, ChangeRulesNeedAPreviousClose) {
  auto service = make(false);
  using P = domain::AlertParameter;
  ASSERT_TRUE(service->save_alert(rule("chg", "MSFT", P::Change, domain::AlertOperator::AtOrBelow, "-5")));
  ASSERT_TRUE(service->save_alert(rule("pct", "MSFT", P::PctChange, domain::AlertOperator::AtOrBelow, "-2")));
  const std::map<std::string, std::string> keys{{"equity:MSFT", "MSFT"}};
  service->apply_batch(batch_of("MSFT", "90"), keys);
  auto snapshot = service->build_snapshot();
  ASSERT_TRUE(snapshot);
  // Without a close neither a difference nor a percentage can be worked out, so both rules report
  // the reason instead of a value.
  for (const auto& reading : snapshot->readings) {
    EXPECT_EQ(reading.state, domain::PriceAlertState::Unreachable);
    EXPECT_EQ(reading.unreachable, std::optional<std::string>(kNoPreviousClose));
  }
  // A close of zero rules out the percentage, which would divide by it, and gives that rule a
  // reason of its own. The plain difference still exists, 90 - 0 = 90, and is far from the -5 that
  // would fire it.
  service->set_previous_close("MSFT", Decimal(0));
  service->apply_batch(batch_of("MSFT", "90"), keys);
  snapshot = service->build_snapshot();
  ASSERT_TRUE(snapshot);
  for (const auto& reading : snapshot->readings) {
    if (reading.alert_id == "pct") {
      EXPECT_EQ(reading.unreachable, std::optional<std::string>(kZeroPreviousClose));
    }
  }
  service->set_previous_close("MSFT", Decimal(100));
  // The price is the same as before; the batch is applied again so that the rules are evaluated
  // against the new close.
  service->apply_batch(batch_of("MSFT", "90"), keys);  // -10 and -10 %: both fire
  snapshot = service->build_snapshot();
  ASSERT_TRUE(snapshot);
  // Denied notifications do not hold back the firings themselves: both events are listed although
  // the callback is never reached.
  EXPECT_EQ(snapshot->events.size(), 2u);
  // Notifications are off on this device: no notification, the notice instead.
  EXPECT_EQ(shown.load(), 0);
  EXPECT_EQ(snapshot->delivery.unavailable, std::optional<std::string>(kNotificationsOff));
}

TEST(PriceAlertLists, WatchedAndPreviousCloseInstruments) {
  auto alert = [](std::string id, std::string symbol, domain::AlertParameter p, bool enabled) {
    PriceAlert a;
    a.id = std::move(id);
    a.provider_symbol = std::move(symbol);
    a.parameter = p;
    a.enabled = enabled;
    return a;
  };
  using P = domain::AlertParameter;
  const std::vector<PriceAlert> alerts = {alert("1", " spy ", P::Price, true), alert("2", "SPY", P::Change, true),
                                          alert("3", "QQQ", P::PctChange, false), alert("4", "IWM", P::Change, true)};
  // " spy " and "SPY" count as one symbol, and the first spelling met is kept. The disabled QQQ
  // rule is left out, so four alerts give two instruments.
  auto watched = watched_instruments(alerts);
  ASSERT_EQ(watched.size(), 2u);
  EXPECT_EQ(watched[0].provider_symbol, " spy ");  // as stored
  EXPECT_EQ(watched[1].provider_symbol, "IWM");
  // A price rule needs no previous close, so alert 1 is passed over and SPY comes from alert 2, in
  // that alert's spelling. QQQ would qualify by its parameter but is disabled.
  auto closes = previous_close_instruments(alerts);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].provider_symbol, "SPY");
  EXPECT_EQ(closes[1].provider_symbol, "IWM");
}

TEST(AlertNotifierTest, NoticesForRefusedAndDeniedNotifications) {
  int calls = 0;
  AlertNotifier denied(false, [&](const std::string&, const std::string&) -> std::expected<void, std::string> {
    ++calls;
    return {};
  });
  // Without permission the notice is returned before the callback is tried, so calls stays at 0.
  EXPECT_EQ(denied.notify("t", "b"), std::optional<std::string>(kNotificationsOff));
  EXPECT_EQ(calls, 0);
  AlertNotifier refused(true, [](const std::string&, const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no daemon"));
  });
  // The callback's own error text, "no daemon", is not passed on; the caller gets the fixed
  // notice.
  EXPECT_EQ(refused.notify("t", "b"), std::optional<std::string>(kNotificationRefused));
}

}  // namespace
}  // namespace kova::app::price_alerts
