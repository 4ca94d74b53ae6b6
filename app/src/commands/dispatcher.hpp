// The command dispatcher: the one door from the pages to the backend's commands.
#pragma once

namespace kova::shell {
struct Invocation;
}

namespace kova::app {

struct CommandEnv;

// Looks the name up (exact, whole name): an unknown name, or one whose body is not built, is
// left to the shell (false). A command that runs at once has answered when this returns; a task
// command has been started on the environment's runtime and answers later.
bool dispatch_command(const CommandEnv& env, shell::Invocation& call);

}  // namespace kova::app
