// End to end: the real kova executable on the headless front end, in the test environment with a
// temporary data folder: calls, refusals, the data root, and the shutdown paths with their logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_file;
using namespace std::chrono_literals;

// The executable on the shared helper, its data root and logs in the test's folder.
class Kova : public test_support::HeadlessApp {
 public:
  explicit Kova(const fs::path& folder) : HeadlessApp({.folder = folder}) {}
};

TEST(HeadlessEndToEnd, CallsRefusalsAndTheEndOfInput) {
  TempDir tmp;
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));

  kova.send(R"({"id":1,"window":"main","cmd":"bootstrap","args":{}})");
  std::string line = kova.next_line();
  EXPECT_TRUE(line.starts_with(
      R"({"id":1,"ok":{"applicationName":"Kova Zirurur","applicationVersion":"0.4.82","environment":"test","health":{"status":"ready","uptimeMs":)"))
      << line;
  EXPECT_NE(line.find("\"sqliteStorage\""), std::string::npos);

  struct Case {
    std::string in;
    std::string out;  // exact line, or a prefix ending in '*'
  } cases[] = {
      {R"({"id":2,"cmd":"get_health"})", R"({"id":2,"ok":{"status":"ready","uptimeMs":*)"},
      // A name no capability grants is refused before any lookup.
      {R"({"id":3,"cmd":"no_such_command","args":{}})", R"({"id":3,"error":"Command no_such_command not allowed by ACL"})"},
      {R"({"id":4,"cmd":"Get_health","args":{}})", R"({"id":4,"error":"Command Get_health not allowed by ACL"})"},
      {R"({"id":"w","window":"widget-7","cmd":"open_external_url","args":{"url":"https://example.com"}})",
       R"({"id":"w","error":"Command open_external_url not allowed by ACL"})"},
      {R"({"id":5,"window":"widget-7","cmd":"get_health","args":{}})", R"({"id":5,"ok":{"status":"ready",*)"},
      {R"({"id":6,"cmd":"open_external_url","args":{}})",
       R"({"id":6,"error":"invalid args `url` for command `open_external_url`: command open_external_url missing required key url"})"},
      {R"({"id":61,"cmd":"open_external_url","args":{"url":5}})",
       R"({"id":61,"error":"invalid args `url` for command `open_external_url`: invalid type: number, expected a string"})"},
      {R"({"id":7,"cmd":"open_external_url","args":{"url":"mailto:a.b.c"}})",
       R"({"id":7,"error":{"code":"external_link_refused","message":"Only web addresses are opened, and that one is mailto.","retryable":false}})"},
      // Read as "name:password@host", the scheme is a name: never written back.
      {R"({"id":8,"cmd":"open_external_url","args":{"url":"mailto:a@b.c"}})",
       R"({"id":8,"error":{"code":"external_link_refused","message":"That address carries a name or password, and is not opened.","retryable":false}})"},
      {R"(not json)", R"({"id":null,"error":*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    kova.send(c.in);
    std::string got = kova.next_line();
    if (c.out.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.out.substr(0, c.out.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.out);
    }
    EXPECT_TRUE(json::parse(got)) << got;
  }

  // Calls sent right before the end of input are still answered before the window goes.
  kova.send(R"({"id":8,"cmd":"load_application_settings"})");
  kova.send(R"({"id":9,"cmd":"get_health"})");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  std::string rest = kova.rest();  // standard output carries protocol lines only
  EXPECT_NE(rest.find(R"({"id":8,"ok":{)"), std::string::npos) << rest;
  EXPECT_NE(rest.find(R"({"id":9,"ok":{"status":"ready")"), std::string::npos) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;

  fs::path root = tmp.path() / "data root";
  for (const char* entry : {"kova-zirurur.sqlite3", "telegram-photos", "x-images", "journal-attachments", "research",
                            "earnings-documents"}) {
    EXPECT_TRUE(fs::exists(root / entry)) << entry;
  }
  EXPECT_FALSE(fs::exists(root / "chat-images"));
  std::string err = kova.err();
  EXPECT_NE(err.find("event=data_root_overridden isolated=true path="), std::string::npos) << err;
  EXPECT_NE(err.find("event=application_ready version=0.4.82"), std::string::npos);
  EXPECT_NE(err.find("command=bootstrap event=started"), std::string::npos);
  EXPECT_NE(err.find("event=window_destroyed"), std::string::npos);
  // The log file lies under the test data root, never in the user's log folder.
  EXPECT_TRUE(fs::exists(root / "logs" / "kova-desktop"));
  EXPECT_FALSE(fs::exists(tmp.path() / "xdg" / "com.kova.zirurur"));
}

TEST(HeadlessEndToEnd, ApplicationSettingsLoadAndSave) {
  TempDir tmp;
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));
  struct Case {
    std::string in;
    std::string out;  // exact line, or a prefix ending in '*'
  } cases[] = {
      {R"({"id":1,"window":"widget-2","cmd":"load_application_settings","args":{}})",
       R"({"id":1,"ok":{"defaultTicker":"SPY","omnibarDefaultFunction":"DES",*)"},
      {R"({"id":2,"window":"widget-2","cmd":"save_application_settings","args":{"input":{"settings":{}}}})",
       R"({"id":2,"error":"Command save_application_settings not allowed by ACL"})"},
      {R"({"id":3,"cmd":"save_application_settings","args":{"input":{"settings":{"defaultTicker":"spy"}}}})",
       R"({"id":3,"error":{"code":"application_settings_invalid","message":"The application settings could not be saved because they are invalid.","retryable":false}})"},
      {R"({"id":4,"cmd":"save_application_settings","args":{"input":{"settings":{"defaultTicker":"QQQ","tv":{"channels":[["c","C","u","hls"]]}}}}})",
       R"({"id":4,"ok":{"savedAt":"*)"},
      {R"({"id":5,"cmd":"load_application_settings","args":{}})", R"({"id":5,"ok":{"defaultTicker":"QQQ",*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    kova.send(c.in);
    std::string got = kova.next_line();
    if (c.out.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.out.substr(0, c.out.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.out);
    }
  }
  kova.send(R"({"id":6,"cmd":"load_application_settings","args":{}})");
  EXPECT_NE(kova.next_line().find(R"("tv":{"channels":[{"id":"c","name":"C","url":"u","kind":"hls"}]})"), std::string::npos);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(HeadlessEndToEnd, CloseRequestSignalsThePageAndTheFallbackEndsTheWindow) {
  TempDir tmp;
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));
  kova.send(R"({"close":"main"})");
  EXPECT_EQ(kova.next_line(), R"({"event":"kova-shutdown-requested","window":"main"})");
  kova.send(R"({"close":"main"})");  // held back again, nothing more happens
  // The page sends no valid save; commands still run until the fallback finishes.
  kova.send(R"({"id":1,"cmd":"prepare_shutdown","args":{"input":{}}})");
  EXPECT_EQ(kova.next_line(),
            R"({"id":1,"error":"invalid args `input` for command `prepare_shutdown`: missing field `workspace`"})");
  kova.send(R"({"id":2,"cmd":"get_health","args":{}})");
  EXPECT_TRUE(kova.next_line().starts_with(R"({"id":2,"ok":)"));
  EXPECT_EQ(kova.wait_exit(20s), 0);
  EXPECT_EQ(kova.rest(), "");
  std::string err = kova.err();
  auto requested = err.find("event=frontend_shutdown_requested");
  auto fallback = err.find("event=shutdown_fallback_started");
  auto destroyed = err.find("event=window_destroyed");
  ASSERT_NE(requested, std::string::npos) << err;
  ASSERT_NE(fallback, std::string::npos) << err;
  ASSERT_NE(destroyed, std::string::npos) << err;
  EXPECT_LT(requested, fallback);
  EXPECT_LT(fallback, destroyed);
  EXPECT_EQ(err.find("event=frontend_shutdown_requested", requested + 1), std::string::npos);
}

// The page ends the main window itself while a widget window stays open: the application
// finishes its shutdown at once, and the widget's calls of commands that stop during shutdown are
// refused while the others still run.
TEST(HeadlessEndToEnd, CommandsAfterTheMainWindowIsGoneAreRefused) {
  TempDir tmp;
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));
  kova.send(R"({"id":1,"window":"widget-3","cmd":"get_health"})");
  EXPECT_TRUE(kova.next_line().starts_with(R"({"id":1,"ok":{"status":"ready")"));
  kova.send(R"({"id":2,"window":"widget-3","cmd":"plugin:window|destroy"})");
  EXPECT_EQ(kova.next_line(), R"({"id":2,"error":"Command plugin:window|destroy not allowed by ACL"})");
  kova.send(R"({"id":3,"window":"main","cmd":"plugin:window|destroy"})");
  EXPECT_EQ(kova.next_line(), R"({"id":3,"ok":null})");
  ASSERT_TRUE(kova.wait_err("event=window_destroyed"));

  kova.send(R"({"id":4,"window":"widget-3","cmd":"bootstrap"})");
  std::string refused = kova.next_line();
  EXPECT_TRUE(refused.starts_with(R"({"id":4,"error":{"code":"application_shutting_down","message":")")) << refused;
  EXPECT_TRUE(refused.ends_with(R"(","retryable":true}})")) << refused;
  kova.send(R"({"id":5,"window":"widget-3","cmd":"get_health"})");
  EXPECT_TRUE(kova.next_line().starts_with(R"({"id":5,"error":{"code":"application_shutting_down")"));

  kova.close_input();  // the last window goes: the process ends
  EXPECT_EQ(kova.wait_exit(), 0);
  std::string err = kova.err();
  EXPECT_EQ(err.find("event=window_destroyed"), err.rfind("event=window_destroyed"));  // main only
  EXPECT_EQ(err.find("event=shutdown_fallback_started"), std::string::npos);
}

// A credential stored in one run is configured in the next; the value never leaves the vault.
TEST(HeadlessEndToEnd, CredentialsSurviveARestartAndNeverComeBack) {
  TempDir tmp;
  {
    Kova kova(tmp.path());
    ASSERT_TRUE(kova.wait_err("event=application_ready"));
    kova.send(R"({"id":1,"cmd":"set_provider_credential","args":{"input":{"providerId":"finnhub","fieldId":"apiKey","value":" fh-e2e-secret "}}})");
    EXPECT_EQ(kova.next_line(), R"({"id":1,"ok":{"providerId":"finnhub","fieldId":"apiKey","configured":true}})");
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
    EXPECT_EQ(kova.err().find("fh-e2e-secret"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "data root" / "credentials.hold"));
  EXPECT_TRUE(fs::exists(tmp.path() / "data root" / "vault-key"));
  EXPECT_FALSE(fs::exists(tmp.path() / "data root.vault-key"));
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));
  kova.send(R"({"id":2,"cmd":"get_provider_statuses","args":{}})");
  const std::string line = kova.next_line();
  EXPECT_NE(line.find(R"({"id":"finnhub","name":"Finnhub News","role":"newsArchive","capabilities":["tickerNews"],"fields":[{"id":"apiKey","label":"API key","kind":"secret","required":true,"configured":true,)"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("fh-e2e-secret"), std::string::npos);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  EXPECT_EQ(read_file(tmp.path() / "data root" / "credentials.hold").find("fh-e2e-secret"), std::string::npos);
}

// A line over the limit is refused without being held, and the next call is served as usual.
TEST(HeadlessEndToEnd, OversizedLineIsRefusedAndServingGoesOn) {
  TempDir tmp;
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));
  const std::size_t size = 32u * 1024 * 1024 + 1;
  std::string huge = R"({"id":1,"cmd":"get_health","args":{"pad":")";
  huge.append(size - huge.size() - 3, 'x');
  huge += R"("}})";
  ASSERT_EQ(huge.size(), size);
  std::thread writer([&] {
    kova.send(huge);
    kova.send(R"({"id":2,"cmd":"get_health"})");
  });
  EXPECT_EQ(kova.next_line(60s),
            R"({"id":null,"error":"line too long: 33554433 bytes, the limit is 33554432 bytes"})");
  EXPECT_TRUE(kova.next_line().starts_with(R"({"id":2,"ok":{"status":"ready")"));
  writer.join();
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// Calls piped in before the end of input are all served normally, also when answering them takes
// longer than any fixed wait; only then does the shutdown begin.
TEST(HeadlessEndToEnd, EveryPipedCallIsAnsweredBeforeTheShutdown) {
  TempDir tmp;
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));
  constexpr int calls = 100000;
  std::string input;
  for (int i = 1; i <= calls; ++i) {
    if (i > 1) input += '\n';
    input += i % 10 != 0 ? R"({"id":)" + std::to_string(i) + R"(,"cmd":"load_application_settings"})"
                        : R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_health"})";
  }
  std::thread writer([&] {
    kova.send(input);
    kova.close_input();
  });
  EXPECT_EQ(kova.wait_exit(300s), 0);
  writer.join();
  std::istringstream out(kova.rest());
  std::string line, first_refusal;
  int answered = 0, refused = 0;
  while (std::getline(out, line)) {
    ++answered;
    if (line.find(R"(,"ok":)") == std::string::npos && refused++ == 0) first_refusal = line;
  }
  EXPECT_EQ(answered, calls);
  EXPECT_EQ(refused, 0) << first_refusal;
}

// The database deleted under the running application: saves are refused, not acknowledged, and
// the health report says what happened.
TEST(HeadlessEndToEnd, DatabaseDeletedWhileRunningIsReportedAndWritesRefused) {
  TempDir tmp;
  Kova kova(tmp.path());
  ASSERT_TRUE(kova.wait_err("event=application_ready"));
  const fs::path db = tmp.path() / "data root" / "kova-zirurur.sqlite3";
  ASSERT_TRUE(fs::exists(db));
  fs::remove(db);
  kova.send(R"({"id":1,"cmd":"save_application_settings","args":{"input":{"settings":{"defaultTicker":"QQQ"}}}})");
  EXPECT_EQ(kova.next_line(),
            R"({"id":1,"error":{"code":"storage_unavailable","message":"The local workspace database is unavailable.","retryable":true}})");
  kova.send(R"({"id":2,"cmd":"get_health"})");
  const std::string health = kova.next_line();
  EXPECT_TRUE(health.starts_with(R"({"id":2,"ok":{"status":"unavailable")")) << health;
  EXPECT_NE(health.find(R"({"name":"sqliteStorage","status":"unavailable","detail":"Changes are refused: the database file )"),
            std::string::npos)
      << health;
  EXPECT_NE(health.find("was deleted while the application ran"), std::string::npos) << health;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  EXPECT_NE(kova.err().find("event=storage_failed database operation failed: the database file "), std::string::npos);
}

}  // namespace
}  // namespace kova::app
