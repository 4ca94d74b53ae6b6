// The earnings-report site as a desktop browser reads it: one shared client with a browser
// identity, HTML pages under a 20-second limit and an 8 MiB cap, media files under the caller's
// cap that never leave the media file host, and the call-media request of a report page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/http/client.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::marketbeat {

inline constexpr std::chrono::seconds kPageTimeout{20};
inline constexpr std::size_t kMaxPageBytes = 8'388'608;
inline constexpr std::chrono::seconds kCallMediaTimeout{20};
// The call-media reply is a small JSON object of links.
inline constexpr std::size_t kMaxCallMediaBytes = 1u << 20;

// Failure texts: short and lower-case, shown as they are.
inline constexpr std::string_view kClientNotCreated = "the earnings-call client could not be created";
inline constexpr std::string_view kPageUnreachable = "the earnings-call listing could not be reached";
inline constexpr std::string_view kPageDeclined = "the earnings-call listing declined to answer";
inline constexpr std::string_view kPageStopped = "the earnings-call listing stopped part way";
inline constexpr std::string_view kPageTooLarge = "the earnings-call listing was larger than expected";
inline constexpr std::string_view kFileUnreachable = "that file could not be reached";
inline constexpr std::string_view kFileGone = "that file is no longer available";
inline constexpr std::string_view kFileTooLarge = "that file is larger than this build will fetch";
inline constexpr std::string_view kFileStopped = "that file stopped downloading part way";
inline constexpr std::string_view kMediaUnreachable = "the call's media could not be reached";
inline constexpr std::string_view kMediaUnavailable = "the call's media was not available";
inline constexpr std::string_view kMediaUnreadable = "the call's media could not be read";

// Where the site lives: its https origin (no trailing "/") and the media file host's name
// (with ":port" only where the host is addressed with one, as loopback fakes are).
struct SiteConfig {
  std::string origin;
  std::string media_host;
};

// The trimmed URL when it is https on the media file host with a path; nothing otherwise.
std::optional<std::string> media_file_url(std::string_view url, std::string_view media_host);

template <class T>
using SiteResult = std::expected<T, std::string>;

// The four form pairs of a report page's conference-call handler, in page order.
using ConferenceCallForm = std::vector<std::pair<std::string, std::string>>;

// The call-media request body: the pairs as JSON strings in ascending byte order of names.
std::string call_media_body(const ConferenceCallForm& form);

class EarningsCallClient {
 public:
  EarningsCallClient(http::Client client, SiteConfig site);
  static SiteResult<EarningsCallClient> create(SiteConfig site, const clients::ClientEnvironment& env = {});

  // The page as UTF-8 text (invalid bytes replaced by U+FFFD).
  async::Task<SiteResult<std::string>> fetch_page(std::string url) const;
  // The file's bytes; every redirect must stay https on the media file host.
  async::Task<SiteResult<std::string>> fetch_file(std::string url, std::string accept, std::uint64_t max_bytes) const;
  // POSTs the form to the site's conference-call handler; the parsed JSON reply.
  async::Task<SiteResult<kova::json::Value>> call_media(std::string report_url, ConferenceCallForm form) const;

  const SiteConfig& site() const noexcept { return site_; }

 private:
  RestEndpoint endpoint_;
  SiteConfig site_;
};

}  // namespace kova::provider::marketbeat
