// The one community chat session of the application: the endpoint, the signed-in user and the
// account's state, the tokens every request and the realtime socket take, the sign-in flows and
// the start-up restore. The tokens live in guarded memory and in the credential vault only.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/async/watch.hpp"
#include "kova/domain/chat.hpp"
#include "kova/provider/chat/auth.hpp"
#include "kova/provider/chat/backend.hpp"
#include "kova/provider/chat/chat_error.hpp"
#include "kova/provider/chat/socket.hpp"

namespace kova::app {

class AppState;
class CredentialVault;

namespace chat {

using provider::chat::AuthError;
using provider::chat::AuthErrorKind;
using provider::chat::ChatEndpoint;
using provider::chat::SignedInUser;

inline constexpr std::string_view refresh_token_key = "chat.refreshToken.v1";
inline constexpr std::string_view pending_email_key = "chat.pendingEmail.v1";
inline constexpr std::string_view email_key = "chat.email.v1";
inline constexpr std::string_view session_log_target = "kova_zirurur_lib::chat_session";

inline constexpr std::string_view not_configured_sentence = "Chat is not configured in this build.";
inline constexpr std::string_view signed_out_sentence = "Signed out \u2014 please sign in again.";
inline constexpr std::string_view unreachable_sentence = "The community could not be reached.";
inline constexpr std::string_view rate_limited_sentence = "Too many attempts. Try again shortly.";
// Said before the reason when the token ran out and renewing it failed.
inline constexpr std::string_view renewal_failed_sentence = "The session could not be renewed.";

// The variable's value when it is set, valid UTF-8 and not blank (untrimmed); else the trimmed
// default when it is not blank; else none.
std::optional<std::string> env_or_default(const EnvReader& read, const std::string& name,
                                          std::optional<std::string_view> fallback);

// The community endpoint of this run: the endpoint file's "community" entry in the test
// environment (loopback http allowed), else KOVA_CHAT_URL (https only) with the built-in default;
// the key from KOVA_CHAT_ANON_KEY or the built-in one. A refused value is logged and gives none.
std::optional<ChatEndpoint> endpoint_from_env(const AppConfig& config, const EnvReader& read);

// The sentence the account view shows for a failure.
std::string auth_error_sentence(const AuthError& error);

// What a command that needs the session fails with when no token could be had: signed out when
// there is no session (or it was ended), else the renewal's failure, which keeps the session.
provider::chat::ChatError token_failure(const AuthError& error);

// A share of the session's guarded copy of its current access token: the copy is made once per
// sign-in or refresh, not once per request, and is wiped when the session and every holder have
// let go of it.
class TokenShare {
 public:
  TokenShare() = default;
  explicit TokenShare(std::shared_ptr<const secret_store::SecretBytes> bytes) : bytes_(std::move(bytes)) {}
  std::string_view view() const noexcept { return bytes_ ? bytes_->view() : std::string_view{}; }
  // Lets go of this share.
  void wipe() noexcept { bytes_.reset(); }

 private:
  std::shared_ptr<const secret_store::SecretBytes> bytes_;
};

// An access token for requests.
struct AccessToken {
  TokenShare token;
  std::int64_t expires_at = 0;
};

class ChatSession final : public provider::chat::socket::TokenSource,
                          public std::enable_shared_from_this<ChatSession> {
 public:
  ChatSession(ChatEndpoint endpoint, http::Client client, std::shared_ptr<CredentialVault> vault,
              async::CancellationToken shutdown);
  ~ChatSession() override;

  const provider::chat::ChatBackend& backend() const noexcept { return backend_; }
  const ChatEndpoint& endpoint() const noexcept { return backend_.endpoint(); }

  std::optional<std::string> user_id() const;
  domain::ChatAccountStatus account_state() const;

  // signed_in := user; pending e-mail, message and retry-after emptied; names kept.
  void set_signed_in(SignedInUser user);
  // message := text; retry-after emptied.
  void set_message(std::string text);
  void set_rate_limited(std::uint32_t seconds);
  void set_profile_names(std::optional<std::string> handle, std::optional<std::string> display_name);
  // Every field emptied (sign-out); a refresh in flight no longer adopts its answer.
  void clear();

  // Start-up: "chat.pendingEmail.v1" back as the awaited e-mail when younger than an hour and
  // still an address; a stale or unreadable record is deleted. Blocking (the vault).
  void restore_pending_email();
  // "chat.email.v1": the address of the account signed in last and not signed out since, or none.
  // Blocking (the vault).
  std::optional<std::string> account_email() const;

  void mark_ready();
  // Until the start-up restore has finished, or the limit has passed.
  async::Task<void> wait_ready(async::Duration limit);

  // A token with more than `margin` seconds of life, refreshed first when it has less. Concurrent
  // callers share one refresh; a refused refresh signs out only while its token is still the
  // session's.
  async::Task<std::expected<AccessToken, AuthError>> fresh_access_token(std::int64_t margin);
  async::Task<std::optional<provider::chat::socket::SocketToken>> access_token_valid_for(
      async::Duration min_validity) override;

  // The flows of the account commands.
  async::Task<void> request_code(std::string_view email_input);
  async::Task<void> submit_code(std::string_view code_input, std::optional<std::string_view> email_input);
  async::Task<void> sign_out();
  // The start-up restore from the stored refresh token.
  async::Task<void> restore_at_start();

  // Refreshes sent so far (tests).
  std::size_t refreshes_sent() const;

 private:
  struct State;
  struct Copy;
  struct RefreshOutcome {
    bool refreshed = false;  // the session now holds a newer token than the caller copied
    std::optional<AuthError> error;
  };

  std::optional<Copy> copy_tokens() const;
  async::Task<RefreshOutcome> refresh_flight(std::uint64_t generation, async::CancellationToken stop);
  // Blocking: stores the tokens (and the e-mail) in the vault and the session, unless the session
  // moved on from `generation` meanwhile (sign-out, another sign-in). Answers whether it did.
  bool adopt(SignedInUser& user, std::optional<std::string> email, std::optional<std::uint64_t> generation);
  // Blocking: signs out after a refused refresh token while it is still the session's.
  bool end_refused(std::uint64_t generation);

  provider::chat::ChatBackend backend_;
  std::shared_ptr<CredentialVault> vault_;
  async::CancellationToken shutdown_;
  std::unique_ptr<State> state_;
  mutable std::mutex mu_;
  // Held across a vault change of the refresh token and the session change that goes with it.
  std::mutex vault_mu_;
  async::watch::Sender<bool> ready_;
  async::KeyedSingleFlight<int, RefreshOutcome> refreshes_;
  std::atomic<std::size_t> refreshes_sent_{0};
};

// The session of the run, or null when chat is off (no endpoint or no vault).
std::shared_ptr<ChatSession> chat_session(AppState& state);

// Set-up: builds the session when the endpoint and the vault are there, offers it to the state
// and starts the restore task. Answers whether chat is on, or why its picture folder could not
// be made (which fails the set-up, as the other media folders do).
std::expected<bool, std::string> start_chat(AppState& state, async::Runtime& runtime);

}  // namespace chat
}  // namespace kova::app
