// Reading a call's context and arguments the way every wrapper does, and answering it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/adapter.hpp"
#include "commands/command_table.hpp"
#include "core/app_error.hpp"
#include "core/command_error.hpp"
#include "kova/json/read.hpp"
#include "kova/json/value.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::commands {

// The value under the key, or the shell's argument error text (already wrapped).
std::expected<const json::Value*, std::string> argument(const shell::Invocation& call, std::string_view key);
// A text argument (the adapter's reader: texts and records go the same road).
inline std::expected<std::string, std::string> text_argument(const shell::Invocation& call, std::string_view key) {
  return detail::read_one<std::string>(call, key);
}
// A channel argument: {"$channel": <id>}.
std::expected<shell::Channel, std::string> channel_argument(const shell::Invocation& call, std::string_view key);

// The argument "input" read as the record R, or the shell's argument error text.
template <class R>
std::expected<R, std::string> read_input(const shell::Invocation& call) {
  return detail::read_one<R>(call, "input");
}

// False, with the shell's answer, when the application state was never handed to it.
bool require_state(const CommandEnv& env, const shell::Invocation& call);

// Answers the call with the JSON of a result, or the command error of an AppError.
void answer(const shell::Invocation& call, std::expected<std::string, AppError> result);
// Answers the call with the JSON of a result, or the command error.
void reply(const shell::Invocation& call, std::expected<std::string, CommandError> result);

}  // namespace kova::app::commands
