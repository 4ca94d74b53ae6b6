// The built-in RSS source catalogue, its index by feed address, the default and priority feed
// lists, and the views made from them: the catalogue entries the settings list, the feed
// sources of a subscription and the catalogue domains the article guard admits.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/enums/news.hpp"
#include "kova/domain/news.hpp"
#include "kova/json/error.hpp"
#include "kova/json/read.hpp"

namespace kova::provider::news {

using domain::NewsCatalogEntry;
using domain::NewsFeedTier;

// One source as the catalogue document holds it.
struct CatalogRow {
  std::string id;
  std::string name;
  std::string url;
  std::string category;
  std::string source_type;  // empty when the document leaves it out
  std::string region;       // empty when the document leaves it out
  std::vector<std::string> fallback_urls;

  bool operator==(const CatalogRow&) const = default;
};
const json::Record<CatalogRow>& json_record(std::type_identity<CatalogRow>);

// The rows indexed by their feed address.
struct CatalogIndex {
  std::vector<std::string> urls;                  // every row's url, in document order
  std::map<std::string, CatalogRow> rows_by_url;  // a later row replaces an earlier one of the same url
};

// One RSS source of a subscription.
struct NewsSource {
  std::string name;
  std::string url;
  std::vector<std::string> fallback_urls;
  std::string category;  // "press-release" for press-release sources, else the row's category
  std::string source_type;
  std::string region;
  NewsFeedTier tier = NewsFeedTier::Broad;

  bool operator==(const NewsSource&) const = default;
};

// The 53 feeds a subscription without feeds of its own polls, and the 23 of them polled first.
extern const std::array<std::string_view, 53> kDefaultFeeds;
extern const std::array<std::string_view, 23> kPriorityFeeds;

// The embedded catalogue document.
std::string_view rss_catalog_document();

// Reads one row (object or array form).
std::expected<CatalogRow, json::Error> read_rss_catalog_row(std::string_view json_text);
// Reads a whole catalogue document: one array of rows, nothing but white space after it.
std::expected<std::vector<CatalogRow>, json::Error> read_catalog_rows(std::string_view document);

namespace catalog {

// The embedded document's rows indexed; the document is part of the program, so a document
// that does not read stops it ("the embedded RSS catalogue must parse: ...").
std::shared_ptr<const CatalogIndex> load_catalog();
// The index of the given rows.
CatalogIndex index_rows(std::vector<CatalogRow> rows);

// One entry per url of the index, in document order, marked recommended and priority.
std::vector<NewsCatalogEntry> catalog_entries(const CatalogIndex& index);

// The registrable domain of an entry's url; none when it is empty.
std::optional<std::string> catalog_domain(const NewsCatalogEntry& entry);
// Every entry's domain, sorted byte-wise, without repeats.
std::vector<std::string> catalog_domains(const CatalogIndex& index);

bool is_default_feed(std::string_view url) noexcept;
bool is_priority_feed(std::string_view url) noexcept;

}  // namespace catalog

// The sources of the given feed urls in the given order (the default feeds when none are
// given); urls the catalogue lacks are dropped.
std::vector<NewsSource> pairs_from_rows(const CatalogIndex& index, std::span<const std::string> feeds);

}  // namespace kova::provider::news
