// The community's sign-in and token exchanges and every chat command through the real
// executable, answered with a redirect to another port: nothing is sent there (no address, code,
// token or message), the account is not signed in from that host's token answer, and the user is
// told it was a redirect, not that the community could not be reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <thread>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"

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

// Signs in at the backend; the token answer's lifetime in seconds.
void sign_in(test_support::HeadlessApp& kova, testkit::FakeServer& server, int lifetime = 3600) {
  server.route("POST", "/auth/v1/otp", Reply::json("{}"));
  server.route("POST", "/auth/v1/verify",
               Reply::json(R"({"access_token":"ACCESS-user-1","refresh_token":")" + std::string(kRefresh) +
                           R"(","expires_in":)" + std::to_string(lifetime) +
                           R"(,"user":{"id":"user-1","email":"ann@x.io"}})"));
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})").ok);
  auto signed_in = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
  ASSERT_TRUE(signed_in.ok) << signed_in.line;
  ASSERT_EQ(text_of(signed_in.result, "state"), "signedIn") << signed_in.line;
}

// Every request under the backend's REST and storage paths goes to the same path elsewhere.
void redirect_everything(testkit::FakeServer& server, const testkit::FakeServer& other, int status) {
  const std::string base = other.base_url();
  for (const char* prefix : {"/rest/v1/*", "/storage/v1/*"}) {
    server.route("*", prefix, [base, status](const testkit::RecordedRequest& r) {
      return Reply::redirect(status, base + r.target);
    });
  }
}

// Signed in at a backend whose REST and storage requests all redirect to another port (which
// answers them), subscribed to the chat on channel 5.
struct RedirectedSession {
  explicit RedirectedSession(int status) {
    other.route("*", "/*", Reply::json("[]"));
    server.websocket("/realtime/v1/websocket", testkit::WsRoute{{}, [](const testkit::Frame&) {
                                                                  return std::vector<testkit::Frame>{};
                                                                }});
    redirect_everything(server, other, status);
  }

  void start() {
    kova.emplace(options_for(server));
    ASSERT_TRUE(kova->wait_ready()) << kova->err();
    ASSERT_NO_FATAL_FAILURE(sign_in(*kova, server));
    ASSERT_TRUE(kova->call("subscribe_chat", R"({"onEvent":{"$channel":5}})").ok);
  }

  testkit::FakeServer server;
  testkit::FakeServer other;
  std::optional<test_support::HeadlessApp> kova;
};

// The notices of the live channel so far.
std::vector<std::string> notices(test_support::HeadlessApp& kova, int channel) {
  std::vector<std::string> out;
  for (const auto& e : kova.wait_channel(channel, 1000, std::chrono::milliseconds(300))) {
    const auto* type = e.find("type");
    const auto* message = e.find("message");
    if (type && type->is_string() && type->as_string() == "connection" && message && message->is_string()) {
      out.push_back(message->as_string());
    }
  }
  return out;
}

constexpr std::string_view kRedirectedText = "the community answered with a redirect to another address";

// Redirects to another address, followed and refused (307, 308), and not followed at all (300,
// 305 and 399 with a Location): each named alike.
constexpr int kRedirectStatuses[] = {307, 308, 300, 305, 399};

// Each command that sends a request, with and without a body, under every redirect: its error says
// the redirect (as does the notice of the commands that show one), and the other host is never
// asked.
TEST(ChatRedirectEndToEnd, EveryCommandAnsweredWithARedirectSaysSo) {
  test_support::TempDir folder("kova-chat-redirect");
  const auto picture = folder.path() / "shot.png";
  {
    std::ofstream out(picture, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(200, 'x');
  }
  struct Case {
    std::string_view cmd;
    std::string args;
    bool notice;  // the command also shows its failure on the live channel (the seven that do)
  };
  const Case cases[] = {
      {"load_chat_messages", R"({"request":{"conversationId":"c1"}})", false},
      {"send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})", true},
      {"edit_chat_message", R"({"input":{"messageId":"m1","content":"hi"}})", true},
      {"delete_chat_message", R"({"input":{"messageId":"m1"}})", true},
      {"toggle_chat_reaction", R"({"input":{"messageId":"m1","emoji":"+"}})", true},
      {"report_chat_message", R"({"input":{"messageId":"m1","reason":"spam"}})", true},
      {"load_chat_profile", "{}", false},
      {"save_chat_profile", R"({"input":{"bio":"","displayName":null}})", false},
      {"search_chat_people", R"({"input":{"query":"bob"}})", false},
      {"start_chat_dm", R"({"input":{"userId":"zed"}})", true},
      {"delete_chat_dm", R"({"input":{"conversationId":"d1"}})", false},
      {"create_chat_group", R"({"input":{"name":"G","memberUserIds":["b"]}})", false},
      {"edit_chat_group", R"({"input":{"conversationId":"g1","memberUserIds":[]}})", false},
      {"set_chat_block", R"({"input":{"userId":"zed","blocked":true}})", true},
      {"fetch_chat_image", R"({"input":{"path":"c1/bob/p.png"}})", false},
      {"attach_chat_image", R"({"input":{"conversationId":"c1","filePath":")" + picture.string() + "\"}}", false},
  };
  for (const int status : kRedirectStatuses) {
    RedirectedSession session(status);
    ASSERT_NO_FATAL_FAILURE(session.start());
    auto& kova = *session.kova;
    const auto& other = session.other;
    notices(kova, 5);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.cmd) + " under " + std::to_string(status));
      auto answer = kova.call(c.cmd, c.args);
      ASSERT_FALSE(answer.ok) << answer.line;
      EXPECT_EQ(text_of(answer.result, "code"), "chat_unavailable") << answer.line;
      EXPECT_EQ(text_of(answer.result, "message"), kRedirectedText) << answer.line;
      EXPECT_FALSE(answer.result.find("retryable")->as_bool());
      if (c.notice) {
        const auto said = notices(kova, 5);
        EXPECT_NE(std::find(said.begin(), said.end(), kRedirected), said.end()) << answer.line;
      }
    }
    EXPECT_EQ(other.accepted_connections(), 0u);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
    EXPECT_EQ(kova.err().find("ACCESS-user-1"), std::string::npos);
  }
}

// A token that ran out while its renewal is answered with a redirect: the account stays signed
// in and says the session could not be renewed and why, and the commands that need the session
// (the chat's and the research library's) say the same, never "not signed in".
TEST(ChatRedirectEndToEnd, ARenewalAnsweredWithARedirectIsSaidByTheAccountAndTheCommands) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    testkit::FakeServer server;
    testkit::FakeServer other;
    route_other_host(other);
    server.route("POST", "/auth/v1/token", Reply::redirect(status, other.base_url() + "/auth/v1/token"));
    server.route("GET", "/rest/v1/*", Reply::json("[]"));
    test_support::HeadlessApp kova(options_for(server));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    sign_in(kova, server, 1);
    // The token runs out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto page = kova.call("load_chat_messages", R"({"request":{"conversationId":"c1"}})");
    ASSERT_FALSE(page.ok) << page.line;
    EXPECT_EQ(text_of(page.result, "code"), "chat_unavailable");
    EXPECT_EQ(text_of(page.result, "message"),
              "the session could not be renewed: the community answered with a redirect to another address");
    auto account = kova.call("get_chat_account_status");
    ASSERT_TRUE(account.ok) << account.line;
    EXPECT_EQ(text_of(account.result, "state"), "signedIn");
    EXPECT_EQ(text_of(account.result, "message"),
              "The session could not be renewed. The community answered with a redirect to another address.");
    auto sent = kova.call("send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})");
    ASSERT_FALSE(sent.ok) << sent.line;
    EXPECT_EQ(text_of(sent.result, "message"),
              "the session could not be renewed: the community answered with a redirect to another address");
    // The library's community sync needs the same session and says the same.
    auto synced = kova.call("research_sync");
    ASSERT_TRUE(synced.ok) << synced.line;
    EXPECT_EQ(text_of(synced.result, "unreachable"), text_of(account.result, "message")) << synced.line;
    EXPECT_EQ(other.accepted_connections(), 0u);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
    EXPECT_EQ(kova.err().find(kRefresh), std::string::npos);
  }
}

// Signed in, with every read of the conversation sync answered with a redirect to another port:
// the live channel's notice names the redirect, as the commands do, and never says the community
// could not be reached.
TEST(ChatRedirectEndToEnd, ASyncAnsweredWithARedirectSaysSoOnTheChannel) {
  for (const int status : kRedirectStatuses) {
    SCOPED_TRACE(status);
    RedirectedSession session(status);
    ASSERT_NO_FATAL_FAILURE(session.start());
    auto& kova = *session.kova;
    const auto& other = session.other;
    std::vector<std::pair<std::string, std::string>> said;  // state and message of each notice
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          for (const auto& e : kova.wait_channel(5, 1000, std::chrono::milliseconds(200))) {
            if (text_of(e, "type") == "connection" && !text_of(e, "message").empty()) {
              said.emplace_back(text_of(e, "state"), text_of(e, "message"));
            }
          }
          return std::any_of(said.begin(), said.end(), [](const auto& n) { return n.first == "offline"; });
        },
        20s));
    for (const auto& [state, message] : said) {
      if (state == "offline") {
        EXPECT_EQ(message, kRedirected);
      }
    }
    EXPECT_EQ(other.accepted_connections(), 0u);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
}

// A 307 whose body never ends, announces 1 GiB, or is short (1,000 bytes announced) but comes a
// byte a second: judged at its head, so the sign-in and the renewal name the redirect at once and
// kova holds no more than before.
enum class LongBody { Endless, Announced, Trickled };

Reply redirect_with_body(std::string to, LongBody body) {
  Reply reply = Reply::redirect(307, std::move(to));
  if (body == LongBody::Trickled) return std::move(reply).trickled(1000, std::chrono::seconds(1));
  reply.stream_bytes = body == LongBody::Announced ? std::size_t{1} << 30 : std::numeric_limits<std::size_t>::max();
  reply.declare_length = body == LongBody::Announced;
  return reply;
}

constexpr long long kMiB = 1024 * 1024;

// Runs the call, printing how long it took and checking kova's peak stayed within `growth`.
test_support::CallAnswer measured(test_support::HeadlessApp& kova, std::string_view what, std::string_view cmd,
                                  std::string_view args, long long growth) {
  const long long before = testkit::peak_resident_bytes(kova.pid());
  const auto start = std::chrono::steady_clock::now();
  auto answer = kova.call(cmd, args);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long long after = testkit::peak_resident_bytes(kova.pid());
  std::cout << what << ": " << cmd << " answered in " << took << " s; VmHWM " << before / kMiB << " -> "
            << after / kMiB << " MiB\n";
  EXPECT_GT(before, 0);
  EXPECT_LE(after - before, growth) << what;
  return answer;
}

TEST(ChatRedirectEndToEnd, ASignInAndARenewalAnsweredWithARedirectWithALongBodySaySoAtItsHead) {
  const std::pair<LongBody, const char*> bodies[] = {{LongBody::Endless, "an endless body"},
                                                    {LongBody::Announced, "a 1 GiB body"},
                                                    {LongBody::Trickled, "a short body a byte a second"}};
  for (const auto& [kind, body] : bodies) {
    SCOPED_TRACE(body);
    testkit::FakeServer server;
    testkit::FakeServer other;
    route_other_host(other);
    server.route("POST", "/auth/v1/otp", redirect_with_body(other.base_url() + "/auth/v1/otp", kind));
    server.route("POST", "/auth/v1/verify", redirect_with_body(other.base_url() + "/auth/v1/verify", kind));
    server.route("POST", "/auth/v1/token", redirect_with_body(other.base_url() + "/auth/v1/token", kind));
    server.route("GET", "/rest/v1/*", Reply::json("[]"));
    test_support::HeadlessApp kova(options_for(server));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();

    auto asked = measured(kova, body, "request_chat_code", R"({"input":{"email":"ann@x.io"}})", 8 * kMiB);
    ASSERT_TRUE(asked.ok) << asked.line;
    EXPECT_EQ(text_of(asked.result, "message"), kRedirected);
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})").ok);
    auto submitted = measured(kova, body, "submit_chat_code", R"({"input":{"code":"482913"}})", 8 * kMiB);
    ASSERT_TRUE(submitted.ok) << submitted.line;
    EXPECT_NE(text_of(submitted.result, "state"), "signedIn");
    EXPECT_EQ(text_of(submitted.result, "message"), kRedirected);

    // Signed in with a token that runs out; its renewal meets the same redirect.
    server.route("POST", "/auth/v1/verify",
                 Reply::json(R"({"access_token":"ACCESS-user-1","refresh_token":")" + std::string(kRefresh) +
                             R"(","expires_in":1,"user":{"id":"user-1","email":"ann@x.io"}})"));
    auto signed_in = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
    ASSERT_EQ(text_of(signed_in.result, "state"), "signedIn") << signed_in.line;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto page = measured(kova, body, "load_chat_messages", R"({"request":{"conversationId":"c1"}})", 8 * kMiB);
    ASSERT_FALSE(page.ok) << page.line;
    EXPECT_EQ(text_of(page.result, "message"),
              "the session could not be renewed: the community answered with a redirect to another address");
    auto account = kova.call("get_chat_account_status");
    EXPECT_EQ(text_of(account.result, "message"),
              "The session could not be renewed. The community answered with a redirect to another address.");
    // What the fake could write went into the socket buffers, not into kova.
    EXPECT_LT(server.streamed_bytes(), std::size_t{32} << 20);
    EXPECT_EQ(other.accepted_connections(), 0u);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
}

// The realtime socket's upgrade answered with a 307 whose chunked body never ends: each upgrade
// ends at the answer's head, named in the log, and the reconnects that follow hold no more than
// before.
TEST(ChatRedirectEndToEnd, TheRealtimeSocketAnsweredWithAnEndlessRedirectIsNotReadOn) {
  testkit::FakeServer server;
  testkit::FakeServer other;
  server.route("*", "/rest/v1/*", Reply::json("[]"));
  Reply endless = Reply::redirect(307, other.ws_url() + "/realtime/v1/websocket");
  endless.stream_bytes = std::numeric_limits<std::size_t>::max();
  server.route("GET", "/realtime/v1/websocket", endless);
  test_support::HeadlessApp kova(options_for(server));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_NO_FATAL_FAILURE(sign_in(kova, server));
  auto upgrades = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/realtime/v1/websocket";
    return n;
  };
  const long long before = testkit::peak_resident_bytes(kova.pid());
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":5}})").ok);
  // The first upgrade and two reconnects, two and four seconds apart.
  ASSERT_TRUE(testkit::wait_until([&] { return upgrades() >= 3; }, 30s));
  ASSERT_TRUE(kova.wait_err("the community socket answered with a redirect (307)", 10s)) << kova.err();
  const long long after = testkit::peak_resident_bytes(kova.pid());
  std::cout << upgrades() << " upgrades answered with an endless 307; VmHWM " << before / kMiB << " -> "
            << after / kMiB << " MiB\n";
  EXPECT_GT(before, 0);
  EXPECT_LE(after - before, 8 * kMiB);
  EXPECT_EQ(other.accepted_connections(), 0u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The connection events and resets of a channel so far: (type, state, message or "<none>").
struct Said {
  std::string type;
  std::string state;
  std::string message;
};

std::vector<Said> said_on(test_support::HeadlessApp& kova, int channel, std::chrono::milliseconds wait) {
  std::vector<Said> out;
  for (const auto& e : kova.wait_channel(channel, 1000, wait)) {
    const std::string type = text_of(e, "type");
    const auto* message = e.find("message");
    const std::string text = message && message->is_string() ? message->as_string() : std::string("<none>");
    if (type == "connection") out.push_back({type, text_of(e, "state"), text});
    if (type == "reset") out.push_back({type, text_of(e, "connection"), {}});
  }
  return out;
}

// A sync refused for a redirect puts the channel offline with the redirect's notice; once the
// backend answers again (a second subscription's sync, a page of messages, a message sent), the
// channel says the connection as it is, live with no notice, and a new subscription's reset too.
TEST(ChatRedirectEndToEnd, TheNoticeOfARefusedSyncClearsOnceTheBackendAnswersAgain) {
  enum class Then { Subscribe, LoadMessages, SendMessage };
  const std::pair<Then, const char*> thens[] = {
      {Then::Subscribe, "a second subscribe_chat"},
      {Then::LoadMessages, "a page of messages"},
      {Then::SendMessage, "a message sent"},
  };
  for (const auto& [then, name] : thens) {
    SCOPED_TRACE(name);
    RedirectedSession session(307);
    ASSERT_NO_FATAL_FAILURE(session.start());
    auto& kova = *session.kova;
    auto& server = session.server;
    // The socket's own word replaces a notice (and once live, the socket asks for a sync of its
    // own, refused again): the backend is let answer only while the notice is the last word said,
    // so that only the backend's answer below can clear it.
    std::vector<Said> seen;
    const auto notice_is_last = [&] {
      for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if (it->type == "connection" || it->type == "reset") {
          return it->type == "connection" && it->state == "offline" && it->message == kRedirected;
        }
      }
      return false;
    };
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          for (auto& s : said_on(kova, 5, 200ms)) seen.push_back(std::move(s));
          return notice_is_last();
        },
        20s));
    ASSERT_TRUE(testkit::wait_until([&] { return server.ws_sessions() >= 1; }, 20s));
    // The backend answers normally again.
    server.route("*", "/rest/v1/*", Reply::json("[]"));
    server.route("GET", "/rest/v1/chat_channels", Reply::json(R"([{"id":"c1","name":"General"}])"));
    server.route("POST", "/rest/v1/chat_messages",
                 Reply::json(R"([{"id":"m2","channel_id":"c1","sender_id":"user-1","content":"hi",)"
                             R"("created_at":"2025-03-07T10:01:00+00:00"}])"));
    const auto start = std::chrono::steady_clock::now();
    switch (then) {
      case Then::Subscribe:
        ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":6}})").ok);
        break;
      case Then::LoadMessages: {
        auto page = kova.call("load_chat_messages", R"({"request":{"conversationId":"c1"}})");
        ASSERT_TRUE(page.ok) << page.line;
        break;
      }
      case Then::SendMessage: {
        auto sent = kova.call("send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})");
        ASSERT_TRUE(sent.ok) << sent.line;
        break;
      }
    }
    seen.clear();
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          for (auto& s : said_on(kova, 5, 200ms)) seen.push_back(std::move(s));
          return std::any_of(seen.begin(), seen.end(), [](const Said& s) {
            return s.type == "connection" && s.state == "live" && s.message == "<none>";
          });
        },
        20s));
    std::cout << name << ": the channel said live again after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
    // A new subscription starts from the connection as it is.
    ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":7}})").ok);
    const auto first = said_on(kova, 7, 2s);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().type, "reset");
    EXPECT_EQ(first.front().state, "live");
    EXPECT_EQ(session.other.accepted_connections(), 0u);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace kova::app
