// Builds a Value from a tokenizer's tokens (used by parse and by the text road's free values).
#pragma once

#include <expected>

#include "kova/json/error.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/value.hpp"

namespace kova::json {

std::expected<Value, Error> build_value(Tokenizer& tok, bool canonical_integers);

}  // namespace kova::json
