// News stories and market digest editions, with the JSON forms in which they are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/domain/enums/markets.hpp"
#include "kova/domain/enums/news.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// One story. Every key is always written, an absent optional text as null.
struct NewsItem {
  std::string id;
  std::string headline;
  std::optional<std::string> summary;
  std::optional<std::string> url;
  std::string source;
  NewsSourceKind source_kind = NewsSourceKind::Rss;
  std::string category;
  std::optional<std::string> source_type;
  std::optional<std::string> region;
  std::string published_at;  // as its producer wrote it
  std::vector<std::string> symbols;
  std::optional<std::string> image_url;
  NewsImpact impact = NewsImpact::Normal;

  bool operator==(const NewsItem&) const = default;
};

const kova::json::Record<NewsItem>& json_record(std::type_identity<NewsItem>);

// A story the user saves or unsaves.
struct SavedNewsDraft {
  std::string id;
  std::string headline;
  std::string source;
  std::string url;
  std::vector<std::string> symbols;
  std::string category;
  std::string published_at;
  std::optional<std::string> summary;

  bool operator==(const SavedNewsDraft&) const = default;
};
// Keys in the order id, headline, source, url, summary, symbols, category, publishedAt (its
// array form too); summary may be absent or null.
const kova::json::Record<SavedNewsDraft>& json_record(std::type_identity<SavedNewsDraft>);

// One feed of the built-in news catalogue as the news settings list it.
struct NewsCatalogEntry {
  std::string id;
  std::string name;
  std::string url;
  std::string category;
  std::string source_type;
  std::string region;
  bool recommended = false;  // on the built-in default feed list
  bool priority = false;     // on the built-in priority feed list

  bool operator==(const NewsCatalogEntry&) const = default;
};

// The answer of the catalogue command: the feeds in catalogue order.
struct NewsCatalog {
  std::vector<NewsCatalogEntry> feeds;

  bool operator==(const NewsCatalog&) const = default;
};

// The reader view of one article.
struct NewsArticleView {
  std::string url;           // as asked for
  std::string resolved_url;  // the page finally read
  std::string site;
  std::optional<std::string> title;
  std::optional<std::string> byline;
  std::optional<std::string> published_at;
  std::string html;  // empty when blocked
  std::uint32_t text_length = 0;  // characters of the article text, saturated
  bool blocked = false;
  std::vector<std::string> notes;

  bool operator==(const NewsArticleView&) const = default;
};

const kova::json::Record<NewsCatalogEntry>& json_record(std::type_identity<NewsCatalogEntry>);
const kova::json::Record<NewsCatalog>& json_record(std::type_identity<NewsCatalog>);
const kova::json::Record<NewsArticleView>& json_record(std::type_identity<NewsArticleView>);

// The company news of one ticker: what the command is asked.
struct TickerNewsRequest {
  std::string ticker;
  std::optional<std::uint32_t> limit;  // absent and null: not given

  bool operator==(const TickerNewsRequest&) const = default;
};

// What one layer of the company news contributed, or why it contributed nothing.
struct TickerNewsSource {
  TickerNewsLayer layer = TickerNewsLayer::YahooSearch;
  NewsLayerState state = NewsLayerState::Empty;
  std::uint32_t items = 0;  // before de-duplication and the limit, saturated
  std::optional<std::string> note;

  bool operator==(const TickerNewsSource&) const = default;
};

struct TickerNews {
  std::string ticker;
  std::vector<NewsItem> items;  // newest first
  std::vector<TickerNewsSource> sources;  // one per layer, in a fixed order
  std::string fetched_at;

  bool operator==(const TickerNews&) const = default;
};

const kova::json::Record<TickerNewsRequest>& json_record(std::type_identity<TickerNewsRequest>);
const kova::json::Record<TickerNewsSource>& json_record(std::type_identity<TickerNewsSource>);
const kova::json::Record<TickerNews>& json_record(std::type_identity<TickerNews>);

// One bullet of a digest section.
struct MarketDigestItem {
  std::string headline;
  std::string detail;

  bool operator==(const MarketDigestItem&) const = default;
};

struct MarketDigestSection {
  std::string key;  // "top-stories", "oil-energy", ...; any text is kept
  std::string title;
  std::vector<MarketDigestItem> items;

  bool operator==(const MarketDigestSection&) const = default;
};

// One morning or evening digest of a channel.
struct MarketDigestEdition {
  std::int64_t message_id = 0;
  std::string channel;
  std::string digest_date;  // YYYY-MM-DD, the Eastern calendar date of the post
  MarketDigestSession session = MarketDigestSession::Morning;
  std::string posted_at;
  std::string period_label;
  std::optional<std::uint32_t> messages_scanned;
  std::uint32_t bullet_count = 0;
  std::vector<MarketDigestSection> sections;

  bool operator==(const MarketDigestEdition&) const = default;
};

const kova::json::Record<MarketDigestItem>& json_record(std::type_identity<MarketDigestItem>);
const kova::json::Record<MarketDigestSection>& json_record(std::type_identity<MarketDigestSection>);
const kova::json::Record<MarketDigestEdition>& json_record(std::type_identity<MarketDigestEdition>);

}  // namespace kova::domain
