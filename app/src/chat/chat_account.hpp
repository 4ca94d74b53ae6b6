// Bodies of the four account commands of the community chat.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/chat.hpp"
#include "kova/domain/chat_inputs.hpp"

namespace kova::app::commands {

async::Task<Result<domain::ChatAccountStatus>> get_chat_account_status(Context& ctx);
async::Task<Result<domain::ChatAccountStatus>> request_chat_code(Context& ctx, const domain::ChatEmailInput& input);
async::Task<Result<domain::ChatAccountStatus>> submit_chat_code(Context& ctx, const domain::ChatCodeInput& input);
async::Task<Result<domain::ChatAccountStatus>> sign_out_chat_account(Context& ctx);

}  // namespace kova::app::commands
