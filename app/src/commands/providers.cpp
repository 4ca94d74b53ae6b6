// Wrappers of the provider settings commands.
#include "commands/args.hpp"
#include "commands/wrappers.hpp"
#include "kova/app/provider_credentials.hpp"
#include "kova/app/provider_tests.hpp"
#include "kova/app/update_commands.hpp"
#include "kova/app/state.hpp"
#include "kova/json/read.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app::commands {

namespace {

// Turns provider and update calls into calls on the application state and answers them. A wrapper
// first refuses a call without state, then reads its input if it takes one, calls the app function
// of the same name and sends back the result as JSON or the error. Input that cannot be read is
// answered as plain text, while an app error goes through answer. Storing a credential also wipes
// the secret from the call's arguments on each path.
void wipe_text(json::Value* v) {
  if (v != nullptr && v->is_string()) {
    auto& s = v->as_string();
    secret_store::wipe_memory(s.data(), s.size());
  }
}

// The credential value also sits in the call's arguments; it is wiped there once read.
void wipe_credential_argument(shell::Invocation& call) {
  if (!call.args.is_object()) return;
  json::Value* input = call.args.as_object().find("input");
  if (input == nullptr) return;
  // The input can be an object with a "value" member or an array with the value at index 2; a
  // two-element array has no such item and is left alone, and wipe_text skips null and non-string
  // values.
  if (input->is_object()) wipe_text(input->as_object().find("value"));
  if (input->is_array() && input->as_array().size() >= 3) wipe_text(&input->as_array()[2]);
}

}  // namespace

void get_provider_statuses(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto statuses = app::get_provider_statuses(*env.state);
  if (!statuses) return answer(call, std::unexpected(statuses.error()));
  answer(call, provider_statuses_to_json(*statuses));
}

void set_provider_credential(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) {
    // A refused call still carries the secret, so it is wiped before this early return too.
    wipe_credential_argument(call);
    return;
  }
  auto input = read_input<domain::SetProviderCredentialInput>(call);
  // Comes after read_input, which needs the text intact, and before the check of its result, so
  // that input that failed to parse is wiped as well.
  wipe_credential_argument(call);
  if (!input) {
    call.reply.error_text(input.error());
    return;
  }
  auto changed = app::set_provider_credential(*env.state, *input);
  if (!changed) return answer(call, std::unexpected(changed.error()));
  answer(call, provider_credential_status_to_json(*changed));
}

void delete_provider_credential(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto input = read_input<domain::DeleteProviderCredentialInput>(call);
  if (!input) {
    call.reply.error_text(input.error());
    return;
  }
  auto changed = app::delete_provider_credential(*env.state, *input);
  if (!changed) return answer(call, std::unexpected(changed.error()));
  answer(call, provider_credential_status_to_json(*changed));
}

void test_provider(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto input = read_input<domain::TestProviderInput>(call);
  if (!input) {
    call.reply.error_text(input.error());
    return;
  }
  auto result = app::test_provider(*env.state, *input);
  if (!result) return answer(call, std::unexpected(result.error()));
  answer(call, provider_test_result_json(*result));
}

void check_for_update(const CommandEnv& env, shell::Invocation& call) {
  if (!require_state(env, call)) return;
  auto offer = app::check_for_update(*env.state, default_update_deps(env.state->config().endpoints));
  if (!offer) return answer(call, std::unexpected(offer.error()));
  answer(call, update_notes_json(*offer));
}

}  // namespace kova::app::commands
