// The overall time limit of every command that waits on outside services. A command may chain
// many calls, each under its client's own limits; this one bounds the whole call, so a service
// that accepts and never answers (or answers a byte at a time) cannot hold the UI for minutes.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/command_error.hpp"

namespace kova::app::commands {

// The command's overall limit; none for commands that do not wait on the network (or that
// are bounded by a single call under its client's limits).
std::optional<std::chrono::seconds> network_limit(std::string_view command);

// What a command answers when its overall limit passes: the unavailable kind of its catalogue.
CommandError network_limit_error(std::string_view command);

}  // namespace kova::app::commands
