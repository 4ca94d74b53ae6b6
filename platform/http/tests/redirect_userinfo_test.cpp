// A redirect to an address carrying a name and password (kova::url::carries_userinfo): never
// followed under any policy, never quoted by the failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/userinfo_spellings.hpp"
#include "test_support.hpp"

using namespace kova;
using http::testing::run;
using testkit::FakeServer;
using testkit::Reply;

namespace {

// Runs each policy against each spelling of a userinfo address on a second server, then sends one
// plain redirect there to prove that server can be reached.
TEST(HttpUserinfo, NoPolicyFollowsARedirectToAnAddressCarryingANameOrPassword) {
  FakeServer other({.address = "127.0.0.2"});
  other.route("GET", "/*", Reply::text("reached"));
  const std::string host = other.base_url().substr(std::string_view("http://").size());
  FakeServer server;
  std::vector<http::RedirectPolicy> policies;
  policies.push_back(http::RedirectPolicy::limited(10));
  policies.push_back(http::RedirectPolicy::custom([](const http::RedirectHop&) { return http::RedirectAction::Follow; }));
  // Captured by reference in the guard below, so it has to outlive the client that takes that
  // policy.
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
      // A bare GET has no body or credential to hold it at its origin, so the refusal can only
      // come from the address itself.
      auto res = run(client->send(http::Request::get(server.base_url() + "/start")));
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, http::ErrorKind::RedirectRefused);
      EXPECT_TRUE(res.error().userinfo);
      EXPECT_TRUE(res.error().other_origin);
      const std::string text = res.error().text();
      // Comparing the whole text, not a part of it, proves that nothing of the Location is quoted.
      EXPECT_EQ(text, "redirect refused: to an address carrying a name or password");
    }
  }
  // Still false after every spelling: the refusal comes before the guard is consulted.
  EXPECT_FALSE(guard_asked);
  // Must be checked before the ordinary redirect below, which does reach this server.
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
