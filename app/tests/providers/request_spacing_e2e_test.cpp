// End to end: a fresh kova's first requests to the SEC and to LSE reach their loopback HTTPS
// stand-ins at least the services' spacing apart, the very first pair included, whatever the
// first request of the process had to set up before it could go out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "company/sec_fake.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testkit::Reply;

// When the stand-in read each request, in arrival order.
class Arrivals {
 public:
  // Every route of the server answered as `answer` says, its arrival noted first.
  testkit::Handler noting(Reply answer) {
    return [this, answer = std::move(answer)](const testkit::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      seen_.push_back({request.path, request.read_at});
      return answer;
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // The paths of the first n, and the gaps between them.
  std::vector<std::string> paths(std::size_t n) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && i < seen_.size(); ++i) out.push_back(seen_[i].first);
    return out;
  }
  std::vector<milliseconds> gaps(std::size_t n) const {
    std::lock_guard lock(mutex_);
    std::vector<milliseconds> out;
    for (std::size_t i = 1; i < n && i < seen_.size(); ++i) {
      out.push_back(std::chrono::duration_cast<milliseconds>(seen_[i].second - seen_[i - 1].second));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
};

// A lower bound only. An arrival is when the stand-in had read the request whole, which on two busy
// cores can be tens of milliseconds after kova wrote it, and by a different delay for each request:
// two requests written the gap apart may be read up to that difference closer.
void expect_spaced(const Arrivals& arrivals, std::size_t n, milliseconds least) {
  const auto gaps = arrivals.gaps(n);
  ASSERT_EQ(gaps.size(), n - 1);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i].count(), least.count()) << "between request " << i + 1 << " and " << i + 2 << " of "
                                              << testing::PrintToString(arrivals.paths(n));
  }
}

// The services' spacing less what the stand-in's reading may take from a gap (37 ms seen on two
// busy cores beside a loaded machine): 40 ms. A start paced from its admission instead of from when
// the request before it went out loses the whole of that request's set-up: its trust store, and
// its TLS connection, which the stand-ins take 150 ms to set up, so that the loss is far past the
// slack.
constexpr milliseconds kReadingSlack{40};
const testkit::ServerOptions kFarService{.tls = true, .tls_handshake_delay = milliseconds{150}};
constexpr milliseconds kSecLeast = milliseconds{110} - kReadingSlack;
constexpr milliseconds kLseLeast = milliseconds{200} - kReadingSlack;

const std::string kAnnualReportIndex = sec_fake::kAnnualReportFolder + "index.json";

// The ticker list, the company's submissions and its report's index, one after the other.
TEST(RequestSpacingEndToEnd, AFreshKovasFirstSecRequestsOneAfterAnother) {
  testkit::FakeServer sec{kFarService};
  Arrivals arrivals;
  sec.route("GET", "/files/company_tickers.json", arrivals.noting(Reply::json(sec_fake::kDirectory)));
  sec.route("GET", "/submissions/CIK0000320193.json",
            arrivals.noting(Reply::json(R"({"name":"Apple Inc.","filings":{"recent":{"form":["10-K"],)"
                                        R"("filingDate":["2024-11-01"],"accessionNumber":["0000320193-24-000123"],)"
                                        R"("primaryDocument":["aapl.htm"]}}})")));
  sec.route("GET", kAnnualReportIndex, arrivals.noting(Reply::json(R"({"directory":{"item":[]}})")));
  test_support::HeadlessApp kova({.endpoints = {{"sec", sec.base_url()}}, .extra_ca_pem = sec.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  auto answer = kova.call("get_revenue_segments", R"({"request":{"ticker":"AAPL"}})");
  ASSERT_TRUE(answer.answered) << kova.err();
  ASSERT_GE(arrivals.count(), 3u) << answer.line;
  EXPECT_EQ(arrivals.paths(3), (std::vector<std::string>{"/files/company_tickers.json", "/submissions/CIK0000320193.json",
                                                        kAnnualReportIndex}));
  expect_spaced(arrivals, 3, kSecLeast);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The filings wire's first cycles: three forms subscribed one after another, each stream asking
// for its feed at once.
TEST(RequestSpacingEndToEnd, AFreshKovasFilingsWireFirstCycle) {
  testkit::FakeServer sec{kFarService};
  Arrivals arrivals;
  sec.route("GET", "/files/company_tickers.json", arrivals.noting(Reply::json(sec_fake::kDirectory)));
  sec.route("GET", "/cgi-bin/browse-edgar",
            arrivals.noting(Reply::text(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>)"
                                        R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>Latest Filings</title></feed>)",
                                        "application/atom+xml")));
  test_support::HeadlessApp kova({.endpoints = {{"sec", sec.base_url()}}, .extra_ca_pem = sec.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  int channel = 5;
  for (const char* form : {"8-K", "10-K", "4"}) {
    const std::string args = std::string(R"({"input":{"subscriptionId":"feed-)") + form + R"(","form":")" + form +
                             R"("},"onEvent":{"$channel":)" + std::to_string(channel++) + "}}";
    auto acked = kova.call("subscribe_filings_feed", args);
    ASSERT_TRUE(acked.ok) << acked.line;
  }
  ASSERT_TRUE(testkit::wait_until([&] { return arrivals.count() >= 3; }, std::chrono::seconds(20))) << kova.err();
  expect_spaced(arrivals, 3, kSecLeast);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// LSE's connection test three times over, on the one client the key registered.
TEST(RequestSpacingEndToEnd, AFreshKovasFirstLseRequests) {
  testkit::FakeServer lse{kFarService};
  Arrivals arrivals;
  lse.route("GET", "/vault/usage", arrivals.noting(Reply::json(R"({"used":1})")));
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"}}, .extra_ca_pem = lse.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;

  for (int i = 0; i < 3; ++i) {
    auto tested = kova.call("test_provider", R"({"input":{"providerId":"londonStrategicEdge"}})");
    ASSERT_TRUE(tested.ok) << tested.line;
    EXPECT_EQ(tested.result.find("state")->as_string(), "connected") << tested.line;
  }
  ASSERT_EQ(arrivals.count(), 3u);
  expect_spaced(arrivals, 3, kLseLeast);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
