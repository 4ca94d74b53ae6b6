// Diagnostic forms: quoted texts and the variant layouts of log lines and cache keys.
#include "core/diagnostic.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kova::app {

// Each pass of the loop decodes one code point from the front of the text, writes it raw or
// escaped, then drops the bytes it took up.
std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto d = utf8::decode(text);
    if (!d) {
      // Only the one bad byte is escaped before decoding resumes at the next, so valid text after
      // it survives. The cast keeps a byte such as 0xff from being formatted as a negative number.
      out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front())));
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = d->code_point;
    switch (c) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\n': out.append("\\n"); break;
      case U'\r': out.append("\\r"); break;
      case U'\t': out.append("\\t"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
          out.append(text.substr(0, d->length));
        }
    }
    text.remove_prefix(d->length);
  }
  out.push_back('"');
  return out;
}

std::string diagnostic_tuple(std::string_view name, std::initializer_list<std::string_view> values) {
  std::string out(name);
  if (values.size() == 0) return out;
  out.push_back('(');
  bool first = true;
  for (auto v : values) {
    if (!first) out.append(", ");
    first = false;
    out.append(v);
  }
  out.push_back(')');
  return out;
}

// Keys and values go in as given, in the caller's order, so a text value must already be quoted.
std::string diagnostic_struct(std::string_view name,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out.append(" { ");
  bool first = true;
  for (auto& [key, value] : fields) {
    if (!first) out.append(", ");
    first = false;
    out.append(key);
    out.append(": ");
    out.append(value);
  }
  out.append(" }");
  return out;
}

}  // namespace kova::app
