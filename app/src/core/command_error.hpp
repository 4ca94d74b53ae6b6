// The error object that the UI receives for every failed command.
#pragma once

#include <string>

namespace kova::app {

struct CommandError {
  std::string code;     // stable snake_case identifier, e.g. "storage_unavailable"
  std::string message;  // the words shown to the user
  bool retryable = false;

  bool operator==(const CommandError&) const = default;
};

// {"code":...,"message":...,"retryable":true|false}: exactly these keys, in this order.
std::string command_error_json(const CommandError& error);

}  // namespace kova::app
