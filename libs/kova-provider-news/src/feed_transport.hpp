// The one request of a feed fetch: GET with the feed Accept header through the news client's
// endpoint of the shared outside-service layer, the body capped at 4 MiB (read to one byte past
// the cap and no further); a failure of the send is logged there with the whole address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/message.hpp"

namespace kova::provider::news {
class NewsClient;
}

namespace kova::provider::news::detail {

struct FeedFailure {
  enum class Kind : unsigned char {
    Cancelled,    // the token fired first
    Unreachable,  // not sent, or no answer (connection, TLS, time limit, redirects)
    Credentials,  // a redirect to an address carrying a name or password, not followed
    Status,       // an answer outside 2xx
    Unreadable,   // the body could not be read to its end
    TooLarge,     // the body is longer than the cap
  };
  Kind kind = Kind::Unreachable;
  int status = 0;
  // With Unreachable: the sentence of the library that could not be opened, when that is why.
  std::string unopened_library;
};

async::Task<std::expected<http::Response, FeedFailure>> send_feed_request(const NewsClient& client,
                                                                          std::string_view url,
                                                                          async::CancellationToken token);

}  // namespace kova::provider::news::detail
