// The built-in catalogue: its row reader, its index and the views made from it.
#include "kova/provider/news/catalog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kova/provider/news/text_rules.hpp"

namespace kova::provider::news {

// Each address is written byte for byte as its catalogue row's url: lookups compare whole texts.
const std::array<std::string_view, 53> kDefaultFeeds{
    "https://rsshub.app/bloomberg/bbiz?limit=20",
    "https://feeds.bloomberg.com/markets/news.rss",
    "https://www.reutersagency.com/feed/",
    "https://finance.yahoo.com/news/rssindex",
    "https://search.cnbc.com/rs/search/combinedcms/view.xml?partnerId=wrss01&id=10000664",
    "http://rss.cnn.com/rss/money_latest.rss",
    "https://www.forbes.com/business/feed/",
    "https://www.economist.com/finance-and-economics/rss.xml",
    "https://www.theguardian.com/business/rss",
    "https://feeds.washingtonpost.com/rss/business",
    "https://feeds.bloomberg.com/politics/news.rss",
    "https://feeds.washingtonpost.com/rss/politics",
    "https://www.foreignaffairs.com/rss.xml",
    "https://feeds.bloomberg.com/technology/news.rss",
    "https://search.cnbc.com/rs/search/combinedcms/view.xml?partnerId=wrss01&id=19854910",
    "https://apnews.com/news-sitemap-content.xml",
    "https://api.axios.com/feed/",
    "https://search.cnbc.com/rs/search/combinedcms/view.xml?partnerId=wrss01&id=100003114",
    "https://www.federalreserve.gov/feeds/press_all.xml",
    "https://www.ecb.europa.eu/rss/press.html",
    "https://www.bankofengland.co.uk/rss/news",
    "https://www.calculatedriskblog.com/feeds/posts/default?alt=rss",
    "https://feeds.feedburner.com/zerohedge/feed",
    "https://www.coindesk.com/arc/outboundfeeds/rss/",
    "https://cointelegraph.com/rss",
    "https://articles.stockcharts.com/feed",
    "https://www.zacks.com/rss/pressrelease.aspx",
    "https://www.globenewswire.com/RssFeed/subjectcode/27-Mergers%20And%20Acquisitions/feedTitle/GlobeNewswire%20-%20Mergers%20And%20Acquisitions",
    "https://www.globenewswire.com/RssFeed/subjectcode/26-Private%20Equity/feedTitle/GlobeNewswire%20-%20Private%20Equity",
    "https://www.globenewswire.com/RssFeed/subjectcode/25-Joint%20Ventures/feedTitle/GlobeNewswire%20-%20Joint%20Ventures",
    "https://mnacritique.mergersindia.com/feed/",
    "https://www.investing.com/rss/news_25.rss",
    "https://www.investing.com/rss/stock.rss",
    "https://www.investing.com/rss/market_overview.rss",
    "https://www.investing.com/rss/news_14.rss",
    "https://www.investing.com/rss/news_95.rss",
    "https://www.investing.com/rss/commodities.rss",
    "https://www.investing.com/rss/bonds.rss",
    "https://www.investing.com/rss/forex.rss",
    "https://www.investing.com/rss/320.rss",
    "https://www.investing.com/rss/market_overview_investing_ideas.rss",
    "https://www.prnewswire.com/rss/news-releases-list.rss",
    "https://www.prnewswire.com/rss/financial-services-latest-news-list.rss",
    "https://www.globenewswire.com/RssFeed/subjectcode/01-Business%20and%20Finance/feedTitle/GlobeNewswire",
    "https://feed.businesswire.com/rss/home/?rss=G1QFDERJXkJeGVtRWA==",
    "https://www.globenewswire.com/RssFeed/subjectcode/12-Dividends/feedTitle/GlobeNewswire%20-%20Dividends",
    "https://www.globenewswire.com/RssFeed/subjectcode/13-Earnings/feedTitle/GlobeNewswire%20-%20Earnings",
    "https://www.globenewswire.com/RssFeed/subjectcode/21-IPOs/feedTitle/GlobeNewswire%20-%20IPOs",
    "https://www.globenewswire.com/RssFeed/subjectcode/22-Managers%20Transactions/feedTitle/GlobeNewswire%20-%20Managers%20Transactions",
    "https://www.globenewswire.com/RssFeed/subjectcode/3-Analyst%20Recommendations/feedTitle/GlobeNewswire%20-%20Analyst%20Recommendations",
    "https://www.globenewswire.com/RssFeed/subjectcode/10-Company%20Regulatory%20Filings/feedTitle/GlobeNewswire%20-%20Company%20Regulatory%20Filings",
    "https://www.globenewswire.com/RssFeed/subjectcode/17-Financing%20Agreements/feedTitle/GlobeNewswire%20-%20Financing%20Agreements",
    "https://www.globenewswire.com/RssFeed/subjectcode/59-Major%20Shareholder%20Announcements/feedTitle/GlobeNewswire%20-%20Major%20Shareholder%20Announcements",
};

// Every address here also stands in kDefaultFeeds, so a catalogue row marked priority is marked
// recommended as well; an address added here alone would break that. The size in the type goes
// with the list: one entry too many does not compile, one too few compiles and leaves an empty
// view at the end.
const std::array<std::string_view, 23> kPriorityFeeds{
    "https://feeds.bloomberg.com/markets/news.rss",
    "https://www.reutersagency.com/feed/",
    "https://finance.yahoo.com/news/rssindex",
    "https://search.cnbc.com/rs/search/combinedcms/view.xml?partnerId=wrss01&id=10000664",
    "https://feeds.bloomberg.com/technology/news.rss",
    "https://apnews.com/news-sitemap-content.xml",
    "https://www.federalreserve.gov/feeds/press_all.xml",
    "https://www.ecb.europa.eu/rss/press.html",
    "https://www.bankofengland.co.uk/rss/news",
    "https://www.coindesk.com/arc/outboundfeeds/rss/",
    "https://www.globenewswire.com/RssFeed/subjectcode/27-Mergers%20And%20Acquisitions/feedTitle/GlobeNewswire%20-%20Mergers%20And%20Acquisitions",
    "https://www.globenewswire.com/RssFeed/subjectcode/26-Private%20Equity/feedTitle/GlobeNewswire%20-%20Private%20Equity",
    "https://www.globenewswire.com/RssFeed/subjectcode/25-Joint%20Ventures/feedTitle/GlobeNewswire%20-%20Joint%20Ventures",
    "https://www.prnewswire.com/rss/news-releases-list.rss",
    "https://www.prnewswire.com/rss/financial-services-latest-news-list.rss",
    "https://www.globenewswire.com/RssFeed/subjectcode/01-Business%20and%20Finance/feedTitle/GlobeNewswire",
    "https://feed.businesswire.com/rss/home/?rss=G1QFDERJXkJeGVtRWA==",
    "https://www.globenewswire.com/RssFeed/subjectcode/12-Dividends/feedTitle/GlobeNewswire%20-%20Dividends",
    "https://www.globenewswire.com/RssFeed/subjectcode/13-Earnings/feedTitle/GlobeNewswire%20-%20Earnings",
    "https://www.globenewswire.com/RssFeed/subjectcode/3-Analyst%20Recommendations/feedTitle/GlobeNewswire%20-%20Analyst%20Recommendations",
    "https://www.globenewswire.com/RssFeed/subjectcode/10-Company%20Regulatory%20Filings/feedTitle/GlobeNewswire%20-%20Company%20Regulatory%20Filings",
    "https://www.globenewswire.com/RssFeed/subjectcode/17-Financing%20Agreements/feedTitle/GlobeNewswire%20-%20Financing%20Agreements",
    "https://www.globenewswire.com/RssFeed/subjectcode/59-Major%20Shareholder%20Announcements/feedTitle/GlobeNewswire%20-%20Major%20Shareholder%20Announcements",
};

// The type_identity argument carries no data; it only lets overload resolution pick this record
// for CatalogRow.
const json::Record<CatalogRow>& json_record(std::type_identity<CatalogRow>) {
  using json::field;
  // Built on the first call and kept for the life of the program, which is what makes returning a
  // reference sound. The quoted names are the keys of the JSON document, so sourceType and
  // fallbackUrls must change together with it, while the C++ members can be renamed freely.
  static const json::Record<CatalogRow> record{"CatalogRow", {
      field<&CatalogRow::id>("id"),
      field<&CatalogRow::name>("name"),
      field<&CatalogRow::url>("url"),
      field<&CatalogRow::category>("category"),
      field<&CatalogRow::source_type>("sourceType", json::defaulted),
      field<&CatalogRow::region>("region", json::defaulted),
      field<&CatalogRow::fallback_urls>("fallbackUrls", json::defaulted),
  }};
  return record;
}

// Reads a single row from a JSON object. A failure comes back as the error half of the result, and
// the caller decides what it means.
std::expected<CatalogRow, json::Error> read_rss_catalog_row(std::string_view json_text) {
  return json::read_text<CatalogRow>(json_text);
}

// Reads a whole document, a JSON array of rows, through the same record as the single-row reader.
// The vector has the rows in document order, which index_rows relies on when two share a url.
std::expected<std::vector<CatalogRow>, json::Error> read_catalog_rows(std::string_view document) {
  return json::read_text<std::vector<CatalogRow>>(document);
}

namespace catalog {

// A linear scan over the fixed list, with no allocation. The match is exact: the same address with
// a final slash added, or with a letter in another case, is not found.
bool is_default_feed(std::string_view url) noexcept {
  return std::find(kDefaultFeeds.begin(), kDefaultFeeds.end(), url) != kDefaultFeeds.end();
}

bool is_priority_feed(std::string_view url) noexcept {
  return std::find(kPriorityFeeds.begin(), kPriorityFeeds.end(), url) != kPriorityFeeds.end();
}

// Takes the rows by value because it empties them: their contents end up in the map. The urls list
// keeps the document's order, which the map is not relied on for, and has one item per row,
// repeats included.
CatalogIndex index_rows(std::vector<CatalogRow> rows) {
  CatalogIndex index;
  index.urls.reserve(rows.size());
  // This pass must come before the one that moves the rows, since their urls can no longer be
  // counted on afterwards.
  for (const auto& row : rows) index.urls.push_back(row.url);
  // Document order decides between equal urls: the later row replaces the earlier one.
  for (auto& row : rows) {
    // The key is a copy of its own because the row, url included, is moved into the map by the
    // same call.
    std::string key = row.url;
    index.rows_by_url.insert_or_assign(std::move(key), std::move(row));
  }
  return index;
}

// Reads and indexes the embedded document anew on each call, so a caller that needs it often
// should hold on to the pointer. The result is never null, as a failed read ends the program, and
// the index is const, so its holders can share it without changing it under one another.
std::shared_ptr<const CatalogIndex> load_catalog() {
  auto rows = read_catalog_rows(rss_catalog_document());
  if (!rows) {
    // The document is part of the program: one that does not read is a broken build.
    std::fprintf(stderr, "the embedded RSS catalogue must parse: %s\n", rows.error().text().c_str());
    std::abort();
  }
  return std::make_shared<const CatalogIndex>(index_rows(std::move(*rows)));
}

// Walks urls rather than the map so that the entries come out in document order. The fields are
// copied from the row, except the last two, which are worked out from the built-in feed lists;
// fallback_urls is not carried over.
std::vector<NewsCatalogEntry> catalog_entries(const CatalogIndex& index) {
  std::vector<NewsCatalogEntry> entries;
  entries.reserve(index.urls.size());
  for (const auto& url : index.urls) {
    const auto it = index.rows_by_url.find(url);
    // An index made by index_rows has a row for each of its urls; this passes over a url in an
    // index filled some other way.
    if (it == index.rows_by_url.end()) continue;
    const CatalogRow& row = it->second;
    entries.push_back(NewsCatalogEntry{.id = row.id,
                                       .name = row.name,
                                       .url = row.url,
                                       .category = row.category,
                                       .source_type = row.source_type,
                                       .region = row.region,
                                       .recommended = is_default_feed(url),
                                       .priority = is_priority_feed(url)});
  }
  return entries;
}

// Reduces the entry's url to its authority and that to the registrable domain. An empty result
// becomes none, so callers never handle an empty domain.
std::optional<std::string> catalog_domain(const NewsCatalogEntry& entry) {
  std::string domain = registrable_domain(url_authority(entry.url));
  if (domain.empty()) return std::nullopt;
  return domain;
}

std::vector<std::string> catalog_domains(const CatalogIndex& index) {
  std::vector<std::string> domains;
  for (const auto& entry : catalog_entries(index)) {
    if (auto d = catalog_domain(entry)) domains.push_back(std::move(*d));
  }
  // unique drops only neighbouring equals, so the sort has to come first: b, a, b becomes a, b, b
  // and then a, b. The caller gets the domains in ascending order, each once.
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  return domains;
}

}  // namespace catalog

// Turns feed addresses into sources, in the order asked for. An empty span means the built-in
// defaults, not no feeds. An address without a catalogue row is left out silently, so the result
// can be shorter than the request, or empty; an address given twice yields two sources.
std::vector<NewsSource> pairs_from_rows(const CatalogIndex& index, std::span<const std::string> feeds) {
  // These views point into the caller's strings or the constant list. They are used only within
  // this call, and each source gets its own strings from the row.
  std::vector<std::string_view> wanted;
  if (feeds.empty()) {
    wanted.assign(kDefaultFeeds.begin(), kDefaultFeeds.end());
  } else {
    for (const auto& f : feeds) wanted.push_back(f);
  }
  std::vector<NewsSource> sources;
  sources.reserve(wanted.size());
  for (auto url : wanted) {
    const auto it = index.rows_by_url.find(std::string(url));
    if (it == index.rows_by_url.end()) continue;
    const CatalogRow& row = it->second;
    // Two fields are not plain copies. A source_type of press-release overrides the row's
    // category, so such a row filed under markets comes out as press-release. The tier depends on
    // kPriorityFeeds alone: if the catalogue has all 53 defaults, 23 of them are Priority and 30
    // are Broad.
    sources.push_back(NewsSource{
        .name = row.name,
        .url = row.url,
        .fallback_urls = row.fallback_urls,
        .category = row.source_type == "press-release" ? std::string("press-release") : row.category,
        .source_type = row.source_type,
        .region = row.region,
        .tier = catalog::is_priority_feed(row.url) ? NewsFeedTier::Priority : NewsFeedTier::Broad,
    });
  }
  return sources;
}

}  // namespace kova::provider::news
