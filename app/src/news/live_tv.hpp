// Live TV: a YouTube channel handle to the video of the channel's current live broadcast, read
// from the channel's live page. An answer is kept 300 s; callers asking for one channel at the
// same time share one page fetch; a failure is never kept.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/http/client.hpp"

namespace kova::app {

class AppState;

namespace live_tv {

// Only this much of a live page is read and searched.
inline constexpr std::size_t kMaxLivePageBytes = 4'194'304;
inline constexpr std::size_t kMaxTitleChars = 200;

struct LiveStream {
  std::string video_id;  // 11 characters: ASCII letters, digits, "_" and "-"
  std::string title;     // at most 200 characters, entities decoded; "" when the page names none

  bool operator==(const LiveStream&) const = default;
};

// The video of the page's canonical watch link, with the page's title; none when the page
// links no watch page (a channel that is not live).
std::optional<LiveStream> parse_live_page(std::string_view page);

// White space around removed, then every leading "@".
std::string normalize_handle(std::string_view handle);

// The bytes as UTF-8 (each malformed sequence becomes U+FFFD), cut back to the last character
// that ends at or before kMaxLivePageBytes.
std::string live_page_text(std::string_view bytes);

}  // namespace live_tv

class LiveTvClient {
 public:
  // `client` reads the video site (its base URL is the site's web host).
  // `reachable` false: every page counts as unreachable, and none is asked for.
  explicit LiveTvClient(http::Client client, bool reachable = true) : client_(std::move(client)), reachable_(reachable) {}
  LiveTvClient(const LiveTvClient&) = delete;
  LiveTvClient& operator=(const LiveTvClient&) = delete;

  // The channel's live video, or the sentence that says why there is none.
  async::Task<std::expected<live_tv::LiveStream, std::string>> resolve(std::string handle,
                                                                       async::CancellationToken token);
  // One page fetch and scrape, without the table.
  async::Task<std::expected<live_tv::LiveStream, std::string>> fetch_live_stream(std::string handle,
                                                                                 async::CancellationToken token) const;

  // Channels whose page is being read now (for tests).
  std::size_t fetches_in_flight() const { return flights_.in_flight(); }

 private:
  struct Ready {
    live_tv::LiveStream stream;
    async::Instant at;
  };
  using Outcome = std::expected<live_tv::LiveStream, std::string>;

  http::Client client_;
  bool reachable_ = true;
  std::mutex mutex_;
  std::map<std::string, Ready, std::less<>> ready_;  // by handle in ASCII lower case; under mutex_
  async::KeyedSingleFlight<std::string, Outcome> flights_;
};

// The live TV client of the application, built on first use (ProviderOperationFailed when its
// HTTP client cannot be built).
std::expected<std::shared_ptr<LiveTvClient>, AppError> live_tv_client(AppState& state);

}  // namespace kova::app
