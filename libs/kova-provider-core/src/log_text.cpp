// Query-free error texts for logs.
#include "kova/provider/log_text.hpp"

namespace kova::provider {

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_query = false;
  for (char c : text) {
    if (in_query) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ')' || c == '>') {
        in_query = false;
        out.push_back(c);
      }
      continue;
    }
    if (c == '?') {
      in_query = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string loggable_error_text(const http::Error& error) { return strip_url_queries(error.text()); }

}  // namespace kova::provider
