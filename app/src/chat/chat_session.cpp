// The community chat session: endpoint, account state, tokens, sign-in flows and restore.
#include "chat/chat_session.hpp"

#include <charconv>
#include <limits>

#include "chat/chat_reader.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/atomic_file/private_folder.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/chat_inputs.hpp"
#include "kova/http/client.hpp"
#include "kova/http/library.hpp"
#include "kova/log/log.hpp"
#include "kova/text/utf8.hpp"

#ifndef KOVA_CHAT_DEFAULT_ANON_KEY
#define KOVA_CHAT_DEFAULT_ANON_KEY ""
#endif

namespace kova::app::chat {

namespace {

namespace auth = provider::chat::auth;
using secret_store::SecretBytes;

// The decoder answers U+FFFD both for malformed input and for a genuine U+FFFD in the text. The
// three raw bytes at the start position tell them apart: EF BF BD is the real character, anything
// else was a failed decode.
bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (text::next_char(text, pos) == U'\uFFFD' && text.substr(at, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

// Subtraction overflows only when the operands have different signs, so comparing them tells which
// end was passed. With a at the 64-bit maximum and b = -1 the result stays at the maximum.
// Timestamps read back from the vault can hold any 64-bit value, hence the clamp.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return a > b ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A signed decimal: an optional '+' or '-', then digits only, within 64 bits.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  // Only one sign is taken off. For "+-5" the remaining "-5" still holds a non-digit, so the whole
  // text is refused.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // std::from_chars accepts a leading '-' but not a '+', so only the minus is put back. Parsing it
  // together with the digits also lets the smallest 64-bit value through, whose magnitude alone
  // would not fit.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits beyond 64 bits end here with an error code, so an oversized number reads as no number
  // rather than a clamped one.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

SecretBytes copy_secret(const SecretBytes& s) { return SecretBytes::copy_of(s.view()); }

}  // namespace

// What the session knows of the account. The methods below touch it only while holding mu_, and
// none of them keeps that lock across a co_await or a vault call.
struct ChatSession::State {
  // The address a code was sent to. It is also kept in the vault, so a restart within the hour can
  // still ask for the code.
  std::optional<std::string> pending_email;
  std::optional<SignedInUser> signed_in;
  std::optional<std::string> message;
  std::optional<std::string> handle;
  std::optional<std::string> display_name;
  std::optional<std::uint32_t> retry_after_seconds;
  // Moves on with every change of the signed-in user (sign-in, refresh, sign-out).
  std::uint64_t generation = 0;
  // The guarded copy of the access token that requests share, made for `share_generation`.
  std::shared_ptr<const SecretBytes> access_share;
  // Compared with `generation` in copy_tokens: a share made at 3 is replaced once the generation
  // is 4, while requests that already hold the old share keep it alive.
  std::uint64_t share_generation = 0;
};

// The token, its expiry and the generation taken under one lock, so the three belong to the same
// signed-in state.
struct ChatSession::Copy {
  TokenShare access;
  std::int64_t expires_at = 0;
  std::uint64_t generation = 0;
};

// A value that is blank or not UTF-8 counts as unset and gives way to the fallback. A usable value
// is returned as it was read; the fallback is returned trimmed.
std::optional<std::string> env_or_default(const EnvReader& read, const std::string& name,
                                          std::optional<std::string_view> fallback) {
  if (auto value = read(name); value && valid_utf8(*value) && !text::trim(*value).empty()) return value;
  if (fallback && !text::trim(*fallback).empty()) return std::string(text::trim(*fallback));
  return std::nullopt;
}

std::optional<ChatEndpoint> endpoint_from_env(const AppConfig& config, const EnvReader& read) {
  const bool from_file = config.endpoints.overridden("community.backend");
  std::optional<std::string> url;
  // An address overridden in the configuration wins outright: KOVA_CHAT_URL is not even read then.
  if (from_file) {
    url = config.endpoints.base_url("community.backend");
  } else {
    url = env_or_default(read, "KOVA_CHAT_URL", config.endpoints.base_url("community.backend"));
  }
  if (!url) return std::nullopt;
  auto key = env_or_default(read, "KOVA_CHAT_ANON_KEY", std::string_view(KOVA_CHAT_DEFAULT_ANON_KEY));
  if (!key) return std::nullopt;
  // Plain http is accepted only for an address from the configuration override. One from the
  // environment or the built-in default must be https.
  const auto rule = from_file ? provider::chat::SchemeRule::HttpOrHttps : provider::chat::SchemeRule::HttpsOnly;
  auto endpoint = provider::chat::endpoint_from_parts(*url, *key, rule);
  // Wiped before the result is looked at, so this copy of the key is cleared whether or not the
  // endpoint was accepted.
  http::wipe(*key);
  if (!endpoint) {
    if (log::enabled(log::Level::Warn)) {
      log::write_line(log::Level::Warn, session_log_target,
                      "[chat] community endpoint ignored: " + std::string(display_text(endpoint.error())));
    }
    return std::nullopt;
  }
  return std::move(*endpoint);
}

std::string auth_error_sentence(const AuthError& error) {
  switch (error.kind) {
    case AuthErrorKind::Unreachable: return std::string(unreachable_sentence);
    case AuthErrorKind::CodeRejected: return "That code is wrong or has expired.";
    case AuthErrorKind::SignedOut:
    case AuthErrorKind::SessionEnded: return std::string(signed_out_sentence);
    case AuthErrorKind::RateLimited: return std::string(rate_limited_sentence);
    case AuthErrorKind::Refused: return error.message;
    case AuthErrorKind::Unreadable: return "The community sent something unreadable.";
  }
  // Reached only when the kind holds none of the listed values; the switch has no default, which
  // lets a compiler point out a newly added kind.
  return std::string(unreachable_sentence);
}

// Turns a failure to get a token into the error type that chat requests report. The two signed-out
// kinds return at once, without the renewal mark; the others leave through the end of the
// function, which sets it.
provider::chat::ChatError token_failure(const AuthError& error) {
  using provider::chat::ChatError;
  using provider::chat::ChatErrorKind;
  ChatError out;
  switch (error.kind) {
    case AuthErrorKind::SignedOut:
    case AuthErrorKind::SessionEnded: return ChatError{ChatErrorKind::SignedOut};
    case AuthErrorKind::Unreachable: out.kind = ChatErrorKind::Unreachable; break;
    case AuthErrorKind::RateLimited: out.kind = ChatErrorKind::RateLimited; break;
    case AuthErrorKind::Unreadable: out.kind = ChatErrorKind::Unreadable; break;
    case AuthErrorKind::CodeRejected:
    case AuthErrorKind::Refused:
      // A redirect has no kind of its own and is recognised by its exact sentence. Changing how
      // that message is built would make redirects show up as plain refusals.
      out.kind = error.message == auth::redirect_sentence ? ChatErrorKind::Redirected : ChatErrorKind::Refused;
      break;
  }
  out.renewal = true;
  return out;
}

// The readiness watch starts at false and only its sending half is kept; wait_ready subscribes a
// receiver when it needs one.
ChatSession::ChatSession(ChatEndpoint endpoint, http::Client client, std::shared_ptr<CredentialVault> vault,
                         async::CancellationToken shutdown)
    : backend_(std::move(endpoint), std::move(client)),
      vault_(std::move(vault)),
      shutdown_(std::move(shutdown)),
      state_(std::make_unique<State>()),
      ready_(async::watch::channel<bool>(false).first) {}

// Defined here because State is complete only in this file, and destroying the pointer to it needs
// the full type.
ChatSession::~ChatSession() = default;

std::optional<std::string> ChatSession::user_id() const {
  std::lock_guard lock(mu_);
  if (!state_->signed_in) return std::nullopt;
  return state_->signed_in->user_id;
}

domain::ChatAccountStatus ChatSession::account_state() const {
  std::lock_guard lock(mu_);
  const State& s = *state_;
  domain::ChatAccountStatus out;
  if (s.signed_in) {
    out.state = domain::ChatAccountState::SignedIn;
    // A pending address can exist beside a signed-in user, since request_code does not look at
    // whether someone is signed in. The user's own address comes first.
    out.email = s.signed_in->email ? s.signed_in->email : s.pending_email;
    out.user_id = s.signed_in->user_id;
  } else if (s.pending_email) {
    out.state = domain::ChatAccountState::AwaitingCode;
    out.email = s.pending_email;
  }
  out.handle = s.handle;
  out.display_name = s.display_name;
  out.message = s.message;
  out.retry_after_seconds = s.retry_after_seconds;
  return out;
}

// Changes memory only; the vault is not written, unlike adopt. The new generation makes a refresh
// still in flight for the earlier user lose its claim to the record.
void ChatSession::set_signed_in(SignedInUser user) {
  std::lock_guard lock(mu_);
  state_->signed_in = std::move(user);
  state_->pending_email.reset();
  state_->message.reset();
  state_->retry_after_seconds.reset();
  ++state_->generation;
}

// Drops the retry delay as well, because that number belongs to a rate-limit message and would be
// misleading beside another text.
void ChatSession::set_message(std::string text) {
  std::lock_guard lock(mu_);
  state_->message = std::move(text);
  state_->retry_after_seconds.reset();
}

void ChatSession::set_rate_limited(std::uint32_t seconds) {
  std::lock_guard lock(mu_);
  state_->message = std::string(rate_limited_sentence);
  state_->retry_after_seconds = seconds;
}

void ChatSession::set_profile_names(std::optional<std::string> handle, std::optional<std::string> display_name) {
  std::lock_guard lock(mu_);
  state_->handle = std::move(handle);
  state_->display_name = std::move(display_name);
}

void ChatSession::clear() {
  std::lock_guard lock(mu_);
  // The counter survives the reset and moves on. If it went back to 0, a refresh started at an
  // earlier generation 0 would match again and sign the user back in. Cleared at 4, the state
  // continues at 5, and a flight begun at 4 is turned away.
  const auto generation = state_->generation;
  *state_ = State{};
  state_->generation = generation + 1;
}

// Reads the record written by request_code, "<unix seconds>|<email>", and deletes it when it is
// malformed or too old. Written at 1000, it is still used at 4599 (3599 seconds old) and deleted
// at 4600. It does vault work, so restore_at_start runs it on the blocking pool.
void ChatSession::restore_pending_email() {
  auto stored = credential_vault::read_secret(*vault_, pending_email_key);
  // A failed read and an absent record look the same here: the state is left as it is and nothing
  // is deleted.
  if (!stored || !*stored) return;
  const std::string_view value = (*stored)->view();
  const auto forget = [&] { (void)credential_vault::delete_secret(*vault_, pending_email_key); };
  const auto bar = value.find('|');
  if (bar == std::string_view::npos) return forget();
  const auto written = parse_seconds(value.substr(0, bar));
  if (!written) return forget();
  // A record dated in the future counts as fresh.
  if (saturating_sub(auth::unix_now(), *written) >= 3600) return forget();
  const std::string_view email = value.substr(bar + 1);
  if (!domain::looks_like_email(email)) return forget();
  // Taken only now, so that nobody asking for the account state waits on the vault calls above.
  std::lock_guard lock(mu_);
  state_->pending_email = std::string(email);
}

// Reads the vault on the calling thread at every call; a failed read and a missing address both
// give no value.
std::optional<std::string> ChatSession::account_email() const {
  auto stored = credential_vault::read_secret(*vault_, email_key);
  if (!stored || !*stored) return std::nullopt;
  return std::string((*stored)->view());
}

void ChatSession::mark_ready() { ready_.send_replace(true); }

// Returns normally whether the session became ready, the limit ran out or the watch ended, so a
// caller that cares must look at the account state afterwards. If readiness was already reached,
// it returns without suspending.
async::Task<void> ChatSession::wait_ready(async::Duration limit) {
  auto rx = ready_.subscribe();
  // One fixed end point for the whole wait; a wake-up that finds the flag still false does not
  // extend it.
  const auto deadline = async::now() + limit;
  while (!*rx.borrow()) {
    auto changed = co_await async::with_deadline(rx.changed(), deadline);
    if (!changed || !*changed) co_return;
  }
}

std::optional<ChatSession::Copy> ChatSession::copy_tokens() const {
  std::lock_guard lock(mu_);
  if (!state_->signed_in) return std::nullopt;
  // The secret is copied once per generation, and each request at that generation shares the copy
  // instead of making its own.
  if (!state_->access_share || state_->share_generation != state_->generation) {
    state_->access_share = std::make_shared<const SecretBytes>(copy_secret(state_->signed_in->access_token));
    state_->share_generation = state_->generation;
  }
  return Copy{TokenShare(state_->access_share), state_->signed_in->expires_at, state_->generation};
}

async::Task<std::expected<AccessToken, AuthError>> ChatSession::fresh_access_token(std::int64_t margin) {
  auto copy = copy_tokens();
  if (!copy) co_return std::unexpected(AuthError{AuthErrorKind::SignedOut});
  // The remaining life must exceed the margin. With expiry at 1000 and a margin of 60, the token
  // is handed out at 939 but renewed at 940.
  if (saturating_sub(copy->expires_at, auth::unix_now()) > margin) {
    co_return AccessToken{std::move(copy->access), copy->expires_at};
  }
  // Names the state this caller looked at, which lets the flight notice that someone else has
  // already renewed or signed out.
  const std::uint64_t generation = copy->generation;
  // The flight may outlive this caller: it keeps the session alive.
  auto load = [self = shared_from_this(), generation](async::CancellationToken stop) {
    return self->refresh_flight(generation, std::move(stop));
  };
  // One fixed key, so concurrent callers join the same refresh. Separate refreshes would each send
  // the same refresh token.
  auto outcome = co_await refreshes_.run(0, shutdown_, load);
  if (!outcome) co_return std::unexpected(AuthError{AuthErrorKind::Unreachable});
  // Refreshed means the state should be read again, not that this flight stored something. A
  // sign-out in the meantime therefore shows up here as no tokens.
  if (outcome->refreshed) {
    auto now_held = copy_tokens();
    if (!now_held) co_return std::unexpected(AuthError{AuthErrorKind::SignedOut});
    co_return AccessToken{std::move(now_held->access), now_held->expires_at};
  }
  const AuthError error = outcome->error.value_or(AuthError{AuthErrorKind::Unreachable});
  // The old token serves while it lasts, unless the backend refused the session.
  if (error.kind != AuthErrorKind::SessionEnded && auth::unix_now() < copy->expires_at) {
    // The margin is given up in this case: a token with 30 seconds left is still returned when a
    // caller asked for 60 and the backend could not be reached.
    co_return AccessToken{std::move(copy->access), copy->expires_at};
  }
  if (error.kind != AuthErrorKind::SessionEnded && error.kind != AuthErrorKind::SignedOut) {
    // Still signed in, but nothing can be sent: the account says why, as the commands do.
    std::lock_guard lock(mu_);
    // The failure is written to the account only while the session it concerns is still the
    // current one.
    if (state_->signed_in && state_->generation == generation) {
      state_->message = std::string(renewal_failed_sentence) + " " + auth_error_sentence(error);
      state_->retry_after_seconds.reset();
    }
  }
  co_return std::unexpected(error);
}

// Sends at most one refresh for the given generation and records the outcome. Signed-out state and
// a moved generation end it before anything is sent.
async::Task<ChatSession::RefreshOutcome> ChatSession::refresh_flight(std::uint64_t generation,
                                                                     async::CancellationToken stop) {
  SecretBytes refresh;
  {
    std::lock_guard lock(mu_);
    if (!state_->signed_in) co_return RefreshOutcome{false, AuthError{AuthErrorKind::SignedOut}};
    // Someone refreshed or signed in since the caller looked: nothing to send.
    if (state_->generation != generation) co_return RefreshOutcome{true, std::nullopt};
    // Copied out under the lock, since the request below suspends and the mutex must not be held
    // across that.
    refresh = copy_secret(state_->signed_in->refresh_token);
  }
  refreshes_sent_.fetch_add(1);
  auto answer = co_await auth::refresh(backend_, refresh.view(), std::move(stop));
  refresh.wipe();
  if (answer) {
    // Shared ownership keeps the user alive for the closure on the blocking pool. The result of
    // adopt is not needed: if it declined, the caller finds the newer state through copy_tokens.
    auto user = std::make_shared<SignedInUser>(std::move(*answer));
    auto store = [this, user, generation] { return adopt(*user, std::nullopt, generation); };
    co_await async::run_blocking(store);
    co_return RefreshOutcome{true, std::nullopt};
  }
  if (answer.error().kind == AuthErrorKind::SessionEnded) {
    auto end = [this, generation] { return end_refused(generation); };
    const bool ended = co_await async::run_blocking(end);
    if (ended) co_return RefreshOutcome{false, AuthError{AuthErrorKind::SessionEnded}};
    // The refused token belonged to a state that has since been replaced, so the caller is told to
    // look again rather than that its session ended.
    co_return RefreshOutcome{true, std::nullopt};
  }
  co_return RefreshOutcome{false, answer.error()};
}

// Stores a signed-in user in the vault and then in memory. A given generation must still be
// current; without one, as after a verified code, the user replaces whatever was there. Returns
// false when the state had moved on.
bool ChatSession::adopt(SignedInUser& user, std::optional<std::string> email, std::optional<std::uint64_t> generation) {
  // vault_mu_ is taken before mu_ wherever both are needed. Taking them the other way round could
  // deadlock with end_refused or the closures of sign_out and restore_at_start.
  std::lock_guard vault_lock(vault_mu_);
  const auto current = [&] {
    std::lock_guard lock(mu_);
    return !generation || state_->generation == *generation;
  };
  // Checked before writing, so a late refresh does not overwrite the key of a newer sign-in. mu_
  // is released again during the vault write, which is why the generation is checked a second time
  // below.
  if (!current()) return false;
  (void)credential_vault::write_secret(*vault_, refresh_token_key, copy_secret(user.refresh_token));
  // A refresh passes no address, which leaves the stored one in place.
  if (email) (void)credential_vault::write_secret(*vault_, email_key, SecretBytes::copy_of(*email));
  std::lock_guard lock(mu_);
  // A sign-out during the vault write wins: it deletes the key once this returns.
  if (generation && state_->generation != *generation) return false;
  state_->signed_in = std::move(user);
  state_->pending_email.reset();
  state_->message.reset();
  state_->retry_after_seconds.reset();
  ++state_->generation;
  return true;
}

bool ChatSession::end_refused(std::uint64_t generation) {
  // Held until the key is deleted. Otherwise a new sign-in could store its key between the state
  // change and the deletion, and lose it.
  std::lock_guard vault_lock(vault_mu_);
  {
    std::lock_guard lock(mu_);
    if (!state_->signed_in || state_->generation != generation) return false;
    state_->signed_in.reset();
    // Drops only the session's own reference; a request already using the token keeps its share
    // until it is done.
    state_->access_share.reset();
    state_->message = std::string(signed_out_sentence);
    ++state_->generation;
  }
  (void)credential_vault::delete_secret(*vault_, refresh_token_key);
  return true;
}

async::Task<std::optional<provider::chat::socket::SocketToken>> ChatSession::access_token_valid_for(
    async::Duration min_validity) {
  // Fractions of a second are cut off: 1500 ms becomes a margin of 1.
  const std::int64_t margin = std::chrono::duration_cast<std::chrono::seconds>(min_validity).count();
  auto token = co_await fresh_access_token(margin);
  if (!token) co_return std::nullopt;
  // The socket gets a secret of its own, independent of the share that requests use. Every failure
  // reaches it as no token, without the reason.
  co_return provider::chat::socket::SocketToken{SecretBytes::copy_of(token->token.view()), token->expires_at};
}

async::Task<void> ChatSession::request_code(std::string_view email_input) {
  // An owned copy, because it is still used after suspensions that the caller's view may not
  // outlast.
  const std::string email(text::trim(email_input));
  if (!domain::looks_like_email(email)) {
    set_message("That does not look like an email address.");
    co_return;
  }
  auto sent = co_await auth::request_code(backend_, email, shutdown_);
  if (sent) {
    // The time goes first, so the first '|' always ends the number when restore_pending_email
    // splits the record.
    auto value = std::make_shared<std::string>(std::to_string(auth::unix_now()) + "|" + email);
    auto store = [this, value] {
      (void)credential_vault::write_secret(*vault_, pending_email_key, SecretBytes::copy_of(*value));
    };
    co_await async::run_blocking(store);
    std::lock_guard lock(mu_);
    state_->pending_email = email;
    state_->message.reset();
    state_->retry_after_seconds.reset();
    co_return;
  }
  if (sent.error().kind == AuthErrorKind::RateLimited) {
    set_rate_limited(sent.error().retry_after_seconds);
  } else {
    set_message(auth_error_sentence(sent.error()));
  }
}

// Checks the input locally, then exchanges the code for a session. An address already awaiting a
// code takes precedence over the one passed in, which serves when none is pending. After a failed
// attempt the pending address stays, so another code can be tried.
async::Task<void> ChatSession::submit_code(std::string_view code_input, std::optional<std::string_view> email_input) {
  const std::string code(text::trim(code_input));
  std::optional<std::string> email;
  {
    std::lock_guard lock(mu_);
    if (state_->pending_email) {
      email = state_->pending_email;
    } else if (email_input && domain::looks_like_email(*email_input)) {
      email = std::string(text::trim(*email_input));
    }
  }
  if (!email) {
    set_message("Ask for a code first.");
    co_return;
  }
  if (!domain::valid_sign_in_code(code)) {
    set_message("A code is six digits.");
    co_return;
  }
  auto verified = co_await auth::verify_code(backend_, *email, code, shutdown_);
  if (verified) {
    auto user = std::make_shared<SignedInUser>(std::move(*verified));
    auto chosen = std::make_shared<std::string>(*email);
    // No generation is given: a verified code is a deliberate sign-in and replaces any earlier
    // session. The address is passed as well, so account_email can find it later.
    auto store = [this, user, chosen] { return adopt(*user, *chosen, std::nullopt); };
    co_await async::run_blocking(store);
    co_return;
  }
  if (verified.error().kind == AuthErrorKind::RateLimited) {
    set_rate_limited(verified.error().retry_after_seconds);
  } else {
    set_message(auth_error_sentence(verified.error()));
  }
}

async::Task<void> ChatSession::sign_out() {
  std::optional<SecretBytes> access;
  {
    std::lock_guard lock(mu_);
    // Copied before clear() discards it, since the backend call at the end still needs it.
    if (state_->signed_in) access = copy_secret(state_->signed_in->access_token);
  }
  // The record first: a refresh still in flight then finds its session gone and writes nothing
  // back to the vault.
  clear();
  auto forget = [this] {
    // Waits for an adopt that is in the middle of its vault write, so the key it wrote is deleted
    // here and does not survive the sign-out.
    std::lock_guard vault_lock(vault_mu_);
    for (auto key : {refresh_token_key, email_key, pending_email_key}) {
      (void)credential_vault::delete_secret(*vault_, key);
    }
  };
  co_await async::run_blocking(forget);
  // Last, and its result is not looked at: the user is already signed out on this machine even
  // when the backend cannot be reached.
  if (access) co_await auth::sign_out(backend_, access->view(), shutdown_);
}

async::Task<void> ChatSession::restore_at_start() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Taken before the first suspension. If the user signs in or out while the restore is running,
    // its answer no longer matches and is not adopted.
    generation = state_->generation;
  }
  auto read = [this]() -> std::optional<SecretBytes> {
    auto stored = credential_vault::read_secret(*vault_, refresh_token_key);
    if (!stored || !*stored) return std::nullopt;
    return std::move(**stored);
  };
  auto stored = co_await async::run_blocking(read);
  if (stored) {
    refreshes_sent_.fetch_add(1);
    auto answer = co_await auth::refresh(backend_, stored->view(), shutdown_);
    stored->wipe();
    if (answer) {
      auto user = std::make_shared<SignedInUser>(std::move(*answer));
      auto store = [this, user, generation] { return adopt(*user, std::nullopt, generation); };
      co_await async::run_blocking(store);
    } else if (answer.error().kind == AuthErrorKind::SessionEnded) {
      // The stored key goes only when the backend ended the session and nobody has signed in
      // since. After the other failures it stays in the vault for the next start.
      auto forget = [this, generation] {
        std::lock_guard vault_lock(vault_mu_);
        {
          std::lock_guard lock(mu_);
          if (state_->generation != generation) return;
        }
        (void)credential_vault::delete_secret(*vault_, refresh_token_key);
      };
      co_await async::run_blocking(forget);
      set_message(std::string(signed_out_sentence));
    } else if (answer.error().kind == AuthErrorKind::Refused) {
      // The backend's own words, or that it answered with a redirect (which is not followed).
      set_message(answer.error().message);
    } else {
      set_message(std::string(unreachable_sentence));
    }
  } else {
    // Without a kept session, an interrupted sign-in may still be waiting for its code.
    auto pending = [this] { restore_pending_email(); };
    co_await async::run_blocking(pending);
  }
  // Every outcome above leads here, failures included; otherwise callers of wait_ready would sit
  // out their whole limit.
  mark_ready();
}

std::size_t ChatSession::refreshes_sent() const { return refreshes_sent_.load(); }

// Null until start_chat has filled the slot, and for good when that returned early.
std::shared_ptr<ChatSession> chat_session(AppState& state) {
  const auto* held = state.chat_session_slot().get();
  return held ? *held : nullptr;
}

namespace {

// Both pointers are taken by value, so the coroutine keeps the session and the reader alive while
// it runs on its own task.
async::Task<void> restore(std::shared_ptr<ChatSession> session, std::shared_ptr<ChatReader> reader) {
  co_await session->restore_at_start();
  if (session->user_id()) co_await reader->start_live_updates(reader->shutdown_token());
}

}  // namespace

// True means chat is running and false that it is off for this run. Only a picture folder that
// cannot be made is an error with text.
std::expected<bool, std::string> start_chat(AppState& state, async::Runtime& runtime) {
  auto vault = state.vault();
  if (!vault) return false;  // no vault: no session (not a failed start-up)
  auto endpoint = endpoint_from_env(state.config(), read_process_env);
  if (!endpoint) return false;
  auto client = http::Client::create(http::ClientOptions{});
  if (!client) return false;
  // A configured community talks from the start (a kept session is restored and followed at
  // once, a sign-in is the user's first step): the HTTP library opens with the rest of its start,
  // not inside its first request. A failure is its requests' to tell.
  (void)http::open_library();
  // The picture cache: opened to the page without its subfolders.
  std::filesystem::path images;
  if (const auto* root = state.data_root()) {
    images = *root / images_folder_name;
    if (auto made = atomic_file::create_private_folders(images); !made) {
      if (made.error() == std::errc::not_a_directory) return std::unexpected("not a directory: " + images.string());
      return std::unexpected(made.error().message() + ": " + images.string());
    }
  }
  auto session = std::make_shared<ChatSession>(std::move(*endpoint), std::move(*client), std::move(vault),
                                               state.shutdown_token().child_token());
  state.chat_session_slot().set(session);
  std::shared_ptr<storage::Store> store;
  // A store that does not open does not stop chat: the reader is then built with a null store.
  if (auto opened = state.store()) store = std::move(*opened);
  auto reader = std::make_shared<ChatReader>(session, std::move(store), std::move(images),
                                             state.shutdown_token().child_token());
  state.chat_reader_slot().set(reader);
  // Spawned after both slots are filled, so whatever the restore sets off can find the session and
  // the reader. Start-up does not wait for the network.
  runtime.spawn(restore(session, reader));
  return true;
}

}  // namespace kova::app::chat
