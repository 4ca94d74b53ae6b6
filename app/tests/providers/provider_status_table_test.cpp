// Every provider's status rows through the outside-service layer against one loopback fake:
// each status gives the error (and the display text) its provider's rules give, or the answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/alpaca/market_data.hpp"
#include "kova/provider/cftc/client.hpp"
#include "kova/provider/dolthub/sql.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/provider/yfinance/options.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app::provider_status_tables {
namespace {

using namespace std::chrono_literals;
using provider::ProviderError;
using provider::ProviderId;
using provider::RestEndpoint;
using Kind = provider::ProviderErrorKind;

// What one status becomes: none is an answer.
using Outcome = std::optional<ProviderError>;

// One row of the table. An outcome is matched to its status by position alone, so outcomes[4] is
// what the endpoint makes of a 404. The name is used only in the failure trace.
struct Provider {
  const char* name;
  RestEndpoint endpoint;
  // Statuses 302, 400, 401, 403, 404, 410, 429, 500 and 503, in that order. The 302 carries a
  // Location: a redirect the client does not follow, named as one unless the table answers it.
  std::vector<Outcome> outcomes;
};

// The order is a contract with every outcome list below. A status added here needs an entry at the
// same position in each list; the size check catches a missing entry, but not two swapped ones.
constexpr int kStatuses[] = {302, 400, 401, 403, 404, 410, 429, 500, 503};

// Redirects stay off so that the 302 itself reaches the endpoint's status rules. A client that
// followed it would ask for /elsewhere, which has no route here, and the 302 row would test
// something else.
http::Client plain_client(const testkit::FakeServer& server) {
  auto b = http::Client::builder();
  b.base_url(server.base_url()).timeout(10s).redirect(http::RedirectPolicy::none());
  return *b.build();
}

// Every endpoint sends the same GET to the same route, so a difference between two rows can come
// only from the options or session the endpoint was built with.
TEST(ProviderStatusTables, EveryProviderGivesItsOwnErrorsThroughTheOneLayer) {
  testkit::FakeServer server;
  server.route("GET", "/status", [](const testkit::RecordedRequest& r) {
    auto reply = testkit::Reply::text("{}", "application/json");
    // The query reads "s=404"; dropping its first two characters leaves "404" for the status. A
    // longer parameter name in the request below would break this.
    reply.status = std::stoi(r.query.substr(2));
    if (reply.status == 302) reply.headers.emplace_back("Location", "/elsewhere");
    return reply;
  });
  async::Runtime runtime{{.worker_threads = 2}};
  // The arguments run id, kind, retryable, while ProviderError itself starts with the retryable
  // flag. The result is wrapped as an Outcome so that it can stand in a list beside std::nullopt.
  const auto e = [](ProviderId id, Kind kind, bool retryable) { return Outcome(ProviderError{retryable, id, kind}); };
  // A redirect not followed: asking again leads there again.
  const auto moved = [](ProviderId id) { return Outcome(ProviderError{false, id, Kind::Unavailable, true}); };

  // The row that LSE, CFTC and Alpaca share. Note that 404 is an invalid request that is not
  // retried, while 410 counts as unavailable and retryable.
  const auto standard = [&](ProviderId id) {
    return std::vector<Outcome>{moved(id),                         e(id, Kind::InvalidRequest, false),
                                e(id, Kind::Unauthorized, false), e(id, Kind::Unauthorized, false),
                                e(id, Kind::InvalidRequest, false), e(id, Kind::Unavailable, true),
                                e(id, Kind::RateLimited, true),   e(id, Kind::Unavailable, true),
                                e(id, Kind::Unavailable, true)};
  };
  constexpr auto Y = ProviderId::YFinance;
  constexpr auto S = ProviderId::SecEdgar;
  constexpr auto D = ProviderId::DoltHub;
  // Built only for the options read from it below; its requests go through plain_client like those
  // of the other rows.
  auto alpaca = provider::alpaca::alpaca_data_client("id", "secret", 10s, server.base_url());
  ASSERT_TRUE(alpaca);
  // All four Yahoo addresses lead to the fake, so neither session has a real host to go to.
  const provider::yfinance::YahooEndpoints yahoo{server.base_url(), server.base_url(), server.base_url(),
                                                 server.base_url()};
  const provider::yfinance::YahooSession session(plain_client(server), yahoo);
  const provider::yfinance::options::YahooOptionsSession options(plain_client(server), yahoo);

  std::vector<Provider> providers;
  providers.push_back({"lse", RestEndpoint(plain_client(server), provider::lse::lse_endpoint_options("key", server.base_url())),
                       standard(ProviderId::LondonStrategicEdge)});
  providers.push_back({"cftc", RestEndpoint(plain_client(server), provider::cftc::cftc_endpoint_options(1 << 20)),
                       standard(ProviderId::Cftc)});
  // The Alpaca client's own settings on a client that follows no redirect.
  providers.push_back({"alpaca", RestEndpoint(plain_client(server), alpaca->rest.options()), standard(ProviderId::Alpaca)});
  // EDGAR walks redirects itself and answers a missing document as not found; only server
  // faults are worth trying again.
  providers.push_back({"edgar", RestEndpoint(plain_client(server), provider::edgar::edgar_endpoint_options()),
                       {std::nullopt, e(S, Kind::InvalidRequest, false), e(S, Kind::Unauthorized, false),
                        e(S, Kind::Unauthorized, false), std::nullopt, e(S, Kind::Unavailable, false),
                        e(S, Kind::RateLimited, false), e(S, Kind::Unavailable, true), e(S, Kind::Unavailable, true)}});
  // The same kinds as the standard row, but 410 and 429 are not worth repeating here, so those two
  // entries differ in the retryable flag alone.
  providers.push_back({"dolthub", RestEndpoint(plain_client(server), provider::dolthub::dolthub_endpoint_options()),
                       {moved(D), e(D, Kind::InvalidRequest, false),
                        e(D, Kind::Unauthorized, false), e(D, Kind::Unauthorized, false),
                        e(D, Kind::InvalidRequest, false), e(D, Kind::Unavailable, false),
                        e(D, Kind::RateLimited, false), e(D, Kind::Unavailable, true), e(D, Kind::Unavailable, true)}});
  // The Yahoo session: 401 a refusal worth renewing the session for, 429 rate-limited, every
  // other status unavailable; the option chain's session refuses on 403 too.
  providers.push_back({"yahoo session", session.endpoint(),
                       {moved(Y), e(Y, Kind::Unavailable, true), e(Y, Kind::Unauthorized, true),
                        e(Y, Kind::Unavailable, true), e(Y, Kind::Unavailable, true), e(Y, Kind::Unavailable, true),
                        e(Y, Kind::RateLimited, true), e(Y, Kind::Unavailable, true), e(Y, Kind::Unavailable, true)}});
  providers.push_back({"yahoo options", options.endpoint(),
                       {moved(Y), e(Y, Kind::Unavailable, true), e(Y, Kind::Unauthorized, true),
                        e(Y, Kind::Unauthorized, true), e(Y, Kind::Unavailable, true), e(Y, Kind::Unavailable, true),
                        e(Y, Kind::RateLimited, true), e(Y, Kind::Unavailable, true), e(Y, Kind::Unavailable, true)}});

  // Seven endpoints with nine statuses each make 63 requests. Both traces are needed to tell which
  // pair failed.
  for (const auto& p : providers) {
    SCOPED_TRACE(p.name);
    // Must hold before the loop, which uses one index for both the outcomes and kStatuses.
    ASSERT_EQ(p.outcomes.size(), std::size(kStatuses));
    for (std::size_t i = 0; i < p.outcomes.size(); ++i) {
      const int status = kStatuses[i];
      SCOPED_TRACE(status);
      const provider::RestCall quiet{.quiet = true};
      // The result has two layers: the outer one says whether the task ran to its end, the inner
      // one holds the response or the endpoint's error.
      auto sent = runtime.block_on(p.endpoint.send(
          http::Request::get("/status").with_query("s", std::to_string(status)), async::CancellationToken(), quiet));
      ASSERT_TRUE(sent);
      const auto& expected = p.outcomes[i];
      // An accepted status must come through unchanged: EDGAR's 404 is a response whose status is
      // still 404. The rest of the loop body reads error(), which a response does not have, hence
      // the continue.
      if (!expected) {
        ASSERT_TRUE(*sent) << sent->error().error.text();
        EXPECT_EQ((*sent)->status, status);
        continue;
      }
      // Stops the test here, because error() may not be read from a result that holds a response.
      ASSERT_FALSE(*sent);
      EXPECT_EQ(sent->error().failure, provider::RestFailure::Status);
      EXPECT_EQ(sent->error().error, *expected);
      // The text is built from provider and kind alone. A 302 and a 500 from LSE therefore read
      // the same, and only the comparison of the whole errors above can tell them apart.
      EXPECT_EQ(sent->error().error.text(), "provider operation failed: provider=" +
                                                std::string(provider::display_name(expected->provider)) +
                                                " kind=" + std::string(provider::kind_name(expected->kind)));
    }
  }
}

}  // namespace
}  // namespace kova::app::provider_status_tables
