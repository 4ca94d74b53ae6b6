// Argument reading with the shell's texts, and the answer of a call.
#include "commands/args.hpp"

#include <charconv>
#include <cstdint>

#include "core/command_error.hpp"

namespace kova::app::commands {

// The bytes payload is ruled out first, because such a call has no arguments to look a key up in.
// On success the pointer refers into the call's own arguments, so it must not be used after the
// call is gone or moved.
std::expected<const json::Value*, std::string> argument(const shell::Invocation& call, std::string_view key) {
  if (call.bytes_payload) {
    return std::unexpected(json::invalid_args_text(key, call.command,
                                                   "command " + call.command + " expected a value for key " +
                                                       std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json::Value* v = call.args.find(key);
  if (v == nullptr)
    return std::unexpected(json::invalid_args_text(key, call.command, json::missing_key_text(call.command, key)));
  return v;
}

std::expected<shell::Channel, std::string> channel_argument(const shell::Invocation& call, std::string_view key) {
  auto v = argument(call, key);
  if (!v) return std::unexpected(v.error());
  // A value that is not an object leaves id null and falls through to the refusal at the end, as
  // do a missing "$channel" and one that is not a number.
  const json::Value* id = (*v)->is_object() ? (*v)->find("$channel") : nullptr;
  std::uint64_t number = 0;
  if (id != nullptr && id->is_number()) {
    // Digits only, and a value that fits: a 20-digit id is refused like any other bad reference.
    const std::string& text = id->number_text();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Reading stops at the first character that is not a digit without reporting an error, so the
    // end must be compared too: "12" is read whole, while "12.5" yields 12 with the end at the
    // point and is refused.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '-')
      return call.channel(number);
  }
  return std::unexpected(json::invalid_args_text(key, call.command, "invalid channel reference, expected {\"$channel\": <id>}"));
}

// After false the call has been answered, so the caller must return without answering again.
bool require_state(const CommandEnv& env, const shell::Invocation& call) {
  if (env.state != nullptr) return true;
  call.reply.error_text("state not managed for field `state` on command `" + call.command +
                        "`. You must call `.manage()` before using this command");
  return false;
}

// For errors that are command errors already; they are turned into JSON as they stand.
void reply(const shell::Invocation& call, std::expected<std::string, CommandError> result) {
  if (result) {
    call.reply.ok(std::move(*result));
  } else {
    call.reply.error(command_error_json(result.error()));
  }
}

// Differs from reply in the error type: an AppError first goes through app_error_to_command_error.
// A success string is sent unchanged in both, so it must be valid JSON already.
void answer(const shell::Invocation& call, std::expected<std::string, AppError> result) {
  if (result) call.reply.ok(std::move(*result));
  else call.reply.error(command_error_json(app_error_to_command_error(std::move(result.error()))));
}

}  // namespace kova::app::commands
