// What kova reads of feeds and pages beside the feed parser (which only the reader process runs):
// the order of entries, addresses resolved against a document's, the charset of a Content-Type.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/web_address.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::parse {

bool entry_order(const FeedEntry& a, const FeedEntry& b) noexcept { return a.published_at > b.published_at; }

namespace {

// What a URL parser reads of a text: no blank or control at either end, no tab or line break
// anywhere ("jav&#x09;ascript:" is "javascript:").
std::string url_text(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string resolve_reference(std::string_view base, std::string_view ref) {
  if (ref.empty()) return std::string(base);
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (kova::text::ascii_lower(ref[0]) >= 'a' && kova::text::ascii_lower(ref[0]) <= 'z') {
    const auto colon = ref.find(':');
    const auto stop = ref.find_first_of("/?#");
    if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
      bool scheme = true;
      for (char c : ref.substr(0, colon)) scheme = scheme && (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.');
      if (scheme) return std::string(ref);
    }
  }
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(ref);
  if (ref.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(ref);
  const std::size_t authority_end = std::min(base.size(), base.find_first_of("/?#", scheme_end + 3));
  const std::string_view origin = base.substr(0, authority_end);
  const std::size_t path_end = std::min(base.size(), base.find_first_of("?#", authority_end));
  const std::string_view path = base.substr(authority_end, path_end - authority_end);
  if (ref[0] == '#') return std::string(base.substr(0, std::min(base.size(), base.find('#')))) + std::string(ref);
  if (ref[0] == '?') return std::string(origin) + std::string(path.empty() ? "/" : path) + std::string(ref);
  std::string merged;
  if (ref[0] == '/') {
    merged = std::string(ref);
  } else {
    const auto slash = path.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash + 1))) +
             std::string(ref);
  }
  // Remove dot segments of the path (the query and fragment stay as they are).
  const std::size_t tail_at = std::min(merged.size(), merged.find_first_of("?#"));
  const std::string tail = merged.substr(tail_at);
  std::vector<std::string> segments;
  std::string_view rest = std::string_view(merged).substr(1, tail_at - 1);
  bool trailing_slash = false;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    trailing_slash = false;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = true;
    } else if (seg == ".") {
      trailing_slash = true;
    } else {
      segments.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out(origin);
  for (const auto& s : segments) out += "/" + s;
  if (trailing_slash || segments.empty()) out.push_back('/');
  return out + tail;
}

}  // namespace

std::string resolve_url(std::string_view base, std::string_view reference) {
  const std::string cleaned = url_text(reference);
  return kova::domain::written_as_url(resolve_reference(base, cleaned));
}

std::string content_type_charset(std::string_view content_type) {
  const auto type = http::extract_mime_type(content_type);
  return type && type->charset ? *type->charset : std::string();
}

}  // namespace kova::provider::news::parse
