// The widget data bridge's one entry: a data request of a kernel's host call or of an AI data
// tool (a kind and its arguments) answered with one JSON value or one failure text.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::python_host {

// The reply value, or a sentence for the script's author. Never fails otherwise; the kinds'
// loads run under children of the application's cancellation token.
async::Task<std::expected<json::Value, std::string>> handle_widget_request(AppState& state, std::string kind,
                                                                           json::Value args);

// The same reply written as compact JSON text onto the end of `out` (the kernel pump writes it
// straight into the reply line, so a long price history never exists as a tree of values); on
// failure `out` is left as it was and the sentence is answered.
async::Task<std::expected<void, std::string>> write_widget_reply(AppState& state, std::string kind, json::Value args,
                                                                 std::string& out);

// How much longer than its command's overall limit a kernel's data request waits for its answer
// (the call may wait its turn behind others first).
inline constexpr std::chrono::seconds kHostCallWaitBeyondLimit{30};

// The waits of the kinds whose work has a command's overall limit, as the kernel script reads
// them (KOVA_HOST_CALL_WAITS): a JSON object of whole seconds by kind. The others wait the
// script's own default.
std::string host_call_waits();

// The answer to a kind this build does not know: "kova.<kind> is not something this build can answer".
std::string unknown_kind_text(std::string_view kind);

}  // namespace kova::app::python_host
