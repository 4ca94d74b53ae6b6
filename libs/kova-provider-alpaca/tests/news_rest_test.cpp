// The news REST answer's reader and the request of one symbol's news against a loopback fake
// (query order, key headers, status sentences, unusable credentials).
#include <gtest/gtest.h>

#include <string>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/alpaca/market_data.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::alpaca {
namespace {

using testkit::Reply;

TEST(AlpacaNewsResponse, ReadsStrictlyWithDefaults) {
  // The second row is an empty object and must equal a default row, so no field of a row is
  // required. Fields the checks don't use, such as images, do no harm to the read.
  auto read = news::read_news_response(
      R"({"news":[{"headline":"Apple rises","symbols":["AAPL","MSFT"],"created_at":"2024-01-02T03:04:05Z",)"
      R"("images":[],"id":5},{}],"next_page_token":null})");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->news.size(), 2u);
  EXPECT_EQ(read->news[0].symbols, (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(read->news[1], AlpacaNewsRow{});
  EXPECT_TRUE(news::read_news_response("{}").value().news.empty());
  // Absent and null differ here: a missing list reads as empty, but a null list, summary or symbol
  // fails the whole body. So do a wrong type, a repeated key, a top level that is no object and a
  // second document after the first.
  const char* failing[] = {
      R"({"news":null})",           R"({"news":[{"summary":null}]})", R"({"news":[{"symbols":["A",null]}]})",
      R"({"news":[{"url":1}]})",    R"({"news":[{"headline":"a","headline":"b"}]})", R"([])",
      R"({"news":{}})",             R"({} {})",                       R"({"news":[["h"]]})",
  };
  for (const char* body : failing) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(news::read_news_response(body).has_value());
  }
}

TEST(AlpacaNewsClient, CredentialsAreTrimmedAndChecked) {
  // The trailing newline, as left by a pasted secret, is trimmed away. In the next case it stands
  // inside the secret, and the client is refused. ID and secret share one sentence.
  EXPECT_TRUE(alpaca_news_client("id", "secret\n", "http://127.0.0.1:1").has_value());
  auto embedded = alpaca_news_client("id", "sec\nret", "http://127.0.0.1:1");
  ASSERT_FALSE(embedded.has_value());
  EXPECT_EQ(embedded.error(), "the stored Alpaca credentials are unusable");
  EXPECT_EQ(alpaca_news_client("i\x7f", "s", "http://127.0.0.1:1").error(), "the stored Alpaca credentials are unusable");
}

struct NewsFixture {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer alpaca;

  // Without a base the request goes to the fixture's own fake. The padded ID and the newline after
  // the secret let the header checks prove the trimming.
  std::expected<std::vector<AlpacaNewsRow>, std::string> fetch(std::string base = {}) {
    auto client = alpaca_news_client(" key-id ", "secret\n", base.empty() ? alpaca.base_url() : base);
    EXPECT_TRUE(client.has_value());
    // The client is taken by value, so it lives in the coroutine's frame for as long as the
    // request is suspended. The lambda captures nothing, so the task doesn't depend on the lambda
    // object.
    auto call = [](AlpacaDataClient c) -> async::Task<std::expected<std::vector<AlpacaNewsRow>, std::string>> {
      auto fetching = fetch_symbol_news(c, "AAPL", async::CancellationToken());
      co_return co_await std::move(fetching);
    };
    return *runtime.spawn(call(std::move(*client))).join_blocking();
  }
};

TEST(AlpacaSymbolNews, AsksWithTheKeyPairInQueryOrder) {
  NewsFixture f;
  f.alpaca.route("GET", "/v1beta1/news", Reply::json(R"({"news":[{"headline":"h"}]})"));
  auto rows = f.fetch();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto request = f.alpaca.requests().at(0);
  // The whole query is compared, which pins the order of its parameters as well as their values.
  EXPECT_EQ(request.query, "symbols=AAPL&limit=50&sort=desc&include_content=false");
  EXPECT_EQ(request.header("APCA-API-KEY-ID"), "key-id");
  EXPECT_EQ(request.header("APCA-API-SECRET-KEY"), "secret");
  EXPECT_EQ(request.header("User-Agent"), "kova-zirurur/0.1");
}

TEST(AlpacaSymbolNews, FailuresBecomeTheirSentences) {
  struct Case {
    Reply reply;
    std::string sentence;
  };
  // 401 and 403 share a sentence, while 500 is named by its number. The HTML reply is no refusal,
  // so it fails later, when the body is read.
  const Case cases[] = {
      {Reply::status_only(401), "Alpaca rejected the stored credentials"},
      {Reply::status_only(403), "Alpaca rejected the stored credentials"},
      {Reply::status_only(500), "Alpaca answered 500"},
      {Reply::text("<html>", "text/html"), "Alpaca's response could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    NewsFixture f;
    f.alpaca.route("GET", "/v1beta1/news", c.reply);
    auto rows = f.fetch();
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), c.sentence);
  }
  std::string closed;
  {
    // Built just to obtain an address. It is destroyed at the end of the block, so nobody answers
    // there when the fetch below runs.
    testkit::FakeServer gone;
    closed = gone.base_url();
  }
  NewsFixture f;
  EXPECT_EQ(f.fetch(closed).error(), "Alpaca could not be reached");
}

}  // namespace
}  // namespace kova::provider::alpaca
