// The chat's account commands through the real executable against a loopback community backend:
// status, code request, sign-in, restore after a restart, sign-out, and no token text anywhere on
// disk or in the log.
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <mutex>
#include <thread>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using testkit::Reply;
namespace fs = std::filesystem;

// These texts are sent as tokens by the fake backend and later searched for on disk and in the
// error output, so they must be long and distinctive enough never to turn up there by chance.
constexpr std::string_view kAccess = "ACCESS-TOKEN-e2e-7f3a";
constexpr std::string_view kRefresh = "REFRESH-TOKEN-e2e-91bc";

// Gives the backend a good answer for each account step. Verify and token share one body, so a
// code and a refresh both yield a session for user-1 that lasts 3600 seconds. A test that needs
// another answer calls route again for the same method and path after this.
void route_backend(testkit::FakeServer& server, std::string refresh_suffix = "") {
  const std::string answer = R"({"access_token":")" + std::string(kAccess) + refresh_suffix + R"(","refresh_token":")" +
                             std::string(kRefresh) + refresh_suffix +
                             R"(","expires_in":3600,"user":{"id":"user-1","email":"ann@x.io"}})";
  server.route("POST", "/auth/v1/otp", Reply::json("{}"));
  server.route("POST", "/auth/v1/verify", Reply::json(answer));
  server.route("POST", "/auth/v1/token", Reply::json(answer));
  server.route("POST", "/auth/v1/logout", Reply::status_only(204));
}

// Every file under the folder that holds one of the texts.
std::vector<std::string> files_holding(const fs::path& folder, std::vector<std::string> texts) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders come up in the recursive walk too, and only regular files have content to read.
    if (!entry.is_regular_file()) continue;
    const auto content = test_support::read_file(entry.path());
    for (const auto& t : texts) {
      // A plain byte search over the whole file. Each pair of file and text gives its own entry,
      // so a file with two of the tokens is listed twice.
      if (content.find(t) != std::string::npos) found.push_back(entry.path().string() + " holds " + t);
    }
  }
  return found;
}

// Points kova at the fake backend. Without a folder the option stays empty; a test that restarts
// kova on the same data must pass the same path each time.
test_support::HeadlessOptions options_for(const testkit::FakeServer& server, bool tls,
                                          std::optional<fs::path> folder = std::nullopt) {
  test_support::HeadlessOptions o;
  o.endpoints = {{"community", server.base_url()}};
  // The key that switches chat on for these runs; the backend should see it again in the apikey
  // header.
  o.env = {{"KOVA_CHAT_ANON_KEY", "anon-e2e"}};
  // The fake server's certificate comes from its own authority, which kova has to be given before
  // a TLS connection can succeed.
  if (tls) o.extra_ca_pem = server.ca_pem();
  o.folder = std::move(folder);
  return o;
}

// Runs kova twice on one folder. The server and the folder are declared outside both blocks, so
// they outlive each process. The function returns void because the ASSERT macros leave it with a
// plain return.
void sign_in_restore_and_sign_out(bool tls) {
  testkit::FakeServer server({.tls = tls});
  route_backend(server);
  test_support::TempDir folder("kova-chat-e2e");
  {
    test_support::HeadlessApp kova(options_for(server, tls, folder.path()));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    auto status = kova.call("get_chat_account_status");
    ASSERT_TRUE(status.ok) << status.line;
    // Compares the raw text from "ok" onwards, which pins the order of the fields and that empty
    // ones are sent as null rather than left out.
    EXPECT_EQ(status.line.substr(status.line.find("\"ok\"")),
              R"("ok":{"state":"signedOut","email":null,"userId":null,"handle":null,"displayName":null,)"
              R"("message":null,"retryAfterSeconds":null}})");
    // The spaces around the address are deliberate: the answer must hold it trimmed.
    auto asked = kova.call("request_chat_code", R"({"input":{"email":" ann@x.io "}})");
    ASSERT_TRUE(asked.ok) << asked.line;
    EXPECT_EQ(asked.result.find("state")->as_string(), "awaitingCode");
    EXPECT_EQ(asked.result.find("email")->as_string(), "ann@x.io");
    // The backend would accept any code here, so this message has to come from kova's own check of
    // the length. The call itself still succeeds, and the next code can be submitted straight
    // after.
    auto wrong = kova.call("submit_chat_code", R"({"input":{"code":"12"}})");
    ASSERT_TRUE(wrong.ok) << wrong.line;
    EXPECT_EQ(wrong.result.find("message")->as_string(), "A code is six digits.");
    auto signed_in = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
    ASSERT_TRUE(signed_in.ok) << signed_in.line;
    EXPECT_EQ(signed_in.result.find("state")->as_string(), "signedIn");
    EXPECT_EQ(signed_in.result.find("userId")->as_string(), "user-1");
    EXPECT_EQ(server.requests().at(0).header("apikey"), "anon-e2e");
    // Closing the input ends kova normally. Waiting for the exit matters, as the second run opens
    // the same folder.
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  // A restart signs in again with the stored refresh token.
  server.route("POST", "/auth/v1/token", Reply::json(R"({"access_token":"A2-e2e","refresh_token":"R2-e2e",)"
                                                     R"("expires_in":3600,"user":{"id":"user-1"}})"));
  {
    test_support::HeadlessApp kova(options_for(server, tls, folder.path()));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    auto status = kova.call("get_chat_account_status");
    ASSERT_TRUE(status.ok) << status.line;
    EXPECT_EQ(status.result.find("state")->as_string(), "signedIn");
    // The restore's refresh (the live connection it starts sends more after it).
    testkit::RecordedRequest refresh;
    for (const auto& r : server.requests()) {
      if (r.path == "/auth/v1/token") refresh = r;
    }
    EXPECT_EQ(refresh.target, "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(refresh.body, R"({"refresh_token":")" + std::string(kRefresh) + "\"}");
    auto out = kova.call("sign_out_chat_account");
    ASSERT_TRUE(out.ok) << out.line;
    EXPECT_EQ(out.result.find("state")->as_string(), "signedOut");
    testkit::RecordedRequest logout;
    for (const auto& r : server.requests()) {
      if (r.path == "/auth/v1/logout") logout = r;
    }
    // Sign-out must carry the access token from the renewal, not the one that the first run
    // received.
    EXPECT_EQ(logout.header("authorization"), "Bearer A2-e2e");
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
    // Read after the exit, when this process can no longer write to the folder.
    const auto leaks = files_holding(folder.path(), {std::string(kAccess), std::string(kRefresh), "A2-e2e", "R2-e2e"});
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    for (std::string_view token : {kAccess, kRefresh, std::string_view("A2-e2e"), std::string_view("R2-e2e")}) {
      EXPECT_EQ(kova.err().find(token), std::string::npos) << token;
    }
  }
}

TEST(ChatEndToEnd, SignInRestoreAndSignOutOverHttp) { sign_in_restore_and_sign_out(false); }
TEST(ChatEndToEnd, SignInRestoreAndSignOutOverTls) { sign_in_restore_and_sign_out(true); }

TEST(ChatEndToEnd, RefusalsAndAnUnconfiguredBuild) {
  testkit::FakeServer server;
  route_backend(server);
  // The limit comes back as a successful call with a message, and the 30 of the header becomes
  // retryAfterSeconds. The misspelt field further down fails the call instead.
  Reply limited = Reply::status_only(429).with_header("Retry-After", "30");
  server.route("POST", "/auth/v1/otp", limited);
  {
    test_support::HeadlessApp kova(options_for(server, false));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    auto asked = kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})");
    ASSERT_TRUE(asked.ok) << asked.line;
    EXPECT_EQ(asked.result.find("message")->as_string(), "Too many attempts. Try again shortly.");
    EXPECT_EQ(asked.result.find("retryAfterSeconds")->number_text(), "30");
    auto bad = kova.call("request_chat_code", R"({"input":{"mail":"ann@x.io"}})");
    EXPECT_FALSE(bad.ok);
  }
  // No key in this build and none given: chat is off, and says so.
  test_support::HeadlessOptions off;
  // Only the endpoint is set. With no KOVA_CHAT_ANON_KEY the status call still works, while a code
  // request is refused and no picture folder is created.
  off.endpoints = {{"community", server.base_url()}};
  test_support::HeadlessApp kova(std::move(off));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto status = kova.call("get_chat_account_status");
  ASSERT_TRUE(status.ok) << status.line;
  EXPECT_EQ(status.result.find("message")->as_string(), "Chat is not configured in this build.");
  auto refused = kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.result.find("code")->as_string(), "credential_vault_unavailable");
  EXPECT_FALSE(fs::exists(kova.data_root() / "chat-images"));
}

// Wrong codes, then the right one, then a session whose token runs out and cannot be renewed:
// each try at a code leaves the session as it was held, so kova stays up and says why.
TEST(ChatEndToEnd, WrongCodesThenTheRightOneKeepTheSession) {
  testkit::FakeServer server;
  route_backend(server);
  server.route("POST", "/auth/v1/verify", Reply::status_only(400));
  server.route("POST", "/auth/v1/token", Reply::status_only(503));
  test_support::HeadlessApp kova(options_for(server, false));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})").ok);
  for (int i = 0; i < 3; ++i) {
    // Six digits pass the length check, so these tries get as far as the backend's 400.
    auto wrong = kova.call("submit_chat_code", R"({"input":{"code":"111111"}})");
    ASSERT_TRUE(wrong.ok) << wrong.line;
    EXPECT_NE(wrong.result.find("state")->as_string(), "signedIn") << wrong.line;
  }
  // The same session as before, but with a life of one second. The token route keeps answering
  // 503.
  server.route("POST", "/auth/v1/verify",
               Reply::json(R"({"access_token":")" + std::string(kAccess) + R"(","refresh_token":")" +
                           std::string(kRefresh) + R"(","expires_in":1,"user":{"id":"user-1","email":"ann@x.io"}})"));
  auto right = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
  ASSERT_TRUE(right.ok) << right.line;
  ASSERT_EQ(right.result.find("state")->as_string(), "signedIn") << right.line;
  // The token runs out; the live connection's tries to renew it meet the failing backend.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto page = kova.call("load_chat_messages", R"({"request":{"conversationId":"c1"}})");
  ASSERT_FALSE(page.ok) << page.line;
  EXPECT_EQ(page.result.find("message")->as_string(),
            "the session could not be renewed: the community could not be reached")
      << page.line;
  auto status = kova.call("get_chat_account_status");
  ASSERT_TRUE(status.ok) << status.line;
  // A renewal that fails because the backend is down does not sign the user out; only the load
  // reports the trouble.
  EXPECT_EQ(status.result.find("state")->as_string(), "signedIn") << status.line;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0) << kova.err();
}

// A file where the chat's picture folder belongs ends the start-up with status 1, as it does
// where another media folder belongs.
TEST(ChatEndToEnd, AFileInThePictureFoldersPlaceEndsTheStartUp) {
  testkit::FakeServer server;
  route_backend(server);
  for (const char* name : {"chat-images", "x-images"}) {
    SCOPED_TRACE(name);
    test_support::TempDir folder("kova-chat-folder");
    fs::create_directories(folder.path() / "data root");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before kova starts.
    std::ofstream(folder.path() / "data root" / name) << "not a folder";
    test_support::HeadlessApp kova(options_for(server, false, folder.path()));
    // Waits for the exit without waiting for readiness, which must never be reported here.
    EXPECT_EQ(kova.wait_exit(std::chrono::seconds(30)), 1) << kova.err();
    EXPECT_EQ(kova.err().find("event=application_ready"), std::string::npos);
  }
}

}  // namespace
}  // namespace kova::app
