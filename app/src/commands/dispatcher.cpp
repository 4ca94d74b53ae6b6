// The dispatcher: table lookup, then the row's adapter.
#include "commands/dispatcher.hpp"

#include <unordered_map>

#include "commands/command_table.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app {

const CommandSpec* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

bool dispatch_command(const CommandEnv& env, shell::Invocation& call) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr || spec->handler.entry == nullptr) return false;
  // The adapter answers at once or starts the task, after the row's checks.
  spec->handler.entry(*spec, env, call);
  return true;
}

}  // namespace kova::app
