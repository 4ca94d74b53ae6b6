// A name and password in an address: read as widely as any reader of the address would (held to
// the URL standard's own table of inputs), never followed as a redirect under any policy, never
// quoted by the failure.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kova/async/task.hpp"
#include "kova/http/address.hpp"
#include "kova/http/client.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/userinfo_spellings.hpp"
#include "test_support.hpp"

using namespace kova;
using http::testing::run;
using testkit::FakeServer;
using testkit::Reply;

namespace {

struct UserinfoCase {
  std::string input;
  std::string base;
  bool userinfo = false;
};

std::vector<UserinfoCase> userinfo_cases() {
  std::ifstream in(KOVA_TEST_DIR "/fixtures/userinfo_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<UserinfoCase> cases;
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_array()) return cases;
  for (const auto& v : parsed->as_array()) {
    const auto* base = v.find("base");
    cases.push_back({v.find("input")->as_string(), base->is_string() ? base->as_string() : std::string(),
                     v.find("userinfo")->as_bool()});
  }
  return cases;
}

TEST(HttpUserinfo, EveryAddressTheUrlStandardGivesANameOrPasswordCarriesOneAndNoPlainAddressDoes) {
  const auto cases = userinfo_cases();
  ASSERT_EQ(cases.size(), 478u);
  std::size_t carrying = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " against " + c.base);
    if (c.userinfo) {
      ++carrying;
      EXPECT_TRUE(http::carries_userinfo(c.input, c.base));
    } else if (c.input.find('@') == std::string::npos && c.base.find('@') == std::string::npos) {
      EXPECT_FALSE(http::carries_userinfo(c.input, c.base));
    }
    // Written for a log, an address keeps nothing a reader could take for a name.
    const std::string written = http::without_userinfo(c.input);
    EXPECT_FALSE(http::carries_userinfo(written));
    if (c.input.find('@') == std::string::npos) {
      EXPECT_EQ(written, c.input);
    }
  }
  EXPECT_EQ(carrying, 34u);
}

TEST(HttpUserinfo, WrittenWithoutItsUserInfoAnAddressKeepsItsHostAndPath) {
  const struct {
    std::string_view address, written;
  } cases[] = {
      {"https://a:b@host.example:8443/p?q#f", "https://host.example:8443/p?q#f"},
      {"http:a:b@host.example/feed", "http:host.example/feed"},
      {"http:\\\\a:b@host.example\\feed", "http:\\\\host.example\\feed"},
      {"//a@b@host.example/x", "//host.example/x"},
      {"https://host.example/a@b", "https://host.example/a@b"},
      {"/path@x", "/path@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::without_userinfo(c.address), c.written) << c.address;
}

TEST(HttpUserinfo, NoPolicyFollowsARedirectToAnAddressCarryingANameOrPassword) {
  FakeServer other({.address = "127.0.0.2"});
  other.route("GET", "/*", Reply::text("reached"));
  const std::string host = other.base_url().substr(std::string_view("http://").size());
  FakeServer server;
  std::vector<http::RedirectPolicy> policies;
  policies.push_back(http::RedirectPolicy::limited(10));
  policies.push_back(http::RedirectPolicy::custom([](const http::RedirectHop&) { return http::RedirectAction::Follow; }));
  bool guard_asked = false;
  policies.push_back(http::RedirectPolicy::limited(10).guarded([&](const http::RedirectHop&) {
    guard_asked = true;
    return std::optional<std::string>();
  }));
  for (auto& policy : policies) {
    auto client = http::Client::builder().redirect(std::move(policy)).build();
    ASSERT_TRUE(client);
    for (const auto& location : testkit::userinfo_spellings(host, "/feed")) {
      SCOPED_TRACE(location);
      server.route("GET", "/start", Reply::redirect(302, location));
      auto res = run(client->send(http::Request::get(server.base_url() + "/start")));
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, http::ErrorKind::RedirectRefused);
      EXPECT_TRUE(res.error().userinfo);
      EXPECT_TRUE(res.error().other_origin);
      const std::string text = res.error().text();
      EXPECT_EQ(text, "redirect refused: to an address carrying a name or password");
    }
  }
  EXPECT_FALSE(guard_asked);
  EXPECT_EQ(other.request_count(), 0u);
  // An ordinary redirect to the same host still goes on.
  server.route("GET", "/start", Reply::redirect(302, other.base_url() + "/feed"));
  auto client = http::Client::builder().build();
  ASSERT_TRUE(client);
  auto res = run(client->send(http::Request::get(server.base_url() + "/start")));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "reached");
}

}  // namespace
