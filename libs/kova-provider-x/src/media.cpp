// Media links: percent-decoding of the proxied path and the checks on it.
#include "kova/provider/x/media.hpp"

#include "text.hpp"

namespace kova::provider::x {
namespace {

// Turns a proxied picture link into an address on the media host. The part after "/pic/" is
// percent-decoded, made valid UTF-8, stripped of its leading slashes and "orig/", checked, and
// then appended to the base. This helper gives -1 for a character that is no hex digit, which
// makes percent_decode keep the "%" as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a "%" or "%4" at the end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> media_url_from_pic_link(std::string_view link, std::string_view media_base) {
  const std::size_t at = link.find("/pic/");
  if (at == std::string_view::npos) return std::nullopt;
  // Decoding comes before the checks, so that "%2E%2E" is refused like "..".
  const std::string decoded = to_valid_utf8(percent_decode(link.substr(at + 5)));
  std::string_view path = decoded;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("orig/")) path.remove_prefix(5);
  if (path.empty() || path.starts_with("profile_images/") || path.starts_with("emoji/") ||
      path.find("..") != std::string_view::npos || path.find("://") != std::string_view::npos || path.starts_with('/'))
    return std::nullopt;
  return std::string(media_base) + std::string(path);
}

std::string small_image_url(std::string_view url) {
  if (url.find('?') != std::string_view::npos) return std::string(url);
  return std::string(url) + "?name=small";
}

}  // namespace kova::provider::x
