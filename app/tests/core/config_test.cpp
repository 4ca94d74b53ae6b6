// Start-up configuration read from an injected environment.
#include "core/config.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova::app {
namespace {

using Env = std::map<std::string, std::string>;

// The returned reader refers to env and does not copy it, so the map must live as long as the
// reader is used. A map written inside the call to from_env is fine, since temporaries last until
// the end of the full expression.
EnvReader reader(const Env& env, std::vector<std::string>* asked = nullptr) {
  return [&env, asked](const std::string& name) -> std::optional<std::string> {
    // The name is noted before the lookup, so variables that are not set are recorded too;
    // StopsAtTheFirstInvalidVariable relies on this.
    if (asked) asked->push_back(name);
    auto it = env.find(name);
    // An absent variable is nullopt, while one set to the empty string is returned as such. The
    // table treats the two differently for KOVA_APP_ENV: absent means development, empty is
    // refused.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// One row of the table. A filled config means that the environment must be accepted, an empty one
// that it must be refused.
struct Case {
  std::string name;
  Env env;
  // Either the record or the failure's display text.
  std::optional<AppConfig> config;
  // Compared in full when a refusal is expected and left empty in the accepted rows, where it is
  // not looked at.
  std::string error;
};

// Fields not named here keep their defaults. As the table compares whole records, a variable that
// changes an unrelated field by accident fails the row too.
AppConfig make(AppEnvironment environment, log::Level level, std::optional<std::string> dir = std::nullopt) {
  AppConfig config;
  config.environment = environment;
  config.log_level = level;
  if (dir) config.data_dir = std::filesystem::path(*dir);
  return config;
}

constexpr auto Dev = AppEnvironment::Development;
constexpr auto TestEnv = AppEnvironment::Test;
constexpr auto Prod = AppEnvironment::Production;
constexpr auto Info = log::Level::Info;
// These pieces join into the complete message a user sees, so a change of wording in the
// configuration code has to be repeated here.
const std::string prefix = "invalid application configuration: ";
const std::string env_reason = "KOVA_APP_ENV must be development, test, or production; received ";
const std::string level_reason = "KOVA_LOG_LEVEL must be off, error, warn, info, debug, or trace; received ";

// Each row gives an environment and the exact outcome. Rows with two faulty variables also fix
// which one is reported, because reading stops at the first.
TEST(AppConfig, ReadsEveryCaseOfTheEnvironment) {
  // The subreaper switch is no parameter of make, so the one expected record that has it on is
  // built beforehand.
  AppConfig subreaper = make(Dev, Info);
  subreaper.kernel_subreaper = true;
  // The rules differ by variable. Environment and log level ignore ASCII case but are not trimmed,
  // so " test" is refused. The data folder is trimmed, Unicode white space included, and counts as
  // unset when nothing remains. The containment setting is both trimmed and read without regard to
  // case. Bytes that are not UTF-8 count as unset, which is why a broken data folder passes even
  // in development, where a readable one is refused.
  const std::vector<Case> cases = {
      {"nothing set", {}, make(Dev, Info), ""},
      {"development", {{"KOVA_APP_ENV", "development"}}, make(Dev, Info), ""},
      {"test", {{"KOVA_APP_ENV", "test"}}, make(TestEnv, Info), ""},
      {"production", {{"KOVA_APP_ENV", "production"}}, make(Prod, Info), ""},
      {"upper case", {{"KOVA_APP_ENV", "PRODUCTION"}}, make(Prod, Info), ""},
      {"mixed case", {{"KOVA_APP_ENV", "TeSt"}}, make(TestEnv, Info), ""},
      {"unknown environment", {{"KOVA_APP_ENV", "staging"}}, std::nullopt,
       prefix + env_reason + "\"staging\""},
      {"leading blank is not trimmed", {{"KOVA_APP_ENV", " test"}}, std::nullopt,
       prefix + env_reason + "\" test\""},
      {"empty environment", {{"KOVA_APP_ENV", ""}}, std::nullopt, prefix + env_reason + "\"\""},
      {"reason shows the lower-cased value", {{"KOVA_APP_ENV", "STAGING"}}, std::nullopt,
       prefix + env_reason + "\"staging\""},
      {"only ASCII letters are lowered", {{"KOVA_APP_ENV", "PRÖD"}}, std::nullopt,
       prefix + env_reason + "\"prÖd\""},
      {"quotes, backslashes and controls are escaped", {{"KOVA_APP_ENV", "a\"b\\c\nd\te\x01"}},
       std::nullopt, prefix + env_reason + "\"a\\\"b\\\\c\\nd\\te\\u{1}\""},
      {"invalid UTF-8 counts as not set", {{"KOVA_APP_ENV", "\xff\xfe"}}, make(Dev, Info), ""},
      {"off level", {{"KOVA_LOG_LEVEL", "off"}}, make(Dev, log::Level::Off), ""},
      {"error level", {{"KOVA_LOG_LEVEL", "error"}}, make(Dev, log::Level::Error), ""},
      {"warn level", {{"KOVA_LOG_LEVEL", "warn"}}, make(Dev, log::Level::Warn), ""},
      {"info level", {{"KOVA_LOG_LEVEL", "info"}}, make(Dev, log::Level::Info), ""},
      {"debug level", {{"KOVA_LOG_LEVEL", "DEBUG"}}, make(Dev, log::Level::Debug), ""},
      {"trace level", {{"KOVA_LOG_LEVEL", "Trace"}}, make(Dev, log::Level::Trace), ""},
      {"unknown level in lower case", {{"KOVA_LOG_LEVEL", "Warning"}}, std::nullopt,
       prefix + level_reason + "\"warning\""},
      {"level is not trimmed", {{"KOVA_LOG_LEVEL", "info "}}, std::nullopt,
       prefix + level_reason + "\"info \""},
      {"invalid UTF-8 level counts as not set", {{"KOVA_LOG_LEVEL", "\xc0\xaf"}}, make(Dev, Info), ""},
      {"a bad environment hides a bad level", {{"KOVA_APP_ENV", "qa"}, {"KOVA_LOG_LEVEL", "loud"}},
       std::nullopt, prefix + env_reason + "\"qa\""},
      {"data dir in test", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "/tmp/kova"}},
       make(TestEnv, Info, "/tmp/kova"), ""},
      {"data dir trimmed of blanks", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "  /tmp/kova data \t"}},
       make(TestEnv, Info, "/tmp/kova data"), ""},
      {"data dir trimmed of Unicode white space",
       {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "\u3000\u00a0/srv/k\u2003"}}, make(TestEnv, Info, "/srv/k"),
       ""},
      {"blank data dir in development", {{"KOVA_DATA_DIR", "   "}}, make(Dev, Info), ""},
      {"blank data dir in production", {{"KOVA_APP_ENV", "production"}, {"KOVA_DATA_DIR", " \t\n"}},
       make(Prod, Info), ""},
      {"blank data dir in test", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", ""}}, make(TestEnv, Info), ""},
      {"data dir without an environment", {{"KOVA_DATA_DIR", "/tmp/kova"}}, std::nullopt,
       prefix + "KOVA_DATA_DIR is accepted only when KOVA_APP_ENV=test; received Development"},
      {"data dir in production", {{"KOVA_APP_ENV", "production"}, {"KOVA_DATA_DIR", "/tmp/kova"}},
       std::nullopt, prefix + "KOVA_DATA_DIR is accepted only when KOVA_APP_ENV=test; received Production"},
      {"the environment is checked before the path", {{"KOVA_DATA_DIR", "relative"}}, std::nullopt,
       prefix + "KOVA_DATA_DIR is accepted only when KOVA_APP_ENV=test; received Development"},
      {"relative data dir", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "data/kova"}}, std::nullopt,
       prefix + "KOVA_DATA_DIR must be an absolute path"},
      {"dot-relative data dir", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "./kova"}}, std::nullopt,
       prefix + "KOVA_DATA_DIR must be an absolute path"},
      {"home shorthand is not absolute", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "~/kova"}},
       std::nullopt, prefix + "KOVA_DATA_DIR must be an absolute path"},
      {"a Windows drive path is not absolute here", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "C:\\data"}},
       std::nullopt, prefix + "KOVA_DATA_DIR must be an absolute path"},
      {"the root itself", {{"KOVA_APP_ENV", "test"}, {"KOVA_DATA_DIR", "/"}}, make(TestEnv, Info, "/"), ""},
      {"a missing folder is accepted", {{"KOVA_APP_ENV", "TEST"}, {"KOVA_DATA_DIR", "/no/such/folder"},
                                        {"KOVA_LOG_LEVEL", "off"}},
       make(TestEnv, log::Level::Off, "/no/such/folder"), ""},
      {"invalid UTF-8 data dir counts as not set", {{"KOVA_DATA_DIR", "/tmp/\xff"}}, make(Dev, Info), ""},
      {"endpoint file outside test", {{"KOVA_ENDPOINTS_FILE", "/e.json"}}, std::nullopt,
       prefix + "KOVA_ENDPOINTS_FILE is accepted only when KOVA_APP_ENV=test; received Development"},
      {"extra CA outside test", {{"KOVA_APP_ENV", "production"}, {"KOVA_EXTRA_CA_FILE", "/ca.pem"}}, std::nullopt,
       prefix + "KOVA_EXTRA_CA_FILE is accepted only when KOVA_APP_ENV=test; received Production"},
      {"server key outside test", {{"KOVA_APP_ENV", "production"}, {"KOVA_TELEGRAM_SERVER_KEY_FILE", "/k.pem"}},
       std::nullopt, prefix + "KOVA_TELEGRAM_SERVER_KEY_FILE is accepted only when KOVA_APP_ENV=test; received Production"},
      {"blank endpoint file outside test", {{"KOVA_ENDPOINTS_FILE", " "}}, make(Dev, Info), ""},
      {"kernels on the namespace road where it works", {{"KOVA_KERNEL_CONTAINMENT", "Auto"}}, make(Dev, Info), ""},
      {"kernels forced onto the subreaper road", {{"KOVA_KERNEL_CONTAINMENT", " subreaper "}}, subreaper, ""},
      {"an unknown kernel road", {{"KOVA_KERNEL_CONTAINMENT", "jail"}}, std::nullopt,
       prefix + "KOVA_KERNEL_CONTAINMENT must be auto or subreaper; received \"jail\""},
  };
  // The trace names the row in a failure. An ASSERT that fails in this loop ends the whole test,
  // so the rows after it are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = AppConfig::from_env(reader(c.env));
    if (c.config) {
      ASSERT_TRUE(result.has_value()) << result.error().display_text();
      // Compares the entire record, so fields the row did not set must still hold their defaults.
      EXPECT_EQ(*result, *c.config);
    } else {
      ASSERT_FALSE(result.has_value());
      // The kind is checked apart from the text, so a refusal reported under another error kind
      // fails even if its wording is right.
      EXPECT_EQ(result.error().kind(), AppErrorKind::Configuration);
      EXPECT_EQ(result.error().display_text(), c.error);
    }
  }
}

// Pins the order in which variables are read and that nothing after a refused one is asked for.
// The order decides which error is shown when several variables are wrong.
TEST(AppConfig, StopsAtTheFirstInvalidVariable) {
  struct Order {
    Env env;
    // The names expected in reading order, ending with the variable that is refused, or the full
    // list when nothing is wrong.
    std::vector<std::string> asked;
  };
  // In the second row no environment is given, so it is development and the endpoint file is
  // refused as the fourth name; the four names after it must not appear. A new variable has to be
  // added to the first row at the place where it is read.
  const std::vector<Order> cases = {
      {{}, {"KOVA_APP_ENV", "KOVA_LOG_LEVEL", "KOVA_DATA_DIR", "KOVA_ENDPOINTS_FILE", "KOVA_EXTRA_CA_FILE",
            "KOVA_PYTHON_RUNTIME_SHA256", "KOVA_TELEGRAM_SERVER_KEY_FILE", "KOVA_KERNEL_CONTAINMENT"}},
      {{{"KOVA_ENDPOINTS_FILE", "/e.json"}}, {"KOVA_APP_ENV", "KOVA_LOG_LEVEL", "KOVA_DATA_DIR", "KOVA_ENDPOINTS_FILE"}},
      {{{"KOVA_APP_ENV", "bad"}}, {"KOVA_APP_ENV"}},
      {{{"KOVA_LOG_LEVEL", "bad"}}, {"KOVA_APP_ENV", "KOVA_LOG_LEVEL"}},
  };
  for (const auto& c : cases) {
    // A fresh list for each case, since the reader appends and names from an earlier case would
    // spoil the comparison.
    std::vector<std::string> asked;
    (void)AppConfig::from_env(reader(c.env, &asked));
    EXPECT_EQ(asked, c.asked);
  }
}

// The digest follows the same test-only rule as the data folder and has a format of its own:
// exactly 64 lower-case hexadecimal digits.
TEST(AppConfig, ThePythonRuntimeDigestIsForTheTestEnvironmentOnly) {
  // The letter a is itself a hexadecimal digit, so 64 of them make a well-formed digest.
  const std::string digest(64, 'a');
  auto accepted = AppConfig::from_env(reader({{"KOVA_APP_ENV", "test"}, {"KOVA_PYTHON_RUNTIME_SHA256", digest}}));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->python_runtime_sha256, digest);
  // Without the variable the field stays empty, so a caller can tell an absent digest from a given
  // one.
  EXPECT_FALSE(AppConfig::from_env(reader({{"KOVA_APP_ENV", "test"}}))->python_runtime_sha256.has_value());
  struct Case {
    Env env;
    std::string error;
  };
  // Each row breaks one rule: the first has a good digest in development, the second the right
  // length in upper case, the third good digits but three instead of 64.
  const Case refused[] = {
      {{{"KOVA_PYTHON_RUNTIME_SHA256", digest}},
       "KOVA_PYTHON_RUNTIME_SHA256 is accepted only when KOVA_APP_ENV=test; received Development"},
      {{{"KOVA_APP_ENV", "test"}, {"KOVA_PYTHON_RUNTIME_SHA256", std::string(64, 'A')}},
       "KOVA_PYTHON_RUNTIME_SHA256 must be 64 lower-case hexadecimal digits; received"},
      {{{"KOVA_APP_ENV", "test"}, {"KOVA_PYTHON_RUNTIME_SHA256", "abc"}},
       "KOVA_PYTHON_RUNTIME_SHA256 must be 64 lower-case hexadecimal digits; received"},
  };
  for (const auto& c : refused) {
    auto result = AppConfig::from_env(reader(c.env));
    ASSERT_FALSE(result.has_value());
    // Looks for a part of the message because the expected texts leave out the common prefix and
    // whatever follows "received".
    EXPECT_NE(result.error().display_text().find(c.error), std::string::npos) << result.error().display_text();
  }
}

// There are two spellings for each environment: the lower-case one matches the values KOVA_APP_ENV
// accepts, the capitalised one is what refusals print, as in "received Development".
TEST(AppConfig, EnvironmentNames) {
  EXPECT_EQ(environment_name(Dev), "development");
  EXPECT_EQ(environment_name(TestEnv), "test");
  EXPECT_EQ(environment_name(Prod), "production");
  EXPECT_EQ(diagnostic_name(Dev), "Development");
  EXPECT_EQ(diagnostic_name(TestEnv), "Test");
  EXPECT_EQ(diagnostic_name(Prod), "Production");
}

}  // namespace
}  // namespace kova::app
