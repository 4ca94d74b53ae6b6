// The workspace, chart drawing, backup and shutdown-save commands through the dispatcher on a
// real database.
#include "workspace/workspace_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/json/json.hpp"
#include "kova/shell/invoke.hpp"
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
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests compare these texts with the whole reply, so the code, the sentence and the flag must
// match what the commands answer to the letter.
const std::string workspace_invalid = command_error_text(
    "workspace_invalid", "The dashboard workspace could not be saved because it is invalid.", false);
const std::string drawings_invalid = command_error_text(
    "chart_drawings_invalid", "The chart drawings could not be saved because they are invalid.", false);
const std::string backup_invalid =
    command_error_text("backup_invalid", "The selected file is not a valid Kova Zirurur backup.", false);
const std::string backup_failed = command_error_text(
    "backup_operation_failed", "Kova Zirurur could not read or write the selected backup file.", true);

// Holds one dashboard with one widget, which the backup test counts on for its dashboardCount and
// widgetCount of 1. The config has symbol before interval on purpose of order: saved and loaded
// again, it must come back as workspace_written, where interval stands first.
const std::string workspace_json =
    R"({"dashboards":[{"id":"main","name":"Main","widgets":[{"id":"w1","widgetType":"chart","title":"AAPL",)"
    R"("config":{"symbol":"AAPL","interval":"1d"},"bounds":{"x":0,"y":0,"width":400,"height":300},"zIndex":1,)"
    R"("minimized":false,"maximized":false,"restoreBounds":null,"settingsOpen":false,"popout":null}]}],)"
    R"("activeDashboardId":"main","activeWidgetId":"w1","nextZIndex":2})";
// The same document as the backend writes it: config keys in byte order.
const std::string workspace_written =
    R"({"dashboards":[{"id":"main","name":"Main","widgets":[{"id":"w1","widgetType":"chart","title":"AAPL",)"
    R"("config":{"interval":"1d","symbol":"AAPL"},"bounds":{"x":0,"y":0,"width":400,"height":300},"zIndex":1,)"
    R"("minimized":false,"maximized":false,"restoreBounds":null,"settingsOpen":false,"popout":null}]}],)"
    R"("activeDashboardId":"main","activeWidgetId":"w1","nextZIndex":2})";

using test_support::Answer;

// One application with its own data folder and database.
struct App {
  // The followers subscribe before the store is installed and the phase becomes Running, so they
  // are in place before the first command. The counters are hooked up last; tests read them to see
  // what a command set off besides its answer.
  App() {
    subscribe_change_followers(state.notices());
    store = open_test_store(dir.path());
    // A fatal GoogleTest assertion cannot be used in a constructor. The throw ends the test here,
    // before a command could run without its database.
    if (!state.install_store(store)) throw std::runtime_error("install failed");
    state.store_phase(ShutdownPhase::Running);
    test_support::observe_stream_hub_stops(state, [this] { ++hub_stops; });
    // Runs the work on the calling thread instead of detaching it. It has ended when
    // spawn_detached returns, so tests can check its effects and hooks_started without waiting.
    harness.env.spawn_detached = [this](std::function<void()> fn) {
      ++hooks_started;
      fn();
    };
  }

  // Checks only that an answer arrived. Whether it is a success or an error is left to the caller,
  // since many tests expect a refusal; the command name in the failure message tells which call
  // got nothing.
  Answer call(const std::string& command, const std::string& args_json) {
    auto answer = harness.call(command, args_json);
    EXPECT_TRUE(answer.received) << command;
    return answer;
  }

  // The order of the members matters: dir is built first and destroyed last, so the folder object
  // outlives the state and the store opened in it. The harness comes after the state because it
  // keeps a pointer to it. The constructor's lambdas capture this, so an App has to stay where it
  // was built; the atomic members already rule out copying and moving.
  TempDir dir;
  AppState state{AppConfig{}};
  std::shared_ptr<storage::Store> store;
  std::atomic<int> hub_stops = 0;
  std::atomic<int> hooks_started = 0;
  test_support::CommandHarness harness{&state};
};

TEST(WorkspaceCommands, LoadAndSave) {
  App app;
  // A new database has no workspace, which is a null answer and not an error.
  EXPECT_EQ(app.call("load_workspace", "{}").json, "null");
  // The extra key "other" beside the workspace does not stop the save.
  auto saved = app.call("save_workspace", R"({"input":{"workspace":)" + workspace_json + R"(,"other":1}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_THAT(saved.json, StartsWith(R"({"savedAt":"20)"));
  auto loaded = app.call("load_workspace", "{}");
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.json, workspace_written);

  std::string bad = workspace_json;
  // The 8 characters are "symbol" with its two quotes. The first match is the config key, so the
  // config becomes {"apiToken":"AAPL","interval":"1d"}: still well-formed JSON, and the key is the
  // only difference from the document accepted above.
  bad.replace(bad.find("\"symbol\""), 8, "\"apiToken\"");
  auto refused = app.call("save_workspace", R"({"input":{"workspace":)" + bad + "}}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, workspace_invalid);
  // A refused save leaves the workspace stored before it untouched.
  EXPECT_EQ(app.call("load_workspace", "{}").json, workspace_written);

  // Without input the reply is a bare JSON string that names the argument and the command. With an
  // empty input object, as in the next call, it names the missing field instead.
  auto missing = app.call("save_workspace", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, "\"invalid args `input` for command `save_workspace`: command save_workspace missing "
                          "required key input\"");
  auto malformed = app.call("save_workspace", R"({"input":{}})");
  EXPECT_THAT(malformed.json, HasSubstr("missing field `workspace`"));
}

TEST(WorkspaceCommands, ChartDrawings) {
  App app;
  // The drawings are JSON text inside a JSON string, here with spaces and with p before a. The
  // load below returns them in normal form: no spaces, a before p, and the number still written
  // 1.50, so its trailing zero survives.
  auto saved =
      app.call("save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[ {\"p\": 1.50, \"a\": 1} ]"}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_THAT(saved.json, HasSubstr(R"(Z","stored":true})"));
  auto loaded = app.call("load_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL"}})");
  EXPECT_THAT(loaded.json, StartsWith(R"({"symbolKey":"equity:AAPL","drawingsJson":"[{\"a\":1,\"p\":1.50}]","updatedAt":")"));
  // A well-formed key without drawings answers null. The next two calls show keys that are refused
  // instead: a lower-case ticker, and the prefix stock where equity and crypto are accepted.
  EXPECT_EQ(app.call("load_chart_drawings", R"({"input":{"symbolKey":"crypto:BTC-USD"}})").json, "null");
  EXPECT_EQ(app.call("load_chart_drawings", R"({"input":{"symbolKey":"equity:aapl"}})").json, drawings_invalid);
  EXPECT_EQ(app.call("save_chart_drawings", R"({"input":{"symbolKey":"stock:AAPL","drawingsJson":"[1]"}})").json,
            drawings_invalid);
  // Valid JSON is not enough: the top level must be an array, so an object is refused.
  EXPECT_EQ(app.call("save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"{}"}})").json,
            drawings_invalid);
  EXPECT_THAT(app.call("save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL"}})").json,
              HasSubstr("missing field `drawingsJson`"));
  // Saving an empty array removes the drawings: the answer says stored false, and the load after
  // it is null again, as for a symbol that never had any.
  auto removed = app.call("save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[]"}})");
  EXPECT_THAT(removed.json, HasSubstr(R"("stored":false})"));
  EXPECT_EQ(app.call("load_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL"}})").json, "null");
}

TEST(WorkspaceCommands, RefusedWhileShuttingDownOrWithoutADatabase) {
  App app;
  app.state.store_phase(ShutdownPhase::Finishing);
  for (const char* command : {"load_workspace", "create_backup", "load_chart_drawings"}) {
    SCOPED_TRACE(command);
    // Each command gets arguments of its own shape, so the refusal comes from the phase and not
    // from a missing field.
    std::string args = std::string(command) == "load_workspace" ? "{}" : R"({"input":{"symbolKey":"equity:A"}})";
    if (std::string(command) == "create_backup") {
      args = R"({"input":{"destinationPath":"/tmp/x.kova-backup","workspace":)" + workspace_json + R"(,"settings":{}}})";
    }
    EXPECT_EQ(app.call(command, args).json, shutting_down_error);
  }
  // This state is Running but never had a store installed, so the missing database is the only
  // reason left for a refusal.
  AppState bare{AppConfig{}};
  bare.store_phase(ShutdownPhase::Running);
  test_support::CommandHarness without_store(&bare);
  EXPECT_EQ(without_store.call("load_workspace").json, storage_unavailable_error);
  // A backup without an open database is refused before any work, as storage unavailable.
  EXPECT_EQ(without_store
                .call("create_backup", R"({"input":{"destinationPath":"/tmp/x.kova-backup","workspace":)" +
                                           workspace_json + R"(,"settings":{}}})")
                .json,
            storage_unavailable_error);
}

TEST(WorkspaceCommands, BackupCreatedAndRestoredOnAFreshDataFolder) {
  App first;
  ASSERT_TRUE(first.call("save_chart_drawings",
                         R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[{\"price\":\"1.50\"}]"}})")
                  .ok);
  // Puts a conversation straight into the store. Like the drawings above, it is not part of the
  // backup request, so finding it in the second application proves that the backup carries
  // database content.
  ASSERT_TRUE(storage::ai::save_draft(*first.store, storage::ai::AiConversationDraft{
                                                        "conv", domain::AiProvider::Chatgpt, "gpt", {}, {}, "Title",
                                                        {{"m", domain::AiMessageRole::User, "hi", "[]", {}, "[]"}}}));
  // The file lies in the first application's folder, so first has to live until the last restore
  // below. The path goes into the JSON unescaped.
  const std::string file = (first.dir.path() / "my.kova-backup").string();
  const std::string settings_json = R"({"defaultTicker":"IWM","options":{"alpacaFeed":"opra"}})";
  // The workspace and settings come from this request: the first application never saved either,
  // yet the second one loads them after the restore.
  auto created = first.call("create_backup", R"({"input":{"destinationPath":")" + file + R"(","workspace":)" +
                                                 workspace_json + R"(,"settings":)" + settings_json + "}}");
  ASSERT_TRUE(created.ok) << created.json;
  // byteLength must equal the size of the finished file on disk. The version is a literal, so it
  // has to change together with the one the command reports.
  EXPECT_THAT(created.json, HasSubstr(R"("applicationVersion":"0.4.82","dashboardCount":1,"widgetCount":1,)"
                                      R"("customPaletteCount":0,"byteLength":)" +
                                      std::to_string(fs::file_size(file)) + "}"));

  App second;
  // A running option feed: the restored settings change the option feed, so it is reset.
  int feed_cancels = 0;
  ASSERT_TRUE(option_quote_feed(second.state)->with_cancel([&](auto& slot) { slot = [&] { ++feed_cancels; }; }));
  auto restored = second.call("restore_backup", R"({"input":{"sourcePath":")" + file + R"("}})");
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_THAT(restored.json, StartsWith(R"({"restoredAt":")"));
  // The restore repeats the summary of the create answer word for word, while the workspace comes
  // back with its config keys reordered.
  EXPECT_THAT(restored.json, HasSubstr(R"("summary":)" + created.json + R"(,"workspace":)" + workspace_written +
                                       R"(,"settings":{"defaultTicker":"IWM",)"));
  EXPECT_EQ(second.hub_stops, 1);
  EXPECT_EQ(feed_cancels, 1);
  EXPECT_EQ(second.hooks_started, 1);
  EXPECT_EQ(second.call("load_workspace", "{}").json, workspace_written);
  EXPECT_THAT(second.call("load_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL"}})").json,
              HasSubstr(R"("drawingsJson":"[{\"price\":\"1.50\"}]")"));
  EXPECT_EQ(storage::settings::load_settings(*second.store)->default_ticker, "IWM");
  auto conversation = storage::ai::load_conversation(*second.store, "conv");
  // The first check is that the read worked, the second that the conversation exists.
  ASSERT_TRUE(conversation && *conversation);
  EXPECT_EQ((*conversation)->messages.size(), 1u);

  // Errors of the file and of the database.
  EXPECT_EQ(second.call("restore_backup", R"({"input":{"sourcePath":"relative.kova-backup"}})").json, backup_invalid);
  // An absolute path with no file behind it is a failed operation, while the relative path above
  // is refused as an invalid backup.
  EXPECT_EQ(second.call("restore_backup", R"({"input":{"sourcePath":")" + (second.dir.path() / "none.kova-backup").string() + R"("}})").json,
            backup_failed);
  // A store that closes under the work fails the backup operation.
  ASSERT_TRUE(storage::close(*second.store));
  // The same file was restored above, so only the closed store can make this call fail.
  EXPECT_EQ(second.call("restore_backup", R"({"input":{"sourcePath":")" + file + R"("}})").json, backup_failed);
  // Still 1 from the successful restore: none of the three failed ones stopped the stream hub.
  EXPECT_EQ(second.hub_stops, 1);
}

TEST(WorkspaceCommands, PrepareShutdownSavesBothThenCloses) {
  App app;
  auto prepared = app.call("prepare_shutdown", R"({"input":{"workspace":)" + workspace_json +
                                                   R"(,"settings":{"defaultTicker":"DIA"}}})");
  ASSERT_TRUE(prepared.ok) << prepared.json;
  EXPECT_THAT(prepared.json, StartsWith(R"({"preparedAt":"20)"));
  // The answer comes only after the shutdown work, so the phase is already Finished here.
  EXPECT_EQ(app.state.shutdown_phase(), ShutdownPhase::Finished);
  EXPECT_EQ(app.hub_stops, 1);

  // What was saved is there when the database is opened again.
  auto reopened = storage::open(app.dir.path() / "kova-zirurur.sqlite3");
  // Reads the file through a new store, past the application, so the values must have reached the
  // database before the command answered.
  ASSERT_TRUE(reopened);
  EXPECT_EQ(storage::settings::load_settings(*reopened)->default_ticker, "DIA");
  auto ws = storage::workspace::load_workspace(*reopened);
  ASSERT_TRUE(ws && *ws);
  EXPECT_EQ(storage::workspace::serialize_workspace_document(**ws), workspace_written);

  App refused;
  // The workspace is valid and only the lower-case ticker is wrong. The refusal leaves the phase
  // at Running, so the application goes on accepting commands.
  auto bad = refused.call("prepare_shutdown", R"({"input":{"workspace":)" + workspace_json +
                                                  R"(,"settings":{"defaultTicker":"dia"}}})");
  EXPECT_EQ(bad.json, command_error_text("application_settings_invalid",
                                    "The application settings could not be saved because they are invalid.", false));
  EXPECT_EQ(refused.state.shutdown_phase(), ShutdownPhase::Running);
}

}  // namespace
}  // namespace kova::app
