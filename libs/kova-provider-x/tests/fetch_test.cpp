// The account fetch against loopback Nitter fakes: headers, the instance walk, failures and caps.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/x/x.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::x {
namespace {

using testkit::FakeServer;
using testkit::Reply;

// Runs fetch_account() over real HTTP against two local servers and compares results and error
// texts. Each test registers routes on the servers, then calls the fixture's fetch() with the
// instance list to walk. The request log and count of the servers show which instance was asked
// and with what headers.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AccountFetch : public ::testing::Test {
 protected:
  // Blocks until the coroutine is done, which keeps client and account alive for it, as
  // fetch_account() takes both by reference.
  std::expected<XAccountFetch, XFetchError> fetch(std::vector<std::string> instances, domain::XAccount account,
                                                  async::CancellationToken token = {}) {
    auto http = http::Client::builder().connect_timeout(std::chrono::seconds(5)).build();
    NitterClient client{std::move(instances), *http, "https://media.example/"};
    return *kova::testkit::block_on(runtime, fetch_account(client, account, std::move(token)));
  }
  FakeServer first, second;
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
};

TEST_F(AccountFetch, PostsWithHeadersNameAndInstance) {
  first.route("GET", "/desk/rss", Reply::text(fixture("nitter_desk.xml"), "application/rss+xml"));
  // The added slash must not reach the request path, or the route "/desk/rss" would not match. The
  // blank display name makes the feed's title the name.
  const auto fetched = fetch({first.base_url() + "/"}, {"desk", "  ", ""});
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->display_name, "Example Desk");
  EXPECT_EQ(fetched->instance, first.base_url() + "/");
  // The fixture holds seven items; the one without a date and the one without an id yield no post.
  ASSERT_EQ(fetched->posts.size(), 5u);
  EXPECT_EQ(fetched->posts[0].display_name, "Example Desk");
  EXPECT_EQ(fetched->posts[1].display_name, "");  // a retweet of another author
  const auto seen = first.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), std::string(FEED_ACCEPT));
  EXPECT_EQ(seen[0].header("User-Agent"), std::string(FEED_USER_AGENT));
}

TEST_F(AccountFetch, FailuresAndTheWalk) {
  first.route("GET", "/gone/rss", Reply::status_only(404));
  first.route("GET", "/down/rss", Reply::status_only(503));
  first.route("GET", "/html/rss", Reply::text("<html><body>hi</body></html>", "text/html"));
  // A channel with a title but no item does not count as a feed, so this gives the same message as
  // the HTML page.
  first.route("GET", "/empty/rss", Reply::text("<rss><channel><title>x</title></channel></rss>", "application/xml"));
  first.route("GET", "/refused/rss",
              Reply::text("<rss><channel><item><title>Not yet whitelisted</title></item></channel></rss>", "text/xml"));
  // The second server has a good feed for these three handles, so a walk that wrongly went on
  // would succeed and fail the EXPECT_FALSE checks below.
  second.route("GET", "/refused/rss", Reply::text(fixture("nitter_desk.xml"), "application/rss+xml"));
  second.route("GET", "/gone/rss", Reply::text(fixture("nitter_desk.xml"), "application/rss+xml"));
  second.route("GET", "/down/rss", Reply::text(fixture("nitter_desk.xml"), "application/rss+xml"));
  const std::string a = first.base_url();
  struct Case {
    std::string handle, message;
  };
  // Errors that end the walk appear as they are, as for "gone" and "refused"; the others are
  // wrapped as the last failure of an exhausted list.
  const Case cases[] = {
      {"gone", "@gone could not be read. It may not exist, may be suspended, or may have protected posts."},
      {"down", "No Nitter instance could serve @down. The last one said: " + a + " answered 503 Service Unavailable"},
      {"html", "No Nitter instance could serve @html. The last one said: " + a + " answered with a page rather than a feed"},
      {"empty", "No Nitter instance could serve @empty. The last one said: " + a + " answered with a page rather than a feed"},
      {"refused", a + " wants this reader whitelisted before it serves RSS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    const auto fetched = fetch({a}, {c.handle, "", ""});
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, c.message);
  }
  // A 404 or a refusal never reaches the second instance; a 503 moves on to it.
  EXPECT_FALSE(fetch({a, second.base_url()}, {"gone", "", ""}));
  EXPECT_FALSE(fetch({a, second.base_url()}, {"refused", "", ""}));
  const auto moved = fetch({a, second.base_url()}, {"down", "", ""});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->instance, second.base_url());
  // The count covers the three two-instance fetches above: none for "gone", none for "refused",
  // one for "down".
  EXPECT_EQ(second.request_count(), 1u);
  // With an empty list the loop body never runs, so the initial text of last_failure shows
  // through.
  const auto none = fetch({}, {"x", "", ""});
  EXPECT_EQ(none.error().message, "No Nitter instance could serve @x. The last one said: no instance was tried");
}

TEST_F(AccountFetch, SizeCapAndCancel) {
  std::string exact = fixture("nitter_desk.xml");
  // Pads the feed with blanks after its last tag up to the cap, so it still parses and size alone
  // separates the two routes.
  exact.resize(MAX_FEED_BYTES, ' ');
  first.route("GET", "/exact/rss", Reply::text(exact, "application/rss+xml"));
  first.route("GET", "/over/rss", Reply::text(exact + " ", "application/rss+xml"));
  EXPECT_TRUE(fetch({first.base_url()}, {"exact", "", ""}));
  const auto over = fetch({first.base_url()}, {"over", "", ""});
  ASSERT_FALSE(over);
  // The number is the cap plus the one added blank: 4194304 + 1.
  EXPECT_EQ(over.error().message, "No Nitter instance could serve @over. The last one said: " + first.base_url() +
                                      " returned 4194305 bytes, which is not a feed");
  async::CancellationToken token;
  token.cancel();
  // The route would answer with a good feed, so the error shows that the token is checked before
  // the request. The message is bare, since the walk returns it without the wrapping of an
  // exhausted list.
  const auto cancelled = fetch({first.base_url()}, {"exact", "", ""}, token);
  EXPECT_EQ(cancelled.error(), (XFetchError{"cancelled", true}));
}

}  // namespace
}  // namespace kova::provider::x
