// The X feed's client: Nitter instances tried in order for one followed account, the failures
// of a fetch as user-facing messages, and the name shown for a fetched account.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/settings.hpp"
#include "kova/domain/x_feed.hpp"
#include "kova/http/client.hpp"

namespace kova::provider::x {

inline constexpr std::chrono::seconds FEED_REQUEST_TIMEOUT{10};
inline constexpr std::size_t MAX_FEED_BYTES = 4'194'304;
inline constexpr std::string_view FEED_ACCEPT = "application/rss+xml, application/xml;q=0.9, text/xml;q=0.8";
inline constexpr std::string_view FEED_USER_AGENT = "kova-zirurur/0.1 (+rss)";

// The failure of one instance attempt or of a whole account fetch.
struct XFetchError {
  std::string message;
  bool try_next_instance = false;

  bool operator==(const XFetchError&) const = default;
};

// The instances tried in order and the shared feed client; copies share the client.
struct NitterClient {
  std::vector<std::string> instances;
  http::Client http_client;
  std::string media_base;  // the X media host's root, ending in "/"
};

// The client with the built-in instance list (one instance: the "x.nitter" endpoint).
NitterClient make_nitter_client(http::Client http_client, std::string instance, std::string media_base);

struct XAccountFetch {
  std::vector<kova::domain::XPost> posts;  // feed order, at most 20
  std::string display_name;
  std::string instance;  // as it stands in the instance list

  bool operator==(const XAccountFetch&) const = default;
};

// One account through the instances in order: a 404 or a refusal ends the walk at once.
async::Task<std::expected<XAccountFetch, XFetchError>> fetch_account(const NitterClient& client,
                                                                    const kova::domain::XAccount& account,
                                                                    async::CancellationToken cancel);
// The same function under the name the market-data side calls it by.
async::Task<std::expected<XAccountFetch, XFetchError>> account_posts(const NitterClient& client,
                                                                    const kova::domain::XAccount& account,
                                                                    async::CancellationToken cancel);

XFetchError no_instance_error(std::string_view handle, std::string_view last_failure);
XFetchError account_unreadable_error(std::string_view handle);
// The trimmed display name, else the trimmed fallback, else the handle as stored.
std::string name_or_fallback(const kova::domain::XAccount& account, std::string_view fallback);

}  // namespace kova::provider::x
