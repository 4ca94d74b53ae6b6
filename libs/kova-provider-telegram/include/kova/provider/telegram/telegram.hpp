// Public Telegram channels without an account: one preview page of a channel, its posts as news
// items and the source name a followed channel's items carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/news.hpp"
#include "kova/domain/settings.hpp"
#include "kova/provider/telegram/parse.hpp"

namespace kova::http {
class Client;
}

namespace kova::provider::telegram {

inline constexpr int PAGE_TIMEOUT_SECS = 8;
inline constexpr std::size_t MAX_PAGE_BYTES = 2'097'152;
inline constexpr std::size_t HEADLINE_MAX_CHARS = 280;
inline constexpr std::size_t HEADLINE_CUT_CHARS = 277;
inline constexpr std::size_t MAX_SYMBOLS = 3;

// One fetched preview page.
struct ChannelPage {
  std::vector<ChannelPost> posts;  // page order; may be empty
  std::optional<std::string> title;

  bool operator==(const ChannelPage&) const = default;
};

// A page that could not be read: the text for the user or the log, and whether the same request
// may succeed later (transport trouble, rate limit, server error, cancellation, oversized page).
struct ChannelFetchError {
  std::string message;
  bool retryable = false;

  bool operator==(const ChannelFetchError&) const = default;
};

// The preview site: its HTTPS root ("https://t.me", the endpoint table's "telegram.preview").
// Channel pages live under "/s/<channel>", a post's own page at "/<channel>/<number>".
struct PreviewSite {
  std::string base;  // no trailing "/"
};

// GET <base>/s/<channel>[?before=<n>] with "Accept: text/html" and an 8 s limit; the head is
// raced against `cancel`. The channel name is percent-encoded as one path segment.
async::Task<std::expected<ChannelPage, ChannelFetchError>> fetch_channel_page(const http::Client& client,
                                                                              const PreviewSite& site,
                                                                              std::string channel,
                                                                              std::optional<std::int64_t> before,
                                                                              async::CancellationToken cancel);

// The news item of one post, or none for an empty headline or a channel promotion.
std::optional<kova::domain::NewsItem> post_to_news_item(const ChannelPost& post,
                                                        const kova::domain::TelegramChannel& channel,
                                                        std::string_view source, const PreviewSite& site);
// The trimmed display name, else the trimmed fallback, else the username unchanged.
std::string title_or_fallback(const kova::domain::TelegramChannel& channel, const std::optional<std::string>& fallback);
// Each line with one trailing ellipsis that follows white space removed; lines joined by "\n".
std::string split_lines(std::string_view text);

// Inner steps, public for their tests and the news code.
std::string post_headline(const ChannelPost& post);
std::vector<std::string> extract_cashtags(std::string_view text);
bool is_channel_promotion(std::string_view headline);

}  // namespace kova::provider::telegram
