// A channel's preview page over HTTP, and channel posts turned into news items.
#include "kova/provider/telegram/telegram.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kova/async/task.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/provider/status_line.hpp"
#include "kova/text/utf8.hpp"
#include "unicode.hpp"

namespace kova::provider::telegram {
namespace {

// The closing quote is part of the marker, so it matches only where this class ends the attribute;
// a longer class name that starts the same way does not count.
constexpr std::string_view block_marker = "js-widget_message\"";

std::string_view host_of(std::string_view base) {
  if (const std::size_t scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  return base.substr(0, base.find_first_of("/?#"));
}

// A query stays attached, as in "/s/desk?before=5", so callers should test the start of the result
// and not compare it whole.
std::string_view path_of(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return "/";
  return url.substr(slash);
}

std::string no_preview(std::string_view channel) {
  return fmt::format("@{} has no public preview. It may not exist, may be private, or may have the web preview disabled.",
                     channel);
}

// After an occurrence of an invitation word: white space, then "@", or "us"/"our" as a word.
bool invitation_match(std::string_view lowered, std::string_view word) {
  // One object serves the whole call, so ICU is asked for at most once however many characters are
  // tested.
  detail::LetterOrDigit letter_or_digit;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lowered.find(word, from);
    if (at == std::string_view::npos) return false;
    // Moving past the word before the checks lets each "continue" below go on to a later
    // occurrence instead of finding this one again.
    from = at + word.size();
    if (at > 0) {
      // The character before the occurrence: step back over continuation bytes.
      std::size_t start = at - 1;
      while (start > 0 && (static_cast<unsigned char>(lowered[start]) & 0xC0) == 0x80) --start;
      std::size_t pos = start;
      // A letter or digit in front means the word is only the tail of a longer one: "rejoin us" is
      // no match.
      if (letter_or_digit(text::next_char(lowered, pos))) continue;
    }
    std::size_t pos = from;
    std::size_t spaces = 0;
    while (pos < lowered.size()) {
      std::size_t next = pos;
      if (!text::is_white_space(text::next_char(lowered, next))) break;
      pos = next;
      ++spaces;
    }
    // At least one white space is required, which turns down both "join@desk" and "joins us",
    // where an "s" follows the word.
    if (spaces == 0) continue;
    const std::string_view rest = lowered.substr(pos);
    if (rest.starts_with('@')) return true;
    for (std::string_view pronoun : {std::string_view("us"), std::string_view("our")}) {
      if (!rest.starts_with(pronoun)) continue;
      std::size_t after = pronoun.size();
      // The pronoun must end there: "join us!" matches, while "join usage" does not, because "a"
      // follows "us".
      if (after == rest.size() || !letter_or_digit(text::next_char(rest, after))) return true;
    }
  }
}

// Removes trailing white space, and one ellipsis if white space stands before it: "Read more ..."
// becomes "Read more", but "Wait..." keeps its dots.
std::string strip_trailing_ellipsis(std::string_view line) {
  std::string_view rest = text::trim_end(line);
  for (std::string_view ellipsis : {std::string_view("..."), std::string_view("\u2026")}) {
    // A line that is nothing but the ellipsis is left alone. This also keeps "before" non-empty,
    // so that size() - 1 below cannot wrap round.
    if (!rest.ends_with(ellipsis) || rest.size() <= ellipsis.size()) continue;
    const std::string_view before = rest.substr(0, rest.size() - ellipsis.size());
    std::size_t start = before.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(before[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (text::is_white_space(text::next_char(before, pos))) return std::string(text::trim_end(before));
    break;
  }
  return std::string(rest);
}

}  // namespace

// The checks run in order: status, final path, size, then the marker in the body. The client and
// site are held by reference across the suspensions, so the caller must keep both alive until the
// task ends; the channel is owned by the coroutine.
async::Task<std::expected<ChannelPage, ChannelFetchError>> fetch_channel_page(const http::Client& client,
                                                                              const PreviewSite& site,
                                                                              std::string channel,
                                                                              std::optional<std::int64_t> before,
                                                                              async::CancellationToken cancel) {
  // The stored name goes into the path as one encoded segment, never as path syntax.
  std::string url = http::join_url(site.base, "/s/" + http::percent_encode(channel));
  if (before) url += fmt::format("?before={}", *before);
  http::Request request = http::Request::get(std::move(url)).with_header("Accept", "text/html");
  request.timeout = std::chrono::seconds(PAGE_TIMEOUT_SECS);

  auto head = co_await client.send_streamed(std::move(request), cancel);
  if (!head) {
    // Cancellation gets a fixed text that callers can compare with; like every other failure to
    // send, it is marked retryable.
    if (head.error().is_cancelled()) co_return std::unexpected(ChannelFetchError{"cancelled", true});
    co_return std::unexpected(ChannelFetchError{head.error().text(), true});
  }
  http::BodyStream& stream = *head;
  const int status = stream.status();
  if (status < 200 || status > 299) {
    // Only 429 and the 5xx statuses are worth another try; a 404, for instance, is reported as
    // final.
    const bool retryable = status == 429 || (status >= 500 && status <= 599);
    co_return std::unexpected(ChannelFetchError{
        fmt::format("{} answered {} for @{}", host_of(site.base), status_line(status), channel), retryable});
  }
  // A redirect can end in a successful answer that is not the preview. The final URL decides:
  // landing on "/wire" instead of "/s/..." means there is no preview, whatever the body holds.
  if (!path_of(stream.url()).starts_with("/s/")) co_return std::unexpected(ChannelFetchError{no_preview(channel), false});

  // The body is read to one byte past the cap and no further.
  std::string raw;
  // The body reads use this separate token, which nothing here cancels, and not the caller's.
  const async::CancellationToken body_token;
  // With "<=" a body of exactly the cap goes round once more and meets the end of the stream, so
  // it is accepted. The chunk that crosses the cap is appended whole before the loop stops.
  while (raw.size() <= MAX_PAGE_BYTES) {
    auto chunk = co_await stream.next_chunk(body_token);
    if (!chunk) co_return std::unexpected(ChannelFetchError{chunk.error().text(), true});
    if (!*chunk) break;
    raw += **chunk;
  }
  if (raw.size() > MAX_PAGE_BYTES) {
    std::uint64_t announced = 0;
    if (auto length = stream.header("Content-Length")) {
      const auto* end = length->data() + length->size();
      // A header that is not all digits is reset to 0. A number too large for 64 bits leaves the
      // value untouched, so it is 0 as well.
      if (std::from_chars(length->data(), end, announced).ptr != end) announced = 0;
    }
    // The announced length is shown only if it exceeds the cap itself; otherwise the message gives
    // the bytes read so far, which are certain to exceed it.
    const std::uint64_t shown = announced > MAX_PAGE_BYTES ? announced : raw.size();
    co_return std::unexpected(
        ChannelFetchError{fmt::format("@{} returned {} bytes, which is not a preview page", channel, shown), true});
  }
  // Decoding comes after the size check, so the cap applies to the bytes received and not to text
  // that replacement characters have lengthened.
  const std::string body = detail::lossy_utf8(raw);
  if (body.find(block_marker) == std::string::npos) co_return std::unexpected(ChannelFetchError{no_preview(channel), false});
  co_return ChannelPage{parse_posts(body), channel_title(body)};
}

// A first line of exactly HEADLINE_MAX_CHARS stays whole; a longer one is cut to
// HEADLINE_CUT_CHARS, with three dots added. Empty text or a leading newline gives an empty
// headline, which post_to_news_item turns down.
std::string post_headline(const ChannelPost& post) {
  const std::string_view text = post.text;
  const std::string_view line = text.substr(0, text.find('\n'));
  if (text::char_count(line) > HEADLINE_MAX_CHARS) return text::take_chars(line, HEADLINE_CUT_CHARS) + "...";
  return std::string(line);
}

// Collects "$" followed by one to five ASCII letters, in upper case, in order of first appearance
// and without repeats: "$aapl, $AAPL $5" gives just AAPL.
std::vector<std::string> extract_cashtags(std::string_view text) {
  std::vector<std::string> symbols;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::size_t pos = 0;
  while ((pos = text.find('$', pos)) != std::string_view::npos) {
    std::size_t end = pos + 1;
    while (end < text.size() && end - pos - 1 < 5 && letter(text[end])) ++end;
    const std::size_t letters = end - pos - 1;
    // The run stops at five letters, so a sixth shows the word is too long: "$GOOGLE" is dropped
    // whole, not shortened to GOOGL. A digit or a dot may follow.
    if (letters > 0 && (end == text.size() || !letter(text[end]))) {
      std::string symbol;
      for (std::size_t i = pos + 1; i < end; ++i) symbol.push_back(text[i] >= 'a' ? static_cast<char>(text[i] - 32) : text[i]);
      if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) symbols.push_back(std::move(symbol));
    }
    // Without letters only the "$" is skipped, so the second sign in "$$ABC" still starts a tag.
    pos = letters > 0 ? end : pos + 1;
  }
  return symbols;
}

bool is_channel_promotion(std::string_view headline) {
  const std::string lowered = detail::to_lower(headline);
  // "subscribe to" needs its own entry because invitation_match wants "@" or a pronoun right after
  // the white space, and in "subscribe to @desk" the bare "subscribe" is followed by "to".
  for (std::string_view word : {"join", "subscribe to", "subscribe", "follow"})
    if (invitation_match(lowered, word)) return true;
  return false;
}

std::optional<domain::NewsItem> post_to_news_item(const ChannelPost& post, const domain::TelegramChannel& channel,
                                                  std::string_view source, const PreviewSite& site) {
  std::string headline = post_headline(post);
  if (headline.empty() || is_channel_promotion(headline)) return std::nullopt;
  domain::NewsItem item;
  const std::string link = http::join_url(site.base, "/" + post.data_post);
  item.url = domain::web_address(link);
  // The fingerprint takes the headline as already cut, so changing the headline limits changes
  // what goes into the ids of long posts.
  item.id = news::headline_fingerprint(headline, link);
  // The summary is set only if the headline lost something, either further lines or the end of a
  // long first line.
  if (headline != post.text) item.summary = post.text;
  item.source = std::string(source);
  item.source_kind = domain::NewsSourceKind::Telegram;
  item.source_type = "wire";
  item.published_at = post.published_at;
  // Tags come from the whole post, not just the headline; the cut below keeps the earliest ones.
  item.symbols = extract_cashtags(post.text);
  if (item.symbols.size() > MAX_SYMBOLS) item.symbols.resize(MAX_SYMBOLS);
  // A page's picture is checked where the page is read; the signed-in account's is kova's own copy.
  item.image_url = post.photo_url;
  switch (channel.impact_mode) {
    case domain::ChannelImpactMode::Keyword: item.impact = news::tag::headline_impact(headline); break;
    case domain::ChannelImpactMode::AlwaysBreaking: item.impact = domain::NewsImpact::Breaking; break;
    case domain::ChannelImpactMode::AlwaysNormal: item.impact = domain::NewsImpact::Normal; break;
  }
  // The move has to stay last, since the fingerprint, the summary test and the keyword impact all
  // read the headline before it.
  item.headline = std::move(headline);
  return item;
}

// Takes the first name that is not blank: the configured display name, then the fallback, both
// trimmed, and finally the username as stored.
std::string title_or_fallback(const domain::TelegramChannel& channel, const std::optional<std::string>& fallback) {
  if (const std::string_view name = text::trim(channel.display_name); !name.empty()) return std::string(name);
  if (fallback) {
    if (const std::string_view name = text::trim(*fallback); !name.empty()) return std::string(name);
  }
  return channel.username;
}

// Gives back one string, not a list: each line passes through strip_trailing_ellipsis and the
// newlines stay in number, so "a ...\nb " becomes "a\nb".
std::string split_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out += strip_trailing_ellipsis(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace kova::provider::telegram
