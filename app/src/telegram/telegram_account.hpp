// The one Telegram account of the application: its status, the API credentials and session in
// the credential vault, the pending sign-in, following the configured channels, and the session
// task that puts each new post of a followed channel on the account's channel-post queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/marked_lock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/settings.hpp"
#include "kova/domain/telegram_account.hpp"
#include "kova/provider/telegram_mtproto/client.hpp"
#include "telegram/telegram_post_queue.hpp"

namespace kova::async {
class Runtime;
}

namespace kova::app {
class AppState;
class CredentialVault;
struct AppConfig;
}  // namespace kova::app

namespace kova::app::telegram {

namespace tgm = kova::provider::telegram_mtproto;
using domain::TelegramAccountState;
using domain::TelegramAccountStatus;
using domain::TelegramChannelStatus;

// One post on the account's queue: the followed channel's username and the post; the news
// feed's Telegram tier reads them (open_telegram_post_queue).
using QueuedPost = news_feed::PushedChannelPost;
using PostReceiver = async::mpsc::Receiver<QueuedPost>;

// A text overwritten with zeros when it is released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  const std::string& get() const { return text_; }
  void wipe();

 private:
  std::string text_;
};

struct ApiCredentials {
  std::int32_t api_id = 0;
  SecretText api_hash;
};

// The half-finished sign-in, in memory only.
struct PendingSignIn {
  std::optional<tgm::TelegramConnection> connection;
  std::optional<tgm::LoginToken> login_token;
  std::optional<tgm::PasswordStep> password_token;
  std::optional<std::string> phone;
};

// How connections are made: the trusted server keys and where each data centre is dialled.
struct ConnectSettings {
  std::vector<mtproto::RsaPublicKey> server_keys;
  tgm::DcResolver resolve;
  std::chrono::milliseconds transport_retry{1000};
};
ConnectSettings connect_settings(const AppConfig& config);

class TelegramAccountService {
 public:
  TelegramAccountService(std::shared_ptr<CredentialVault> vault, std::filesystem::path photo_folder,
                         ConnectSettings connect, async::mpsc::UnboundedSender<QueuedPost> posts)
      : vault(std::move(vault)), photo_folder(std::move(photo_folder)), connect(std::move(connect)),
        posts(std::move(posts)) {}

  std::shared_ptr<CredentialVault> vault;
  std::filesystem::path photo_folder;
  ConnectSettings connect;
  async::mpsc::UnboundedSender<QueuedPost> posts;
  async::Mutex<PendingSignIn> pending;
  async::MarkedLock<TelegramAccountStatus> status;
  // The running session task's stop token and its end (sign-out waits for it).
  std::mutex task_mu;
  std::optional<async::CancellationToken> task_token;
  std::shared_ptr<async::CancellationToken> task_done;
  // Set before a sign-out cancels the task: only then does the task log its session out (a newer
  // session of the same key replaces it otherwise).
  std::shared_ptr<std::atomic<bool>> task_log_out;
};

// What following hands to the session task.
struct FollowedChannels {
  tgm::TelegramConnection connection;
  std::shared_ptr<tgm::UpdateStream> stream;
  tgm::FollowedMap followed;
  std::filesystem::path photo_folder;
  std::vector<TelegramChannelStatus> statuses;
};

// --- the service and its status ---

// The service, putting its posts on `posts`.
std::shared_ptr<TelegramAccountService> new_state(std::shared_ptr<CredentialVault> vault, std::filesystem::path photo_folder,
                                                  ConnectSettings connect, async::mpsc::UnboundedSender<QueuedPost> posts);
void load_stored_credentials(TelegramAccountService& service);
std::expected<ApiCredentials, AppError> read_api_credentials(TelegramAccountService& service);
std::expected<std::optional<SecretText>, AppError> read_stored_session(TelegramAccountService& service);
std::optional<std::string> read_stored_phone(TelegramAccountService& service);
std::expected<TelegramAccountStatus, AppError> set_api_credentials(TelegramAccountService& service, std::int32_t api_id,
                                                                   std::string_view api_hash);
TelegramAccountStatus status_snapshot(TelegramAccountService& service);
void set_state(TelegramAccountService& service, TelegramAccountState state);
void set_connected(TelegramAccountService& service, std::optional<std::string> account_name,
                   std::vector<TelegramChannelStatus> channels);
void set_phone(TelegramAccountService& service, std::optional<std::string> phone);
void set_password_hint(TelegramAccountService& service, std::optional<std::string> hint);
// Puts the error in the status (message; retry seconds of a flood wait) and answers it.
AppError record_error(TelegramAccountService& service, const tgm::TelegramError& error);
AppError telegram_text_to_string(const tgm::TelegramError& error);
// Replaces the whole status with an empty one of that state.
void reset_status(TelegramAccountService& service, TelegramAccountState state);
// Takes the session task's token out of its slot and cancels it (asking the task to log its
// session out first when `log_out`); answers the task's end signal.
std::shared_ptr<async::CancellationToken> cancel_session_task(TelegramAccountService& service, bool log_out);

// --- connecting, following, the session ---

std::expected<tgm::TelegramConnection, tgm::TelegramError> connect(TelegramAccountService& service,
                                                                  std::int32_t api_id,
                                                                  std::optional<std::string_view> session);
// The text without white space at both ends (the Unicode White_Space characters).
std::string trim_text(std::string_view text);
// The username trimmed of white space, without its leading "@"s; the case stays.
std::string normalise_username(std::string_view username);
async::Task<std::expected<FollowedChannels, AppError>> follow_channels(std::shared_ptr<TelegramAccountService> service,
                                                                       std::vector<domain::TelegramChannel> channels);
async::Task<std::expected<TelegramAccountStatus, AppError>> activate_session(
    std::optional<std::string> account_name, std::shared_ptr<TelegramAccountService> service,
    tgm::TelegramConnection connection, std::vector<domain::TelegramChannel> channels);
async::Task<void> restore_session(std::shared_ptr<TelegramAccountService> service,
                                  std::vector<domain::TelegramChannel> channels);
// Stops the session task (it logs its session out; its end is awaited, at most 5 s) and the
// sign-in in progress, forgets the session and resets the status. Fails only when the stored
// session could not be deleted (after the reset).
async::Task<std::expected<TelegramAccountStatus, AppError>> sign_out(std::shared_ptr<TelegramAccountService> service);
// The sign-out, then the API credentials deleted and the status reset to needsApiCredentials.
async::Task<std::expected<TelegramAccountStatus, AppError>> clear_credentials(
    std::shared_ptr<TelegramAccountService> service);
// The "newsAlerts" channels of the stored settings; empty without a database or on any failure.
async::Task<std::vector<domain::TelegramChannel>> stored_channels(AppState& state);

// The webview's address of a local file (asset scheme, the path percent-encoded).
std::optional<std::string> asset_url_for_path(const std::filesystem::path& path);
// Whether `address` is one `asset_url_for_path` gives for a file directly in `photos_dir`: the
// picture of a signed-in account's post, which kova saved itself.
bool is_saved_photo_address(std::string_view address, const std::filesystem::path& photos_dir);

// --- the application state ---

// The account service, or null when the vault did not open at start-up.
std::shared_ptr<TelegramAccountService> telegram_account(AppState& state);
// The set-up step's part: the service (its posts on the news feed's post queue), its start state,
// and the restore of a stored session with the stored channels.
void start_telegram_account(AppState& state, async::Runtime& runtime);

}  // namespace kova::app::telegram
