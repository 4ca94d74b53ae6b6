// End-to-end test helper: the real `kova` executable on the headless front end, in the test
// environment, with a temporary data root and an endpoint file pointing at loopback fakes.
//
// Link `kova::app-test-support` and write a test like this:
//
//   testkit::FakeServer finnhub;
//   finnhub.route("GET", "/api/v1/company-news", testkit::Reply::json("[]"));
//   test_support::HeadlessApp kova({.endpoints = {{"finnhub", finnhub.base_url()}}});
//   ASSERT_TRUE(kova.wait_ready());
//   auto stored = kova.call("set_provider_credential",
//                           R"({"input":{"providerId":"finnhub","fieldId":"apiKey","value":"k"}})");
//   ASSERT_TRUE(stored.ok) << stored.line;
//   auto tested = kova.call("test_provider", R"({"input":{"providerId":"finnhub"}})");
//   EXPECT_EQ(tested.result.find("state")->as_string(), "connected");
//
// Everything waits by polling with a limit; nothing sleeps. Each line of standard output is kept
// until a reader takes it: `call` takes its own answer, `next_line` the oldest line of any kind,
// `wait_channel` and `wait_event` the channel messages and page events. Standard error (the log
// at debug level) is kept in a file: `err`, `wait_err`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/value.hpp"

namespace kova::app::test_support {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kova-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The built `kova` executable.
std::filesystem::path kova_executable();

// A ready Python runtime under the data root for kernel tests: this build's installation record
// and an interpreter that is Debian's python3, except that `-m pip ...` runs `pip_script` (a
// Python program given pip's arguments; it keeps its state beside itself).
void install_test_runtime(const std::filesystem::path& data_root, std::string_view pip_script);

// A program (argv[0], looked up on this process's PATH when it has no '/') with exactly the given
// environment, run to its end with standard input empty; its standard output and error are
// captured through files in the scratch folder.
struct ProcessOutcome {
  int exit_code = -1;  // 128 + signal when killed; -1 when it could not start
  std::string out;
  std::string err;
};
ProcessOutcome run_to_exit(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& scratch_dir);

struct HeadlessOptions {
  // The endpoint file's entries: a full name ("yahoo.query") or a group ("yahoo") -> base URL.
  // When empty, no endpoint file is given.
  std::map<std::string, std::string> endpoints;
  // The extra trust anchor (an HTTPS fake's `ca_pem()`), written to a file for KOVA_EXTRA_CA_FILE.
  std::optional<std::string> extra_ca_pem;
  // Extra variables; they replace the defaults of the same name (KOVA_APP_ENV=test,
  // KOVA_DATA_DIR=<folder>/data root, KOVA_SHELL=headless, KOVA_LOG_LEVEL=debug, HOME, XDG_DATA_HOME,
  // PATH). An empty value removes the variable.
  std::map<std::string, std::string> env;
  // The folder for the data root, logs and files; a temporary folder of the helper's own when
  // unset (give one to start a second run on the same data).
  std::optional<std::filesystem::path> folder;
  // The executable to run, when not the built one (a link to it in a folder with other
  // programs beside it).
  std::optional<std::filesystem::path> executable;
  // A program (by its full path) and its first arguments that run the executable, given as their
  // last argument: a wrapper that sets up where the executable runs, then executes it.
  std::vector<std::string> launcher;
};

// One answer of a call.
struct CallAnswer {
  std::string line;   // the exact output line
  bool ok = false;    // {"id":..,"ok":..} rather than {"id":..,"error":..}
  json::Value result; // the value under "ok" or "error" (a command error object or the shell's text)
  bool answered = false;  // false when no answer came in time
};

class HeadlessApp {
 public:
  explicit HeadlessApp(HeadlessOptions options = {});
  // Kills the process when it still runs.
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Waits until the log says "event=application_ready".
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Sends {"id":<next>,"window":..,"cmd":..,"args":..} and waits for its answer; lines that come
  // before it stay for the other readers.
  CallAnswer call(std::string_view cmd, std::string_view args_json = "{}", std::string_view window = "main",
              std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends one raw line (a newline is added).
  void send(std::string_view line);
  // The answer the next file dialog gives, as the user would pick it (none: cancelled).
  void answer_next_dialog(std::optional<std::string> path);
  // Opens the save dialog in the window after answering it ahead; answers the dialog's reply.
  CallAnswer choose_save_path(std::string_view path, std::string_view window = "main");
  // The oldest output line not taken yet, or "" when none comes in time.
  std::string next_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the channel has delivered at least n messages; answers their payloads, oldest
  // first (fewer when the wait ended). The lines are taken.
  std::vector<json::Value> wait_channel(std::uint64_t channel, std::size_t n,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the page event of that name; answers whether it came. The line is taken.
  bool wait_event(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Ends standard input: the application shuts down.
  void close_input();
  // Waits for the exit code; -1 when it does not come in time.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Output lines not taken yet, joined with '\n' after each.
  std::string rest();

  // Standard error so far, and waiting until it holds a text.
  std::string err() const;
  bool wait_err(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(15));

  const std::filesystem::path& folder() const { return folder_; }
  // The process id of the executable (-1 when it could not start).
  pid_t pid() const { return pid_; }
  std::filesystem::path data_root() const { return folder_ / "data root"; }

 private:
  // Reads what standard output has within the wait; false when nothing more can come.
  bool pump(std::chrono::milliseconds wait);
  template <class Match>
  std::optional<std::string> take(Match match, std::chrono::milliseconds limit);

  std::optional<TempDir> own_folder_;
  std::filesystem::path folder_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::uint64_t next_id_ = 1;
  std::string partial_;
  std::deque<std::string> lines_;
};

}  // namespace kova::app::test_support
