// The cookies one page fetch was given, kept by the fetch itself rather than by its HTTP client,
// so that nothing of the client need outlive a hop while the fetch waits: sent again, within the
// fetch only, to the hosts and paths they belong to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::provider::news {

class FetchCookies {
 public:
  // Takes the Set-Cookie values of an answer from `url`. A cookie for a domain the host is not
  // in, or wider than the host's registrable domain, is left; one already expired removes its
  // namesake.
  void take(std::string_view url, const std::vector<std::string_view>& set_cookies);
  // The Cookie header for a request to `url`; none when no cookie belongs there.
  std::optional<std::string> header_for(std::string_view url) const;

  // At most this many are kept, each of at most kCookieBytes; more are left.
  static constexpr std::size_t kMostCookies = 64;
  static constexpr std::size_t kCookieBytes = 4096;

 private:
  struct Cookie {
    std::string name, value;
    std::string domain;  // lower case, no leading dot
    bool host_only = true;
    std::string path;
    bool secure = false;
  };
  std::vector<Cookie> cookies_;
};

}  // namespace kova::provider::news
