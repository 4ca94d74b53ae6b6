// The command dispatcher: the one door from the pages to the backend's commands.
#pragma once

#include <functional>

namespace kova::shell {
struct Invocation;
}

namespace kova::app {

struct CommandEnv;

// Starts a task on the asynchronous runtime.
using TaskSpawner = std::function<void(std::function<void()>)>;

// Looks the name up (exact, whole name): an unknown name, or one whose wrapper is not built, is
// left to the shell (false). A command that runs at once has answered when this returns; a task
// command has been started and answers later.
bool dispatch_command(const CommandEnv& env, const TaskSpawner& spawn, shell::Invocation& call);

}  // namespace kova::app
