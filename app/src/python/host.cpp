// The widget data bridge's entry. No kind is served yet: every request is answered as a kind
// this build does not know.
#include "python/host.hpp"

#include "kova/async/task.hpp"

namespace kova::app::python_host {

std::string unknown_kind_text(std::string_view kind) {
  std::string out = "kova.";
  out += kind;
  out += " is not something this build can answer";
  return out;
}

async::Task<std::expected<json::Value, std::string>> handle_widget_request(AppState& state, std::string kind,
                                                                           json::Value args) {
  (void)state;
  (void)args;
  co_return std::unexpected(unknown_kind_text(kind));
}

}  // namespace kova::app::python_host
