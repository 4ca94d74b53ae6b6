// The picture of a news item (a channel post's photo) fetched into the local image cache: only
// the messaging service's media hosts, at most 8 MiB, each download under its own temporary name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kova::http {
struct RedirectHop;
}

namespace kova::app::news_images {

inline constexpr std::size_t kMaxImageUrlBytes = 2'048;
inline constexpr std::size_t kMaxImageBytes = 8'388'608;
inline constexpr std::size_t kMaxImageRedirects = 5;

// The cache file name of a picture address: 16 hex digits of its hash, then ".img".
std::string cache_file_name(std::string_view url);

// Where the picture is asked for: "https://" + the accepted host + path and query, without the
// user part and the fragment; with a test base, `<base>/<host><path>?<query>`. None when the
// address fails the image rule.
std::optional<std::string> request_url(std::string_view url, const std::optional<std::string>& test_base);

// Whether a redirect may be followed: at most five hops, each to an address the image rule
// accepts (with a test base, an address under it is judged as the address it stands for).
bool redirect_allowed(const http::RedirectHop& hop, const std::optional<std::string>& test_base);

}  // namespace kova::app::news_images
