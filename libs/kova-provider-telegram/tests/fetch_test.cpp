// The preview page request against a loopback fake: the request, statuses, redirects, sizes
// and cancellation.
#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/telegram/telegram.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::telegram {
namespace {

using testkit::FakeServer;
using testkit::Reply;
using namespace std::chrono_literals;

// A small page that passes the checks: the class attribute ends in the marker fetch_channel_page
// looks for, and there is one post and a title.
const std::string page_body =
    "<html><meta property=\"og:title\" content=\"Desk\"><div class=\"tgme_widget_message js-widget_message\" "
    "data-post=\"desk/5\"><div class=\"tgme_widget_message_text\">Hello</div></div>"
    "<div class=\"tgme_widget_message_wrap\"></div></html>";

class ChannelFetch : public ::testing::Test {
 protected:
  std::expected<ChannelPage, ChannelFetchError> fetch(std::string channel, std::optional<std::int64_t> before = {},
                                                      async::CancellationToken token = {}) {
    auto client = http::Client::builder().build();
    // The client and the temporary PreviewSite are passed by reference; they live long enough
    // because block_on waits for the task within this statement.
    return *kova::testkit::block_on(runtime, 
        fetch_channel_page(*client, PreviewSite{server.base_url()}, std::move(channel), before, std::move(token)));
  }
  // Includes the port, because the error messages name the host with it.
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // Declared before the runtime, so it is destroyed after it and the runtime never outlives its
  // server.
  FakeServer server;
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
};

TEST_F(ChannelFetch, PageWithPostsTitleAndTheRequest) {
  server.route("GET", "/s/desk", Reply::text(page_body, "text/html"));
  const auto page = fetch("desk", 12345);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->posts.size(), 1u);
  EXPECT_EQ(page->posts[0].data_post, "desk/5");
  EXPECT_EQ(page->title, "Desk");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "before=12345");
  EXPECT_EQ(seen[0].header("Accept"), "text/html");
  // Only the request matters here: a negative id is passed on unchanged, with no range check.
  fetch("desk", -7);
  EXPECT_EQ(server.requests().back().query, "before=-7");
}

TEST_F(ChannelFetch, FailuresAndTheirFlags) {
  server.route("GET", "/s/busy", Reply::status_only(429));
  server.route("GET", "/s/gone", Reply::status_only(404));
  server.route("GET", "/s/down", Reply::status_only(503));
  // The target serves a valid page with status 200, so nothing but the final path, "/wire" instead
  // of "/s/...", can make this fail.
  server.route("GET", "/s/moved", Reply::redirect(302, "/wire"));
  server.route("GET", "/wire", Reply::text(page_body, "text/html"));
  // A successful answer under the right path, turned down because the body lacks the message
  // marker.
  server.route("GET", "/s/empty", Reply::text("<html>no messages</html>", "text/html"));
  struct Case {
    std::string channel, message;
    bool retryable;
  };
  const std::string no_preview_tail =
      " has no public preview. It may not exist, may be private, or may have the web preview disabled.";
  const Case cases[] = {
      {"busy", host() + " answered 429 Too Many Requests for @busy", true},
      {"gone", host() + " answered 404 Not Found for @gone", false},
      {"down", host() + " answered 503 Service Unavailable for @down", true},
      {"moved", "@moved" + no_preview_tail, false},
      {"empty", "@empty" + no_preview_tail, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const auto page = fetch(c.channel);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, c.message);
    EXPECT_EQ(page.error().retryable, c.retryable);
  }
}

// The preview request is a plain GET of a public page, with neither a body nor a credential: a
// 307 or 308 to another port is followed as any such GET is, and all the other host receives is
// that GET with nothing of the user's in it.
TEST_F(ChannelFetch, APreviewRedirectedElsewhereCarriesNothingThere) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    // Created anew for each status, so the count of one request below belongs to this redirect
    // alone.
    FakeServer elsewhere;
    elsewhere.route("GET", "/s/desk", Reply::text(page_body, "text/html"));
    server.route("GET", "/s/desk", Reply::redirect(status, elsewhere.base_url() + "/s/desk"));
    const auto page = fetch("desk");
    // The redirect is accepted because the final path still starts with "/s/"; fetch_channel_page
    // does not compare the host.
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(elsewhere.request_count(), 1u);
    const auto got = elsewhere.requests()[0];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.body, "");
    EXPECT_FALSE(got.header("Authorization") || got.header("Cookie"));
  }
}

TEST_F(ChannelFetch, SizeCapCountsBytesAndStopsReading) {
  std::string exact = page_body;
  // Padding with spaces brings the page to the cap exactly, which must pass; the next route adds
  // one byte and must fail.
  exact.resize(MAX_PAGE_BYTES, ' ');
  server.route("GET", "/s/exact", Reply::text(exact, "text/html"));
  server.route("GET", "/s/over", Reply::text(exact + " ", "text/html"));
  testkit::Reply endless;
  // Offers 64 MiB, far above the cap of 2 MiB, so reading to the end would show in the server's
  // count.
  endless.stream_bytes = 64u * 1024 * 1024;
  server.route("GET", "/s/endless", endless);
  EXPECT_TRUE(fetch("exact"));
  const auto over = fetch("over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "@over returned 2097153 bytes, which is not a preview page");
  EXPECT_TRUE(over.error().retryable);
  const auto endless_page = fetch("endless");
  ASSERT_FALSE(endless_page);
  // Only the start is compared, since the number shown depends on the announced length or on how
  // the chunks fell.
  EXPECT_TRUE(endless_page.error().message.starts_with("@endless returned "));
  // The limit is well above the cap because the server may have sent data into buffers before the
  // client stopped.
  EXPECT_LT(server.streamed_bytes(), 16u * 1024 * 1024);
}

TEST_F(ChannelFetch, ChannelNameIsOnePathSegmentAndCancelWins) {
  // The slashes arrive encoded, so "a/../b" stays a single segment and the dots cannot climb out
  // of "/s/".
  server.route("GET", "/s/a%2F..%2Fb", Reply::text(page_body, "text/html"));
  EXPECT_TRUE(fetch("a/../b"));
  Reply slow = Reply::text(page_body, "text/html");
  slow.never = true;
  server.route("GET", "/s/slow", slow);
  async::CancellationToken token;
  // Cancelled before the fetch begins, so the result does not depend on timing.
  token.cancel();
  const auto cancelled = fetch("slow", std::nullopt, token);
  ASSERT_FALSE(cancelled);
  // Compares the whole error, which also pins that a cancelled fetch is marked retryable.
  EXPECT_EQ(cancelled.error(), (ChannelFetchError{"cancelled", true}));
}

}  // namespace
}  // namespace kova::provider::telegram
