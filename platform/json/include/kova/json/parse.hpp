// Parsing JSON text into a Value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kova/json/error.hpp"
#include "kova/json/value.hpp"

namespace kova::json {

struct ParseOptions {
  int nesting_budget = 128;  // as TokenizerOptions
  // Free JSON values of stored documents hold an integer literal that fits 64 bits as that
  // integer, so "-0" comes back as "0"; every other literal keeps its characters.
  bool canonical_integers = false;
};

// Parses one document (whitespace around it allowed, nothing else). Repeated keys keep the
// last value; failures carry their line and column.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// Reads an embedded JSON text as a free value and writes it back compact and canonical:
// no whitespace, members in byte order of keys, "-0" as 0, other numbers as written.
std::expected<std::string, Error> normalize(std::string_view text, int nesting_budget = 128);

}  // namespace kova::json
