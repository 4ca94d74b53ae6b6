// The chat session against a loopback backend and a real vault: the code sign-in and its
// sentences, tokens and their refresh (one at a time), the restore at start and sign-out.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "chat/chat_session.hpp"
#include "core/credential_vault.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/chat/auth.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "test_support.hpp"

namespace kova::app::chat {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;
namespace cv = credential_vault;

// An auth backend whose refresh tokens rotate (a used one gets 400) and whose answers can be
// held back, so that refreshes overlap.
struct Backend {
  testkit::FakeServer server;
  // Both handlers that hand out tokens take this lock, so that comparing the offered refresh token
  // with `current` and replacing it are one step.
  std::mutex mu;
  // Number of grants so far, from sign-ins and refreshes alike. Grant n carries access token "an"
  // and refresh token "rn".
  int issued = 0;
  // The one refresh token accepted at the moment. "r0" is good before anyone has signed in, which
  // lets the restore tests put it in the vault by hand.
  std::string current = "r0";
  // Seconds sent as `expires_in`. It is read when a token is issued, so a change affects later
  // tokens and leaves those already handed out as they were.
  std::int64_t lifetime = 3600;
  // Holds back successful refresh answers only; sign-ins and refusals go out at once.
  std::chrono::milliseconds delay{0};
  // Any value but 200 answers the refresh before its body is looked at, so `current` does not
  // rotate and the same token still works once this is 200 again.
  int refresh_status = 200;

  // The handlers keep `this`, so the object must stay where it was built for as long as the server
  // runs.
  Backend() {
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    server.route("POST", "/auth/v1/logout", Reply::status_only(204));
    server.route("POST", "/auth/v1/verify", [this](const testkit::RecordedRequest&) { return issue(); });
    server.route("POST", "/auth/v1/token", [this](const testkit::RecordedRequest& r) {
      auto body = json::parse(r.body);
      std::lock_guard lock(mu);
      if (refresh_status != 200) return Reply::status_only(refresh_status);
      const auto* token = body ? body->find("refresh_token") : nullptr;
      // A body that is not JSON, or has no refresh token, is refused in the same way as a used
      // token.
      if (!token || token->as_string() != current) {
        Reply refused = Reply::json(R"({"error":"invalid_grant"})");
        refused.status = 400;
        return refused;
      }
      // The token has rotated by the time the delayed answer goes out. A second request that still
      // carries the old token during the delay therefore gets the 400.
      return issue_locked().after(delay);
    });
  }
  Reply issue() {
    std::lock_guard lock(mu);
    return issue_locked();
  }
  // The caller must hold `mu`. The refresh handler already does and would lock a non-recursive
  // mutex twice if it went through `issue()`.
  Reply issue_locked() {
    ++issued;
    current = "r" + std::to_string(issued);
    return Reply::json(R"({"access_token":"a)" + std::to_string(issued) + R"(","refresh_token":")" + current +
                       R"(","expires_in":)" + std::to_string(lifetime) + R"(,"user":{"id":"u1","email":"u@x.io"}})");
  }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

// The members are built in this order and each needs those above it: the vault its directory and
// keystore, the session the vault and the backend's address. They go in reverse, the session
// first, so `session` has to stay last.
struct Fixture {
  test_support::TempDir dir{"kova-chat-session"};
  std::unique_ptr<os_keystore::Keystore> keystore = os_keystore::key_file_keystore(dir.path() / "key");
  std::shared_ptr<CredentialVault> vault = *cv::open(dir.path(), *keystore);
  Backend backend;
  async::Runtime rt{async::RuntimeOptions{2, 2, nullptr}};
  std::shared_ptr<ChatSession> session = make_session();

  std::shared_ptr<ChatSession> make_session() {
    return std::make_shared<ChatSession>(ChatEndpoint{backend.server.base_url(), "anon"}, *http::Client::create({}),
                                         vault, async::CancellationToken{});
  }
  // `where` is a default argument and so takes the position of the test's own line, not of this
  // helper.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return *kova::testkit::block_on(rt, std::move(task), where);
  }
  // `ASSERT_TRUE` needs a function returning void, hence a separate overload. A failure returns
  // from this helper only; the test body goes on with its next line.
  void run(async::Task<void> task, std::source_location where = std::source_location::current()) {
    ASSERT_TRUE(kova::testkit::block_on(rt, std::move(task), where));
  }
  // A failed read and an absent key both come back as nullopt.
  std::optional<std::string> stored(std::string_view key) {
    auto v = cv::read_secret(*vault, key);
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->view());
  }
  // On a new fixture this leaves the tokens "a1" and "r1". No e-mail is passed with the code
  // because the request before it has left one pending.
  void sign_in() {
    run(session->request_code("u@x.io"));
    run(session->submit_code("123456", std::nullopt));
  }
};

TEST(ChatSession, CodeSignInAndSignOut) {
  Fixture f;
  f.run(f.session->request_code("  u@x.io "));
  auto state = f.session->account_state();
  EXPECT_EQ(state.state, domain::ChatAccountState::AwaitingCode);
  EXPECT_EQ(state.email, "u@x.io");
  const auto pending = f.stored(pending_email_key);
  ASSERT_TRUE(pending);
  // Only the end is compared: the part before the bar is the time of the request in seconds, which
  // differs from run to run.
  EXPECT_TRUE(pending->ends_with("|u@x.io"));
  // With a pending e-mail, the input's e-mail is ignored.
  f.run(f.session->submit_code(" 123456 ", std::string_view("other@x.io")));
  state = f.session->account_state();
  EXPECT_EQ(state.state, domain::ChatAccountState::SignedIn);
  EXPECT_EQ(state.user_id, "u1");
  EXPECT_EQ(state.message, std::nullopt);
  EXPECT_EQ(f.stored(refresh_token_key), "r1");
  EXPECT_EQ(f.stored(email_key), "u@x.io");
  // Request 0 asked for the code and request 1 checks it. Its body shows the code trimmed and the
  // pending address used.
  const auto verify = f.backend.server.requests().at(1);
  EXPECT_EQ(verify.body, R"({"email":"u@x.io","token":"123456","type":"email"})");

  f.run(f.session->sign_out());
  state = f.session->account_state();
  // Equality with a default status covers every field at once, so no e-mail, user id or message
  // may be left behind.
  EXPECT_EQ(state, domain::ChatAccountStatus{});
  EXPECT_EQ(f.stored(refresh_token_key), std::nullopt);
  EXPECT_EQ(f.stored(email_key), std::nullopt);
  EXPECT_EQ(f.stored(pending_email_key), std::nullopt);
  const auto logout = f.backend.server.requests().back();
  EXPECT_EQ(logout.path, "/auth/v1/logout");
  // Signing out still has to present the access token, so the token must not be dropped before
  // this request is built.
  EXPECT_EQ(logout.header("authorization"), "Bearer a1");
  // Signed out already: nothing is sent.
  const auto before = f.backend.server.request_count();
  f.run(f.session->sign_out());
  EXPECT_EQ(f.backend.server.request_count(), before);
}

TEST(ChatSession, SentencesOfTheAccountView) {
  struct Case {
    std::string_view what;
    Reply reply;
    std::string_view message;
    std::optional<std::uint32_t> retry;
  };
  // The reply helpers for JSON and text take no status here, so it is set on the finished reply.
  auto with_status = [](Reply r, int status) {
    r.status = status;
    return r;
  };
  // The wait is read as a whole number with an optional plus sign; a negative number, a date or no
  // header gives 60 seconds. A 401 depends on its body: with the expired-code message it means a
  // wrong code, bare it means signed out. Other refusals pass on the backend's `msg` when there is
  // one and a general sentence otherwise.
  const Case cases[] = {
      {"429 30", Reply::status_only(429).with_header("Retry-After", "30"), rate_limited_sentence, 30},
      {"429 +45", Reply::status_only(429).with_header("Retry-After", "+45"), rate_limited_sentence, 45},
      {"429 -5", Reply::status_only(429).with_header("Retry-After", "-5"), rate_limited_sentence, 60},
      {"429 date", Reply::status_only(429).with_header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
       rate_limited_sentence, 60},
      {"429 none", Reply::status_only(429), rate_limited_sentence, 60},
      {"400", Reply::status_only(400), "That code is wrong or has expired.", std::nullopt},
      {"401 otp", with_status(Reply::json(R"({"msg":"otp expired"})"), 401), "That code is wrong or has expired.",
       std::nullopt},
      {"401", Reply::status_only(401), signed_out_sentence, std::nullopt},
      {"503", Reply::status_only(503), unreachable_sentence, std::nullopt},
      {"422 msg", with_status(Reply::json(R"({"msg":"no such user"})"), 422), "no such user", std::nullopt},
      {"404 text", with_status(Reply::text("nope"), 404), "the community refused the request", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // A new session for each case, so that no message or wait of the case before can satisfy the
    // checks.
    Fixture f;
    // The case's reply has to take the place of the one the backend's constructor registered for
    // this path.
    f.backend.server.route("POST", "/auth/v1/otp", c.reply);
    f.run(f.session->request_code("u@x.io"));
    const auto state = f.session->account_state();
    EXPECT_EQ(state.state, domain::ChatAccountState::SignedOut);
    EXPECT_EQ(state.message, c.message);
    EXPECT_EQ(state.retry_after_seconds, c.retry);
  }
}

TEST(ChatSession, LocalChecksSendNothing) {
  Fixture f;
  f.run(f.session->request_code("not an address"));
  EXPECT_EQ(f.session->account_state().message, "That does not look like an email address.");
  f.run(f.session->submit_code("123456", std::nullopt));
  EXPECT_EQ(f.session->account_state().message, "Ask for a code first.");
  // An address that fails the check counts as no address, so the answer is the same as without
  // one.
  f.run(f.session->submit_code("123456", std::string_view("bad")));
  EXPECT_EQ(f.session->account_state().message, "Ask for a code first.");
  // Three characters are too few, thirteen too many, and the last has a fitting length but a
  // hyphen. The address is valid each time, so only the code can be at fault.
  for (std::string_view code : {"123", "1234567890123", "12-456"}) {
    f.run(f.session->submit_code(code, std::string_view(" u@x.io ")));
    EXPECT_EQ(f.session->account_state().message, "A code is six digits.") << code;
  }
  EXPECT_EQ(f.backend.server.request_count(), 0u);
  // Four letters and digits are sent, to the input's trimmed e-mail.
  f.run(f.session->submit_code("ab12", std::string_view(" u@x.io ")));
  EXPECT_EQ(f.session->account_state().state, domain::ChatAccountState::SignedIn);
  EXPECT_EQ(f.backend.server.requests().at(0).body, R"({"email":"u@x.io","token":"ab12","type":"email"})");
}

TEST(ChatSession, TokensAreHandedOutOrRefreshed) {
  Fixture f;
  f.sign_in();
  // About 3600 seconds are left and 60 are asked for, so the token from the sign-in is returned as
  // it is.
  auto kept = f.run(f.session->fresh_access_token(60));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token.view(), "a1");
  EXPECT_EQ(f.backend.count("/auth/v1/token"), 0u);
  // A socket's margin longer than the token's life refreshes first.
  auto renewed = f.run(f.session->fresh_access_token(3600));
  ASSERT_TRUE(renewed);
  // At most 3600 seconds are left, so a margin of 3600 already counts as due, even within the
  // second of the sign-in.
  EXPECT_EQ(renewed->token.view(), "a2");
  EXPECT_EQ(f.stored(refresh_token_key), "r2");
  // No token of this backend lasts 3601 seconds. The session refreshes once and hands out the
  // result, without trying again because the new one is also too short.
  auto socket = f.run(f.session->access_token_valid_for(std::chrono::seconds(3601)));
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->token.view(), "a3");

  // Unreachable: the old token serves while it lasts, and the session is untouched.
  f.backend.refresh_status = 503;
  auto old = f.run(f.session->fresh_access_token(3600));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->token.view(), "a3");
  EXPECT_EQ(f.session->account_state().state, domain::ChatAccountState::SignedIn);
  EXPECT_EQ(f.session->account_state().message, std::nullopt);
}

TEST(ChatSession, ExpiredTokenWithoutARefreshFails) {
  Fixture f;
  // Set before the sign-in, because the lifetime is fixed when the token is issued: this one has
  // expired ten seconds before it arrives.
  f.backend.lifetime = -10;
  f.sign_in();
  f.backend.refresh_status = 503;
  auto none = f.run(f.session->fresh_access_token(60));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AuthErrorKind::Unreachable);
  // Still signed in, and the account says why nothing can be sent, as the commands do.
  EXPECT_EQ(f.session->account_state().state, domain::ChatAccountState::SignedIn);
  EXPECT_EQ(f.session->account_state().message, "The session could not be renewed. The community could not be reached.");
  const auto failure = token_failure(none.error());
  EXPECT_TRUE(failure.renewal);
  // The same error is worded twice: as full sentences for the account view above, and as a clause
  // in lower case for a failed command here.
  EXPECT_EQ(failure.text(), "the session could not be renewed: the community could not be reached");
  EXPECT_TRUE(failure.retryable());
  // A renewal that works again takes the sentence away.
  f.backend.refresh_status = 200;
  f.backend.lifetime = 3600;
  // The 503 did not rotate anything, so the stored "r1" is still accepted here.
  ASSERT_TRUE(f.run(f.session->fresh_access_token(60)));
  EXPECT_EQ(f.session->account_state().message, std::nullopt);
}

TEST(ChatSession, RefusedRefreshSignsOut) {
  Fixture f;
  f.sign_in();
  // A 400 is a verdict on the session, unlike the 503 above: it ends the sign-in even though "a1"
  // has most of its hour left.
  f.backend.refresh_status = 400;
  auto refused = f.run(f.session->fresh_access_token(3600));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AuthErrorKind::SessionEnded);
  const auto state = f.session->account_state();
  EXPECT_EQ(state.state, domain::ChatAccountState::SignedOut);
  EXPECT_EQ(state.message, signed_out_sentence);
  EXPECT_EQ(f.stored(refresh_token_key), std::nullopt);
  // "a1" would satisfy a margin of 60 if the session still held it, so this failure shows that it
  // was dropped.
  EXPECT_FALSE(f.run(f.session->fresh_access_token(60)));
}

// The session is taken by value so that the coroutine keeps it alive while suspended.
async::Task<std::string> token_text(std::shared_ptr<ChatSession> s, std::int64_t margin) {
  auto t = co_await s->fresh_access_token(margin);
  co_return t ? std::string(t->token.view()) : std::string("failed");
}

TEST(ChatSession, ConcurrentRefreshesShareOneRequestAgainstARotatingBackend) {
  Fixture f;
  f.backend.lifetime = 30;  // due for a refresh under a 60-second margin, still valid
  f.sign_in();
  // Raised only after the sign-in: "a1" keeps its 30 seconds, while "a2" gets an hour. With 30
  // seconds again, "a2" would be due at once and a later caller would send a second refresh.
  f.backend.lifetime = 3600;
  f.backend.delay = 200ms;  // the callers find the token due while the first refresh is out
  std::vector<async::JoinHandle<std::string>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(f.rt.spawn(token_text(f.session, 60)));
  std::vector<std::string> tokens;
  for (auto& c : callers) tokens.push_back(*c.join_blocking());
  // A second request carrying "r1" would be refused and sign the session out, so sharing one
  // request is what keeps the session alive.
  EXPECT_EQ(f.backend.count("/auth/v1/token"), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, "a2");
  EXPECT_EQ(f.session->account_state().state, domain::ChatAccountState::SignedIn);
  EXPECT_EQ(f.stored(refresh_token_key), "r2");
  EXPECT_EQ(f.session->refreshes_sent(), 1u);
}

TEST(ChatSession, RestoreAtStart) {
  {
    Fixture f;
    // "r0" is what a new backend accepts; the exchange is its first grant, so the vault holds "r1"
    // afterwards.
    ASSERT_TRUE(cv::write_secret(*f.vault, refresh_token_key, secret_store::SecretBytes::copy_of("r0")));
    f.run(f.session->restore_at_start());
    EXPECT_EQ(f.session->account_state().state, domain::ChatAccountState::SignedIn);
    EXPECT_EQ(f.stored(refresh_token_key), "r1");
    f.run(f.session->wait_ready(10s));
  }
  {
    Fixture f;
    // This token is not the current one, so the backend answers 400 and the session must delete
    // it, in contrast to the 503 case below.
    ASSERT_TRUE(cv::write_secret(*f.vault, refresh_token_key, secret_store::SecretBytes::copy_of("used")));
    f.run(f.session->restore_at_start());
    EXPECT_EQ(f.session->account_state().message, signed_out_sentence);
    EXPECT_EQ(f.stored(refresh_token_key), std::nullopt);
  }
  {
    Fixture f;
    f.backend.refresh_status = 503;
    ASSERT_TRUE(cv::write_secret(*f.vault, refresh_token_key, secret_store::SecretBytes::copy_of("r0")));
    f.run(f.session->restore_at_start());
    EXPECT_EQ(f.session->account_state().state, domain::ChatAccountState::SignedOut);
    EXPECT_EQ(f.session->account_state().message, unreachable_sentence);
    EXPECT_EQ(f.stored(refresh_token_key), "r0");  // kept for the next start
  }
  // The session reads the wall clock itself; "inside the hour" keeps ten seconds of slack so a slow
  // run crossing a second boundary cannot push it over.
  const auto now = provider::chat::auth::unix_now();
  struct Case {
    std::string value;
    bool restored;
  };
  // The stored form is seconds, a bar and the address. An age of 3590 seconds is restored and one
  // of exactly 3600 is not; a time in the future and a leading plus sign are accepted. No bar,
  // letters in the number, a bad address or a number beyond 64 bits are refused.
  const Case cases[] = {
      {std::to_string(now - 3590) + "|u@x.io", true},   {std::to_string(now - 3600) + "|u@x.io", false},
      {std::to_string(now + 500) + "|u@x.io", true},    {"+" + std::to_string(now) + "|u@x.io", true},
      {"u@x.io", false},                                {"12a|u@x.io", false},
      {std::to_string(now) + "|not-an-address", false}, {"99999999999999999999|u@x.io", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Fixture f;
    ASSERT_TRUE(cv::write_secret(*f.vault, pending_email_key, secret_store::SecretBytes::copy_of(c.value)));
    f.run(f.session->restore_at_start());
    const auto state = f.session->account_state();
    EXPECT_EQ(state.state, c.restored ? domain::ChatAccountState::AwaitingCode : domain::ChatAccountState::SignedOut);
    // A value that is not restored is also removed from the vault, so it is not met again at the
    // next start.
    EXPECT_EQ(f.stored(pending_email_key).has_value(), c.restored);
  }
}

TEST(ChatSession, EnvironmentAndDefaults) {
  std::map<std::string, std::string> env;
  // The reader refers to `env` itself, so each change below is seen by the next call.
  EnvReader read = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(env_or_default(read, "X", " d "), "d");
  // A default of blanks counts as no default, just as a variable of blanks below counts as unset.
  EXPECT_EQ(env_or_default(read, "X", "  "), std::nullopt);
  EXPECT_EQ(env_or_default(read, "X", std::nullopt), std::nullopt);
  env["X"] = "  ";
  EXPECT_EQ(env_or_default(read, "X", "d"), "d");
  // A lone 0xFF byte is not valid UTF-8; such a value is passed over for the default.
  env["X"] = "\xff";
  EXPECT_EQ(env_or_default(read, "X", "d"), "d");
  env["X"] = " v ";
  // A variable's value is returned with its spaces, while a default is trimmed.
  EXPECT_EQ(env_or_default(read, "X", "d"), " v ");

  AppConfig config;
  env.clear();
  EXPECT_EQ(endpoint_from_env(config, read), std::nullopt);  // no key in this build
  env["KOVA_CHAT_ANON_KEY"] = "anon";
  auto endpoint = endpoint_from_env(config, read);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->base_url, config.endpoints.base_url("community.backend"));
  env["KOVA_CHAT_URL"] = "https://chat.example.com/";
  // The slash at the end is cut off.
  EXPECT_EQ(endpoint_from_env(config, read)->base_url, "https://chat.example.com");
  // Created just before the refused address is read, so that its single line is the only one
  // captured.
  log::Capture capture;
  env["KOVA_CHAT_URL"] = "http://chat.example.com";
  EXPECT_EQ(endpoint_from_env(config, read), std::nullopt);  // refused: the default is not used instead
  const auto lines = capture.lines("kova_zirurur_lib::chat_session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[chat] community endpoint ignored: the community endpoint must be https");
  // The test environment's endpoint file wins and may be loopback http.
  auto file = Endpoints::with_overrides(R"({"community":"http://127.0.0.1:5"})");
  ASSERT_TRUE(file);
  config.endpoints = *file;
  // The variable still holds the http address that was refused above, so this result shows that
  // the file is consulted before it.
  EXPECT_EQ(endpoint_from_env(config, read)->base_url, "http://127.0.0.1:5");
}

}  // namespace
}  // namespace kova::app::chat
