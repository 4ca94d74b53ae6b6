// Bodies of the provider settings commands and the connection test.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/provider_credentials.hpp"

namespace kova::app::commands {

Result<JsonText> get_provider_statuses(Context& ctx);
Result<JsonText> set_provider_credential(Context& ctx, domain::SetProviderCredentialInput& input);
// The credential value also sits in the call's arguments: wiped there once read, on every path.
void wipe_credential_argument(shell::Invocation& call);
Result<JsonText> delete_provider_credential(Context& ctx, const domain::DeleteProviderCredentialInput& input);
async::Task<Result<JsonText>> test_provider(Context& ctx, const domain::TestProviderInput& input);

}  // namespace kova::app::commands
