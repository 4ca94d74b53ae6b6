// Reading a call's context and arguments the way every wrapper does, and answering it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "kova/app/app_error.hpp"
#include "kova/app/command_error.hpp"
#include "kova/json/read.hpp"
#include "kova/json/value.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::commands {

// The value under the key, or the shell's argument error text (already wrapped).
std::expected<const json::Value*, std::string> argument(const shell::Invocation& call, std::string_view key);
// The shell's argument error text of a call that carries raw bytes instead of an object.
std::string bytes_payload_text(const shell::Invocation& call, std::string_view key);

// The argument under the key read as T, or the shell's argument error text. Texts and records
// go the same road (the value road's readers), so their failures use the same words.
template <class T>
std::expected<T, std::string> read_argument(const shell::Invocation& call, std::string_view key) {
  if (call.bytes_payload) return std::unexpected(bytes_payload_text(call, key));
  return json::read_argument<T>(call.args, call.command, key);
}
// A text argument.
inline std::expected<std::string, std::string> text_argument(const shell::Invocation& call, std::string_view key) {
  return read_argument<std::string>(call, key);
}
// A channel argument: {"$channel": <id>}.
std::expected<shell::Channel, std::string> channel_argument(const shell::Invocation& call, std::string_view key);

// The argument "input" read as the record R, or the shell's argument error text.
template <class R>
std::expected<R, std::string> read_input(const shell::Invocation& call) {
  return read_argument<R>(call, "input");
}

// False, with the shell's answer, when the application state was never handed to it.
bool require_state(const CommandEnv& env, const shell::Invocation& call);

// Answers the call with the JSON of a result, or the command error of an AppError.
void answer(const shell::Invocation& call, std::expected<std::string, AppError> result);
// Answers the call with the JSON of a result, or the command error.
void reply(const shell::Invocation& call, std::expected<std::string, CommandError> result);

}  // namespace kova::app::commands
