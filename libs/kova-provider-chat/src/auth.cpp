// The auth exchanges of the community backend and the reading of their answers.
#include "kova/provider/chat/auth.hpp"

#include <chrono>
#include <limits>
#include <type_traits>

#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/read.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "wire_request.hpp"

namespace kova::provider::chat {

namespace {

// Posts sign-in codes, code checks and refresh tokens to the backend's /auth/v1 paths and turns
// each answer into a result or an AuthError. The three JSON exchanges take one route: json_post
// wraps the body, send_wire sends it, and read_answer splits a 2xx body from a failure, which
// classify_failure sorts by status. For verify_code and refresh, signed_in_from_body then copies
// the tokens into SecretBytes, and the plain text they came in is wiped. A request that fails to
// send is logged and, except in sign_out, reported as Unreachable.
struct TokenUser {
  std::string id;
  std::optional<std::string> email;
};

// Holds the tokens as plain strings only while signed_in_from_body runs. An empty expires_in
// counts as 3600 seconds there, while an empty user makes the whole body Unreadable.
struct TokenBody {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<TokenUser> user;
};

// The argument carries no data and only selects the overload. The record is built on the first
// call and lives until the program ends, so the returned reference stays valid.
const json::Record<TokenUser>& json_record(std::type_identity<TokenUser>) {
  using json::field;
  static const json::Record<TokenUser> record{"TokenUser", {
      field<&TokenUser::id>("id"),
      field<&TokenUser::email>("email"),
  }};
  return record;
}

const json::Record<TokenBody>& json_record(std::type_identity<TokenBody>) {
  using json::field;
  static const json::Record<TokenBody> record{"TokenBody", {
      field<&TokenBody::access_token>("access_token"),
      field<&TokenBody::refresh_token>("refresh_token"),
      field<&TokenBody::expires_in>("expires_in"),
      field<&TokenBody::user>("user"),
  }};
  return record;
}

}  // namespace

namespace auth {

namespace {

void warn_not_sent(std::string_view prefix, std::string_view detail) {
  if (!log::enabled(log::Level::Warn)) return;
  std::string line(prefix);
  line += detail;
  log::write_line(log::Level::Warn, log_target, line);
}

// The 2xx body, or the answer's failure.
std::expected<std::string, AuthError> read_answer(http::Response& answer) {
  std::optional<std::uint32_t> retry_after;
  if (auto header = answer.header("retry-after")) retry_after = parse_retry_after(*header);
  if (answer.ok()) return std::move(answer.body);
  // Tested before classify_failure, which would also answer Refused for a 3xx but take its
  // sentence from the redirect's body.
  if (answer.redirect()) {
    http::wipe(answer.body);
    return std::unexpected(AuthError{AuthErrorKind::Refused, 0, std::string(redirect_sentence)});
  }
  auto failure = classify_failure(answer.status, retry_after, answer.body);
  // Wiped only after classify_failure has read it; the failure owns its message, so nothing in it
  // points into the body.
  http::wipe(answer.body);
  return std::unexpected(std::move(failure));
}

// Holds the settings the three JSON posts share. Redirects are off because these bodies carry an
// email address, a code or a refresh token meant for this backend alone.
detail::WireCall json_post(std::string path, std::string body) {
  detail::WireCall call;
  call.method = http::Method::Post;
  call.path_and_query = std::move(path);
  call.body = std::move(body);
  call.content_type = "application/json";
  call.secret_body = true;
  call.follow_redirects = false;
  return call;
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Accepts whole seconds with at most one leading plus: "120" gives 120 and "+5" gives 5. An HTTP
// date, a space or a lone "+" gives nullopt, and classify_failure then falls back to its own wait.
std::optional<std::uint32_t> parse_retry_after(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next step and n * 10 + 9
    // cannot overflow 64 bits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

AuthError classify_failure(int status, std::optional<std::uint32_t> retry_after, std::string_view body) {
  if (status == 400 || status == 403) return {AuthErrorKind::CodeRejected};
  if (status == 401) {
    // A 401 can mean a bad code or a lost session, and only the body tells them apart. The search
    // is a case-sensitive substring match: "Token has expired" gives CodeRejected, "no session"
    // gives SignedOut.
    for (std::string_view word : {"expired", "invalid", "otp"}) {
      if (body.find(word) != std::string_view::npos) return {AuthErrorKind::CodeRejected};
    }
    return {AuthErrorKind::SignedOut};
  }
  // The only status that uses retry_after; without a readable header the wait is 60 seconds.
  if (status == 429) return {AuthErrorKind::RateLimited, retry_after.value_or(60)};
  if (status >= 500 && status <= 599) return {AuthErrorKind::Unreachable};
  return {AuthErrorKind::Refused, 0, failure_message(body)};
}

// Takes the first key in the list that holds a string, so with both "error" and
// "error_description" present the description wins. A key with a non-string value is passed over,
// and a body that is not a JSON object gets the fixed sentence.
std::string failure_message(std::string_view body) {
  auto doc = json::parse(body);
  if (doc && doc->is_object()) {
    for (std::string_view key : {"msg", "message", "error_description", "error"}) {
      if (const auto* v = doc->find(key); v && v->is_string()) return v->as_string();
    }
  }
  return "the community refused the request";
}

std::expected<SignedInUser, AuthError> signed_in_from_body(std::string_view body, std::int64_t now) {
  auto read = json::read_text<TokenBody>(body);
  if (!read) return std::unexpected(AuthError{AuthErrorKind::Unreadable});
  // Runs on each return below, including the one for a missing user. It is declared after read and
  // so destroyed before it, while the strings still exist. The tokens are copied out, not moved,
  // which leaves the full text here to be wiped.
  struct Wipe {
    TokenBody& b;
    ~Wipe() {
      http::wipe(b.access_token);
      http::wipe(b.refresh_token);
    }
  } wipe{*read};
  if (!read->user) return std::unexpected(AuthError{AuthErrorKind::Unreadable});
  SignedInUser user;
  user.user_id = std::move(read->user->id);
  user.email = std::move(read->user->email);
  user.access_token = secret_store::SecretBytes::copy_of(std::string_view(read->access_token));
  user.refresh_token = secret_store::SecretBytes::copy_of(std::string_view(read->refresh_token));
  // A lifetime near the 64-bit limits saturates instead of wrapping round.
  const std::int64_t lifetime = read->expires_in.value_or(3600);
  std::int64_t expires_at = 0;
  // A sum overflows only when both operands have the same sign, so the sign of lifetime tells
  // which limit was passed. Normally 1700000000 + 3600 simply gives 1700003600.
  if (__builtin_add_overflow(now, lifetime, &expires_at)) {
    expires_at = lifetime > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  user.expires_at = expires_at;
  return user;
}

async::Task<std::expected<void, AuthError>> request_code(const ChatBackend& backend, std::string_view email,
                                                          async::CancellationToken token) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("create_user").boolean(true).key("email").string(email).end_object();
  auto call = json_post("/auth/v1/otp", std::move(body));
  auto sent = co_await detail::send_wire(backend, std::move(call), std::move(token));
  if (!sent) {
    warn_not_sent("[chat] code request failed to send: ", sent.error().detail);
    co_return std::unexpected(AuthError{AuthErrorKind::Unreachable});
  }
  auto answer = read_answer(*sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, AuthError>{};
}

async::Task<std::expected<SignedInUser, AuthError>> verify_code(const ChatBackend& backend, std::string_view email,
                                                                std::string_view code, async::CancellationToken token) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("email").string(email).key("token").string(code).key("type").string("email").end_object();
  auto call = json_post("/auth/v1/verify", std::move(body));
  auto sent = co_await detail::send_wire(backend, std::move(call), std::move(token));
  if (!sent) {
    warn_not_sent("[chat] code verification failed to send: ", sent.error().detail);
    co_return std::unexpected(AuthError{AuthErrorKind::Unreachable});
  }
  auto answer = read_answer(*sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto user = signed_in_from_body(*answer, unix_now());
  // Wiped whether or not the body could be read; a successful user already owns its copies.
  http::wipe(*answer);
  co_return user;
}

async::Task<std::expected<SignedInUser, AuthError>> refresh(const ChatBackend& backend,
                                                            std::string_view refresh_token,
                                                            async::CancellationToken token) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("refresh_token").string(refresh_token).end_object();
  auto call = json_post("/auth/v1/token?grant_type=refresh_token", std::move(body));
  auto sent = co_await detail::send_wire(backend, std::move(call), std::move(token));
  if (!sent) {
    warn_not_sent("[chat] refresh failed to send: ", sent.error().detail);
    co_return std::unexpected(AuthError{AuthErrorKind::Unreachable});
  }
  auto answer = read_answer(*sent);
  if (!answer) {
    auto e = std::move(answer.error());
    // No code was typed in here, so a rejection can only concern the refresh token: a 400 becomes
    // SessionEnded, while a 429 or a 503 keeps its kind and the session may be tried again.
    if (e.kind == AuthErrorKind::CodeRejected || e.kind == AuthErrorKind::SignedOut) e = {AuthErrorKind::SessionEnded};
    co_return std::unexpected(std::move(e));
  }
  auto user = signed_in_from_body(*answer, unix_now());
  http::wipe(*answer);
  co_return user;
}

// Reports nothing to the caller. Only a failure to send is logged; the status of an answer is not
// looked at.
async::Task<void> sign_out(const ChatBackend& backend, std::string_view access_token, async::CancellationToken token) {
  detail::WireCall call;
  call.method = http::Method::Post;
  call.path_and_query = "/auth/v1/logout";
  call.bearer = access_token;
  call.follow_redirects = false;
  auto sent = co_await detail::send_wire(backend, std::move(call), std::move(token));
  if (!sent) warn_not_sent("[chat] sign-out failed to send: ", sent.error().detail);
}

}  // namespace auth
}  // namespace kova::provider::chat
