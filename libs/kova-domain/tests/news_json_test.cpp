// The stored JSON forms of news items and digest editions.
#include "kova/domain/news.hpp"

#include <gtest/gtest.h>

namespace kova::domain {
namespace {

// Pins the JSON text of news items, digest editions, the feed catalog and article views. Whole
// written strings are compared, so key names, key order and explicit nulls all count as part of
// the format. The digest test keeps one valid base text and edits a fresh copy for each refusal,
// so that each failure has a single cause.
TEST(NewsItemJson, WritesEveryKeyInOrder) {
  NewsItem item{.id = "n1", .headline = "H", .source = "Wire", .source_kind = NewsSourceKind::CorporateAction,
                .category = "markets", .published_at = "Fri, 07 Mar 2025", .symbols = {"AAPL"},
                .impact = NewsImpact::Breaking};
  const std::string text = kova::json::to_json(item);
  EXPECT_EQ(text,
            R"({"id":"n1","headline":"H","summary":null,"url":null,"source":"Wire","sourceKind":"corporateAction",)"
            R"("category":"markets","sourceType":null,"region":null,"publishedAt":"Fri, 07 Mar 2025",)"
            R"("symbols":["AAPL"],"imageUrl":null,"impact":"breaking"})");
  EXPECT_EQ(kova::json::read_text<NewsItem>(text).value(), item);
  // An id alone does not make an item; at least one of the keys left out here is required.
  EXPECT_FALSE(kova::json::read_text<NewsItem>(R"({"id":"n1"})").has_value());
}

TEST(MarketDigestEditionJson, ReadsAndWritesItsRules) {
  // This text has no messagesScanned and a negative messageId, and still has to read.
  const std::string base =
      R"({"messageId":-1,"channel":"c","digestDate":"2024-05-09","session":"evening","postedAt":"p",)"
      R"("periodLabel":"","bulletCount":0,"sections":[{"key":"odd","title":"T","items":[]}]})";
  auto edition = kova::json::read_text<MarketDigestEdition>(base);
  ASSERT_TRUE(edition.has_value()) << edition.error().text();
  EXPECT_EQ(edition->messages_scanned, std::nullopt);
  EXPECT_EQ(edition->session, MarketDigestSession::Evening);
  // The output is not the input again: the absent count comes back as an explicit null, placed
  // before bulletCount.
  EXPECT_EQ(kova::json::to_json(*edition),
            R"({"messageId":-1,"channel":"c","digestDate":"2024-05-09","session":"evening","postedAt":"p",)"
            R"("periodLabel":"","messagesScanned":null,"bulletCount":0,"sections":[{"key":"odd","title":"T","items":[]}]})");
  struct Case {
    std::string from, to;
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. The last case removes the
  // key together with its comma, so the text stays valid JSON and only the missing key can cause
  // the refusal.
  const Case refused[] = {
      {R"("bulletCount":0)", R"("bulletCount":-1)"},
      {R"("bulletCount":0)", R"("bulletCount":4294967296)"},
      {R"("session":"evening")", R"("session":"Evening")"},
      {R"("bulletCount":0,)", ""},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.to);
    std::string text = base;
    // Each "from" text must occur word for word in the base. If find returned npos, replace would
    // throw std::out_of_range, so edit the two together.
    text.replace(text.find(test.from), test.from.size(), test.to);
    EXPECT_FALSE(kova::json::read_text<MarketDigestEdition>(text).has_value());
  }
  // A second value after the first is refused, so a text must hold exactly one document.
  EXPECT_FALSE(kova::json::read_text<MarketDigestEdition>(base + " {}").has_value());
  std::string zero = base;
  // Replacing zero characters inserts the new key just before bulletCount.
  zero.replace(zero.find(R"("bulletCount")"), 0, R"("messagesScanned":0,)");
  // A count of 0 stays distinct from an absent one.
  EXPECT_EQ(kova::json::read_text<MarketDigestEdition>(zero).value().messages_scanned, 0u);
}

TEST(NewsCatalogJson, EntryKeysInOrderInsideFeeds) {
  // An empty source type is a value of its own and is written as "", not as null.
  NewsCatalog catalog{{NewsCatalogEntry{.id = "a1", .name = "Wire", .url = "https://w.example/feed", .category = "markets",
                                        .source_type = "", .region = "us", .recommended = true, .priority = false}}};
  EXPECT_EQ(kova::json::to_json(catalog),
            R"({"feeds":[{"id":"a1","name":"Wire","url":"https://w.example/feed","category":"markets",)"
            R"("sourceType":"","region":"us","recommended":true,"priority":false}]})");
}

TEST(NewsArticleViewJson, BlockedViewKeepsAllTenKeys) {
  // Title, byline and publication date are left unset and come out as null, while html and the
  // text length are plain values and come out as "" and 0.
  NewsArticleView view{.url = "https://p.example/a", .resolved_url = "https://p.example/a?x=1", .site = "p.example",
                       .html = "", .text_length = 0, .blocked = true, .notes = {"no text"}};
  EXPECT_EQ(kova::json::to_json(view),
            R"({"url":"https://p.example/a","resolvedUrl":"https://p.example/a?x=1","site":"p.example",)"
            R"("title":null,"byline":null,"publishedAt":null,"html":"","textLength":0,"blocked":true,)"
            R"("notes":["no text"]})");
  EXPECT_EQ(kova::json::read_text<NewsArticleView>(kova::json::to_json(view)).value(), view);
}

}  // namespace
}  // namespace kova::domain
