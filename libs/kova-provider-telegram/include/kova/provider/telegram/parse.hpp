// The scraper of a public channel's web preview page: its message blocks as posts and the
// channel's title, read by plain substring markers (never as an HTML tree).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::provider::telegram {

// One message of a channel: scraped from a preview page, or made from a message the signed-in
// account received; the news code turns both into news items the same way.
struct ChannelPost {
  std::string data_post;     // "<channel>/<message number>", the post's reference
  std::string text;          // never empty; lines joined by "\n"
  std::string published_at;  // RFC 3339 as the page wrote it; empty when unknown
  std::optional<std::string> photo_url;

  bool operator==(const ChannelPost&) const = default;
};

// The account side's name of the same record.
using TelegramChannelPost = ChannelPost;

// The usable message blocks of a page, in page order. Never fails: an unusable block is skipped.
std::vector<ChannelPost> parse_posts(std::string_view page);
// The channel's display title from the page's og:title tag, emoji and extra white space
// removed; none when absent, blank or the service's "Telegram: Contact" placeholder.
std::optional<std::string> channel_title(std::string_view page);
// The entity-decoded value of name="..." in a tag's text; a longer name ending in `name`
// matches too.
std::optional<std::string> read_attribute(std::string_view tag, std::string_view name);

}  // namespace kova::provider::telegram
