// The Telegram account's status writer and the field tables of its inputs.
#include "kova/domain/telegram_account.hpp"

#include "kova/json/writer.hpp"

namespace kova::domain {

using kova::json::field;
using kova::json::Record;

std::string_view telegram_account_state_name(TelegramAccountState state) {
  switch (state) {
    case TelegramAccountState::NeedsApiCredentials: return "needsApiCredentials";
    case TelegramAccountState::SignedOut: return "signedOut";
    case TelegramAccountState::AwaitingCode: return "awaitingCode";
    case TelegramAccountState::AwaitingPassword: return "awaitingPassword";
    case TelegramAccountState::Connected: return "connected";
    case TelegramAccountState::Reconnecting: return "reconnecting";
  }
  return "needsApiCredentials";
}

namespace {

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) w.string(*value);
  else w.null();
}

}  // namespace

std::string serialize_telegram_account_status(const TelegramAccountStatus& status) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("state").string(telegram_account_state_name(status.state));
  optional_text(w, "accountName", status.account_name);
  optional_text(w, "phone", status.phone);
  optional_text(w, "passwordHint", status.password_hint);
  optional_text(w, "message", status.message);
  w.key("retryAfterSeconds");
  if (status.retry_after_seconds) w.integer(*status.retry_after_seconds);
  else w.null();
  w.key("channels").begin_array();
  for (const auto& c : status.channels) {
    w.begin_object();
    w.key("username").string(c.username);
    optional_text(w, "title", c.title);
    w.key("pushed").boolean(c.pushed);
    optional_text(w, "problem", c.problem);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::vector<std::string> pushed_channel_usernames(const TelegramAccountStatus& status) {
  std::vector<std::string> out;
  if (status.state != TelegramAccountState::Connected) return out;
  for (const auto& channel : status.channels) {
    if (channel.pushed) out.push_back(channel.username);
  }
  return out;
}

const Record<TelegramApiCredentialsInput>& json_record(std::type_identity<TelegramApiCredentialsInput>) {
  static const Record<TelegramApiCredentialsInput> record{"TelegramApiCredentialsInput", {
      field<&TelegramApiCredentialsInput::api_id>("apiId"),
      field<&TelegramApiCredentialsInput::api_hash>("apiHash"),
  }};
  return record;
}

const Record<TelegramPhoneInput>& json_record(std::type_identity<TelegramPhoneInput>) {
  static const Record<TelegramPhoneInput> record{"TelegramPhoneInput", {
      field<&TelegramPhoneInput::phone>("phone"),
  }};
  return record;
}

const Record<TelegramCodeInput>& json_record(std::type_identity<TelegramCodeInput>) {
  static const Record<TelegramCodeInput> record{"TelegramCodeInput", {
      field<&TelegramCodeInput::code>("code"),
  }};
  return record;
}

const Record<TelegramPasswordInput>& json_record(std::type_identity<TelegramPasswordInput>) {
  static const Record<TelegramPasswordInput> record{"TelegramPasswordInput", {
      field<&TelegramPasswordInput::password>("password"),
  }};
  return record;
}

}  // namespace kova::domain
