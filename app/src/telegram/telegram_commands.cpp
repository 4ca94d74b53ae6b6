// The Telegram account commands.
#include "telegram/telegram_commands.hpp"

#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "telegram/telegram_account.hpp"

namespace kova::app::commands {

namespace {

namespace tg = kova::app::telegram;
namespace tgm = kova::provider::telegram_mtproto;

// Runs the sign-in as separate commands that share one pending slot on the account service.
// Requesting a code fills the slot with a connection and a login token; submitting the code either
// finishes the sign-in or swaps the token for a password step, which the password command then
// uses. Finishing moves the connection out of the slot and hands it to the session activation.
// Commands sent out of this order find the slot incomplete and answer kAskForCode.
constexpr std::string_view kAskForCode = "Ask Telegram for a new login code first.";

CommandError failed(AppError error) { return app_error_to_command_error(std::move(error)); }

// Turns a null service into CredentialVaultUnavailable, so a caller that has checked the result
// can dereference the pointer without a second test.
std::expected<std::shared_ptr<tg::TelegramAccountService>, CommandError> account(Context& ctx) {
  auto service = tg::telegram_account(ctx.state());
  if (!service) return std::unexpected(failed(AppError(AppErrorKind::CredentialVaultUnavailable)));
  return service;
}

JsonText answer(const domain::TelegramAccountStatus& status) {
  return JsonText{domain::serialize_telegram_account_status(status)};
}

// Overwrites the characters in place; the length stays the same, and copies made earlier are not
// reached.
void wipe_string(std::string& s) { secret_store::wipe_memory(s.data(), s.size()); }

// After an accepted code or password: the connection leaves the slot, only the phone stays.
async::Task<Result<JsonText>> activate(std::shared_ptr<tg::TelegramAccountService> service, Context& ctx,
                                       const tgm::SignedInUser& user, tgm::TelegramConnection connection,
                                       std::vector<domain::TelegramChannel> channels) {
  auto name = tgm::account_display_name(user).first;
  auto activating = tg::activate_session(std::move(name), service, std::move(connection), std::move(channels));
  auto status = co_await std::move(activating);
  (void)ctx;
  if (!status) co_return std::unexpected(failed(status.error()));
  co_return answer(*status);
}

}  // namespace

// Touches only string values directly under "input". Arguments of another shape and missing keys
// are passed over, so a call that carries no secret is left unchanged.
void wipe_telegram_secret_argument(shell::Invocation& call) {
  if (!call.args.is_object()) return;
  json::Value* input = call.args.as_object().find("input");
  if (input == nullptr || !input->is_object()) return;
  for (const char* key : {"apiHash", "code", "password"}) {
    json::Value* v = input->as_object().find(key);
    if (v != nullptr && v->is_string()) wipe_string(v->as_string());
  }
}

Result<JsonText> get_telegram_account_status(Context& ctx) {
  auto service = account(ctx);
  if (!service) return std::unexpected(service.error());
  return answer(tg::status_snapshot(**service));
}

Result<JsonText> set_telegram_api_credentials(Context& ctx, const domain::TelegramApiCredentialsInput& input) {
  auto service = account(ctx);
  if (!service) return std::unexpected(service.error());
  auto status = tg::set_api_credentials(**service, input.api_id, input.api_hash);
  if (!status) return std::unexpected(failed(status.error()));
  return answer(*status);
}

async::Task<Result<JsonText>> clear_telegram_api_credentials(Context& ctx) {
  auto service = account(ctx);
  if (!service) co_return std::unexpected(service.error());
  auto clearing = tg::clear_credentials(*service);
  auto status = co_await std::move(clearing);
  if (!status) co_return std::unexpected(failed(status.error()));
  co_return answer(*status);
}

async::Task<Result<JsonText>> sign_out_telegram_account(Context& ctx) {
  auto service = account(ctx);
  if (!service) co_return std::unexpected(service.error());
  auto signing_out = tg::sign_out(*service);
  auto status = co_await std::move(signing_out);
  if (!status) co_return std::unexpected(failed(status.error()));
  co_return answer(*status);
}

async::Task<Result<JsonText>> request_telegram_login_code(Context& ctx, const domain::TelegramPhoneInput& input) {
  auto service = account(ctx);
  if (!service) co_return std::unexpected(service.error());
  std::string trimmed_phone = tg::trim_text(input.phone);
  if (trimmed_phone.empty())
    co_return std::unexpected(failed(AppError(AppErrorKind::TelegramAccount, "Enter the phone number of the Telegram account.")));
  auto credentials = tg::read_api_credentials(**service);
  if (!credentials) co_return std::unexpected(failed(credentials.error()));
  auto session = tg::read_stored_session(**service);
  if (!session) co_return std::unexpected(failed(session.error()));
  std::optional<std::string_view> text;
  // The view points into the stored session's own buffer, so that session has to stay alive until
  // connect has returned. Without a stored session the view stays empty and connect gets nullopt.
  if (*session) text = (*session)->get();
  auto connection = tg::connect(**service, credentials->api_id, text);
  // Destroys the session text, and its destructor wipes it. This also covers a failed connect, as
  // it comes before the error check.
  session->reset();
  if (!connection) co_return std::unexpected(failed(tg::telegram_text_to_string(connection.error())));
  auto requesting = tgm::request_login_code(*connection, trimmed_phone, credentials->api_hash.get());
  auto token = co_await std::move(requesting);
  // Wiped once the request has ended, whether it succeeded or not; on the earlier returns the
  // SecretText destructor does it.
  credentials->api_hash.wipe();
  if (!token) {
    const auto error = tgm::classify_rpc_error(token.error());
    // The new connection has not reached the pending slot yet, so it is closed here. An earlier
    // sign-in still waiting in the slot is left as it was.
    auto closing = tgm::disconnect(std::move(*connection));
    co_await std::move(closing);
    co_return std::unexpected(failed(tg::record_error(**service, error)));
  }
  {
    // The lock covers just these assignments and is released by the closing brace, before the
    // status changes. All four fields change together, so no other command sees the new connection
    // with the old token.
    auto pending = co_await (*service)->pending.lock();
    pending->connection = std::move(*connection);
    pending->login_token = std::move(*token);
    // A password step left from an earlier attempt belongs to the replaced connection and must not
    // be paired with this one.
    pending->password_token.reset();
    pending->phone = trimmed_phone;
  }
  tg::set_phone(**service, trimmed_phone);
  tg::set_state(**service, domain::TelegramAccountState::AwaitingCode);
  co_return answer(tg::status_snapshot(**service));
}

async::Task<Result<JsonText>> submit_telegram_login_code(Context& ctx, const domain::TelegramCodeInput& input) {
  auto service = account(ctx);
  if (!service) co_return std::unexpected(service.error());
  // The channels are read before the lock is taken, so the slot is not held during the settings
  // read.
  auto reading = tg::stored_channels(ctx.state());
  auto channels = co_await std::move(reading);
  // Held across the sign-in call below, so a new code request cannot replace the connection while
  // it is in use.
  auto pending = co_await (*service)->pending.lock();
  if (!pending->connection || !pending->login_token) {
    pending.unlock();
    co_return std::unexpected(failed(AppError(AppErrorKind::TelegramAccount, std::string(kAskForCode))));
  }
  std::string code = tg::trim_text(input.code);
  auto signing_in = tgm::sign_in(*pending->connection, *pending->login_token, code);
  wipe_string(code);
  auto outcome = co_await std::move(signing_in);
  // Connection and login token stay in the slot on failure, so another code can be submitted
  // without requesting a new one.
  if (!outcome) {
    pending.unlock();
    co_return std::unexpected(failed(tg::record_error(**service, tgm::sign_in_error_from(outcome.error()))));
  }
  if (auto* step = std::get_if<tgm::PasswordStep>(&*outcome)) {
    // The hint is read first because the next line moves the step away.
    auto hint = tgm::password_hint(*step);
    pending->password_token = std::move(*step);
    // Without the token, submitting a code again answers kAskForCode, while the connection stays
    // for the password.
    pending->login_token.reset();
    pending.unlock();
    tg::set_password_hint(**service, std::move(hint));
    tg::set_state(**service, domain::TelegramAccountState::AwaitingPassword);
    co_return answer(tg::status_snapshot(**service));
  }
  const auto user = std::get<tgm::SignedInUser>(*outcome);
  tgm::TelegramConnection connection = std::move(*pending->connection);
  // Moving out of an optional leaves it engaged, so the reset is needed for later commands to see
  // that the connection is gone.
  pending->connection.reset();
  pending->login_token.reset();
  pending->password_token.reset();
  // Released before the activation, which works on the local connection and does not need the
  // slot.
  pending.unlock();
  auto activating = activate(*service, ctx, user, std::move(connection), std::move(channels));
  co_return co_await std::move(activating);
}

async::Task<Result<JsonText>> submit_telegram_password(Context& ctx, const domain::TelegramPasswordInput& input) {
  auto service = account(ctx);
  if (!service) co_return std::unexpected(service.error());
  auto reading = tg::stored_channels(ctx.state());
  auto channels = co_await std::move(reading);
  auto pending = co_await (*service)->pending.lock();
  // The step serves one attempt. It leaves the slot before the password is checked, so after a
  // rejected password the next submission answers kAskForCode and the user starts again with a new
  // code.
  auto step = std::move(pending->password_token);
  pending->password_token.reset();
  if (!step || !pending->connection) {
    pending.unlock();
    co_return std::unexpected(failed(AppError(AppErrorKind::TelegramAccount, std::string(kAskForCode))));
  }
  // The password is used exactly as typed.
  std::string password = input.password;
  auto checking = tgm::check_password(*pending->connection, std::move(*step), password);
  wipe_string(password);
  auto outcome = co_await std::move(checking);
  if (!outcome) {
    pending.unlock();
    co_return std::unexpected(failed(tg::record_error(**service, tgm::sign_in_error_from(outcome.error()))));
  }
  tgm::TelegramConnection connection = std::move(*pending->connection);
  pending->connection.reset();
  pending->login_token.reset();
  pending.unlock();
  auto activating = activate(*service, ctx, *outcome, std::move(connection), std::move(channels));
  co_return co_await std::move(activating);
}

}  // namespace kova::app::commands
