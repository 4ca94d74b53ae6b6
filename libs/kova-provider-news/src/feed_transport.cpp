// The feed request on the shared outside-service layer.
#include "feed_transport.hpp"

#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/url/userinfo.hpp"

namespace kova::provider::news::detail {

async::Task<std::expected<http::Response, FeedFailure>> send_feed_request(const NewsClient& client,
                                                                          std::string_view url,
                                                                          async::CancellationToken token) {
  using Kind = FeedFailure::Kind;
  http::Request request = http::Request::get(client.route(url)).with_header("Accept", std::string(kFeedAccept));
  // Only a failed send is logged, with the feed's own address (not the routed one); the layer's
  // own records would name a provider, which feeds do not have.
  provider::RestCall call;
  call.quiet = true;
  auto answer = co_await client.feeds().send(std::move(request), std::move(token), std::move(call));
  if (answer) co_return std::move(*answer);
  const provider::RestError& e = answer.error();
  switch (e.failure) {
    case provider::RestFailure::Cancelled: co_return std::unexpected(FeedFailure{Kind::Cancelled, 0});
    case provider::RestFailure::Transport: {
      // The kind, then the client's own words (which name the cause: refused, reset, timed out);
      // the layer's detail is both already.
      std::string error = !e.detail.empty() ? e.detail
                                            : std::string(e.cause ? http::kind_text(*e.cause) : "request failed");
      log::warn("kova.news", "feed_request_failed", {{"url", url::without_userinfo(url)}, {"error", error}});
      co_return std::unexpected(FeedFailure{e.userinfo ? Kind::Credentials : Kind::Unreachable, 0, e.unopened_library});
    }
    case provider::RestFailure::TooLarge: co_return std::unexpected(FeedFailure{Kind::TooLarge, 0});
    case provider::RestFailure::Unreadable: co_return std::unexpected(FeedFailure{Kind::Unreadable, 0});
    case provider::RestFailure::Status: co_return std::unexpected(FeedFailure{Kind::Status, e.status});
  }
  co_return std::unexpected(FeedFailure{Kind::Unreachable, 0});
}

}  // namespace kova::provider::news::detail
