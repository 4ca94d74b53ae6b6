// Builds a Value from a tokenizer's tokens (used by parse and by the text road's free values).
#pragma once

#include <expected>

#include "kova/json/error.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/value.hpp"

namespace kova::json {

// Reads one value from the tokenizer's current place. A whole document must hold only
// whitespace after it; otherwise the tokenizer stops right after the value.
std::expected<Value, Error> build_value(Tokenizer& tok, bool canonical_integers, bool whole_document);

}  // namespace kova::json
