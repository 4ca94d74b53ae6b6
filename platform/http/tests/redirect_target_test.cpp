// The client judges a redirect from its head, so it resolves the Location itself: checked against
// libcurl's own resolution of the same answers, over a corpus of the forms a Location takes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "curl_library.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

using namespace kova;
using http::testing::run;
using testkit::FakeServer;
using testkit::Reply;

namespace {

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// What libcurl itself reports as the redirect's target (CURLINFO_REDIRECT_URL), none when it
// reports none.
std::optional<std::string> libcurl_target(const std::string& url) {
  static void* handle = ::dlopen("libcurl.so.4", RTLD_NOW);
  if (handle == nullptr) return "(libcurl not loaded)";
  static auto* perform = reinterpret_cast<decltype(&::curl_easy_perform)>(::dlsym(handle, "curl_easy_perform"));
  const auto& curl = **http::detail::load_curl_library();
  CURL* e = curl.easy_init();
  curl.easy_setopt(e, CURLOPT_URL, url.c_str());
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &ignore_body);
  std::optional<std::string> out;
  if (perform(e) == CURLE_OK) {
    char* target = nullptr;
    curl.easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr) out = target;
  }
  curl.easy_cleanup(e);
  return out;
}

TEST(HttpRedirectTarget, ResolvesEveryLocationAsLibcurlDoes) {
  FakeServer server;
  const std::string port = std::to_string(server.port());
  const std::string locations[] = {
      "/end",
      "end",
      "../up/end",
      "./same?x=1",
      "?only=query",
      "#fragment",
      "//127.0.0.1:" + port + "/scheme-relative",
      "//localhost:1/elsewhere",
      "http://127.0.0.1:1/other-port",
      "HTTP://LOCALHOST:1/UPPER",
      "http://[::1]:1/v6",
      "https://127.0.0.1:1/tls",
      "/with space",
      "/caf\xc3\xa9",
      "/%41%2f",
      "/trailing\t ",
      "ftp://127.0.0.1/file",
      "javascript:alert(1)",
      "http://127.0.0.1:99999/bad-port",
      "http://",
      "a:b",
      "/" + std::string(3000, 'a'),
  };
  // Stopped at every hop: the hook sees where the client would go.
  std::string seen;
  bool asked = false;
  auto client = http::Client::builder()
                    .redirect(http::RedirectPolicy::custom([&](const http::RedirectHop& hop) {
                      seen = hop.to;
                      asked = true;
                      return http::RedirectAction::Stop;
                    }))
                    .build();
  ASSERT_TRUE(client);
  for (const auto& location : locations) {
    SCOPED_TRACE(location);
    server.route("GET", "/dir/start", Reply::redirect(302, location));
    const std::string url = server.base_url() + "/dir/start?from=1";
    const auto expected = libcurl_target(url);
    ASSERT_TRUE(expected.has_value());
    asked = false;
    auto res = run(client->send(http::Request::get(url)));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 302);
    ASSERT_TRUE(asked);
    EXPECT_EQ(seen, *expected);
  }
}

}  // namespace
