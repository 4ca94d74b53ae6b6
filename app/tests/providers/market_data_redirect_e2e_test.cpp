// End to end: the market-data commands whose every request is answered with a redirect to another
// port that the client does not follow (300, 305 and 399 with a Location). Nothing reaches that
// port, each command keeps its sentence, and none says that asking again may help: it would lead
// to the same redirect. The redirect is logged as one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::market_data_redirect_e2e {
namespace {

using testkit::Reply;

// Every path of the server, with any method, sent to the same path elsewhere.
void redirect_everything(testkit::FakeServer& server, const testkit::FakeServer& elsewhere, int status) {
  const std::string to = elsewhere.base_url();
  server.route("*", "/*",
               [to, status](const testkit::RecordedRequest& r) { return Reply::redirect(status, to + r.target); });
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string text_of(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

TEST(MarketDataRedirectEndToEnd, ARedirectThatIsNotFollowedIsNotRetryable) {
  struct Case {
    std::string_view command, args, code, message;
  };
  const Case cases[] = {
      {"get_cot_history", R"({"request":{"displaySymbol":"6E","limit":52}})", "provider_unavailable",
       "Market data is temporarily unavailable."},
      {"get_earnings_calendar", R"({"request":{"weekStart":"2024-05-01"}})", "provider_unavailable",
       "Market data is temporarily unavailable."},
      {"get_company_financials", R"({"request":{"ticker":"AAPL"}})", "provider_unavailable",
       "Market data is temporarily unavailable."},
      {"get_company_profile", R"({"request":{"ticker":"AAPL"}})", "provider_unavailable",
       "Market data is temporarily unavailable."},
  };
  for (const int status : {300, 305, 399}) {
    SCOPED_TRACE(status);
    testkit::FakeServer elsewhere({.tls = true});
    elsewhere.route("*", "/*", Reply::json("{}"));
    testkit::FakeServer cftc;
    // Yahoo, DoltHub and the SEC on one TLS stand-in.
    testkit::FakeServer sites({.tls = true});
    redirect_everything(cftc, elsewhere, status);
    redirect_everything(sites, elsewhere, status);
    test_support::HeadlessApp kova({.endpoints = {{"cftc", cftc.base_url()},
                                                  {"yahoo", sites.base_url()},
                                                  {"dolthub", sites.base_url()},
                                                  {"sec", sites.base_url()}},
                                    .extra_ca_pem = sites.ca_pem()});
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    const std::string logged = "redirect refused: a " + std::to_string(status);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      const std::size_t before = count_of(kova.err(), logged);
      const auto answer = kova.call(c.command, c.args);
      ASSERT_FALSE(answer.ok) << answer.line;
      EXPECT_EQ(text_of(answer.result, "code"), c.code) << answer.line;
      EXPECT_EQ(text_of(answer.result, "message"), c.message) << answer.line;
      const auto* retryable = answer.result.find("retryable");
      ASSERT_NE(retryable, nullptr) << answer.line;
      EXPECT_FALSE(retryable->as_bool()) << answer.line;
      // Each command's road logs the redirect it met.
      EXPECT_TRUE(testkit::wait_until([&] { return count_of(kova.err(), logged) > before; }, std::chrono::seconds(10)))
          << kova.err();
    }
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
    EXPECT_EQ(elsewhere.accepted_connections(), 0u);
  }
}

}  // namespace
}  // namespace kova::app::market_data_redirect_e2e
