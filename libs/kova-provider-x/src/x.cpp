// The account fetch: one GET per instance with the feed headers and a 10 s limit, the body read
// to one byte past its cap, then the feed read into posts.
#include "kova/provider/x/x.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kova/async/task.hpp"
#include "kova/provider/status_line.hpp"
#include "kova/provider/x/catalog.hpp"
#include "kova/provider/x/parse.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::x {
namespace {

using Attempt = std::expected<XAccountFetch, XFetchError>;

// Walks the client's instances in order and returns the first feed that can be read as posts.
// attempt() handles one instance and turns each failure into an XFetchError, whose
// try_next_instance flag tells the loop in fetch_account() whether to go on. A missing account or
// a refusal page ends the walk at once, while transport, status, size and parse failures move it
// along. When the list runs out, the message of the last failure is wrapped into the final error.
XFetchError next(std::string message) { return {std::move(message), true}; }

// The first three parameters are references held across suspension points, so they must outlive
// the task; fetch_account() ensures this by awaiting it in place.
async::Task<Attempt> attempt(const NitterClient& client, const domain::XAccount& account, const std::string& instance,
                             async::CancellationToken cancel) {
  std::string_view base = instance;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The stored handle goes into the path as one encoded segment.
  http::Request request = http::Request::get(std::string(base) + "/" + http::percent_encode(account.handle) + "/rss")
                              .with_header("Accept", std::string(FEED_ACCEPT))
                              .with_header("User-Agent", std::string(FEED_USER_AGENT));
  request.timeout = FEED_REQUEST_TIMEOUT;
  auto head = co_await client.http_client.send_streamed(std::move(request), cancel);
  if (!head) co_return std::unexpected(next(head.error().is_cancelled() ? "cancelled" : head.error().text()));
  http::BodyStream& stream = *head;
  const int status = stream.status();
  // Tested before the general range check, because a 404 is blamed on the account and ends the
  // walk, while other statuses outside 200 to 299 are blamed on the instance.
  if (status == 404) co_return std::unexpected(account_unreadable_error(account.handle));
  if (status < 200 || status > 299) co_return std::unexpected(next(fmt::format("{} answered {}", instance, status_line(status))));

  std::string body;
  // The loop goes on at exactly the cap, so a body of 4194304 bytes is read to its end and
  // accepted, while one more byte leaves the loop as too large.
  while (body.size() <= MAX_FEED_BYTES) {
    auto chunk = co_await stream.next_chunk(cancel);
    // A failure in mid-body discards what was gathered; a partial feed is never parsed.
    if (!chunk) co_return std::unexpected(next(chunk.error().is_cancelled() ? "cancelled" : chunk.error().text()));
    if (!*chunk) break;
    body += **chunk;
  }
  if (body.size() > MAX_FEED_BYTES) {
    // Reading stops one byte past the cap; the message gives the announced size when there is one.
    std::uint64_t shown = body.size();
    if (auto length = stream.header("Content-Length")) {
      std::uint64_t announced = 0;
      const auto* end = length->data() + length->size();
      // The whole header must be digits. A number too large for 64 bits leaves announced at 0, so
      // the count of bytes read is shown instead.
      if (std::from_chars(length->data(), end, announced).ptr == end && announced > MAX_FEED_BYTES) shown = announced;
    }
    co_return std::unexpected(next(fmt::format("{} returned {} bytes, which is not a feed", instance, shown)));
  }
  auto page = parse_feed(body);
  if (!page) co_return std::unexpected(next(fmt::format("{} answered with a page rather than a feed", instance)));
  // Must come before the posts are built, since a refusal arrives as a well-formed feed and would
  // otherwise be returned as a post.
  if (is_refusal_page(*page))
    co_return std::unexpected(
        XFetchError{fmt::format("{} wants this reader whitelisted before it serves RSS", instance), false});

  XAccountFetch fetched;
  fetched.display_name = name_or_fallback(account, page->title);
  fetched.instance = instance;
  const std::string category = account.category.empty() ? category_for_handle(account.handle) : account.category;
  for (const auto& item : page->items) {
    auto post = parse_post(item, account.handle, category, client.media_base);
    if (!post) continue;
    // A retweet of another author keeps its own display name, as the account's name would be wrong
    // there.
    if (text::equals_ignoring_ascii_case(post->author, account.handle)) post->display_name = fetched.display_name;
    fetched.posts.push_back(std::move(*post));
  }
  co_return fetched;
}

}  // namespace

NitterClient make_nitter_client(http::Client http_client, std::string instance, std::string media_base) {
  return NitterClient{{std::move(instance)}, std::move(http_client), std::move(media_base)};
}

async::Task<std::expected<XAccountFetch, XFetchError>> fetch_account(const NitterClient& client,
                                                                    const domain::XAccount& account,
                                                                    async::CancellationToken cancel) {
  std::string last_failure = "no instance was tried";
  for (const std::string& instance : client.instances) {
    // Checked before each request, so a cancel during one attempt stops the walk before the next
    // instance is asked.
    if (cancel.is_cancelled()) co_return std::unexpected(next("cancelled"));
    auto result = co_await attempt(client, account, instance, cancel);
    if (result) co_return result;
    if (!result.error().try_next_instance) co_return result;
    last_failure = std::move(result.error().message);
  }
  co_return std::unexpected(no_instance_error(account.handle, last_failure));
}

async::Task<std::expected<XAccountFetch, XFetchError>> account_posts(const NitterClient& client,
                                                                    const domain::XAccount& account,
                                                                    async::CancellationToken cancel) {
  co_return co_await fetch_account(client, account, std::move(cancel));
}

XFetchError no_instance_error(std::string_view handle, std::string_view last_failure) {
  return {fmt::format("No Nitter instance could serve @{}. The last one said: {}", handle, last_failure), true};
}

XFetchError account_unreadable_error(std::string_view handle) {
  return {fmt::format("@{} could not be read. It may not exist, may be suspended, or may have protected posts.", handle),
          false};
}

// Names are tried in order: the account's own, the fallback, then the handle. Both names are
// trimmed first, so one of blanks counts as empty.
std::string name_or_fallback(const domain::XAccount& account, std::string_view fallback) {
  if (const std::string_view name = text::trim(account.display_name); !name.empty()) return std::string(name);
  if (const std::string_view name = text::trim(fallback); !name.empty()) return std::string(name);
  return account.handle;
}

}  // namespace kova::provider::x
