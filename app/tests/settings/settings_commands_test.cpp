// The settings commands: answers, refusals, the option feed reset and the news hook.
#include "settings/settings_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "news/telegram_tier.hpp"
#include "settings/settings_reads.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/json.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/storage/connection.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/store.hpp"
#include "command_harness.hpp"
#include "options/option_quote_feed.hpp"
#include "startup/change_followers.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::open_test_store;
using test_support::TempDir;
using test_support::command_error_text;
using test_support::shutting_down_error;
using test_support::storage_unavailable_error;
using domain::ApplicationSettings;
using ::testing::HasSubstr;

// Each test sends commands through a harness to an app state backed by a store in a temporary
// directory, then compares the answer with an exact JSON text or a parsed document. The fixture
// puts the state in the Running phase and swaps the detached-work hook for one that counts and
// runs inline, so a save's effects can be checked as soon as the call returns. A save leaves three
// traces that the tests read: the stored document, the number of cancelled option feeds and the
// number of hooks started. Tests near the end bring their own harness or runtime to check which
// threads do the store work.
const std::string invalid = command_error_text(
    "application_settings_invalid", "The application settings could not be saved because they are invalid.", false);
const std::string provider_unavailable =
    command_error_text("provider_unavailable", "Market data is temporarily unavailable.", true);

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp skips the test body, so a test does not run against a state that
  // has no store.
  void SetUp() override {
    // The followers are subscribed before the first save, so a notice raised by a save already has
    // its listeners.
    subscribe_change_followers(state.notices());
    store = open_test_store(dir.path());
    ASSERT_TRUE(state.install_store(store));
    state.store_phase(ShutdownPhase::Running);
    // The work runs at once on the calling thread instead of a detached one. The counter therefore
    // tells how many saves got as far as their follow-up step: it stays at 0 when the feed reset
    // before it fails.
    harness.env.spawn_detached = [this](std::function<void()> fn) {
      ++hooks_started;
      fn();
    };
  }

  // A success becomes the text "<ok>", so a command that should have failed shows up as a plain
  // text mismatch and error() is not read on a value.
  std::string error_json(const std::expected<std::string, CommandError>& r) {
    return r ? std::string("<ok>") : command_error_json(r.error());
  }
  std::expected<std::string, CommandError> load() { return as_result(harness.call("load_application_settings")); }
  // The document is serialized without being checked, so an invalid one still reaches the command
  // and is refused there.
  std::expected<std::string, CommandError> save(const ApplicationSettings& doc) {
    return as_result(harness.call("save_application_settings",
                                  "{\"input\":{\"settings\":" + domain::serialize_application_settings(doc) + "}}"));
  }
  // The answer as the body's result: the JSON, or the command error.
  static std::expected<std::string, CommandError> as_result(const test_support::Answer& a) {
    if (a.ok) return a.json;
    auto v = json::parse(a.json);
    // A refusal that is not a command error object, such as the plain JSON string for a bad
    // argument, is kept whole under the code "<shell>".
    if (!v || !v->is_object()) return std::unexpected(CommandError{"<shell>", a.json, false});
    // The finds are dereferenced unchecked, so an error object must carry all three keys.
    return std::unexpected(CommandError{v->find("code")->as_string(), v->find("message")->as_string(),
                                        v->find("retryable")->as_bool()});
  }
  // Writes the row directly, past the command's checks and its follow-up work, which lets a test
  // store text that a save would refuse. The fixed key 1 makes each call replace the previous
  // document.
  void put_raw(const std::string& text) {
    auto done = store->with_connection([&](storage::Connection& c) {
      return c.execute(
          "INSERT OR REPLACE INTO application_settings(singleton_id, settings_json, updated_at) VALUES (1, ?1, 'x')",
          {text});
    });
    ASSERT_TRUE(done.has_value());
  }
  // A running option quote feed whose cancellations are counted.
  void start_option_feed() {
    // A filled cancel slot is all that "running" means here; no connection is opened. The stored
    // function only counts, so feed_cancels grows by one for each cancellation.
    ASSERT_TRUE(option_quote_feed(state)->with_cancel([this](auto& slot) { slot = [this] { ++feed_cancels; }; }));
  }
  // A reset empties the slot, so an empty slot reads as a stopped feed.
  bool option_feed_running() {
    bool running = false;
    EXPECT_TRUE(option_quote_feed(state)->with_cancel([&](auto& slot) { running = static_cast<bool>(slot); }));
    return running;
  }

  // Declared ahead of the state and the store, so the directory outlives the store that was opened
  // in it.
  TempDir dir;
  AppState state{AppConfig{}};
  std::shared_ptr<storage::Store> store;
  // Atomic because the hook and the cancel function can run on the harness's threads while the
  // test thread reads the counts.
  std::atomic<int> hooks_started = 0;
  std::atomic<int> feed_cancels = 0;
  // Declared last and so destroyed first: its hook captures the fixture and it points at the
  // state, and both must outlive it.
  test_support::CommandHarness harness{&state};
};

TEST_F(SettingsCommandsTest, FreshDatabaseAnswersTheDefaultsAndStoresNothing) {
  auto first = load();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, domain::serialize_application_settings(ApplicationSettings{}));
  EXPECT_THAT(*first, HasSubstr(R"("defaultTicker":"SPY")"));
  // The table is counted directly because a load cannot tell stored defaults from an absent row:
  // both give the same JSON.
  auto rows = store->with_connection([](storage::Connection& c) {
    return c.query_one("SELECT count(*) FROM application_settings", {}, [](storage::Row& r) { return r.integer(0); });
  });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 0);
  EXPECT_EQ(load(), first);
}

TEST_F(SettingsCommandsTest, SaveThenLoad) {
  ApplicationSettings doc;
  doc.default_ticker = "QQQ";
  doc.speech.voice = "en-GB-RyanNeural";
  auto saved = save(doc);
  ASSERT_TRUE(saved.has_value()) << error_json(saved);
  // The time comes from the real clock, so only the century and the closing Z are fixed; the
  // digits between are covered by the next test.
  EXPECT_TRUE(saved->starts_with("{\"savedAt\":\"20"));
  EXPECT_TRUE(saved->ends_with("Z\"}"));
  EXPECT_EQ(*load(), domain::serialize_application_settings(doc));
  // One save starts one hook, and the load after it adds none.
  EXPECT_EQ(hooks_started, 1);
}

// Fraction digits come in groups of three: none, 3, 6 or 9. A quarter second prints as .250 and
// not .25, and 123456700 ns needs seven digits, so it prints all nine.
TEST(SaveResult, SavedAtTakesTheFewestFractionDigits) {
  using namespace std::chrono;
  const SavedAt whole = sys_days{year{2025} / 3 / 4} + hours{15} + minutes{16} + seconds{17};
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, R"({"savedAt":"2025-03-04T15:16:17Z"})"},
      {nanoseconds{250'000'000}, R"({"savedAt":"2025-03-04T15:16:17.250Z"})"},
      {nanoseconds{123'456'000}, R"({"savedAt":"2025-03-04T15:16:17.123456Z"})"},
      {nanoseconds{123'456'700}, R"({"savedAt":"2025-03-04T15:16:17.123456700Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(save_application_settings_result_to_json(whole + c.fraction), c.text);
  }
}

TEST_F(SettingsCommandsTest, RefusedOnceShutdownHasBegunEvenWithTheStoreOpen) {
  // Puts a row with the default ticker SPY in place, so that a wrongly accepted save of DIA would
  // be visible. It also accounts for the single hook expected at the end.
  ASSERT_TRUE(save(ApplicationSettings{}).has_value());
  state.store_phase(ShutdownPhase::Finishing);
  ApplicationSettings doc;
  doc.default_ticker = "DIA";
  EXPECT_EQ(error_json(load()), shutting_down_error);
  EXPECT_EQ(error_json(save(doc)), shutting_down_error);
  state.store_phase(ShutdownPhase::Finished);
  EXPECT_EQ(error_json(save(doc)), shutting_down_error);
  // Nothing was written by the refused save.
  EXPECT_EQ(storage::settings::load_settings(*store)->default_ticker, "SPY");
  EXPECT_EQ(hooks_started, 1);
}

TEST_F(SettingsCommandsTest, RefusedOnceTheTokenIsCancelledWhateverThePhase) {
  // The phase stays at Starting throughout, and a load is answered in it. The refusals that follow
  // therefore come from the cancelled token alone.
  state.store_phase(ShutdownPhase::Starting);
  EXPECT_TRUE(load().has_value());
  state.cancel_shutdown_token();
  EXPECT_EQ(error_json(load()), shutting_down_error);
  EXPECT_EQ(error_json(save(ApplicationSettings{})), shutting_down_error);
}

// No fixture here, so the state has no store. The load reports an error, while the channel query
// has no way to report one and answers false.
TEST(SettingsCommandsNoStore, StorageUnavailable) {
  AppState state{AppConfig{}};
  test_support::CommandHarness harness(&state);
  auto r = harness.call("load_application_settings");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, storage_unavailable_error);
  EXPECT_FALSE(state.has_enabled_telegram_channels());
}

// Text that is not JSON counts as a storage failure, while JSON that parses but holds a value the
// settings do not accept, here a font size of 8, counts as invalid settings.
TEST_F(SettingsCommandsTest, StoredTextErrors) {
  put_raw("{not json");
  EXPECT_EQ(error_json(load()), storage_unavailable_error);
  put_raw(R"({"newsAlertFontSize":8})");
  EXPECT_EQ(error_json(load()), invalid);
}

TEST_F(SettingsCommandsTest, InvalidDocumentIsNotSavedAndNothingFollows) {
  ApplicationSettings first;
  first.default_ticker = "QQQ";
  ASSERT_TRUE(save(first).has_value());
  start_option_feed();
  ApplicationSettings bad;
  // The changed source would reset the feed if the followers ran before the check. It is valid by
  // itself, as other tests save it; the repeated pinned command is what makes the document
  // invalid.
  bad.options.chain_source = domain::OptionChainSource::Ibkr;
  bad.pinned_commands = {"A", "A"};
  EXPECT_EQ(error_json(save(bad)), invalid);
  EXPECT_EQ(*load(), domain::serialize_application_settings(first));
  EXPECT_EQ(feed_cancels, 0);
  EXPECT_EQ(hooks_started, 1);
}

TEST_F(SettingsCommandsTest, ChangedSettingsResetTheOptionFeed) {
  start_option_feed();
  ApplicationSettings doc;
  doc.options.chain_source = domain::OptionChainSource::Alpaca;
  // The first save compares with the defaults ("auto", "indicative").
  ASSERT_TRUE(save(doc).has_value());
  // The cancel count over the whole test runs 1 for the new source, 1 for the unchanged save, 2
  // for the ticker, 3 for the Alpaca feed and still 3 when no feed is left to cancel.
  EXPECT_EQ(feed_cancels, 1);
  EXPECT_FALSE(option_feed_running());

  // The same document again leaves a new feed alone.
  start_option_feed();
  ASSERT_TRUE(save(doc).has_value());
  EXPECT_EQ(feed_cancels, 1);
  EXPECT_TRUE(option_feed_running());

  // Any other change resets it too, not only the option preferences.
  doc.default_ticker = "IWM";
  ASSERT_TRUE(save(doc).has_value());
  EXPECT_EQ(feed_cancels, 2);
  EXPECT_FALSE(option_feed_running());

  // The last reset emptied the slot, so a feed has to be started again or the next change would
  // have nothing to cancel.
  start_option_feed();
  doc.options.alpaca_feed = domain::AlpacaOptionFeed::Opra;
  ASSERT_TRUE(save(doc).has_value());
  EXPECT_EQ(feed_cancels, 3);

  // A change with no feed running is fine.
  doc.options.chain_source = domain::OptionChainSource::Auto;
  ASSERT_TRUE(save(doc).has_value());
  EXPECT_EQ(feed_cancels, 3);
}

// An absent row is compared as the defaults, but an unreadable one gives nothing to compare with.
// The save replaces it and leaves the feed alone, even though Ibkr differs from the default
// source.
TEST_F(SettingsCommandsTest, SaveOverAnUnreadableDocumentResetsNothing) {
  put_raw(R"({"options":{"chainSource":"sideways"}})");
  start_option_feed();
  ApplicationSettings doc;
  doc.options.chain_source = domain::OptionChainSource::Ibkr;
  ASSERT_TRUE(save(doc).has_value());
  EXPECT_EQ(feed_cancels, 0);
  EXPECT_EQ(*load(), domain::serialize_application_settings(doc));
}

TEST_F(SettingsCommandsTest, BrokenFeedLockFailsAfterTheDocumentIsStored) {
  // The exception escapes while the feed's cancel holder is in use and leaves it broken, so the
  // save below fails when it tries to reset the feed.
  EXPECT_THROW((void)option_quote_feed(state)->with_cancel([](auto&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  ApplicationSettings doc;
  doc.options.chain_source = domain::OptionChainSource::Ibkr;
  // The steps of a save run in this order: store the document, reset the feed, start the hook. A
  // failure in the second gives an error for a document that is already stored, and the hook is
  // not reached.
  EXPECT_EQ(error_json(save(doc)), provider_unavailable);
  EXPECT_EQ(*load(), domain::serialize_application_settings(doc));
  EXPECT_EQ(hooks_started, 0);
  // Saving again with the same options succeeds without a reset.
  EXPECT_TRUE(save(doc).has_value());
}

TEST_F(SettingsCommandsTest, NewsHookStartsTheTelegramTierOnlyForEnabledChannels) {
  int starts = 0;
  bool running = false;
  test_support::offer_telegram_tier(state, [&]() -> std::expected<void, AppError> {
    ++starts;
    running = true;  // a second start finds it running and does nothing
    return {};
  });
  ApplicationSettings doc;  // the default channels: the built-in one is enabled
  ASSERT_TRUE(save(doc).has_value());
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(running);

  for (auto& c : doc.news_alerts.channels) c.route = domain::NewsDelivery::Off;
  ASSERT_TRUE(save(doc).has_value());
  EXPECT_EQ(starts, 1);
  // The second save did run its hook, so the unchanged start count comes from the channels being
  // off and not from a skipped hook.
  EXPECT_EQ(hooks_started, 2);
}

// Two failures give two lines: the save finds no tier offered, then the direct call finds one
// whose start returns an error. The capture has to exist before the save to catch the first.
TEST_F(SettingsCommandsTest, NewsHookLogsWhenNoTierCanStart) {
  kova::log::Capture capture;
  ASSERT_TRUE(save(ApplicationSettings{}).has_value());
  test_support::offer_telegram_tier(state, []() -> std::expected<void, AppError> { return std::unexpected(AppErrorKind::ProviderOperationFailed); });
  start_telegram_tier_if_enabled(state);
  auto lines = capture.lines("kova.news");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "event=telegram_tier_not_started reason=wire_unavailable");
}

TEST_F(SettingsCommandsTest, OneUnknownWordDoesNotSwitchTheTelegramTierOff) {
  // With no newsAlerts part the default channels count, and one of those is enabled.
  put_raw(R"({"tv":{"channels":[["1","N","u","dash"]]}})");
  EXPECT_TRUE(state.has_enabled_telegram_channels());
  // The clock format 24h is not a known word, yet the channel list beside it is still read. Its
  // only channel is off, so the answer is false and not the true that the defaults would give.
  put_raw(R"({"newsAlerts":{"channels":[["a","A","off","keyword"]]},"clockFormat":"24h"})");
  EXPECT_FALSE(state.has_enabled_telegram_channels());
}

// ---- through the dispatcher ----------------------------------------------------------------

test_support::Answer dispatch(test_support::CommandHarness& harness, const std::string& command,
                              const std::string& args_json) {
  auto answer = harness.call(command, args_json);
  // Separates a command that gave no answer at all from one that answered with a refusal.
  EXPECT_TRUE(answer.received) << command;
  return answer;
}

TEST_F(SettingsCommandsTest, DispatchedCommands) {
  // Arguments that cannot be decoded are answered with a plain JSON string, not with an object
  // holding code, message and retryable.
  auto missing = dispatch(harness, "save_application_settings", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            "\"invalid args `input` for command `save_application_settings`: command save_application_settings "
            "missing required key input\"");

  auto bad = dispatch(harness, "save_application_settings", R"({"input":{"settings":{"clockFormat":"24h"}}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json,
            "\"invalid args `input` for command `save_application_settings`: unknown variant `24h`, expected "
            "`twelveHour` or `twentyFourHour`\"");
  auto no_settings = dispatch(harness, "save_application_settings", R"({"input":{"other":1}})");
  EXPECT_THAT(no_settings.json, HasSubstr("missing field `settings`"));

  // A settings object with one field is enough, and unknown keys next to it do not matter.
  auto saved = dispatch(harness, "save_application_settings",
                        R"({"input":{"settings":{"defaultTicker":"TLT"},"note":"extra keys are ignored"}})");
  EXPECT_TRUE(saved.ok) << saved.json;
  EXPECT_THAT(saved.json, HasSubstr("\"savedAt\":"));
  auto loaded = dispatch(harness, "load_application_settings", R"({"ignored":true})");
  EXPECT_TRUE(loaded.ok);
  EXPECT_THAT(loaded.json, HasSubstr(R"({"defaultTicker":"TLT",)"));

  state.store_phase(ShutdownPhase::Finishing);
  auto refused = dispatch(harness, "save_application_settings", R"({"input":{"settings":{"defaultTicker":"GLD"}}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, shutting_down_error);
  // Going back to Running makes the commands answer again, which shows that the refused GLD was
  // not written: TLT is still stored.
  state.store_phase(ShutdownPhase::Running);
  EXPECT_THAT(dispatch(harness, "load_application_settings", "{}").json, HasSubstr(R"("defaultTicker":"TLT")"));
}

async::Task<int> seven() { co_return 7; }

// Task commands start on a runtime worker; a load that waits for the store must not hold it.
TEST_F(SettingsCommandsTest, StoreWaitsRunOnTheBlockingPoolNotOnAWorker) {
  // With a single worker, a load that blocked it would leave no thread for the second task.
  test_support::CommandHarness one_worker(&state, async::RuntimeOptions{1, 2, nullptr});
  {
    auto held = store->lock_connection();  // the command's store work has to wait for this
    ASSERT_TRUE(held.has_value());
    // send returns without waiting for the answer. A waiting call would hang here, because this
    // thread holds the connection the load needs.
    ASSERT_TRUE(one_worker.send("load_application_settings"));
    // The only worker still runs other tasks while the load waits.
    auto other = one_worker.runtime().block_on(seven());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, 7);
    // Confirms that the load really was still waiting while the other task ran; otherwise the
    // check above would prove nothing.
    EXPECT_FALSE(one_worker.answer(0).received);
  }
  // Waits only after the block has released the connection, since the load cannot finish before
  // that.
  ASSERT_TRUE(one_worker.wait_answers(1));
  auto a = one_worker.answer(0);
  EXPECT_TRUE(a.ok) << a.json;
  // Only the store read leaves the worker; the answer itself is given back on it.
  EXPECT_TRUE(a.on_worker);
  EXPECT_THAT(a.json, HasSubstr(R"("defaultTicker":"SPY")"));
}

TEST_F(SettingsCommandsTest, RuntimeTasksReadTheSettingsOnTheBlockingPool) {
  put_raw(R"({"x":{"accounts":[["a","A","macro"]]},"tv":{"channels":[["1","N","u","dash"]]}})");
  async::Runtime runtime;
  auto settings = runtime.block_on(load_service_settings(store));
  // Two layers are checked: the outer result is that of running the task, the inner one that of
  // reading the settings.
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(settings->has_value());
  EXPECT_EQ((*settings)->x.accounts.size(), 1u);
  auto enabled = runtime.block_on(has_enabled_telegram_channels(std::as_const(state)));
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(*enabled);
}

TEST(SettingsCommandTable, LoadIsOpenToWidgetsSaveToTheMainWindowOnly) {
  const CommandSpec* load = find_command("load_application_settings");
  const CommandSpec* save = find_command("save_application_settings");
  // Stops the test if either name is not in the table, as the pointers are dereferenced below.
  ASSERT_TRUE(load && save);
  EXPECT_TRUE(load->widget_allowed);
  EXPECT_FALSE(save->widget_allowed);
  EXPECT_NE(load->handler.entry, nullptr);
  EXPECT_NE(save->handler.entry, nullptr);
}

}  // namespace
}  // namespace kova::app
