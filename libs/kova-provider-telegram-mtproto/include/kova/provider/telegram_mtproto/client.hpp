// The signed-in account's layer over our MTProto client: connecting from a stored session, the
// error type with its short texts, the sign-in steps, following channels, the update stream with
// its catch-up, photo downloads, and the records made from Telegram's objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/mtproto/client.hpp"
#include "kova/provider/telegram/parse.hpp"
#include "kova/provider/telegram_mtproto/session.hpp"

namespace kova::async {
class CancellationToken;
}

namespace kova::provider::telegram_mtproto {

using kova::provider::telegram::TelegramChannelPost;

enum class TelegramErrorKind : std::uint8_t {
  Unreachable,
  ApiCredentialsRefused,
  PhoneRejected,
  CodeRejected,
  PasswordRejected,
  NoAccount,
  FloodWait,
  ChannelNotJoinable,
  Session,
};

struct TelegramError {
  TelegramErrorKind kind = TelegramErrorKind::Unreachable;
  std::string detail;         // Unreachable: the underlying text; ChannelNotJoinable: the username
  std::uint32_t seconds = 0;  // FloodWait
  SessionError session = SessionError::Unreadable;

  static TelegramError unreachable(std::string text) { return {TelegramErrorKind::Unreachable, std::move(text)}; }
  static TelegramError of(TelegramErrorKind kind) { return {kind, {}}; }
  bool operator==(const TelegramError&) const = default;
};

// "Telegram is unreachable: ...", "that login code was not accepted", ...
std::string sign_in_error_text(const TelegramError& error);
// Telegram's refusal by its exact name (the number of FLOOD_WAIT_30 is its value); anything else
// is Unreachable with the client's own description.
TelegramError classify_rpc_error(const mtproto::RpcFailure& failure);

// Where a data centre is dialled: the endpoint table's row or the session's stored address.
using DcResolver = std::function<std::optional<mtproto::DcAddress>(std::int32_t dc, const std::optional<DcOption>& stored)>;

struct ConnectOptions {
  std::int32_t api_id = 0;
  std::vector<mtproto::RsaPublicKey> server_keys;
  DcResolver resolve;
  std::chrono::milliseconds transport_retry{1000};
  std::chrono::seconds call_timeout{60};
};

// An open client over one session store; used by one task at a time.
struct TelegramConnection {
  std::int32_t api_id = 0;
  std::shared_ptr<TelegramSessionStore> store;
  std::shared_ptr<mtproto::MtprotoClient> client;
  bool update_receiver = true;  // given out once, to an update stream
};

// Fails only on a stored text that cannot be read; network failures show on the first request.
std::expected<TelegramConnection, TelegramError> connect_client(const ConnectOptions& options,
                                                                std::optional<std::string_view> session_text);
// Closes the connection; never fails.
async::Task<void> disconnect(TelegramConnection connection);

// The session text with the change count it was taken at; the caller marks it saved once stored.
std::expected<SessionText, TelegramError> session_to_json(const TelegramSessionStore& store);
bool session_changed(const TelegramSessionStore& store);

// updates.getState: true when Telegram answers, false on its 401, else the classified failure.
async::Task<std::expected<bool, TelegramError>> check_authorised(TelegramConnection& connection);

// --- sign-in ---

struct LoginToken {
  std::string phone;
  std::string phone_code_hash;
};
struct PasswordStep {
  std::int64_t srp_id = 0;
  mtproto::Bytes salt1, salt2, p, srp_b;
  std::uint32_t g = 0;
  std::optional<std::string> hint;
};
struct SignedInUser {
  std::int64_t id = 0;
  std::optional<std::string> first_name, last_name, username;
  bool empty = false;  // userEmpty: no details
};
// A sign-in step's failure before it is classified.
struct SignUpRequired {};
struct PasswordOutOfSequence {};
using SignInFailure = std::variant<mtproto::RpcFailure, SignUpRequired, PasswordOutOfSequence>;
TelegramError sign_in_error_from(const SignInFailure& failure);

async::Task<std::expected<LoginToken, mtproto::RpcFailure>> request_login_code(TelegramConnection& connection,
                                                                               std::string phone,
                                                                               std::string api_hash);
async::Task<std::expected<std::variant<SignedInUser, PasswordStep>, SignInFailure>> sign_in(
    TelegramConnection& connection, LoginToken token, std::string code);
async::Task<std::expected<SignedInUser, SignInFailure>> check_password(TelegramConnection& connection,
                                                                       PasswordStep step, std::string password);
// auth.logOut; the answer is not looked at.
async::Task<void> log_out(TelegramConnection& connection);

// The account's display name and id.
std::pair<std::string, std::int64_t> account_display_name(const SignedInUser& user);
std::optional<std::string> password_hint(const PasswordStep& step);

// --- following ---

struct ResolvedPeer {
  std::int64_t id = 0;  // the positive id
  std::int64_t key = 0;  // the session store's peer key
  std::optional<std::string> title;
  bool channel = false;
};
// None when the username names nothing (USERNAME_NOT_OCCUPIED).
async::Task<std::expected<std::optional<ResolvedPeer>, mtproto::RpcFailure>> resolve_username(
    TelegramConnection& connection, std::string username);
async::Task<std::expected<void, TelegramError>> join_channel(TelegramConnection& connection, const ResolvedPeer& peer);

// --- updates ---

// A new message of a channel or chat as the update stream delivers it.
struct IncomingMessage {
  std::int64_t chat_id = 0;  // the channel's (or user's, chat's) positive id
  bool channel = false;
  mtproto::TlObjectPtr message;  // message or messageService
};

class UpdateStream {
 public:
  // Takes the connection's update receiver; catch-up runs from the stored update state.
  explicit UpdateStream(TelegramConnection& connection);
  // The next new message; none when the deadline passed or the token was cancelled first. A
  // failure of the connection ends the stream.
  async::Task<std::optional<std::expected<IncomingMessage, TelegramError>>> next(async::Instant deadline,
                                                                                const async::CancellationToken& stop);
  // The stream's update state, written whole into the session store.
  std::expected<void, std::string> sync_update_state();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The largest size of the message's photo, downloaded in 512 KiB parts on the photo's data
// centre; the text of the failure.
async::Task<std::expected<void, std::string>> download_photo(TelegramConnection& connection,
                                                             const mtproto::TlObject& message,
                                                             std::filesystem::path path);
bool has_photo(const mtproto::TlObject& message);

TelegramChannelPost channel_post_from_message(std::string_view username, const mtproto::TlObject& message);

// One post the pump answers: the followed channel's username, the post, and the photo file when
// one was saved.
struct PumpedPost {
  std::string username;
  TelegramChannelPost post;
  std::optional<std::filesystem::path> photo;
};
// The followed channels: channel id -> normalised username.
using FollowedMap = std::map<std::int64_t, std::string>;
// Takes messages from the stream until one is a new post of a followed channel with text: its
// photo (if any) is saved as <username>-<id>.jpg in the folder (cut after 30 s), and the post
// answered. None when the deadline passed or the token was cancelled before a message was taken;
// a message once taken is handled to its end.
async::Task<std::optional<std::expected<PumpedPost, TelegramError>>> run_update_pump(
    UpdateStream& stream, TelegramConnection& connection, const FollowedMap& followed,
    const std::filesystem::path& photo_folder, async::Instant deadline, const async::CancellationToken& stop);

}  // namespace kova::provider::telegram_mtproto
