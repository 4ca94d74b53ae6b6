// The JSON form of CommandError.
#include "kova/app/command_error.hpp"

#include <fmt/format.h>

namespace kova::app {
namespace {

// JSON string with the short escapes where JSON has them and \u00XX for other control
// characters; everything else, non-ASCII included, is written as it is.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append(fmt::format("\\u{:04x}", c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string command_error_json(const CommandError& error) {
  std::string out = "{\"code\":";
  append_json_string(out, error.code);
  out.append(",\"message\":");
  append_json_string(out, error.message);
  out.append(",\"retryable\":");
  out.append(error.retryable ? "true" : "false");
  out.push_back('}');
  return out;
}

}  // namespace kova::app
