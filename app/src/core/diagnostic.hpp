// Diagnostic forms of values in log lines and cache keys: a variant's declared PascalCase
// name, its carried values in parentheses or its named fields in braces.
//
// Each enumeration offers `diagnostic_name` (or a `diagnostic` member) next to its own type:
//   AppEnvironment                      kova/app/config.hpp
//   AppError                            kova/app/app_error.hpp (AppError::diagnostic)
//   domain enumerations, DomainError    kova/app/enum_diagnostics.hpp (ProviderId, AssetClass,
//                                       AlertParameter, ChartDailyRange, ...)
//   StorageError                        kova/storage/storage_error.hpp
//   ChatError kinds                     kova/provider/chat/chat_error.hpp
// The connection-test result, the broker link state, the order stream scope, the order
// follow-up and portfolio read reasons, the chart history window and the stream hub state
// get theirs beside their types as those components are built, using the helpers below for
// carried values and fields.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kova::app {

// The text in double quotes, escaped as a string literal: double quote, backslash and
// control characters get a backslash ("\"", "\\", "\n", "\t", "\r", "\0", "\u{1b}").
// Bytes that are not valid UTF-8 are written as "\x" and two hex digits.
std::string quote_text(std::string_view text);

// "Name" alone, or "Name(v1, v2)" with values already in their diagnostic form (texts
// through quote_text, flags as true or false).
std::string diagnostic_tuple(std::string_view name, std::initializer_list<std::string_view> values);

// "Name { a: v1, b: v2 }" for a variant with named fields, values already in their
// diagnostic form; "Name" when it has no fields.
std::string diagnostic_struct(std::string_view name,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace kova::app
