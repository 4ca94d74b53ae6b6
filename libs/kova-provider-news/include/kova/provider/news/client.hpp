// The news client: one HTTP client for feeds, the catalogue domains the article guard admits,
// and the feed fetch of one source with its fallback addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/news.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::news {

inline constexpr std::size_t kFeedBodyCap = 4u * 1024 * 1024;
inline constexpr std::string_view kFeedAccept =
    "application/rss+xml, application/atom+xml, application/xml;q=0.9, text/xml;q=0.8, */*;q=0.5";

// What the hub may set in the test environment only.
struct NewsClientOptions {
  // Every outside address is asked at base + "/" + host + path and query (a loopback fake).
  std::optional<std::string> feed_base;
  // "host:port" authorities the article guard admits as they are (loopback fakes).
  std::vector<std::string> admitted_authorities;
  // Pages on any loopback address and port, admitted as they are (loopback fakes of hosts of their own).
  bool admit_loopback = false;
  std::optional<std::string> ca_pem;  // trust only this CA
};

class NewsClient {
 public:
  NewsClient(http::Client http, std::shared_ptr<const CatalogIndex> catalog, std::vector<std::string> domains,
             NewsClientOptions options);

  const http::Client& http() const noexcept { return http_; }
  // The feed requests' endpoint of the shared outside-service layer (4 MiB cap).
  const provider::RestEndpoint& feeds() const noexcept { return feeds_; }
  const CatalogIndex& catalog() const noexcept { return *catalog_; }
  // Registrable domains of the catalogue entries, sorted, without repeats.
  const std::vector<std::string>& domains() const noexcept { return domains_; }
  const NewsClientOptions& options() const noexcept { return options_; }

  // The address a request for `url` really goes to (the feed base in tests).
  std::string route(std::string_view url) const;

 private:
  http::Client http_;
  provider::RestEndpoint feeds_;
  std::shared_ptr<const CatalogIndex> catalog_;
  std::vector<std::string> domains_;
  NewsClientOptions options_;
};

// The news client with that user agent (connect 5 s, request 8 s) and the catalogue's domains;
// "the news client could not be created" when the HTTP client cannot be built.
std::expected<std::shared_ptr<const NewsClient>, std::string> new_client(std::string_view user_agent,
                                                                         std::shared_ptr<const CatalogIndex> catalog,
                                                                         NewsClientOptions options = {});

// The items of one source: its url, then its fallback urls (a repeat of the address just before
// is skipped), until one answers with a feed (a feed without items included); the last
// failure's text otherwise, "that feed's answer could not be read as RSS or Atom" for an answer
// that is no RSS, Atom or sitemap document. Each answer is read in a reader process, within
// kArticleReadLimit; a read that fails there is such an answer too, with a warning naming the feed.
// An answer that found no room to wait for a reader, or no reader within the wait, was never read:
// "the feed reader is busy; that feed is read again at its next refresh", at once, without its
// fallbacks (the source keeps its headlines until then).
async::Task<std::expected<std::vector<domain::NewsItem>, std::string>> fetch_feed(const NewsClient& client,
                                                                                   const NewsSource& source,
                                                                                   async::CancellationToken token);

}  // namespace kova::provider::news
