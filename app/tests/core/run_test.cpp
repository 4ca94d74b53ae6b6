// Process entry: the real executable's configuration failure, start-up logging, TLS
// set-up, the application's folders and the custom schemes' not-found answer.
#include "kova/app/run.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/protocol_response.hpp"
#include "core/tls.hpp"
#include "kova/json/json.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/userinfo_spellings.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOutcome;
using test_support::TempDir;

// Runs the kova executable with exactly the given environment, its output captured in files.
ProcessOutcome run_kova(const fs::path& dir, const std::map<std::string, std::string>& env) {
  // The argument vector holds nothing but the executable's path, so a run differs from another by
  // its environment map alone. A variable left out of the map is unset for the process, whatever
  // the test runner itself has.
  return test_support::run_to_exit({test_support::kova_executable().string()}, env, dir);
}

// Folders do not count, so a start that made empty directories still gives false. A missing root
// gives false as well, and so does one that cannot be opened, because the error code makes the
// iterator start at its end instead of throwing.
bool tree_has_files(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return false;
  for (auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file()) return true;
  }
  return false;
}

TEST(Run, InvalidConfigurationWritesOneLineAndExitsTwoBeforeAnyLogFile) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  };
  // Each line is compared with the whole of standard error, so one additional log line fails the
  // case. The level "Warning" comes back as "warning": the message shows the lower-cased value.
  // With KOVA_APP_ENV unset the message says Development, which makes that the default
  // environment.
  const Case cases[] = {
      {{{"KOVA_APP_ENV", "staging"}},
       "Kova Zirurur configuration failed: invalid application configuration: KOVA_APP_ENV must be development, "
       "test, or production; received \"staging\"\n"},
      {{{"KOVA_LOG_LEVEL", "Warning"}},
       "Kova Zirurur configuration failed: invalid application configuration: KOVA_LOG_LEVEL must be off, error, "
       "warn, info, debug, or trace; received \"warning\"\n"},
      {{{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "relative/dir"}},
       "Kova Zirurur configuration failed: invalid application configuration: KOVA_DATA_DIR must be an absolute "
       "path\n"},
      {{{"KOVA_ENDPOINTS_FILE", "/tmp/endpoints.json"}},
       "Kova Zirurur configuration failed: invalid application configuration: KOVA_ENDPOINTS_FILE is accepted only "
       "when KOVA_APP_ENV=test; received Development\n"},
      {{{"KOVA_APP_ENV", "production"}, {"KOVA_EXTRA_CA_FILE", "/tmp/ca.pem"}},
       "Kova Zirurur configuration failed: invalid application configuration: KOVA_EXTRA_CA_FILE is accepted only "
       "when KOVA_APP_ENV=test; received Production\n"},
      {{{"KOVA_APP_ENV", "test"}, {"KOVA_ENDPOINTS_FILE", "endpoints.json"}},
       "Kova Zirurur configuration failed: invalid application configuration: KOVA_ENDPOINTS_FILE entry "
       "\"finnhub\": host \"finnhub.io\" is not a loopback address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir tmp;
    auto env = c.env;
    // The bare name "endpoints.json" is a marker, replaced here by a real file in this round's
    // folder, whose path is not known when the table is built. The entry with
    // "/tmp/endpoints.json" does not match and stays as it is: its expected refusal is about the
    // environment, not the file.
    if (auto file = env.find("KOVA_ENDPOINTS_FILE"); file != env.end() && file->second == "endpoints.json") {
      file->second = (tmp.path() / "endpoints.json").string();
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the executable starts and reads it.
      std::ofstream(file->second) << R"({"finnhub": "https://finnhub.io"})";
    }
    // Both roots from which a log folder can be derived lie inside the temporary folder, so a log
    // file made too early would land where the two tree checks below look, and not in the real
    // user's folders.
    env["HOME"] = (tmp.path() / "home").string();
    env["XDG_DATA_HOME"] = (tmp.path() / "data").string();
    auto outcome = run_kova(tmp.path(), env);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.err, c.line);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(tree_has_files(tmp.path() / "data"));
    EXPECT_FALSE(tree_has_files(tmp.path() / "home"));
  }
}

// The endpoint file's base with a name and password, in every spelling and malformed: the
// executable refuses it, and what it writes says why without them.
TEST(Run, AnEndpointBaseWithANameAndPasswordIsRefusedWithoutQuotingThem) {
  auto spellings = testkit::userinfo_spellings("127.0.0.1:4000", "/api");
  // The malformed spellings join the well-formed ones, so both go through the same checks: a base
  // that cannot be parsed must be refused as quietly as one that can.
  for (auto& s : testkit::malformed_userinfo_spellings("127.0.0.1:4000", "/api")) spellings.push_back(std::move(s));
  // Each reason ends with the newline and is matched with ends_with, so nothing may follow it in
  // the output. A new wording of a refusal has to be added here, or the check on `named` fails.
  constexpr std::string_view reasons[] = {
      " is not a URL\n", " is not an http, https, ws or wss URL\n", " has an invalid host\n",
      " has an invalid port\n", " has no host\n", " is not a loopback address\n",
      " must be a base URL without user, query or fragment\n", " has a character that must be percent-encoded\n"};
  TempDir tmp;
  const fs::path file = tmp.path() / "endpoints.json";
  for (const auto& base : spellings) {
    SCOPED_TRACE(base);
    // Serialising the base as a JSON value escapes quotes and backslashes in a spelling, so the
    // file stays well-formed and the refusal concerns the base and not the JSON around it.
    std::ofstream(file, std::ios::trunc) << R"({"finnhub": )" << json::to_string(json::Value(base)) << "}";
    auto outcome = run_kova(tmp.path(), {{"KOVA_APP_ENV", "test"},
                                         {"KOVA_ENDPOINTS_FILE", file.string()},
                                         {"HOME", (tmp.path() / "home").string()},
                                         {"XDG_DATA_HOME", (tmp.path() / "data").string()}});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_TRUE(outcome.err.starts_with(
        "Kova Zirurur configuration failed: invalid application configuration: KOVA_ENDPOINTS_FILE entry "
        "\"finnhub\": "))
        << outcome.err;
    const bool named = std::ranges::any_of(reasons, [&](std::string_view r) { return outcome.err.ends_with(r); });
    EXPECT_TRUE(named) << outcome.err;
    // The start and the end of the message are fixed above, but the text between them is free.
    // These two searches over all of standard error cover that middle part.
    EXPECT_EQ(outcome.err.find(testkit::kPlantedNameTail), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find(testkit::kPlantedPasswordTail), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

// XDG_DATA_HOME is set next to KOVA_DATA_DIR on purpose: it gives the log a second possible place,
// so the last check can show that the data root was preferred.
TEST(Run, ValidConfigurationMakesTheLogFileUnderTheTestDataRoot) {
  TempDir tmp;
  auto outcome = run_kova(tmp.path(), {{"KOVA_APP_ENV", "test"},
                                       {"KOVA_LOG_LEVEL", "debug"},
                                       {"KOVA_DATA_DIR", (tmp.path() / "root").string()},
                                       {"HOME", (tmp.path() / "home").string()},
                                       {"XDG_DATA_HOME", (tmp.path() / "data").string()}});
  EXPECT_EQ(outcome.exit_code, 0);
  // Without a display the headless shell runs: standard output is kept for its protocol (empty
  // input, so nothing), and the log's console target writes to standard error instead.
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("event=application_ready"), std::string::npos);
  // The test environment's data root holds the log; the user's log folder is not touched.
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "root" / "logs" / "kova-desktop"));
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "com.kova.zirurur" / "logs"));
}

TEST(Run, LogFolderFollowsXdgThenHome) {
  // Builds a lookup function over a fixed map, so the folder rules are tested without changing
  // this process's environment. The map is captured by copy because the parameter is gone once the
  // outer lambda returns.
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // With both variables present the XDG folder wins; HOME is the fallback, with .local/share put
  // between it and the application's folder.
  EXPECT_EQ(app_log_dir(env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), fs::path("/x/com.kova.zirurur/logs"));
  EXPECT_EQ(app_log_dir(env({{"HOME", "/h"}})), fs::path("/h/.local/share/com.kova.zirurur/logs"));
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  EXPECT_EQ(app_log_dir(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            fs::path("/h/.local/share/com.kova.zirurur/logs"));
  // With neither variable there is no answer at all, rather than a path relative to the current
  // folder.
  EXPECT_EQ(app_log_dir(env({})), std::nullopt);
  EXPECT_EQ(app_data_dir(env({{"XDG_DATA_HOME", "/x"}})), fs::path("/x/com.kova.zirurur"));
}

// The provider belongs to the whole process and other tests may have installed it already, so the
// first call's answer is ignored; after it, each further call must answer AlreadyInstalled. The
// log level is shared too, hence it is saved here and put back at the end.
TEST(Tls, SecondInstallKeepsTheFirstAndLogsAtDebug) {
  const auto before = log::level();
  log::set_level(log::Level::Debug);
  log::Capture capture;
  (void)install_tls_crypto_provider();  // whatever ran first in this process
  EXPECT_EQ(install_tls_crypto_provider(), TlsInstall::AlreadyInstalled);
  EXPECT_EQ(prepare_tls(), TlsInstall::AlreadyInstalled);
  auto records = capture.events("crypto_provider_already_installed");
  // Two checked calls answered AlreadyInstalled, yet a single record is expected, so not every
  // such answer is logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "kova.startup");
  EXPECT_EQ(records[0].line, "event=crypto_provider_already_installed");

  // Below debug the record is not made.
  capture.clear();
  log::set_level(log::Level::Info);
  EXPECT_EQ(prepare_tls(), TlsInstall::AlreadyInstalled);
  EXPECT_TRUE(capture.events("crypto_provider_already_installed").empty());
  log::set_level(before);
}

TEST(ProtocolResponse, NotFoundAnswer) {
  const auto response = vuv_protocol_response();
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
  // The vectors are compared element by element, so the order of the headers, their exact text and
  // their number all count. A changed source list in the policy has to be changed here too.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' blob: vuv-widget://localhost; style-src "
       "'unsafe-inline'; img-src data: blob: vuv-widget://localhost; font-src data:; connect-src 'none'; "
       "frame-src 'none'; form-action 'none'; base-uri 'none'"},
  };
  EXPECT_EQ(response.headers, headers);
}

// Start-up on a full disk names the full disk, not the credential store. The disk is a tiny file
// system of a private mount namespace, filled before the start.
TEST(Run, StartUpOnAFullDiskSaysTheDiskIsFull) {
  TempDir tmp;
  const fs::path disk = tmp.path() / "disk";
  fs::create_directories(disk);
  // In the script $1 is the mount folder and $2 the executable. Status 97 marks a failed mount.
  // The 1 MiB of zeros cannot fit into 64 KiB, so head stops when the space runs out; the
  // semicolon lets the script go on after that failure. With exec the executable takes the shell's
  // place, and its exit status is the one waited for.
  const std::string script =
      "mount -t tmpfs -o size=64k none \"$1\" || exit 97; head -c 1048576 /dev/zero > \"$1/filler\" 2>/dev/null; "
      "exec \"$2\"";
  // The user namespace with the caller mapped to root permits the mount without real privileges,
  // and the mount namespace keeps it out of the rest of the system. The second "sh" fills $0, so
  // the folder becomes $1.
  std::vector<std::string> args = {"unshare", "-Urm", "sh", "-c", script, "sh", disk.string(), KOVA_EXECUTABLE};
  std::vector<char*> argv;
  // The pointers lead into the strings' own buffers, so `args` must not change or go away before
  // the spawn. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This is the complete environment of the child. PATH is needed because sh, mount and head are
  // looked up by name inside it.
  std::vector<std::string> env = {"KOVA_APP_ENV=test", "KOVA_SHELL=headless", "KOVA_DATA_DIR=" + (disk / "root").string(),
                                  "HOME=" + (tmp.path() / "home").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The captured output lies beside the mount and not in it, so the full disk cannot cut the
  // message short.
  const fs::path err_path = tmp.path() / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. A system without the tool skips the test instead
  // of failing it.
  if (spawned != 0) GTEST_SKIP() << "unshare cannot be started";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string err = test_support::read_file(err_path);
  // Many systems and containers forbid such namespaces. The tool then complains under its own
  // name, or the mount ends with 97; neither says anything about the application, so the test is
  // skipped.
  if (WEXITSTATUS(status) == 97 || err.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no private mount namespace here: " << err;
  EXPECT_NE(WEXITSTATUS(status), 0);
  // The expected text names the configured data root and stops after "is full", which leaves the
  // rest of the message open.
  EXPECT_NE(err.find("event=setup_failed error=\"the disk holding " + (disk / "root").string() + " is full"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("error=\"operating-system credential store unavailable\""), std::string::npos) << err;
}

}  // namespace
}  // namespace kova::app
