// End to end: get_ticker_news through the real executable with all six layers answering from one
// loopback HTTPS fake, then the same without stored keys, a refusing Finnhub and a bad ticker.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Puts one TLS server behind all the services and runs the application against it. The server is
// declared first because the application's options read its address and certificate, and members
// are destroyed in reverse, so the application ends before the server does.
struct TickerFake {
  testkit::FakeServer server{{.tls = true}};
  // All six endpoint names lead to the same address, so only the path tells the services apart.
  // The server's own certificate is added as a trusted root, as the TLS connection could not be
  // verified without it.
  test_support::HeadlessApp kova{{.endpoints = {{"yahoo.query", server.base_url()},
                                                {"yahoo.query2", server.base_url()},
                                                {"sec.www", server.base_url()},
                                                {"sec.data", server.base_url()},
                                                {"alpaca.data", server.base_url()},
                                                {"finnhub.rest", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem()}};

  // Each service gets one Apple story with a date of its own, so the merged order can be foretold.
  // A test may set a route again later to change one answer and keep the rest.
  TickerFake() {
    server.route("GET", "/v1/finance/search",
                 Reply::json(R"({"news":[{"title":"Apple and the search","relatedTickers":["AAPL"],"providerPublishTime":1714600000}]})"));
    server.route("GET", "/v8/finance/chart/AAPL",
                 Reply::json(R"({"chart":{"result":[{"meta":{"gmtoffset":0},"events":{"dividends":{"a":{"date":1715212800,"amount":0.25}}}}]}})"));
    server.route("GET", "/files/company_tickers.json",
                 Reply::json(R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."}})"));
    // The path holds the company number from the table above, filled with zeros to ten digits:
    // 320193 becomes CIK0000320193. The two routes must agree, or the filings layer would find
    // nothing.
    server.route("GET", "/submissions/CIK0000320193.json",
                 Reply::json(R"({"filings":{"recent":{"form":["10-Q"],"filingDate":["2024-05-03"],)"
                             R"("accessionNumber":["0000320193-24-000069"],"primaryDocument":["a.htm"],)"
                             R"("primaryDocDescription":["10-Q"],"items":[""],"reportDate":["2024-03-30"]}}})"));
    server.route("GET", "/v1beta1/news",
                 Reply::json(R"({"news":[{"headline":"Apple on the Alpaca wire","symbols":["AAPL"],"created_at":"2024-05-04T10:00:00Z"}]})"));
    server.route("GET", "/api/v1/company-news",
                 Reply::json(R"([{"headline":"Apple at Finnhub","related":"aapl, ,msft ,BRK.b","datetime":1714900000}])"));
  }

  // Saves one credential field through the same command interface as the news calls. The arguments
  // are put into the JSON text as they are, so they must not contain quotes or backslashes. The
  // failed assertion leaves only this helper, not the calling test.
  void store(std::string_view provider, std::string_view field, std::string_view value) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + std::string(provider) +
                                                           R"(","fieldId":")" + std::string(field) + R"(","value":")" +
                                                           std::string(value) + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
};

struct Source {
  std::string layer;
  std::string state;
  std::optional<std::string> note;
};

// Keeps the order of the answer, so callers can use fixed positions. Every source must carry a
// "note" key: JSON null means there is no note and becomes nullopt.
std::vector<Source> sources_of(const json::Value& answer) {
  std::vector<Source> out;
  for (const auto& s : answer.find("sources")->as_array()) {
    const auto* note = s.find("note");
    out.push_back({s.find("layer")->as_string(), s.find("state")->as_string(),
                   note->is_null() ? std::nullopt : std::optional(note->as_string())});
  }
  return out;
}

TEST(TickerNewsEndToEnd, SixLayersThenTheirNotes) {
  TickerFake f;
  // Calls are made only once the application reports that it is ready, and its error output is
  // shown if it does not.
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  // Blanks around the ticker and lower case letters must be accepted. No key is stored yet, so
  // this is the answer without Alpaca and Finnhub.
  auto bare = f.kova.call("get_ticker_news", R"({"request":{"ticker":" aapl "}})");
  ASSERT_TRUE(bare.ok) << bare.line;
  auto sources = sources_of(bare.result);
  ASSERT_EQ(sources.size(), 6u);
  // The report has a fixed order, and the positions used below depend on it: 3 is Alpaca and 5 is
  // Finnhub.
  const std::vector<std::string> order{"liveFeed", "filings", "corporateActions", "alpaca", "yahooSearch", "finnhub"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(sources[i].layer, order[i]);
  EXPECT_EQ(sources[3].state, "unconfigured");
  EXPECT_EQ(sources[3].note, "no Alpaca key is configured, so its stories are not in this list");
  EXPECT_EQ(sources[5].state, "unconfigured");
  // A missing key must stop the request itself and not just hide its result. This has to be
  // checked before the keys are stored, because the server's list also keeps later requests.
  for (const auto& r : f.server.requests()) EXPECT_TRUE(r.path != "/v1beta1/news" && r.path != "/api/v1/company-news");

  // Alpaca needs two fields and Finnhub one. They are stored while the application runs, and the
  // next call must already use them.
  f.store("alpaca", "apiKeyId", "alpaca-id");
  f.store("alpaca", "secretKey", "alpaca-secret");
  f.store("finnhub", "apiKey", "finnhub-key");
  // A null limit is accepted just like a limit that is left out.
  auto full = f.kova.call("get_ticker_news", R"({"request":{"ticker":"AAPL","limit":null}})");
  ASSERT_TRUE(full.ok) << full.line;
  EXPECT_EQ(full.result.find("ticker")->as_string(), "AAPL");
  sources = sources_of(full.result);
  EXPECT_EQ(sources[0].state, "empty");
  EXPECT_EQ(sources[0].note, "nothing on the live wire mentions this company yet");
  // Starts at 1 because the live feed, at 0, is still empty and explains itself with a note.
  for (std::size_t i = 1; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].state, "answered") << sources[i].layer;
    EXPECT_EQ(sources[i].note, std::nullopt);
  }
  std::vector<std::string> headlines;
  for (const auto& item : full.result.find("items")->as_array()) headlines.push_back(item.find("headline")->as_string());
  // Newest first across all layers: the dividend of 9 May 2024, Finnhub on 5 May, Alpaca on 4 May,
  // the filing of 3 May and Yahoo on 1 May. The order of the report above plays no part here.
  EXPECT_EQ(headlines, (std::vector<std::string>{"AAPL goes ex-dividend at 0.25", "Apple at Finnhub",
                                                 "Apple on the Alpaca wire", "AAPL filed a 10-Q", "Apple and the search"}));
  // Finnhub's related symbols come upper-cased.
  for (const auto& item : full.result.find("items")->as_array()) {
    if (item.find("headline")->as_string() == "Apple at Finnhub") {
      // The fake sent "aapl, ,msft ,BRK.b": the blank entry is dropped and the others are trimmed.
      // AAPL is already among them, so it is not added a second time.
      EXPECT_EQ(json::to_string(*item.find("symbols")), R"(["AAPL","MSFT","BRK.B"])");
    }
  }

  // From here on Finnhub answers 403. The call as a whole must still succeed, with the refusal
  // told only in that layer's note.
  f.server.route("GET", "/api/v1/company-news", Reply::status_only(403));
  auto limited = f.kova.call("get_ticker_news", R"({"request":{"ticker":"AAPL","limit":2}})");
  ASSERT_TRUE(limited.ok) << limited.line;
  // The limit applies to the merged list, not to each layer: four layers still have a story, and
  // two stories are left.
  EXPECT_EQ(limited.result.find("items")->as_array().size(), 2u);
  EXPECT_EQ(sources_of(limited.result)[5].note, "Finnhub refused the request: company news is not on this key's plan");

  // In turn: a forbidden sign, a blank inside the ticker, 25 letters, and nothing but blanks. Only
  // outer blanks are forgiven, so " aapl " passes above while "BR K" does not.
  for (const char* ticker : {"A$PL", "BR K", "ABCDEFGHIJKLMNOPQRSTUVWXY", "  "}) {
    auto refused = f.kova.call("get_ticker_news", std::string(R"({"request":{"ticker":")") + ticker + R"("}})");
    EXPECT_FALSE(refused.ok) << ticker;
    EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid") << ticker;
  }
}

// A class share's own stories: Yahoo tags them "BRK.B", and that tag is what the ticker is
// compared with.
// Related tickers are trimmed and upper-cased before they are compared: every one of three
// stories tagged "aapl", " AAPL " and "AAPL" is Apple's.
TEST(TickerNewsEndToEnd, RelatedTickersAreTrimmedAndUpperCased) {
  TickerFake f;
  // Replaces the fixture's search answer. "Other" names only MSFT and has to be dropped, while
  // each of the first three spells Apple's tag differently.
  f.server.route("GET", "/v1/finance/search",
                 Reply::json(R"({"news":[{"title":"Lower","relatedTickers":["aapl"]},)"
                             R"({"title":"Padded","relatedTickers":[" AAPL ","msft"]},)"
                             R"({"title":"Plain","relatedTickers":["AAPL"]},{"title":"Other","relatedTickers":["MSFT"]}]})"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  auto answer = f.kova.call("get_ticker_news", R"({"request":{"ticker":"aapl"}})");
  ASSERT_TRUE(answer.ok) << answer.line;
  std::vector<std::string> yahoo;
  for (const auto& item : answer.result.find("items")->as_array()) {
    // The filing and the dividend still come from the fixture's other routes, so only Yahoo's
    // stories are collected.
    if (item.find("sourceKind")->as_string() != "yahoo") continue;
    yahoo.push_back(item.find("headline")->as_string());
    if (yahoo.back() == "Padded") {
      // The tags " AAPL " and "msft" must come out cleaned as well as compared: AAPL, then MSFT.
      // The size is asserted first because the two reads below depend on it.
      const auto& symbols = item.find("symbols")->as_array();
      ASSERT_EQ(symbols.size(), 2u);
      EXPECT_EQ(symbols[0].as_string(), "AAPL");
      EXPECT_EQ(symbols[1].as_string(), "MSFT");
    }
  }
  // These stories carry no time, so their order is not what this test is about. Sorting makes the
  // comparison independent of it.
  std::sort(yahoo.begin(), yahoo.end());
  EXPECT_EQ(yahoo, (std::vector<std::string>{"Lower", "Padded", "Plain"})) << answer.line;
}

TEST(TickerNewsEndToEnd, AClassShareKeepsItsTaggedStory) {
  TickerFake f;
  // The first story is tagged with both share classes and the second only with Apple, so a request
  // for BRK.B may keep just the first.
  f.server.route("GET", "/v1/finance/search",
                 Reply::json(R"({"news":[{"title":"Berkshire buys","relatedTickers":["BRK.B","BRK.A"],)"
                             R"("providerPublishTime":1714600000},{"title":"Apple alone","relatedTickers":["AAPL"]}]})"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  auto answer = f.kova.call("get_ticker_news", R"({"request":{"ticker":"BRK.B"}})");
  ASSERT_TRUE(answer.ok) << answer.line;
  std::vector<std::string> headlines;
  // No source filter is needed here: the fake has no company entry, chart or stored key for BRK.B,
  // so the whole list must be the one Yahoo story.
  for (const auto& item : answer.result.find("items")->as_array()) {
    headlines.push_back(item.find("headline")->as_string());
    if (headlines.back() != "Berkshire buys") continue;
    // The asked ticker already leads the tags, so they come back in the order received and without
    // a second BRK.B.
    const auto& symbols = item.find("symbols")->as_array();
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(symbols[0].as_string(), "BRK.B");
    EXPECT_EQ(symbols[1].as_string(), "BRK.A");
  }
  EXPECT_EQ(headlines, std::vector<std::string>{"Berkshire buys"}) << answer.line;
}

}  // namespace
}  // namespace kova::app
