// The one failure value of the JSON reader: a message and, on the text road, where it happened.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kova::json {

// Line counted from 1, column in bytes from the start of that line (0 before its first byte).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;
  // Set only for failures met while reading JSON text; value-tree readers name no place.
  std::optional<Position> position;

  // The message, followed by " at line L column C" when the failure has a place.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace kova::json
