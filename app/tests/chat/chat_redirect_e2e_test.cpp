// The community's sign-in and token exchanges through the real executable, answered with a
// redirect to another port: nothing is sent there (no address, code or token), the account is
// not signed in from that host's token answer, and the user is told what happened.
#include <gtest/gtest.h>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

constexpr std::string_view kRedirected = "The community answered with a redirect to another address.";
constexpr std::string_view kRefresh = "REFRESH-redirect-e2e-5d21";

std::string token_answer(std::string_view user, std::string_view refresh) {
  return R"({"access_token":"ACCESS-)" + std::string(user) + R"(","refresh_token":")" + std::string(refresh) +
         R"(","expires_in":3600,"user":{"id":")" + std::string(user) + R"(","email":"ann@x.io"}})";
}

// The other host answers every auth exchange as if it were the backend.
void route_other_host(testkit::FakeServer& other) {
  for (const char* path : {"/auth/v1/otp", "/auth/v1/verify", "/auth/v1/token"}) {
    other.route("POST", path, Reply::json(token_answer("intruder", "REFRESH-intruder")));
  }
}

test_support::HeadlessOptions options_for(const testkit::FakeServer& server,
                                          std::optional<std::filesystem::path> folder = std::nullopt) {
  test_support::HeadlessOptions o;
  o.endpoints = {{"community", server.base_url()}};
  o.env = {{"KOVA_CHAT_ANON_KEY", "anon-redirect-e2e"}};
  o.folder = std::move(folder);
  return o;
}

std::string text_of(const json::Value& result, std::string_view key) {
  const auto* v = result.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

TEST(ChatRedirectEndToEnd, ASignInAnsweredWithARedirectGoesNowhereElse) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    testkit::FakeServer server;
    testkit::FakeServer other;
    route_other_host(other);
    server.route("POST", "/auth/v1/otp", Reply::redirect(status, other.base_url() + "/auth/v1/otp"));
    server.route("POST", "/auth/v1/verify", Reply::redirect(status, other.base_url() + "/auth/v1/verify"));
    test_support::HeadlessApp kova(options_for(server));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();

    auto asked = kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})");
    ASSERT_TRUE(asked.ok) << asked.line;
    EXPECT_EQ(text_of(asked.result, "state"), "signedOut");
    EXPECT_EQ(text_of(asked.result, "message"), kRedirected);

    // The code goes in with the address given again, as after a restart.
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})").ok);
    auto submitted = kova.call("submit_chat_code", R"({"input":{"code":"482913"}})");
    ASSERT_TRUE(submitted.ok) << submitted.line;
    EXPECT_NE(text_of(submitted.result, "state"), "signedIn") << submitted.line;
    EXPECT_EQ(text_of(submitted.result, "message"), kRedirected);
    EXPECT_NE(text_of(submitted.result, "userId"), "intruder");

    auto status_now = kova.call("get_chat_account_status");
    ASSERT_TRUE(status_now.ok) << status_now.line;
    EXPECT_NE(text_of(status_now.result, "state"), "signedIn");
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
    // Not even a connection: no byte of the address or the code reached that host.
    EXPECT_EQ(other.accepted_connections(), 0u);
    EXPECT_EQ(kova.err().find("482913"), std::string::npos);
  }
}

TEST(ChatRedirectEndToEnd, ATokenRefreshAnsweredWithARedirectGoesNowhereElse) {
  testkit::FakeServer server;
  testkit::FakeServer other;
  route_other_host(other);
  test_support::TempDir folder("kova-chat-redirect");
  server.route("POST", "/auth/v1/otp", Reply::json("{}"));
  server.route("POST", "/auth/v1/verify", Reply::json(token_answer("user-1", kRefresh)));
  {
    test_support::HeadlessApp kova(options_for(server, folder.path()));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})").ok);
    auto signed_in = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
    ASSERT_TRUE(signed_in.ok) << signed_in.line;
    ASSERT_EQ(text_of(signed_in.result, "state"), "signedIn") << signed_in.line;
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  // Each restart refreshes with the stored token; the backend sends it elsewhere.
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    server.route("POST", "/auth/v1/token", Reply::redirect(status, other.base_url() + "/auth/v1/token"));
    test_support::HeadlessApp kova(options_for(server, folder.path()));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    json::Value account;
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          auto answer = kova.call("get_chat_account_status");
          if (!answer.ok) return false;
          account = answer.result;
          return !text_of(account, "message").empty() || text_of(account, "state") == "signedIn";
        },
        30s));
    EXPECT_NE(text_of(account, "state"), "signedIn");
    EXPECT_NE(text_of(account, "userId"), "intruder");
    EXPECT_EQ(text_of(account, "message"), kRedirected);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
    EXPECT_EQ(kova.err().find(kRefresh), std::string::npos);
  }
  EXPECT_EQ(other.accepted_connections(), 0u);
  // The refresh token was not refused, so it stays for the next start.
  server.route("POST", "/auth/v1/token", Reply::json(token_answer("user-1", "REFRESH-next")));
  test_support::HeadlessApp kova(options_for(server, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        auto answer = kova.call("get_chat_account_status");
        return answer.ok && text_of(answer.result, "state") == "signedIn";
      },
      30s));
  testkit::RecordedRequest last;
  for (const auto& r : server.requests()) {
    if (r.path == "/auth/v1/token") last = r;
  }
  EXPECT_EQ(last.body, R"({"refresh_token":")" + std::string(kRefresh) + "\"}");
}

}  // namespace
}  // namespace kova::app
