// The news client and the feed fetch of one source.
#include "kova/provider/news/client.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "feed_transport.hpp"
#include "kova/async/task.hpp"
#include "kova/libicu/library.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/url/userinfo.hpp"
#include "reader_pool.hpp"

namespace kova::provider::news {

namespace {
constexpr std::string_view kTarget = "kova.news";
constexpr std::string_view kFeedReaderBusy = "the feed reader is busy; that feed is read again at its next refresh";
constexpr std::size_t kFeedRedirects = 10;
}  // namespace

namespace {

// Feeds belong to no provider of the ProviderId list: the layer's errors name none (the fetch
// turns them into its own texts), and its log lines say provider=none.
provider::RestEndpointOptions feed_endpoint_options() {
  provider::RestEndpointOptions o;
  o.body_cap = kFeedBodyCap;
  o.statuses = provider::StatusTable::standard();
  o.log = provider::FailureLog{.target = std::string(kTarget)};
  return o;
}

}  // namespace

NewsClient::NewsClient(http::Client http, std::shared_ptr<const CatalogIndex> catalog, std::vector<std::string> domains,
                       NewsClientOptions options)
    : http_(http),
      feeds_(std::move(http), feed_endpoint_options()),
      catalog_(std::move(catalog)),
      domains_(std::move(domains)),
      options_(std::move(options)) {}

std::string NewsClient::route(std::string_view url) const {
  if (!options_.feed_base) return std::string(url);
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::string base = *options_.feed_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(rest);
}

std::expected<std::shared_ptr<const NewsClient>, std::string> new_client(std::string_view user_agent,
                                                                         std::shared_ptr<const CatalogIndex> catalog,
                                                                         NewsClientOptions options) {
  clients::ClientProfile profile = clients::news();
  profile.user_agent = std::string(user_agent);
  clients::ClientEnvironment env{.ca_pem = options.ca_pem};
  auto http = clients::builder(profile, env)
                  .redirect(http::RedirectPolicy::limited(kFeedRedirects))
                  .build();
  if (!http || !catalog) return std::unexpected(std::string("the news client could not be created"));
  auto domains = catalog::catalog_domains(*catalog);
  return std::make_shared<const NewsClient>(std::move(*http), std::move(catalog), std::move(domains),
                                            std::move(options));
}

async::Task<std::expected<std::vector<domain::NewsItem>, std::string>> fetch_feed(const NewsClient& client,
                                                                                   const NewsSource& source,
                                                                                   async::CancellationToken token) {
  std::vector<std::string> candidates{source.url};
  for (const auto& fallback : source.fallback_urls) {
    if (fallback != candidates.back()) candidates.push_back(fallback);
  }
  std::string last_error = "that feed could not be reached";
  for (const auto& url : candidates) {
    async::CancellationToken attempt = token.child_token();
    auto answer = co_await detail::send_feed_request(client, url, attempt);
    if (answer) {
      const std::string charset = parse::content_type_charset(answer->header("content-type").value_or(""));
      // The body is read in a reader process: whatever it does to the parser costs this answer.
      // While it waits for its turn, its frame is what is kept of it.
      auto frame = std::make_shared<const reader::Frame>(reader::feed_frame(answer->body, url, charset));
      std::string().swap(answer->body);
      auto undecoded = std::make_shared<std::string>();
      auto read = [frame, undecoded](std::chrono::steady_clock::time_point deadline,
                                     const async::CancellationToken& token) {
        return reader::read_feed_frame(*frame, deadline, token, undecoded.get());
      };
      using Read = std::expected<std::optional<std::vector<FeedEntry>>, reader::Failure>;
      auto reading = reader::read_in_turn(reader::feed_turns(), kArticleReadLimit, std::move(read), attempt);
      // A frame not held (too much waits already) is answered busy at once.
      Read entries = std::unexpected(reader::Failure::Busy);
      if (frame->held()) entries = co_await std::move(reading);
      if (token.is_cancelled()) co_return std::unexpected(std::string("cancelled"));
      if (entries && *entries) {
        // The items' ids lower-case their headlines with ICU.
        if (auto icu = libicu::needed(); !icu) co_return std::unexpected(std::move(icu.error()));
        std::vector<domain::NewsItem> items;
        for (const auto& entry : **entries) items.push_back(entry_to_news_item(entry, source));
        co_return items;
      }
      if (!entries && entries.error() == reader::Failure::Cancelled) co_return std::unexpected(std::string("cancelled"));
      // No room or no reader for it: the feed was never read, and is read again at its next refresh.
      if (!entries && entries.error() == reader::Failure::Busy) {
        log::info(kTarget, "feed_not_read",
                  {{"feed", url::without_userinfo(url)}, {"reason", reader::failure_text(entries.error())}});
        co_return std::unexpected(std::string(kFeedReaderBusy));
      }
      if (!entries && entries.error() == reader::Failure::Unfound) co_return std::unexpected(reader::unfound_text("that feed"));
      if (!entries && entries.error() == reader::Failure::Unable) co_return std::unexpected(reader::unable_text("that feed"));
      if (!entries) {
        log::warn(kTarget, "feed_unreadable",
                  {{"feed", url::without_userinfo(url)}, {"reason", reader::failure_text(entries.error())}});
      }
      // An answer that is no feed: a fallback address may still serve one. One whose charset is
      // read through ICU, which the reader could not open, says so.
      if (entries && !undecoded->empty()) {
        log::warn(kTarget, "feed_unreadable", {{"feed", url::without_userinfo(url)}, {"reason", *undecoded}});
        last_error = std::move(*undecoded);
        continue;
      }
      last_error = "that feed's answer could not be read as RSS or Atom";
      continue;
    }
    const detail::FeedFailure& failure = answer.error();
    switch (failure.kind) {
      case detail::FeedFailure::Kind::Cancelled: last_error = "cancelled"; break;
      case detail::FeedFailure::Kind::Unreachable:
        last_error = failure.unopened_library.empty() ? std::string("that feed could not be reached") : failure.unopened_library;
        break;
      case detail::FeedFailure::Kind::Credentials:
        last_error = "that feed redirected to an address carrying a name or password";
        break;
      case detail::FeedFailure::Kind::Status:
        last_error = failure.status == 429 ? std::string("that feed is rate-limiting us")
                                           : "that feed answered " + std::to_string(failure.status);
        break;
      case detail::FeedFailure::Kind::Unreadable: last_error = "that feed's response could not be read"; break;
      case detail::FeedFailure::Kind::TooLarge: last_error = "that feed's response is too large"; break;
    }
  }
  co_return std::unexpected(last_error);
}

}  // namespace kova::provider::news
