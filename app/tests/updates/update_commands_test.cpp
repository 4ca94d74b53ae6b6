// Update check and install against a loopback update server and artifacts signed at run time.
#include "updates/update_commands.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "command_harness.hpp"
#include "kova/async/runtime.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/log/log.hpp"
#include "kova/minisign/signer.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using testkit::Reply;

// Packs one executable file into a gzipped tar held in memory. The buffer bounds the compressed
// result at 65536 bytes, so this suits small contents only.
std::string tar_gz(const std::string& path, const std::string& contents) {
  std::vector<char> buffer(1 << 16);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  // The size is part of the entry's header, so it must be set before the header is written.
  archive_entry_set_size(e, static_cast<la_int64_t>(contents.size()));
  archive_write_header(a, e);
  archive_write_data(a, contents.data(), contents.size());
  archive_entry_free(e);
  // Closing flushes what the gzip filter still holds, so `used` is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  // The length is passed explicitly because compressed data can contain zero bytes.
  return std::string(buffer.data(), used);
}

// Escapes line breaks only, which is enough for the multi-line signature text put into the
// manifest. Text with quotes, backslashes or other control characters would need more.
std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "kova" / "bin");
    // The installed file starts as "old", so its contents alone tell whether an install replaced
    // it.
    std::ofstream(dir_ / "kova" / "bin" / "kova") << "old";
    // The settings are read from the fixture each time an updater is built, not once here, so a
    // test can change `public_key_` after SetUp and the next check uses the new value.
    deps_.build = [this]() {
      updater::UpdaterSettings s;
      s.endpoints = {server_.base_url() + "/latest.json"};
      s.public_key = public_key_;
      s.current_version = "0.4.82";
      s.install_dir = dir_ / "kova";
      s.executable = "bin/kova";
      return updater::Updater::build(s);
    };
    // Records the requested pause and returns at once, so the retry tests can check the exact
    // waits without spending the time.
    deps_.wait = [this](std::chrono::seconds d) -> async::Task<void> {
      waits_.push_back(d);
      co_return;
    };
    state_.store_phase(ShutdownPhase::Running);
    // The level outlives a single test, so the old one is kept for TearDown. Debug is needed
    // because the "retrying" events are logged at that level.
    previous_level_ = log::level();
    log::set_level(log::Level::Debug);
  }
  void TearDown() override { log::set_level(previous_level_); }

  // The served artifact and the signed bytes are separate so that a test can make them disagree:
  // pass the same bytes twice for a good update, different ones for a bad signature. `notes_json`
  // is pasted in as raw JSON, so a text value must bring its own quotes.
  void offer(const std::string& version, const std::string& notes_json, const std::string& artifact,
             const std::string& signed_bytes) {
    const auto sig = key_.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()),
                                                             signed_bytes.size()),
                               true, "timestamp:1");
    server_.route("GET", "/latest.json",
                  Reply::json(R"({"version":")" + version + R"(","notes":)" + notes_json +
                              R"(,"platforms":{"linux-x86_64":{"url":")" + server_.base_url() +
                              R"(/kova.tar.gz","signature":")" + json_escape(sig) + "\"}}}"));
    server_.route("GET", "/kova.tar.gz", Reply::text(artifact, "application/gzip"));
  }
  // The bodies as tasks of the runtime, waited for from this thread.
  template <class T>
  T block(async::Task<T> task, std::source_location where = std::source_location::current()) {
    auto done = kova::testkit::block_on(runtime_, std::move(task), where);
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }
  std::expected<std::optional<UpdateNotes>, AppError> check() { return block(check_for_update(deps_)); }
  std::expected<void, CommandError> install() {
    return block(install_update(
        deps_,
        [this]() -> async::Task<std::expected<void, CommandError>> {
          // Counted before the error is looked at, so a shutdown that fails counts as a call too.
          ++graceful_calls_;
          if (graceful_error_) co_return std::unexpected(*graceful_error_);
          state_.store_phase(ShutdownPhase::Finished);
          co_return std::expected<void, CommandError>{};
        },
        [this](const updater::Updater&) { ++restarts_; }));
  }

  // Members are initialised in the order declared: `dir_` needs `tmp_` and `public_key_` needs
  // `key_`, so these pairs must not be swapped.
  test_support::TempDir tmp_{"kova-update"};
  fs::path dir_ = tmp_.path();
  minisign::SigningKey key_ = minisign::SigningKey::generate();
  std::string public_key_ = key_.public_key_text();
  testkit::FakeServer server_;
  UpdateDeps deps_;
  std::vector<std::chrono::seconds> waits_;
  AppState state_{AppConfig{}};
  int graceful_calls_ = 0;
  int restarts_ = 0;
  std::optional<CommandError> graceful_error_;
  log::Level previous_level_ = log::Level::Info;
  // Declared last and so destroyed first, while the state, the server and the dependencies its
  // tasks refer to still exist.
  async::Runtime runtime_{async::RuntimeOptions{2, 2, nullptr}};
};

TEST_F(UpdateCommands, NothingNewerAnswersNullAndInstallsNothing) {
  const auto artifact = tar_gz("bin/kova", "new");
  // The offered version equals the `current_version` from SetUp, so there is nothing newer.
  offer("0.4.82", "null", artifact, artifact);
  auto checked = check();
  ASSERT_TRUE(checked);
  EXPECT_FALSE(checked->has_value());
  EXPECT_EQ(update_notes_json(*checked), "null");
  log::Capture capture;
  // Having nothing to install counts as success, and it must end before the graceful shutdown is
  // asked for.
  ASSERT_TRUE(install());
  EXPECT_EQ(capture.lines("kova.update"), std::vector<std::string>{"event=install_skipped reason=no_pending_update"});
  EXPECT_EQ(graceful_calls_, 0);
}

TEST_F(UpdateCommands, OffersTheVersionWithTrimmedNotes) {
  const auto artifact = tar_gz("bin/kova", "new");
  struct Case {
    std::string notes_json;
    std::string answer;
  } cases[] = {
      {"\"  Faster charts.\\n\"", R"({"version":"0.5.0","notes":"Faster charts."})"},
      {"\" \\n\\t \"", R"({"version":"0.5.0","notes":null})"},
      {"null", R"({"version":"0.5.0","notes":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes_json);
    offer("0.5.0", c.notes_json, artifact, artifact);
    auto checked = check();
    ASSERT_TRUE(checked);
    EXPECT_EQ(update_notes_json(*checked), c.answer);
  }
}

TEST_F(UpdateCommands, RetriesChecksWithOneAndThreeSecondWaits) {
  const auto artifact = tar_gz("bin/kova", "new");
  std::atomic<int> calls{0};
  // Two failures, then the offer.
  const auto sig = key_.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(artifact.data()),
                                                           artifact.size()),
                             true, "t");
  // A check reads the manifest and does not fetch the artifact, so the url can be a dummy. The
  // notes are left out altogether here.
  const std::string manifest = R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"x","signature":")" +
                               json_escape(sig) + "\"}}}";
  server_.route("GET", "/latest.json", [&](const testkit::RecordedRequest&) {
    // The counter rises before the comparison: calls 1 and 2 answer 503 and call 3 gets the
    // manifest.
    return ++calls <= 2 ? Reply::status_only(503) : Reply::json(manifest);
  });
  log::Capture capture;
  auto checked = check();
  ASSERT_TRUE(checked && checked->has_value());
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(3)}));
  const auto retrying = capture.events("retrying");
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(retrying[0].level, log::Level::Debug);
  EXPECT_TRUE(retrying[0].line.starts_with("event=retrying operation=check attempt=1 error=")) << retrying[0].line;
  EXPECT_TRUE(retrying[1].line.starts_with("event=retrying operation=check attempt=2 error="));
  EXPECT_EQ(capture.lines("kova.update").back(), "event=retry_succeeded operation=check attempt=3");

  // Three failures: update_check_failed, retryable.
  calls = -10;
  // From -10 the next three requests count -9, -8 and -7, all at most 2, so each one gets 503. The
  // recorded waits and log lines are cleared so that the counts below belong to this second check
  // alone.
  waits_.clear();
  capture.clear();
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppErrorKind::UpdateCheckFailed);
  EXPECT_TRUE(app_error_to_command_error(failed.error()).retryable);
  // Three attempts have two pauses between them; no wait follows the last failure.
  EXPECT_EQ(waits_.size(), 2u);
  EXPECT_EQ(capture.events("check_failed").size(), 1u);
  EXPECT_EQ(capture.events("check_failed")[0].level, log::Level::Warn);
}

TEST_F(UpdateCommands, UnbuildableUpdaterAndShutdownRefuseWithoutNetwork) {
  public_key_ = "";
  log::Capture capture;
  auto r = check();
  EXPECT_EQ(r.error().kind(), AppErrorKind::UpdateCheckFailed);
  EXPECT_EQ(capture.events("updater_unavailable").size(), 1u);
  // An updater that cannot be built is not retried, since another attempt would meet the same
  // settings.
  EXPECT_TRUE(waits_.empty());

  // The command during shutdown: refused before any network access.
  state_.store_phase(ShutdownPhase::Finishing);
  test_support::CommandHarness harness(&state_);
  EXPECT_EQ(harness.call("check_for_update").json, test_support::shutting_down_error);
  // The count covers the whole test, so it shows that neither the direct check nor the command
  // reached the server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdateCommands, AGoodUpdateIsInstalledAfterTheGracefulShutdownAndRestarts) {
  const auto artifact = tar_gz("bin/kova", "new");
  offer("0.5.0", "null", artifact, artifact);
  log::Capture capture;
  ASSERT_TRUE(install());
  EXPECT_EQ(graceful_calls_, 1);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(read_file(dir_ / "kova" / "bin" / "kova"), "new");
  // The whole list is compared, so an extra "retrying" or failure line would also fail the test.
  EXPECT_EQ(capture.lines("kova.update"),
            (std::vector<std::string>{"event=download_started version=0.5.0",
                                      "event=download_completed bytes=" + std::to_string(artifact.size()),
                                      "event=install_started"}));
}

TEST_F(UpdateCommands, ABadSignatureIsRefusedThreeTimesAndTheApplicationKeepsRunning) {
  const auto artifact = tar_gz("bin/kova", "evil");
  // The server hands out the "evil" archive while the signature covers the "good" one, so the
  // download succeeds and only the verification can refuse it.
  offer("0.5.0", "null", artifact, tar_gz("bin/kova", "good"));
  log::Capture capture;
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "update_download_failed");
  EXPECT_TRUE(r.error().retryable);
  // Verification comes before the graceful shutdown, so a refused artifact leaves the phase at
  // Running and the old file in place.
  EXPECT_EQ(graceful_calls_, 0);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(state_.shutdown_phase(), ShutdownPhase::Running);
  EXPECT_EQ(read_file(dir_ / "kova" / "bin" / "kova"), "old");
  // Three attempts log two retries, then a single final failure.
  EXPECT_EQ(capture.events("retrying").size(), 2u);
  EXPECT_EQ(capture.events("download_failed").size(), 1u);
}

TEST_F(UpdateCommands, GracefulShutdownFailuresPassThroughAndHandOffFailuresAreFinal) {
  const auto artifact = tar_gz("bin/kova", "new");
  offer("0.5.0", "null", artifact, artifact);
  // The artifact itself is good, so the shutdown is the only step that can fail here. Its error
  // must come back unchanged, not wrapped in an update error.
  graceful_error_ = app_error_to_command_error(AppError(AppErrorKind::ShuttingDown));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "application_shutting_down");
  EXPECT_EQ(read_file(dir_ / "kova" / "bin" / "kova"), "old");

  // Signed, but without the executable: the hand-off fails after the state was saved.
  graceful_error_.reset();
  // The signature matches this archive, so verification passes; it lacks the `bin/kova` that the
  // settings name as the executable.
  const auto empty = tar_gz("README", "x");
  offer("0.5.0", "null", empty, empty);
  log::Capture capture;
  auto h = install();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, "update_handoff_failed");
  // By now the graceful shutdown has completed, so the error does not invite the user to try
  // again, and no restart may follow.
  EXPECT_FALSE(h.error().retryable);
  EXPECT_EQ(capture.events("install_failed").size(), 1u);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(read_file(dir_ / "kova" / "bin" / "kova"), "old");
}

}  // namespace
}  // namespace kova::app

namespace kova::app {
namespace {

// The wrapper with the application's own updater: without a configured signing key no update is
// ever fetched, and the application keeps running.
TEST(InstallUpdateCommand, ReadsTheShutdownInputAndRefusesWithoutASigningKey) {
  AppState state{AppConfig{}};
  state.store_phase(ShutdownPhase::Running);
  // The cases go one step further each time: no input at all, an input without its workspace, then
  // a complete input that gets past parsing and is stopped by the updater. Only the start of each
  // answer is compared, which leaves the rest of the message free to change.
  struct Case {
    std::string args;
    std::string answer_prefix;
    bool ok;
  } cases[] = {
      {R"({})", "\"invalid args `input` for command `install_update`: command install_update missing required key input\"",
       false},
      {R"({"input":{"settings":{}}})", "\"invalid args `input` for command `install_update`: missing field `workspace`",
       false},
      {R"({"input":{"workspace":{"dashboards":[],"activeDashboardId":"d","activeWidgetId":null,"nextZIndex":0},"settings":{}}})",
       R"({"code":"update_check_failed",)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    test_support::CommandHarness harness(&state);
    auto got = harness.call("install_update", c.args);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_TRUE(got.json.starts_with(c.answer_prefix)) << got.json;
  }
  // The third case had valid shutdown input, yet the phase has not moved: the updater's refusal
  // comes before any shutdown begins.
  EXPECT_EQ(state.shutdown_phase(), ShutdownPhase::Running);
}

}  // namespace
}  // namespace kova::app
