// Bodies of the provider settings commands and the connection test.
#include "providers/providers.hpp"

#include "providers/provider_credentials.hpp"
#include "providers/provider_tests.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/http/library.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app::commands {

namespace {

void wipe_text(json::Value* v) {
  if (v != nullptr && v->is_string()) {
    auto& s = v->as_string();
    secret_store::wipe_memory(s.data(), s.size());
  }
}

}  // namespace

void wipe_credential_argument(shell::Invocation& call) {
  if (!call.args.is_object()) return;
  json::Value* input = call.args.as_object().find("input");
  if (input == nullptr) return;
  if (input->is_object()) wipe_text(input->as_object().find("value"));
  if (input->is_array() && input->as_array().size() >= 3) wipe_text(&input->as_array()[2]);
}

Result<JsonText> get_provider_statuses(Context& ctx) {
  auto statuses = app::get_provider_statuses(ctx.state());
  if (!statuses) return std::unexpected(app_error_to_command_error(statuses.error()));
  return JsonText{provider_statuses_to_json(*statuses)};
}

Result<JsonText> set_provider_credential(Context& ctx, domain::SetProviderCredentialInput& input) {
  auto changed = app::set_provider_credential(ctx.state(), input);
  if (!changed) return std::unexpected(app_error_to_command_error(changed.error()));
  // A key is entered to be used: its provider's test and first requests follow, so the HTTP
  // library opens now, beside the vault's write, rather than inside the first of them. A failure
  // is theirs to tell.
  (void)http::open_library();
  return JsonText{provider_credential_status_to_json(*changed)};
}

Result<JsonText> delete_provider_credential(Context& ctx, const domain::DeleteProviderCredentialInput& input) {
  auto changed = app::delete_provider_credential(ctx.state(), input);
  if (!changed) return std::unexpected(app_error_to_command_error(changed.error()));
  return JsonText{provider_credential_status_to_json(*changed)};
}

async::Task<Result<JsonText>> test_provider(Context& ctx, const domain::TestProviderInput& input) {
  auto result = co_await app::test_provider(ctx.state(), input);
  if (!result) co_return std::unexpected(app_error_to_command_error(result.error()));
  co_return JsonText{provider_test_result_json(*result)};
}

}  // namespace kova::app::commands
