// Provider HTTP clients: the settings table, clients built from it against the loopback
// fake, the build-once cell and the in-flight request table.
#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "kova/async/task.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/in_flight_requests.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs one awaitable on an io_context of its own and hands back its value. ioc.run() returns once
// no work is left, so the handler has filled the optional before it is dereferenced.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  ioc.run();
  return std::move(*out);
}

TEST(ProviderHttpClients, SettingsTable) {
  // An empty agent means the profile names no user agent at all, which is not the same as an empty
  // text; x_feed_plain is the row that has none.
  struct Case {
    const char* name;
    clients::ClientProfile profile;
    std::optional<std::string> agent;
    std::chrono::seconds connect, overall;
  };
  const std::string b127(clients::kBrowserAgent127), b140(clients::kBrowserAgent140),
      service(clients::kServiceAgent);
  const Case cases[] = {
      {"options session", clients::yahoo_options_session(), b127, 5s, 20s},
      {"market digest", clients::market_digest(), b140, 5s, 12s},
      {"company data", clients::company_data(), service, 6s, 20s},
      {"chart events", clients::chart_events(), service, 6s, 20s},
      {"corporate actions", clients::corporate_actions(), std::string(clients::kBrowserAgent120), 6s, 20s},
      {"market map", clients::market_map(), "kova-zirurur/0.1 intraday-market-map", 6s, 25s},
      {"news", clients::news(), "Mozilla/5.0 (compatible; KovaZirurur/1.0)", 5s, 8s},
      {"x feed plain", clients::x_feed_plain(), std::nullopt, 5s, 12s},
      {"earnings call", clients::earnings_call(), b140, 6s, 60s},
      {"edgar", clients::edgar("support@example.org"), "Kova Zirurur support@example.org", 6s, 40s},
      {"dolthub", clients::dolthub(), service, 6s, 15s},
      {"cftc", clients::cftc(), service, 6s, 25s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.profile.user_agent, c.agent);
    EXPECT_EQ(c.profile.connect_timeout, c.connect);
    EXPECT_EQ(c.profile.timeout, c.overall);
  }
  // The rows above compare the 140 agent with its own constant, so a slip in that constant would
  // pass them. The length catches an added or dropped character.
  EXPECT_EQ(b140.size(), 111u);
  EXPECT_FALSE(clients::corporate_actions().cookie_store);  // the only cookie sent is the session's
  EXPECT_FALSE(clients::company_data().cookie_store);
  EXPECT_EQ(clients::live_tv().max_redirects, 5u);
  EXPECT_EQ(clients::lse().max_idle_connections, 8u);
  EXPECT_EQ(clients::edgar("a@b").max_idle_connections, 4u);
}

TEST(ProviderHttpClients, BuiltClientSendsItsAgentAndKeepsItsLimit) {
  testkit::FakeServer server({.tls = true});
  server.route("GET", "/v8/finance/chart/AAPL", testkit::Reply::json("{}"));
  server.route("GET", "/slow", testkit::Reply{.never = true});
  // The fake serves TLS, so its CA goes into the environment that both clients below are built
  // with.
  clients::ClientEnvironment env{server.ca_pem()};
  auto client = clients::build_client(clients::company_data(), env);
  ASSERT_TRUE(client);
  auto ok = run(client->get(server.base_url() + "/v8/finance/chart/AAPL"));
  ASSERT_TRUE(ok) << ok.error().text();
  // The literal text matters here, because the table test compares service agents only with
  // kServiceAgent. Index 0 exists because the assertion above ends the test when the request
  // fails.
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "kova-zirurur/0.1");
  // Only the request that must time out gets a shortened limit: the good one keeps the table's,
  // which a handshake on a loaded machine stays well inside.
  auto profile = clients::company_data();
  // The table gives this profile 20 s. The /slow route never answers, so the 200 ms set here is
  // what ends the request, and the test stays short.
  profile.timeout = 200ms;
  auto limited = clients::build_client(profile, env);
  ASSERT_TRUE(limited);
  auto slow = run(limited->get(server.base_url() + "/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, http::ErrorKind::TimedOut);
}

TEST(ProviderHttpClients, CellBuildsOnceAndKeepsTheFirstClient) {
  clients::ClientCell cell;
  EXPECT_FALSE(cell.get());
  auto first = cell.get_or_build(clients::company_data());
  auto second = cell.get_or_build(clients::chart_events());
  ASSERT_TRUE(first && second);
  // Both profiles have the same agent and timeouts in the table, so equal settings would prove
  // little. Equal addresses show that the second call ignored its profile and returned the client
  // built first.
  EXPECT_EQ(&first->options(), &second->options());  // one client, shared

  clients::ClientCell failing;
  auto bad = clients::company_data();
  // A header value cannot hold a line break, so the build itself fails and no request is needed to
  // see it.
  bad.user_agent = "line\nbreak";
  auto failed = failing.get_or_build(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, http::ErrorKind::Build);
  EXPECT_FALSE(failing.get());  // the next call tries again
  EXPECT_TRUE(failing.get_or_build(clients::company_data()));
}

TEST(InFlightRequests, CancelRequestByIdOnce) {
  InFlightRequests table(ProviderId::YFinance);
  async::CancellationToken token;
  ASSERT_TRUE(table.insert("screen-1", token));
  // cancel_request has three outcomes: true when it cancelled an entry, false when the id has
  // none, and an error when the table is broken. Comparing with false therefore also checks that
  // there was no error.
  EXPECT_EQ(table.cancel_request("nothing"), false);
  EXPECT_EQ(table.cancel_request("SCREEN-1"), false);  // exact text
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(table.cancel_request("screen-1"), true);
  EXPECT_TRUE(token.is_cancelled());
  // Cancelling takes the entry out, so the same id is unknown the second time.
  EXPECT_EQ(table.cancel_request("screen-1"), false);

  ASSERT_TRUE(table.insert("screen-2", async::CancellationToken()));
  EXPECT_EQ(table.remove("screen-2"), true);
  // screen-2 has already been removed, so a working table would answer false. The error below
  // shows that the broken state is reported even for an id without an entry.
  table.mark_broken();
  auto broken = table.cancel_request("screen-2");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Internal}));
}

// A request that ends removes its own registration only: a newer request under the same id
// stays cancellable, and the table shrinks back to nothing once both have ended.
TEST(InFlightRequests, AnEndedRequestLeavesANewerOneUnderItsIdCancellable) {
  InFlightRequests table(ProviderId::YFinance);
  async::CancellationToken older;
  async::CancellationToken newer;
  const auto first = table.insert("screen-1", older);
  // The same id replaces the entry instead of failing, so the size stays 1. Each insert returns
  // its own registration, which tells the two requests apart later.
  const auto second = table.insert("screen-1", newer);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(table.size(), 1u);
  // The id matches but the registration is the older one, so nothing is removed and the newer
  // token can still be cancelled.
  EXPECT_EQ(table.remove("screen-1", *first), false);  // the older one ends
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.cancel_request("screen-1"), true);
  EXPECT_TRUE(newer.is_cancelled());
  EXPECT_FALSE(older.is_cancelled());
  EXPECT_EQ(table.remove("screen-1", *second), false);  // cancelled: already gone
  // Each id is inserted and removed again in turn, so an entry left behind by any round would show
  // in the final size.
  for (int i = 0; i < 100; ++i) {
    const std::string id = "screen-" + std::to_string(i);
    auto registration = table.insert(id, async::CancellationToken());
    ASSERT_TRUE(registration);
    EXPECT_EQ(table.remove(id, *registration), true);
  }
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace kova::provider
