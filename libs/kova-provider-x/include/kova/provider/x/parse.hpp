// A Nitter RSS answer read into posts: the feed test, the items of the feed, the refusal page,
// and one item turned into an XPost.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/x_feed.hpp"

namespace kova::provider::x {

inline constexpr std::size_t FEED_HEAD_BYTES = 1'024;
inline constexpr std::size_t MAX_FEED_ITEMS = 20;
inline constexpr std::size_t MAX_POST_IMAGES = 4;
inline constexpr std::size_t MAX_POST_SYMBOLS = 3;
// The X web site's origin: post addresses are <origin>/<author>/status/<id>.
inline constexpr std::string_view X_WEB_ORIGIN = "https://x.com";

// One RSS item as read; every field may be empty.
struct XFeedItem {
  std::string id;  // the numeric status id of the guid
  std::string creator;
  std::string title;
  std::string description;   // HTML as read
  std::string published_at;  // UTC RFC 3339, or empty

  bool operator==(const XFeedItem&) const = default;
};

struct XFeedPage {
  std::string title;  // the account's display name taken from the channel title
  std::vector<XFeedItem> items;

  bool operator==(const XFeedPage&) const = default;
};

// The page, or none when the body is not a feed. Malformed XML only shortens the page.
std::optional<XFeedPage> parse_feed(std::string_view body);
// A page of exactly one item whose title holds "not yet whitelist" (ASCII case ignored).
bool is_refusal_page(const XFeedPage& page);
// The post of an item, or none without id or date, or without text and video. Picture links
// become addresses under `media_base` (ends in "/").
std::optional<kova::domain::XPost> parse_post(const XFeedItem& item, std::string_view handle, std::string_view category,
                                              std::string_view media_base);
// Runs of Unicode white space as one space, none at either end.
std::string collapse_whitespace(std::string_view text);

}  // namespace kova::provider::x
