// The price stream's vocabulary: the frames the client writes, the tick reader, the error
// classification, the user sentences for refusals and failed connections, the reconnect
// delay and the symbol-set helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/instrument.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/price_stream_source.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider::lse::realtime {

// Client frames, compact, "action" first. The sign-in frame holds the key: it is written in one
// buffer never regrown, to be sent with ws::Connection::send_secret_text, which zeroes it.
std::string auth_frame(std::string_view key);
std::string list_symbols_frame();
std::string subscribe_frame(std::string_view symbol);
std::string unsubscribe_frame(std::string_view symbol);
std::string ping_frame();

// The "type" of a server frame, or none (not an object, no type, type not a string).
std::optional<std::string_view> frame_type(const json::Value& frame);

// A "tick" frame: symbol, ts, price, then the optional bid, ask and volume; the first fault
// gives MalformedResponse (retryable).
ProviderResult<StreamTick> parse_tick(const json::Value& frame);
// A string's text or any other value's compact JSON text, read as a decimal.
ProviderResult<Decimal> read_decimal(const json::Value& value);
// Absent or null gives none.
ProviderResult<std::optional<Decimal>> read_optional_decimal(const json::Value* value);

// "QUOTA_EXCEEDED", "INVALID_KEY", "MISSING_KEY": Unauthorized, not retryable; anything
// else Unavailable, retryable.
ProviderError classify_error_code(const json::Value& frame);
// The sentence shown for an "error" frame.
std::string refusal_text(const json::Value& frame);
// The sentence shown for a connection that could not be opened.
std::string connect_failure_text(std::string_view error_text);

// 2^(n-1) s capped at 30 s, plus 0 to 250 ms of jitter from the thread's generator.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt);

// The stream symbol form: Unicode white space trimmed, ASCII letters upper-cased.
std::string stream_symbol_form(std::string_view symbol);
// The provider symbols of the demand in stream form (a blank symbol gives the empty text).
SymbolSet symbol_set(const std::vector<domain::RealtimeInstrument>& demand);
// The symbols sorted by bytes, joined by ",".
std::string join_symbols(const SymbolSet& symbols);

}  // namespace kova::provider::lse::realtime
