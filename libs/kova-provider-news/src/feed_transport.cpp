// The feed request on the HTTP client.
#include "feed_transport.hpp"

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/news/client.hpp"

namespace kova::provider::news::detail {

async::Task<std::expected<http::Response, FeedFailure>> send_feed_request(const NewsClient& client,
                                                                          std::string_view url,
                                                                          async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(FeedFailure{FeedFailure::Kind::Cancelled, 0, {}});
  http::Request request = http::Request::get(client.route(url)).with_header("Accept", std::string(kFeedAccept));
  request.max_body_bytes = kFeedBodyCap;
  auto result = co_await client.http().send(std::move(request), token);
  if (!result) {
    const http::Error& e = result.error();
    switch (e.kind) {
      case http::ErrorKind::Cancelled: co_return std::unexpected(FeedFailure{FeedFailure::Kind::Cancelled, 0, {}});
      case http::ErrorKind::TooLarge: co_return std::unexpected(FeedFailure{FeedFailure::Kind::TooLarge, 0, {}});
      case http::ErrorKind::Decode: co_return std::unexpected(FeedFailure{FeedFailure::Kind::Unreadable, 0, e.text()});
      default: co_return std::unexpected(FeedFailure{FeedFailure::Kind::Unreachable, 0, e.text()});
    }
  }
  if (!result->ok()) co_return std::unexpected(FeedFailure{FeedFailure::Kind::Status, result->status, {}});
  co_return std::move(*result);
}

}  // namespace kova::provider::news::detail
