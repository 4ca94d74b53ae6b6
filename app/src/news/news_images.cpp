// The image cache of news pictures: names, the address asked for and the redirects followed.
#include "news/news_images.hpp"

#include "core/wrapper_support.hpp"
#include "kova/http/client.hpp"
#include "news/news_feed.hpp"

namespace kova::app::news_images {

// Names cached news pictures and decides which addresses may be asked for. request_url and
// redirect_allowed both rest on news_feed::check_image_url, so a first address and a redirect
// target are held to the same rule.
std::string cache_file_name(std::string_view url) { return hashed_file_name(url, ".img"); }

std::optional<std::string> request_url(std::string_view url, const std::optional<std::string>& test_base) {
  if (url.size() > kMaxImageUrlBytes || !news_feed::check_image_url(url)) return std::nullopt;
  std::string_view rest = url.substr(std::string_view("https://").size());
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the user part: "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string out = test_base ? *test_base + "/" : std::string("https://");
  out.append(authority);
  // A bare query still needs a path: "?w=1" becomes "host/?w=1".
  if (tail.empty() || tail.front() != '/') out.push_back('/');
  out.append(tail);
  return out;
}

bool redirect_allowed(const http::RedirectHop& hop, const std::optional<std::string>& test_base) {
  if (hop.hop > kMaxImageRedirects) return false;
  std::string_view to = hop.to;
  if (test_base) {
    const std::string prefix = *test_base + "/";
    if (!to.starts_with(prefix)) return false;
    return news_feed::check_image_url("https://" + std::string(to.substr(prefix.size())));
  }
  return news_feed::check_image_url(to);
}

}  // namespace kova::app::news_images
