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
