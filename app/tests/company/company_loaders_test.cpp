// The earnings and ownership loaders against a Yahoo fake and a scripted LSE transport, on a
// manual clock: cache lifetimes, the rate-limit stand-by, the insider sources and notes.
#include <gtest/gtest.h>

#include <string>

#include "company/company_earnings.hpp"
#include "company/company_ownership.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// The ticker in this path is upper case, so " msft" and "MSFT " reach the route only after the
// loader has trimmed and upper-cased them.
constexpr std::string_view kEarningsPath = "/v10/finance/quoteSummary/MSFT";
// Only the price section is present, and the loader still has to return an answer from it, with no
// earnings figures at all.
constexpr std::string_view kEarnings =
    R"({"quoteSummary":{"result":[{"price":{"longName":"Microsoft Corporation","currency":"USD"}}]}})";

// The loaders, the cache ages and the fake Yahoo share one manual clock and one server per test.
// Time moves only through clock->advance, so ages can be checked to the exact second without
// sleeping.
class YahooLoaders : public ::testing::Test {
 protected:
  YahooLoaders() {
    // Yahoo hands out a cookie and then a crumb before it answers quoteSummary, so both routes
    // must exist before a loader runs. The cookie is marked Secure, which is why the server below
    // speaks TLS.
    server.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "A=1; Path=/; Secure"));
    server.route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
  }
  provider::yfinance::YahooSession session() {
    const auto base = server.base_url();
    // All four base addresses point at the one fake server, and its own certificate is passed as
    // the CA so that the TLS handshake succeeds.
    return provider::yfinance::YahooSession::create(provider::clients::yahoo_quote_summary(), {base, base, base, base},
                                                    {server.ca_pem()})
        .value();
  }
  // The default argument is evaluated at the call site, so a failure is reported there. For calls
  // made through the load lambdas, that is the line of the lambda.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    // value() unwraps only the layer block_on adds. A loader's own error stays inside T, where a
    // test can inspect it.
    return kova::testkit::block_on(runtime, std::move(task), where).value();
  }
  // Counts exact path matches over the server's whole life. Nothing resets it, so a test that
  // reuses a path must compare with an earlier count.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  testkit::FakeServer server{testkit::ServerOptions{.tls = true}};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // Declared last because its options use clock. It is also destroyed first, while the clock and
  // the server still exist.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
};

using company_earnings::load_earnings;

TEST_F(YahooLoaders, EarningsCacheAndRateLimitStandBy) {
  TtlCache<domain::CompanyEarnings> cache;
  const auto yahoo = session();
  // The references handed to the loader stay valid because run blocks until the task has finished.
  const auto load = [&](std::string ticker) { return run(load_earnings(ticker, cache, yahoo, {})); };
  server.route("GET", std::string(kEarningsPath), Reply::json(std::string(kEarnings)));

  auto first = load(" msft");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Microsoft Corporation");
  EXPECT_EQ(first->age_seconds, 0u);
  // One millisecond short of 1,200 s. The age is cut to whole seconds, giving 1199, and the single
  // request counted below shows that the entry still serves.
  clock->advance(std::chrono::milliseconds(1'199'999));
  auto young = load("MSFT ");
  ASSERT_TRUE(young.has_value());
  EXPECT_EQ(young->age_seconds, 1199u);
  EXPECT_EQ(young->stale_reason, std::nullopt);
  EXPECT_EQ(count(kEarningsPath), 1u);

  // 1,200 whole seconds: Yahoo is asked again, and the fresh answer replaces the entry.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(load("msft")->age_seconds, 0u);
  EXPECT_EQ(count(kEarningsPath), 2u);

  // Rate-limited: an answer up to 86,399 s old stands in, with its age and the reason.
  server.route("GET", std::string(kEarningsPath), Reply::status_only(429));
  // 3,600 s is past the 1,200 s lifetime, so the loader does ask Yahoo and meets the 429 before it
  // turns to the old entry.
  clock->advance(std::chrono::seconds(3600));
  auto stand_by = load("MSFT");
  ASSERT_TRUE(stand_by.has_value());
  EXPECT_EQ(stand_by->age_seconds, 3600u);
  EXPECT_EQ(stand_by->stale_reason, std::string(company_earnings::kRateLimitedReason));
  clock->advance(std::chrono::seconds(86399 - 3600));
  // Had the stand-by been stored at 3,600 s, the age here would be 82,799.
  EXPECT_EQ(load("MSFT")->age_seconds, 86399u);  // the stand-by was not stored again
  clock->advance(std::chrono::seconds(1));
  // At 86,400 s the entry is too old to stand in, so the rate-limit error itself comes through.
  EXPECT_EQ(load("MSFT").error().kind(), AppErrorKind::ProviderRateLimited);

  // Another failure never falls back, even with an answer in the cache.
  server.route("GET", std::string(kEarningsPath), Reply::json(std::string(kEarnings)));
  ASSERT_TRUE(load("MSFT").has_value());
  // 7,200 s is old enough to force a request yet well inside the stand-by limit, so only the kind
  // of failure can explain the missing fallback.
  clock->advance(std::chrono::seconds(7200));
  server.route("GET", std::string(kEarningsPath), Reply::status_only(503));
  EXPECT_EQ(load("MSFT").error().kind(), AppErrorKind::ProviderOperationFailed);
  // The route still answers 503, so this different error kind shows that a blank ticker is
  // rejected on its own account.
  EXPECT_EQ(load("  ").error().kind(), AppErrorKind::InvalidMarketRequest);
}

// LSE answers scripted per table; an empty script fails the request.
class ScriptedLse final : public provider::lse::LseTransport {
 public:
  explicit ScriptedLse(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  async::Task<provider::ProviderResult<json::Value>> get(std::string path, provider::lse::QueryPairs query,
                                                         async::CancellationToken) override {
    // Recorded before the answer is checked, so failed requests are listed too. Only the first
    // query pair is kept.
    asked.push_back(path + "?" + (query.empty() ? "" : query.front().first + "=" + query.front().second));
    if (!answer_) {
      co_return std::unexpected(provider::ProviderError{true, provider::ProviderId::LondonStrategicEdge,
                                                        provider::ProviderErrorKind::Unavailable});
    }
    co_return json::parse(*answer_).value();
  }
  std::vector<std::string> asked;

 private:
  std::optional<std::string> answer_;
};

// The caller can keep its own shared_ptr to the transport and read asked after the load.
std::shared_ptr<const provider::lse::LseClient> lse_with(std::shared_ptr<ScriptedLse> transport) {
  return provider::lse::LseClient::with_transport(std::move(transport), "key", {});
}

constexpr std::string_view kOwnershipPath = "/v10/finance/quoteSummary/BRK.B";

// The insider row is always present, so a fallback to Yahoo yields exactly one trade. The object
// stays open until the return line, which lets the holders section be appended.
std::string ownership_answer(bool holders) {
  std::string result = R"({"price":{"longName":"Berkshire"},"insiderTransactions":{"transactions":[)"
                       R"({"filerName":"Yahoo Insider","startDate":{"raw":1715299200},"shares":{"raw":10}}]})";
  if (holders) {
    result += R"(,"institutionOwnership":{"ownershipList":[{"organization":"Fund Co","position":{"raw":5}}]})";
  }
  return R"({"quoteSummary":{"result":[)" + result + "}]}}";
}

std::string lse_rows(int dated, bool undated_only = false) {
  std::string rows = "[";
  for (int i = 0; i < dated; ++i) {
    if (i) rows += ",";
    // Days stop at 28 so that every month is valid. Dates rise with i: row 0 is 2024-01-01, and
    // row 149 has 149 % 28 = 9 and 149 / 28 = 5, giving 2024-06-10.
    const int day = 1 + i % 28;
    const int month = 1 + (i / 28) % 12;
    if (undated_only) {
      rows += R"({"transaction_type":"S-Sale"})";
      continue;
    }
    // The spaces around P-Purchase are deliberate: the ownership test expects the loader to trim
    // them.
    rows += R"({"transaction_date":"2024-)" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "-" +
            (day < 10 ? "0" : "") + std::to_string(day) +
            R"(","transaction_type":" P-Purchase ","securities_transacted":1000,"price":12.5,)"
            R"("reporting_name":"Lse Insider","type_of_owner":"director","securities_owned":5000})";
  }
  return rows + "]";
}

using company_ownership::load_ownership;

TEST_F(YahooLoaders, OwnershipInsiderSourcesAndNotes) {
  const auto yahoo = session();
  // Each block below passes its own cache, since an entry left by an earlier block would answer
  // for the same ticker and hide the source under test.
  const auto load = [&](TtlCache<domain::CompanyOwnership>& cache, std::shared_ptr<const provider::lse::LseClient> lse,
                        bool key) { return run(load_ownership(" brk.b ", yahoo, lse, cache, {}, key)); };
  server.route("GET", std::string(kOwnershipPath), Reply::json(ownership_answer(true)));

  {  // No key stored: Yahoo's rows and the key note.
    TtlCache<domain::CompanyOwnership> cache;
    auto o = load(cache, nullptr, false);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->ticker, "BRK.B");
    ASSERT_EQ(o->insider_trades.size(), 1u);
    EXPECT_EQ(o->insider_source, domain::OwnershipInsiderSource::YFinance);
    ASSERT_EQ(o->errors.size(), 1u);
    EXPECT_EQ(o->errors[0].message, company_ownership::kNoLseKeyNote);
    // Cached for an hour: the second call sends nothing.
    const auto before = count(kOwnershipPath);
    ASSERT_TRUE(load(cache, nullptr, false).has_value());
    EXPECT_EQ(count(kOwnershipPath), before);
  }
  {  // A key stored but no client: Yahoo's rows, no note.
    TtlCache<domain::CompanyOwnership> cache;
    // The client is null here as well, so the note depends on the key flag and not on the pointer.
    auto o = load(cache, nullptr, true);
    EXPECT_TRUE(o->errors.empty());
  }
  {  // LSE answers 150 dated rows: the 100 newest, all LSE's.
    TtlCache<domain::CompanyOwnership> cache;
    auto transport = std::make_shared<ScriptedLse>(lse_rows(150));
    auto o = load(cache, lse_with(transport), true);
    ASSERT_EQ(o->insider_trades.size(), 100u);
    EXPECT_EQ(o->insider_source, domain::OwnershipInsiderSource::Lse);
    EXPECT_EQ(transport->asked, (std::vector<std::string>{"/ref/insider_trades?symbol=BRK.B"}));
    const auto& t = o->insider_trades.front();
    // The script lists its oldest row first, so finding the last row's date at the front shows
    // that the rows are sorted newest first before the cut to 100.
    EXPECT_EQ(t.date, "2024-06-10");
    EXPECT_EQ(t.transaction, "P-Purchase");
    // The value is derived, as the script carries none: 1000 shares × 12.5 = 12500.
    EXPECT_EQ(t.value->to_plain_string(), "12500");
    EXPECT_EQ(t.relationship, "director");
    EXPECT_TRUE(o->errors.empty());
  }
  {  // LSE rows without a date: Yahoo's rows, no note.
    TtlCache<domain::CompanyOwnership> cache;
    auto o = load(cache, lse_with(std::make_shared<ScriptedLse>(lse_rows(3, true))), true);
    EXPECT_EQ(o->insider_source, domain::OwnershipInsiderSource::YFinance);
    EXPECT_TRUE(o->errors.empty());
  }
  {  // LSE unreachable, and no holders: both notes, insider first.
    // Replaces the route for the rest of the test, so blocks that need holders must come before
    // this one.
    server.route("GET", std::string(kOwnershipPath), Reply::json(ownership_answer(false)));
    TtlCache<domain::CompanyOwnership> cache;
    auto o = load(cache, lse_with(std::make_shared<ScriptedLse>(std::nullopt)), true);
    ASSERT_EQ(o->errors.size(), 2u);
    EXPECT_EQ(o->errors[0].layer, domain::OwnershipLayer::InsiderTransactions);
    EXPECT_EQ(o->errors[0].message, company_ownership::kLseUnreachableNote);
    EXPECT_EQ(o->errors[1].layer, domain::OwnershipLayer::Holders);
    EXPECT_EQ(o->errors[1].message, company_ownership::kNoHoldersNote);
  }
  {  // Yahoo refuses: nothing cached.
    server.route("GET", std::string(kOwnershipPath), Reply::status_only(404));
    TtlCache<domain::CompanyOwnership> cache;
    EXPECT_FALSE(load(cache, nullptr, false).has_value());
    // cache.size() is itself a task, so it has to go through run.
    EXPECT_EQ(run(cache.size()), 0u);
  }
}

// The mapping needs no server, clock or runtime, so this is a plain TEST. The row combines a blank
// transaction type, a zero price and missing optional fields.
TEST(CompanyOwnershipRows, LseRowMapping) {
  provider::lse::InsiderTradeRow row{std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::May,
                                                                 std::chrono::day{10}},
                                     "   ",
                                     kova::Decimal(1000),
                                     kova::Decimal(0),
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt};
  auto t = company_ownership::insider_trade_of(row);
  EXPECT_EQ(t.date, "2024-05-10");
  // A missing name becomes an empty string, while a blank transaction type becomes nullopt.
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.transaction, std::nullopt);
  EXPECT_EQ(t.price, std::nullopt);
  // A zero price counts as no price, so the value is absent too and not 1000 × 0 = 0.
  EXPECT_EQ(t.value, std::nullopt);
  EXPECT_EQ(t.shares, kova::Decimal(1000));
}

}  // namespace
}  // namespace kova::app
