// Reading a number literal straight from JSON text (the text road's doubles).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kova::json {

// A literal without an exponent at the start of `text` ('-'? digits, '.' digits), scanned and
// converted in one pass: answers its length and sets `out`; answers 0 (nothing read) when the
// text does not start with one, and the tokenizer then reads it with its failures.
std::size_t scan_plain_double(std::string_view text, double& out);

// A whole literal at the start of `text` ('-'? digits, no fraction or exponent after them) of at
// most 19 digits: answers its length with its sign and magnitude; 0 (nothing read) otherwise.
std::size_t scan_plain_integer(std::string_view text, bool& negative, std::uint64_t& magnitude);

}  // namespace kova::json
