// The JSON form of CommandError.
#include "core/command_error.hpp"

#include "kova/json/writer.hpp"

namespace kova::app {

std::string command_error_json(const CommandError& error) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object()
      .key("code")
      .string(error.code)
      .key("message")
      .string(error.message)
      .key("retryable")
      .boolean(error.retryable)
      .end_object();
  return out;
}

}  // namespace kova::app
