// Argument reading with the shell's texts, and the answer of a call.
#include "commands/args.hpp"

#include <charconv>
#include <cstdint>

#include "kova/app/command_error.hpp"

namespace kova::app::commands {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

namespace {

std::string type_words(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case json::Kind::number: {
      const auto& t = v.number_text();
      bool integer = t.find_first_of(".eE") == std::string::npos;
      return (integer ? "integer `" : "floating point `") + t + "`";
    }
    case json::Kind::string: return "string \"" + v.as_string() + "\"";
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  return "value";
}

}  // namespace

std::expected<const json::Value*, std::string> argument(const shell::Invocation& call, std::string_view key) {
  if (call.bytes_payload) {
    return std::unexpected(invalid_args_text(
        call.command, key,
        "command " + call.command + " expected a value for key " + std::string(key) +
            " but the IPC call used a bytes payload"));
  }
  const json::Value* v = call.args.is_object() ? call.args.find(key) : nullptr;
  if (v == nullptr)
    return std::unexpected(
        invalid_args_text(call.command, key, "command " + call.command + " missing required key " + std::string(key)));
  return v;
}

std::expected<std::string, std::string> text_argument(const shell::Invocation& call, std::string_view key) {
  auto v = argument(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string())
    return std::unexpected(invalid_args_text(call.command, key, "invalid type: " + type_words(**v) + ", expected a string"));
  return (*v)->as_string();
}

std::expected<shell::Channel, std::string> channel_argument(const shell::Invocation& call, std::string_view key) {
  auto v = argument(call, key);
  if (!v) return std::unexpected(v.error());
  const json::Value* id = (*v)->is_object() ? (*v)->find("$channel") : nullptr;
  std::uint64_t number = 0;
  if (id != nullptr && id->is_number()) {
    // Digits only, and a value that fits: a 20-digit id is refused like any other bad reference.
    const std::string& text = id->number_text();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '-')
      return call.channel(number);
  }
  return std::unexpected(invalid_args_text(call.command, key, "invalid channel reference, expected {\"$channel\": <id>}"));
}

bool require_state(const CommandEnv& env, const shell::Invocation& call) {
  if (env.state != nullptr) return true;
  call.reply.error_text("state not managed for field `state` on command `" + call.command +
                        "`. You must call `.manage()` before using this command");
  return false;
}

void reply(const shell::Invocation& call, std::expected<std::string, CommandError> result) {
  if (result) {
    call.reply.ok(std::move(*result));
  } else {
    call.reply.error(command_error_json(result.error()));
  }
}

void answer(const shell::Invocation& call, std::expected<std::string, AppError> result) {
  if (result) call.reply.ok(std::move(*result));
  else call.reply.error(command_error_json(app_error_to_command_error(std::move(result.error()))));
}

}  // namespace kova::app::commands
