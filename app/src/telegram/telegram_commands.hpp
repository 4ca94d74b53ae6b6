// Bodies of the Telegram account commands: the status, the API credentials, the sign-in steps
// (login code, code, two-step password) and the sign-out. Each answers the whole account status.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/telegram_account.hpp"

namespace kova::app::commands {

Result<JsonText> get_telegram_account_status(Context& ctx);
Result<JsonText> set_telegram_api_credentials(Context& ctx, const domain::TelegramApiCredentialsInput& input);
async::Task<Result<JsonText>> clear_telegram_api_credentials(Context& ctx);
async::Task<Result<JsonText>> request_telegram_login_code(Context& ctx, const domain::TelegramPhoneInput& input);
async::Task<Result<JsonText>> submit_telegram_login_code(Context& ctx, const domain::TelegramCodeInput& input);
async::Task<Result<JsonText>> submit_telegram_password(Context& ctx, const domain::TelegramPasswordInput& input);
async::Task<Result<JsonText>> sign_out_telegram_account(Context& ctx);

// Overwrites the secrets of the arguments (API hash, login code, password) once read.
void wipe_telegram_secret_argument(shell::Invocation& call);

}  // namespace kova::app::commands
