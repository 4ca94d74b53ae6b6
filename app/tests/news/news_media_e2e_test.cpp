// End to end: news pictures and live TV through the real executable against one loopback HTTPS
// fake standing in for the media host and the video site.
#include <gtest/gtest.h>

#include <string>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Runs the real application headless with its media and video endpoints pointed at one local TLS
// server, then checks both the command answers and the requests that server recorded. The two
// tests that use this fixture register their routes first, wait for the application to be ready,
// and only then send commands. The last test starts the application without replaced endpoints and
// checks how the same commands fail.
struct MediaFake {
  // Declared before the application because members are built in order: the next initialiser reads
  // this server's address and certificate. Destruction runs the other way, so the application goes
  // first.
  testkit::FakeServer server{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"telegram.media", server.base_url()}, {"youtube.www", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem()}};

  std::size_t requests(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

// A missing or non-string code gives an empty string, so a comparison with an expected code fails
// with a readable message instead of dereferencing null.
std::string error_code(const test_support::CallAnswer& answer) {
  const auto* code = answer.result.find("code");
  return code != nullptr && code->is_string() ? code->as_string() : std::string();
}

TEST(NewsMediaEndToEnd, APictureIsFetchedOnceAndOnlyFromTheMediaHosts) {
  MediaFake f;
  // The picture's own host arrives as the first path segment, so one server can tell the media
  // hosts apart.
  f.server.route("GET", "/cdn4.cdn-telegram.org/file/a.jpg", Reply::text("JPEG bytes", "image/jpeg"));
  // 8 * 1,048,576 is 8,388,608, and this body has one byte more.
  f.server.route("GET", "/cdn-telegram.org/file/big.jpg", Reply::text(std::string(8'388'609, 'x'), "image/jpeg"));
  f.server.route("GET", "/cdn-telegram.org/file/away.jpg", Reply::redirect(302, "https://evil.example/a.jpg"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  // The user part and the fragment must not reach the server: the request expected below is the
  // bare host and path.
  const std::string url = "https://user@cdn4.cdn-telegram.org/file/a.jpg#x";
  auto first = f.kova.call("fetch_news_image", R"({"request":{"url":")" + url + R"("}})");
  ASSERT_TRUE(first.ok) << first.line;
  auto second = f.kova.call("fetch_news_image", R"({"request":{"url":")" + url + R"("}})");
  ASSERT_TRUE(second.ok) << second.line;
  EXPECT_EQ(first.result.as_string(), second.result.as_string());
  // Still one after two calls, so the second answer came without a fetch.
  EXPECT_EQ(f.requests("/cdn4.cdn-telegram.org/file/a.jpg"), 1u);
  const std::filesystem::path cached = first.result.as_string();
  EXPECT_EQ(cached.parent_path(), f.kova.data_root() / "telegram-photos");
  EXPECT_EQ(cached.extension(), ".img");
  EXPECT_EQ(test_support::read_file(cached), "JPEG bytes");

  // Refused before any request: the plain scheme, a port, a look-alike host, a backslash.
  for (const std::string bad : {"http://cdn-telegram.org/a.jpg", "https://cdn-telegram.org:8443/a.jpg",
                                "https://evilcdn-telegram.org/a.jpg", R"(https://cdn-telegram.org\\@evil.example/a.jpg)"}) {
    SCOPED_TRACE(bad);
    // The raw string's two backslashes enter the JSON as written and parse to one, so the command
    // receives a single backslash before the @.
    auto refused = f.kova.call("fetch_news_image", R"({"request":{"url":")" + bad + R"("}})");
    EXPECT_EQ(error_code(refused), "market_request_invalid") << refused.line;
  }
  // One byte past 8 MiB, and a redirect off the media hosts: nothing is kept.
  for (const std::string failing : {"https://cdn-telegram.org/file/big.jpg", "https://cdn-telegram.org/file/away.jpg"}) {
    SCOPED_TRACE(failing);
    auto failed = f.kova.call("fetch_news_image", R"({"request":{"url":")" + failing + R"("}})");
    // A different code from the refusals above: these addresses pass the check and fail while
    // being fetched.
    EXPECT_EQ(error_code(failed), "provider_unavailable") << failed.line;
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cached.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no picture and no temporary file of the failed ones
}

TEST(NewsMediaEndToEnd, ALiveChannelResolvesAndAMissingOneSaysSo) {
  MediaFake f;
  f.server.route("GET", "/@markets/live",
                 Reply::text(R"(<meta name="title" content="Markets &amp; more"><link rel="canonical" )"
                             R"(href="https://www.youtube.com/watch?v=abcDEF12_-x">)",
                             "text/html"));
  f.server.route("GET", "/@gone/live", Reply::status_only(404));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  // The spaces and the @ are dropped and the path is built from the bare name, so this handle asks
  // for /@markets/live just as "gone" below asks for /@gone/live.
  auto live = f.kova.call("resolve_youtube_live", R"({"request":{"handle":" @markets "}})");
  ASSERT_TRUE(live.ok) << live.line;
  EXPECT_EQ(json::to_string(live.result), R"({"title":"Markets & more","videoId":"abcDEF12_-x"})");
  auto missing = f.kova.call("resolve_youtube_live", R"({"request":{"handle":"gone"}})");
  EXPECT_FALSE(missing.ok);
  // The expected text is parsed and written again so that both sides share one formatting and only
  // the content is compared.
  EXPECT_EQ(json::to_string(missing.result),
            json::to_string(*json::parse(test_support::command_error_text(
                "live_stream_unavailable", "There is no YouTube channel with that handle.", true))));
}

// In the test environment an endpoint the file did not replace is never contacted.
TEST(NewsMediaEndToEnd, UnreplacedHostsAreUnreachableAtOnce) {
  test_support::HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto live = kova.call("resolve_youtube_live", R"({"request":{"handle":"markets"}})");
  EXPECT_FALSE(live.ok);
  // Same code as for the missing channel; only the message tells an unreachable host from a 404.
  EXPECT_EQ(json::to_string(live.result),
            json::to_string(*json::parse(test_support::command_error_text(
                "live_stream_unavailable", "That channel could not be reached.", true))));
  auto image = kova.call("fetch_news_image", R"({"request":{"url":"https://cdn-telegram.org/file/a.jpg"}})");
  EXPECT_EQ(error_code(image), "provider_unavailable") << image.line;
  auto digests = kova.call("get_market_digests", R"({"request":{"days":3}})");
  // Unreachable sources do not fail this command; they are reported as warnings inside a
  // successful answer.
  ASSERT_TRUE(digests.ok) << digests.line;
  for (const auto& warning : digests.result.find("warnings")->as_array())
    EXPECT_TRUE(warning.as_string().starts_with("Telegram could not be read: ")) << warning.as_string();
}

}  // namespace
}  // namespace kova::app
