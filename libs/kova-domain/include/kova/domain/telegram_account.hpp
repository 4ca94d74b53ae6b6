// The Telegram account's records: the status every account command answers, its channel rows,
// and the sign-in inputs, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/json/read.hpp"

namespace kova::domain {

enum class TelegramAccountState : std::uint8_t {
  NeedsApiCredentials = 0,
  SignedOut = 1,
  AwaitingCode = 2,
  AwaitingPassword = 3,
  Connected = 4,
  Reconnecting = 5,
};
// "needsApiCredentials", "signedOut", ...
std::string_view telegram_account_state_name(TelegramAccountState state);

struct TelegramChannelStatus {
  std::string username;
  std::optional<std::string> title;
  bool pushed = false;
  std::optional<std::string> problem;

  bool operator==(const TelegramChannelStatus&) const = default;
};

struct TelegramAccountStatus {
  TelegramAccountState state = TelegramAccountState::NeedsApiCredentials;
  std::optional<std::string> account_name;
  std::optional<std::string> phone;
  std::optional<std::string> password_hint;
  std::optional<std::string> message;
  std::optional<std::uint32_t> retry_after_seconds;
  std::vector<TelegramChannelStatus> channels;

  bool operator==(const TelegramAccountStatus&) const = default;
};

// {"state", "accountName", "phone", "passwordHint", "message", "retryAfterSeconds", "channels"}
// with each channel {"username", "title", "pushed", "problem"}; absent values as null.
std::string serialize_telegram_account_status(const TelegramAccountStatus& status);

// The usernames of the channels the account delivers itself, in row order: only while it is
// connected (a reconnecting account delivers nothing, so its channels are read from their pages).
std::vector<std::string> pushed_channel_usernames(const TelegramAccountStatus& status);

struct TelegramApiCredentialsInput {
  std::int32_t api_id = 0;
  std::string api_hash;
};
struct TelegramPhoneInput {
  std::string phone;
};
struct TelegramCodeInput {
  std::string code;
};
struct TelegramPasswordInput {
  std::string password;
};

const kova::json::Record<TelegramApiCredentialsInput>& json_record(std::type_identity<TelegramApiCredentialsInput>);
const kova::json::Record<TelegramPhoneInput>& json_record(std::type_identity<TelegramPhoneInput>);
const kova::json::Record<TelegramCodeInput>& json_record(std::type_identity<TelegramCodeInput>);
const kova::json::Record<TelegramPasswordInput>& json_record(std::type_identity<TelegramPasswordInput>);

}  // namespace kova::domain
