// The site client against HTTPS fakes: pages, files, caps, redirects and the call-media request.
#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/marketbeat/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::marketbeat {
namespace {

using testkit::Reply;

// Drives the client over TLS against two local servers, one playing the site and one the media
// host. A test gives the servers their routes, builds the client from their addresses and runs its
// coroutines to the end on the shared runtime. It then checks the result beside the requests the
// servers recorded and the lines the log captured. The runtime is declared last, so it is
// destroyed first, while both servers still stand.
struct SiteFakes {
  testkit::FakeServer site{testkit::ServerOptions{.tls = true}};
  testkit::FakeServer media{testkit::ServerOptions{.tls = true}};
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};

  std::string media_host() const { return "127.0.0.1:" + std::to_string(media.port()); }
  EarningsCallClient client() const {
    // The site's certificate authority is the one handed over, yet files come from the media
    // server too, so both certificates must verify under it.
    return EarningsCallClient::create(SiteConfig{site.base_url(), media_host()},
                                      clients::ClientEnvironment{site.ca_pem()})
        .value();
  }
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    // The outer result says whether the task gave a value at all; the T inside may itself hold an
    // error such as kPageDeclined, which is left to the test. The default argument is evaluated at
    // the caller, so block_on is told the test's line.
    auto result = kova::testkit::block_on(runtime, std::move(task), where);
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
};

// Matches the start of a line, because the text after "error=" is not fixed by the tests.
bool logged(const kova::log::Capture& capture, std::string_view prefix) {
  for (const auto& line : capture.lines("kova.marketbeat")) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

TEST(SiteClient, PagesStatusesSizesAndText) {
  SiteFakes fakes;
  kova::log::Capture capture;
  // The cap is inclusive: kMaxPageBytes bytes are served whole, and one byte more is refused.
  fakes.site.route("GET", "/exact", Reply::text(std::string(kMaxPageBytes, 'a'), "text/html"));
  fakes.site.route("GET", "/over", Reply::text(std::string(kMaxPageBytes + 1, 'a'), "text/html"));
  fakes.site.route("GET", "/empty", Reply::status_only(204));
  fakes.site.route("GET", "/bytes", Reply::text("caf\xe9 ok", "text/html"));
  fakes.site.route("GET", "/gone", Reply::status_only(404));
  const auto client = fakes.client();
  const auto base = fakes.site.base_url();

  EXPECT_EQ(fakes.run(client.fetch_page(base + "/exact"))->size(), kMaxPageBytes);
  EXPECT_EQ(fakes.run(client.fetch_page(base + "/over")).error(), kPageTooLarge);
  EXPECT_EQ(fakes.run(client.fetch_page(base + "/empty")), std::string());
  // A lone 0xE9 is not valid UTF-8, so it becomes U+FFFD, the three bytes EF BF BD, and the text
  // around it is kept.
  EXPECT_EQ(fakes.run(client.fetch_page(base + "/bytes")), "caf\xef\xbf\xbd ok");
  EXPECT_EQ(fakes.run(client.fetch_page(base + "/gone")).error(), kPageDeclined);
  EXPECT_TRUE(logged(capture, "event=page_refused url=" + base + "/gone status=404"));
  EXPECT_EQ(fakes.run(client.fetch_page("https://127.0.0.1:1/x")).error(), kPageUnreachable);
  EXPECT_TRUE(logged(capture, "event=page_request_failed url=https://127.0.0.1:1/x error="));

  // Held as a value so that the reference taken from it stays valid; the front one is "/exact",
  // the first sent.
  const auto requests = fakes.site.requests();
  const auto& sent = requests.front();
  EXPECT_EQ(sent.header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(sent.header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(sent.header("Upgrade-Insecure-Requests"), "1");
  EXPECT_EQ(sent.header("User-Agent"), std::string(clients::kBrowserAgent140));
}

TEST(SiteClient, FilesCapsAndRedirectsThatLeaveTheMediaHost) {
  SiteFakes fakes;
  kova::log::Capture capture;
  constexpr std::size_t cap = 1000;
  Reply declared_at_cap;
  declared_at_cap.stream_bytes = cap;
  declared_at_cap.declare_length = true;
  fakes.media.route("GET", "/at-cap", declared_at_cap);
  // With no declared length the excess shows only as the bytes arrive, so this reply needs a
  // running count; the one below declares its 4000 bytes.
  Reply over_undeclared;
  over_undeclared.stream_bytes = cap + 1;
  fakes.media.route("GET", "/over", over_undeclared);
  Reply over_declared;
  over_declared.stream_bytes = 4 * cap;
  over_declared.declare_length = true;
  fakes.media.route("GET", "/declared", over_declared);
  fakes.media.route("GET", "/gone", Reply::status_only(404));
  // The first hop stays on the media host over TLS and is followed. The second goes to the site
  // server and the third drops to plain HTTP, and both are refused.
  fakes.media.route("GET", "/hop", Reply::redirect(302, fakes.media.base_url() + "/at-cap"));
  fakes.media.route("GET", "/away", Reply::redirect(302, fakes.site.base_url() + "/x.pdf"));
  fakes.media.route("GET", "/plain", Reply::redirect(302, "http://" + fakes.media_host() + "/at-cap"));
  const auto client = fakes.client();
  const auto base = fakes.media.base_url();

  EXPECT_EQ(fakes.run(client.fetch_file(base + "/at-cap", "application/pdf,*/*;q=0.8", cap))->size(), cap);
  EXPECT_EQ(fakes.media.requests().back().header("Accept"), "application/pdf,*/*;q=0.8");
  EXPECT_EQ(fakes.run(client.fetch_file(base + "/over", "x", cap)).error(), kFileTooLarge);
  EXPECT_EQ(fakes.run(client.fetch_file(base + "/declared", "x", cap)).error(), kFileTooLarge);
  EXPECT_EQ(fakes.run(client.fetch_file(base + "/gone", "x", cap)).error(), kFileGone);
  // Has to stand before the redirect checks: a 404 or a file over the cap logs no failure, while a
  // refused redirect does.
  EXPECT_FALSE(logged(capture, "event=media_request_failed"));
  EXPECT_EQ(fakes.run(client.fetch_file(base + "/hop", "x", cap))->size(), cap);
  EXPECT_EQ(fakes.run(client.fetch_file(base + "/away", "x", cap)).error(), kFileUnreachable);
  EXPECT_EQ(fakes.run(client.fetch_file(base + "/plain", "x", cap)).error(), kFileUnreachable);
  // The hop to the site server was refused before a request went out.
  EXPECT_EQ(fakes.site.request_count(), 0u);
  EXPECT_TRUE(logged(capture, "event=media_request_failed error="));
}

TEST(SiteClient, CallMediaRequestHeadersBodyAndOutcomes) {
  SiteFakes fakes;
  fakes.site.route("POST", "/Scripts/ConferenceCallEventHandler.ashx",
                   Reply::json(R"({"audioUrl":"https://x/a.mp3","isUpcoming":false})"));
  const auto client = fakes.client();
  const ConferenceCallForm form{{"token", "a"}, {"prefix", "b"}, {"symbol", "c"}, {"conferenceCall", ""}};
  auto reply = fakes.run(client.call_media("https://site/earnings/reports/r/", form));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->is_object());
  const auto sent = fakes.site.requests().back();
  // Keys go out in alphabetical order, though the form above names the token first.
  EXPECT_EQ(sent.body, R"({"conferenceCall":"","prefix":"b","symbol":"c","token":"a"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Origin"), fakes.site.base_url());
  EXPECT_EQ(sent.header("Referer"), "https://site/earnings/reports/r/");
  EXPECT_EQ(sent.header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(sent.header("Accept"), "application/json, text/javascript, */*; q=0.01");
  std::vector<std::string> order;
  for (const auto& [name, value] : sent.headers) {
    if (name == "Accept" || name == "Origin" || name == "Referer" || name == "X-Requested-With") order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Accept", "Origin", "Referer", "X-Requested-With"}));

  // Registering the same method and path again replaces the earlier reply. A bad status and a body
  // that is not JSON give separate errors.
  fakes.site.route("POST", "/Scripts/ConferenceCallEventHandler.ashx", Reply::status_only(500));
  EXPECT_EQ(fakes.run(client.call_media("r", form)).error(), kMediaUnavailable);
  fakes.site.route("POST", "/Scripts/ConferenceCallEventHandler.ashx", Reply::text("nope"));
  EXPECT_EQ(fakes.run(client.call_media("r", form)).error(), kMediaUnreadable);
}

}  // namespace
}  // namespace kova::provider::marketbeat
