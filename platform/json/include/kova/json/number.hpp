// Number texts: the shortest round-trip forms of a double and exact integer parsing of a literal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::json {

// The result writer's form: positional for 1e-5 <= |x| < 1e16 (an integral value keeps ".0"),
// otherwise "d.ddde+X" / "de-X" with the exponent's sign always written. Zero is 0.0 / -0.0.
// Not-finite values have no text: callers write null.
std::string format_double(double value);
// The shortest round-trip text as the value-tree reader recognises it: like format_double but
// without the plus sign of a positive exponent ("1e16").
std::string shortest_double(double value);
// The plain positional shortest text, never with an exponent and without ".0" ("5", "1e20"
// becomes "100000000000000000000").
std::string plain_double(double value);
// How a floating-point value is named in a rejection ("floating point `12.5`"): the plain
// text with ".0" added when it has no point.
std::string float_words(double value);

// Exact parsing of a literal that is an optional '-' followed by digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// The nearest double of a JSON number literal (beyond the range: an infinity of its sign).
double parse_double(std::string_view text);
// True when the literal is an optional '-' and digits only (no fraction, no exponent).
bool is_whole_literal(std::string_view text);

}  // namespace kova::json
