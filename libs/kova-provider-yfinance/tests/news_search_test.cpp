// Headline search answers: the reader of the news hits and their cleaning.
#include <gtest/gtest.h>

#include "kova/provider/yfinance/news_search.hpp"

namespace kova::provider::yfinance {
namespace {

TEST(NewsSearch, ReadsTheNewsHitsAndIgnoresTheRest) {
  auto read = read_news_search(R"({"quotes":[{"symbol":"AAPL"}],"count":3,"news":[
    {"uuid":"u","title":"A","publisher":"P","link":"https://x/a","providerPublishTime":1767348000,"type":"STORY",
     "relatedTickers":["AAPL"]},
    {"title":"B","publisher":null,"providerPublishTime":5}]})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->news.size(), 2u);
  EXPECT_EQ(read->news[0].provider_publish_time, 1767348000);
  EXPECT_FALSE(read->news[1].publisher.has_value());
  EXPECT_FALSE(read->news[1].link.has_value());
  EXPECT_TRUE(read->news[1].related_tickers.empty());
  struct Bad {
    const char* body;
  };
  const Bad bad[] = {{"not json"}, {R"({"news":{}})"}, {R"({"news":[{"title":3}]})"}, {R"({"news":[]} x)"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    EXPECT_FALSE(read_news_search(b.body).has_value());
  }
}

TEST(NewsSearch, CleaningTrimsTitlesAndCutsTickers) {
  std::vector<NewsSearchRow> rows;
  rows.push_back({"  Title  ", std::nullopt, std::nullopt, 7, {" brk.b ", ".", "aapl", "  "}});
  rows.push_back({" \t ", "P", "https://x", 1, {}});
  auto hits = clean_news_rows(std::move(rows));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "Title");
  EXPECT_EQ(hits[0].publisher, "");
  EXPECT_EQ(hits[0].link, "");
  EXPECT_EQ(hits[0].provider_publish_time, 7);
  EXPECT_EQ(hits[0].tickers, (std::vector<std::string>{"BRK", "AAPL"}));
  EXPECT_EQ(hits[0].related_tickers, (std::vector<std::string>{"BRK.B", "AAPL"}));
}

}  // namespace
}  // namespace kova::provider::yfinance
