// Live TV: the live page's scrape, the page fetch and the table of answers.
#include "news/live_tv.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/state.hpp"
#include "providers/endpoint_reach.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/youtube.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app {

namespace live_tv {

namespace {

// The watch link stays on the public host even when tests serve the page from elsewhere.
constexpr std::string_view kCanonicalWatch = R"(<link rel="canonical" href="https://www.youtube.com/watch?v=)";
constexpr std::string_view kTitleMeta = R"(<meta name="title" content=")";
// parse_live_page takes exactly this many characters after the link's prefix; what follows them is
// not looked at.
constexpr std::size_t kVideoIdChars = 11;

// Plain ASCII ranges, so the answer does not change with the locale as it could with std::isalnum.
bool video_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Builds a new string in one pass from left to right. Inserted text is not searched again, so
// "&amp;amp;" becomes "&amp;", not "&". `from` must not be empty: an empty one would match at the
// same place for ever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

// The first canonical watch link decides: if its id is short or holds a foreign character, no
// later link is tried. A missing title is no failure and leaves the title empty.
std::optional<LiveStream> parse_live_page(std::string_view page) {
  const auto link = page.find(kCanonicalWatch);
  if (link == std::string_view::npos) return std::nullopt;
  // substr stops at the end of the page, so a page that ends inside the id gives a shorter view,
  // which the next check refuses.
  const std::string_view id = page.substr(link + kCanonicalWatch.size(), kVideoIdChars);
  if (id.size() < kVideoIdChars) return std::nullopt;
  for (const char c : id) {
    if (!video_id_char(c)) return std::nullopt;
  }
  LiveStream out{std::string(id), std::string()};
  if (const auto meta = page.find(kTitleMeta); meta != std::string_view::npos) {
    const auto start = meta + kTitleMeta.size();
    if (const auto quote = page.find('"', start); quote != std::string_view::npos) {
      // The limit counts the text before decoding. Each replacement below only shortens it, so the
      // decoded title keeps within the limit too; an entity cut in two by the limit stays as it
      // is.
      out.title = text::take_chars(page.substr(start, quote - start), kMaxTitleChars);
      // The ampersand last, once: "&amp;lt;" stays "&lt;".
      replace_all(out.title, "&quot;", "\"");
      replace_all(out.title, "&#39;", "'");
      replace_all(out.title, "&lt;", "<");
      replace_all(out.title, "&gt;", ">");
      replace_all(out.title, "&amp;", "&");
    }
  }
  return out;
}

// Trimming comes first, so " @@name " gives "name". White space behind the "@" stays, and "@"
// alone gives an empty string; resolve leaves the verdict on both to its validity check.
std::string normalize_handle(std::string_view handle) {
  std::string_view out = text::trim(handle);
  while (!out.empty() && out.front() == '@') out.remove_prefix(1);
  return std::string(out);
}

// The output can outgrow the input, since one malformed byte may become the three bytes of U+FFFD.
// The limit is therefore checked on the output, after each character.
std::string live_page_text(std::string_view bytes) {
  std::string out;
  out.reserve(std::min(bytes.size(), kMaxLivePageBytes));
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t before = out.size();
    text::append_utf8(out, text::next_char(bytes, pos));
    if (out.size() > kMaxLivePageBytes) {
      // Takes back the whole last character. With nothing but three-byte characters, 1,398,101 of
      // them fill 4,194,303 bytes and the next one is undone, leaving the text one byte below the
      // limit.
      out.resize(before);
      break;
    }
  }
  return out;
}

}  // namespace live_tv

namespace {

constexpr std::string_view kNotAHandle = "That is not a YouTube channel handle.";
constexpr std::string_view kUnreachable = "That channel could not be reached.";
constexpr std::string_view kNoSuchChannel = "There is no YouTube channel with that handle.";
constexpr std::string_view kUnreadable = "That channel could not be read.";
constexpr std::string_view kNotLive = "That channel is not live right now.";
constexpr auto kKeepFor = std::chrono::seconds(300);

}  // namespace

// `handle` goes into the request path as it stands, so it must already be normalised and valid;
// resolve sees to both.
async::Task<std::expected<live_tv::LiveStream, std::string>> LiveTvClient::fetch_live_stream(
    std::string handle, async::CancellationToken token) const {
  if (!reachable_) co_return std::unexpected(std::string(kUnreachable));
  http::Request request = http::Request::get("/@" + handle + "/live");
  request.headers = {{"Cookie", "CONSENT=YES+cb"}, {"Accept-Language", "en-US,en;q=0.9"}};
  auto sending = client_.send_streamed(std::move(request), token);
  auto answer = co_await std::move(sending);
  if (!answer) {
    log::warn("kova.live_tv", "channel_request_failed", {{"handle", handle}, {"error", answer.error().text()}});
    co_return std::unexpected(std::string(kUnreachable));
  }
  const int status = answer->status();
  // The status is settled before any of the body is read, so an error page is never searched for a
  // video.
  if (status == 404) co_return std::unexpected(std::string(kNoSuchChannel));
  if (status < 200 || status > 299) co_return std::unexpected(fmt::format("YouTube answered {} for that channel.", status));
  // Only the first 4 MiB are searched: the rest of the page is never read.
  std::string bytes;
  // A chunk has three outcomes: a read error, which fails the call even if the link had already
  // arrived, an empty optional at the end of the body, or more bytes.
  for (;;) {
    auto reading = answer->next_chunk(token);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(std::string(kUnreadable));
    if (!*chunk) break;
    // Appends no more than the room left. The subtraction cannot wrap, because the loop ends as
    // soon as the limit is reached.
    bytes.append(**chunk, 0, live_tv::kMaxLivePageBytes - bytes.size());
    if (bytes.size() >= live_tv::kMaxLivePageBytes) break;
  }
  // Made valid UTF-8 first, as the byte limit may have split the page's last character.
  auto found = live_tv::parse_live_page(live_tv::live_page_text(bytes));
  if (!found) co_return std::unexpected(std::string(kNotLive));
  co_return std::move(*found);
}

// Looks in the table, then joins or starts the page fetch for this handle, and last records the
// outcome.
async::Task<std::expected<live_tv::LiveStream, std::string>> LiveTvClient::resolve(std::string handle,
                                                                                   async::CancellationToken token) {
  std::string name = live_tv::normalize_handle(handle);
  if (!domain::valid_youtube_handle(name)) co_return std::unexpected(std::string(kNotAHandle));
  // Handles that differ only in ASCII case share one table entry and one fetch; the request itself
  // keeps the caller's spelling.
  std::string key = text::to_ascii_lower(name);
  {
    // The lock ends with this block, so it is not held while the fetch below is awaited.
    std::lock_guard lock(mutex_);
    if (auto it = ready_.find(key); it != ready_.end() && async::now() - it->second.at < kKeepFor)
      co_return it->second.stream;
  }
  auto load = [this, name](async::CancellationToken stop) { return fetch_live_stream(name, std::move(stop)); };
  auto running = flights_.run(key, token, std::move(load));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(std::string(kUnreachable));  // cancelled
  // Taken anew after the wait. The 300 s run from this moment, not from the start of the fetch.
  std::lock_guard lock(mutex_);
  if (*outcome) {
    ready_.insert_or_assign(key, Ready{**outcome, async::now()});
  } else {
    ready_.erase(key);  // the next call fetches again at once
  }
  co_return std::move(*outcome);
}

// A failed build offers nothing to the slot, so a later call tries again. Callers get the client
// the slot hands back, not necessarily the one made here.
std::expected<std::shared_ptr<LiveTvClient>, AppError> live_tv_client(AppState& state) {
  auto& slot = state.live_tv_client_slot();
  if (const auto* existing = slot.get()) return *existing;
  auto builder = provider::clients::builder(provider::clients::live_tv());
  builder.base_url(state.config().endpoints.base_url("youtube.www"));
  auto client = builder.build();
  if (!client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  return slot.offer(std::make_shared<LiveTvClient>(std::move(*client), endpoint_reachable(state.config(), "youtube.www")));
}

}  // namespace kova::app
