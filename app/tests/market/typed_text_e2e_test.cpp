// End to end: searched text and ids holding a control character are refused as invalid market
// requests before any outside call; the same text with blanks around it is still searched.
#include <gtest/gtest.h>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

TEST(TypedTextEndToEnd, ControlCharactersNeverReachAProvider) {
  testkit::FakeServer yahoo, sec;
  yahoo.route("GET", "/v1/finance/search", Reply::json(R"({"quotes":[]})"));
  sec.route("GET", "/cgi-bin/browse-edgar", Reply::status_only(404));
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}, {"sec", sec.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  const std::pair<const char*, std::string> refused[] = {
      {"search_instruments", R"({"request":{"query":"AA\u0000PL","limit":10}})"},
      {"search_instruments", R"({"request":{"query":"AAPL\u001b[2J","limit":10}})"},
      {"search_instruments", R"({"request":{"query":"AAPL\u0085x","limit":10}})"},
      {"search_thirteen_f_filers", R"({"request":{"query":"Berk\u0001shire"}})"},
      {"search_thirteen_f_filers", R"({"request":{"query":"Berkshire\u007f"}})"},
      {"get_thirteen_f_holdings", R"({"request":{"cik":"0001067983\u0007"}})"},
      {"get_thirteen_f_holdings", R"({"request":{"cik":"00010\u000067983"}})"},
  };
  for (const auto& [command, args] : refused) {
    SCOPED_TRACE(std::string(command) + " " + args);
    auto answer = kova.call(command, args);
    ASSERT_TRUE(answer.answered);
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("code")->as_string(), "market_request_invalid");
  }
  EXPECT_EQ(yahoo.request_count(), 0u);
  EXPECT_EQ(sec.request_count(), 0u);

  // A trailing new line is white space around the text, not inside it.
  auto searched = kova.call("search_instruments", R"({"request":{"query":"AAPL\n","limit":10}})");
  EXPECT_TRUE(searched.ok) << searched.line;
  EXPECT_GE(yahoo.request_count(), 1u);
}

}  // namespace
}  // namespace kova::app
