// The dispatcher: table lookup, then the wrapper at once or as a task.
#include "kova/app/dispatcher.hpp"

#include <memory>
#include <unordered_map>

#include "commands/command_table.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app {

// Commands are found by name through an index built once, on the first lookup, and then run at
// once or handed to the spawner. The index points into the command table, whose entries must stay
// in place.
const CommandSpec* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

bool dispatch_command(const CommandEnv& env, const TaskSpawner& spawn, shell::Invocation& call) {
  const CommandSpec* spec = find_command(call.command);
  // Returning false happens before the call is moved, so the caller still owns it intact.
  if (spec == nullptr || spec->handler == nullptr) return false;
  if (spec->runs == Runs::AtOnce) {
    spec->handler(env, call);
    return true;
  }
  // The task may outlive this function, so it owns the invocation and a copy of env; the caller's
  // call is left moved-from.
  auto moved = std::make_shared<shell::Invocation>(std::move(call));
  spawn([handler = spec->handler, env, moved] { handler(env, *moved); });
  return true;
}

}  // namespace kova::app
