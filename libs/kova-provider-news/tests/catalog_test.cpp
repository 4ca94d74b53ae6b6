// The catalogue document, its row reader, the index and the views made from it.
#include "kova/provider/news/catalog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kova/json/value.hpp"

namespace kova::provider::news {
namespace {

// Keys may come in any order, and unknown ones are skipped whatever their value holds, nested
// objects and arrays included. Fields left out keep the defaults of CatalogRow, which is why the
// row can be compared with one that sets four fields.
TEST(CatalogRowReader, ObjectAndArrayForms) {
  auto row = read_rss_catalog_row(
      R"({"website":{"a":[1]},"url":"https://u","name":"N","id":"i","category":"c","defaultOn":false,"x":[null]})");
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ(*row, (CatalogRow{.id = "i", .name = "N", .url = "https://u", .category = "c"}));

  // The array form goes by position: id, name, url and category must be there, then source type,
  // region and fallback addresses may follow. Four elements give the same row as the object above.
  auto positional = read_rss_catalog_row(R"(["i","N","https://u","c"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, *row);
  auto full = read_rss_catalog_row(R"(["i","N","https://u","c","wire","us",["https://f"]])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->fallback_urls, std::vector<std::string>{"https://f"});
  EXPECT_EQ(full->region, "us");
}

TEST(CatalogRowReader, Refusals) {
  struct Case {
    std::string in;
    std::string contains;
  };
  // An empty `contains` is found in every text, so those cases check the refusal and not its
  // wording. Of several missing fields the first in the order id, name, url, category is named:
  // the row with a category alone reports `id`. A region may be left out but not be null, and the
  // array form takes neither three elements nor eight.
  const Case cases[] = {
      {R"({"id":"i","name":"N","url":"u"})", "missing field `category`"},
      {R"({"category":"c"})", "missing field `id`"},
      {R"({"id":"i","category":"c"})", "missing field `name`"},
      {R"({"id":"i","name":"N","category":"c"})", "missing field `url`"},
      {R"({"id":"i","name":"N","url":"u","category":"c","region":null})", ""},
      {R"({"id":"i","name":"N","url":"u","category":"c","url":"v"})", "duplicate field `url`"},
      {R"({"id":"i","name":"N","url":"u","category":"c","fallbackUrls":"x"})", ""},
      {R"(["i","N","u"])", "invalid length 3"},
      {R"(["i","N","u","c","t","r",[],"extra"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto row = read_rss_catalog_row(c.in);
    ASSERT_FALSE(row.has_value());
    EXPECT_NE(row.error().text().find(c.contains), std::string::npos) << row.error().text();
  }
}

TEST(CatalogDocument, WholeDocumentRules) {
  // White space may stand around and inside the array, but nothing else may follow it.
  EXPECT_TRUE(read_catalog_rows(" [ ] \r\n").value().empty());
  EXPECT_FALSE(read_catalog_rows("{}").has_value());
  EXPECT_FALSE(read_catalog_rows("[] x").has_value());
  // One bad row refuses the whole document; the good row before it is not handed back.
  EXPECT_FALSE(read_catalog_rows(R"([{"id":"a","name":"A","url":"u","category":"c"},{"id":"b"}])").has_value());
}

TEST(CatalogIndexBuild, LaterRowOfOneUrlWins) {
  // urls keeps a place for each row read, while rows_by_url holds one row for each address. The
  // entries follow urls and look their rows up by address, so a repeated address gives two
  // entries, both made from the later row.
  auto index = catalog::index_rows({CatalogRow{.id = "1", .name = "First", .url = "https://same", .category = "c"},
                                    CatalogRow{.id = "2", .name = "Second", .url = "https://same", .category = "c"}});
  EXPECT_EQ(index.urls.size(), 2u);
  const auto entries = catalog::catalog_entries(index);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Second");
  EXPECT_EQ(entries[1].name, "Second");
}

// Loads the catalogue once for all the tests below. They share it through a pointer to const, so
// no test can change what the next one sees.
class ShippedCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { index_ = catalog::load_catalog(); }
  static std::shared_ptr<const CatalogIndex> index_;
};
// A static member that is not inline needs this definition outside the class. It is null until
// SetUpTestSuite runs, before the first test of the suite.
std::shared_ptr<const CatalogIndex> ShippedCatalog::index_;

// Pins the contents of the document by count, so adding, removing or regrouping a row means
// changing the numbers here as well.
TEST_F(ShippedCatalog, OutlineOfTheDocument) {
  const std::string_view doc = rss_catalog_document();
  EXPECT_NE(doc.find("\r\n  {\r\n    \""), std::string_view::npos);  // CRLF lines, two-space indent
  // The raw JSON is read besides the index because the row reader drops "website" and "defaultOn":
  // they can be counted only here.
  auto value = json::parse(doc);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->as_array().size(), 282u);
  std::size_t default_on = 0;
  for (const auto& row : value->as_array()) {
    ASSERT_NE(row.find("website"), nullptr);
    default_on += row.find("defaultOn")->as_bool() ? 1 : 0;
  }
  EXPECT_EQ(default_on, 180u);

  ASSERT_EQ(index_->urls.size(), 282u);
  EXPECT_EQ(index_->rows_by_url.size(), 282u);  // every url unique
  std::map<std::string, int> category, source_type, region;
  std::size_t https = 0, hex_ids = 0, with_fallback = 0;
  std::set<std::string> ids;
  for (const auto& [url, row] : index_->rows_by_url) {
    ++category[row.category];
    ++source_type[row.source_type];
    ++region[row.region];
    https += url.starts_with("https://") ? 1 : 0;
    hex_ids += row.id.size() == 10 && row.id.find_first_not_of("0123456789abcdef") == std::string::npos ? 1 : 0;
    with_fallback += row.fallback_urls.empty() ? 0 : 1;
    ids.insert(row.id);
    // 10 or 11 lower-case ASCII letters and digits.
    EXPECT_TRUE(row.id.size() == 10 || row.id.size() == 11) << row.id;
    EXPECT_EQ(row.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << row.id;
    EXPECT_GE(row.name.size(), 3u);
    EXPECT_LE(row.name.size(), 81u);
  }
  // The index is keyed by address, so it says nothing of repeated ids; as many distinct ids as
  // rows shows that none repeats.
  EXPECT_EQ(ids.size(), 282u);
  EXPECT_EQ(https, 268u);
  EXPECT_EQ(hex_ids, 257u);  // the other 25 are short letter-and-digit codes
  EXPECT_EQ(with_fallback, 1u);
  // The maps are compared whole, so a new or misspelt value fails as surely as a wrong count.
  // Names are taken as written: "tech" and "technology" are two categories. Each of the three
  // tables adds up to 282, so a row moved from one value to another changes two numbers.
  EXPECT_EQ(category, (std::map<std::string, int>{{"world", 94},      {"markets", 92},   {"tech", 20},
                                                  {"science", 16},    {"other", 15},     {"politics", 15},
                                                  {"macro", 9},       {"deals", 6},      {"crypto", 5},
                                                  {"regulatory", 4},  {"technology", 3}, {"commodities", 2},
                                                  {"opinion", 1}}));
  EXPECT_EQ(source_type, (std::map<std::string, int>{{"newspaper", 100},   {"portal", 56},    {"press-release", 21},
                                                     {"broadcast", 20},    {"magazine", 19},  {"wire", 16},
                                                     {"aggregator", 15},   {"academic", 10},  {"news-agency", 10},
                                                     {"blog", 7},          {"analysis", 3},   {"digest", 3},
                                                     {"trade", 2}}));
  EXPECT_EQ(region, (std::map<std::string, int>{{"global", 139}, {"us", 110}, {"asia", 22}, {"europe", 5},
                                                {"uk", 3},       {"africa", 2}, {"middle-east", 1}}));
}

TEST_F(ShippedCatalog, EntriesAndListsAgree) {
  const auto entries = catalog::catalog_entries(*index_);
  ASSERT_EQ(entries.size(), 282u);
  std::size_t recommended = 0, priority = 0;
  for (const auto& e : entries) {
    recommended += e.recommended ? 1 : 0;
    priority += e.priority ? 1 : 0;
    if (e.priority) {
      EXPECT_TRUE(e.recommended) << e.url;
    }
  }
  // The document marks 180 rows as "defaultOn", but 53 entries are recommended: that mark is not
  // what decides here.
  EXPECT_EQ(recommended, 53u);
  EXPECT_EQ(priority, 23u);
  // Default feeds are looked up by their exact address, so editing an address in the document
  // without the same edit in kDefaultFeeds fails here. Priority feeds must be default feeds too,
  // which leaves 53 - 23 = 30 that are recommended only.
  for (auto url : kDefaultFeeds) EXPECT_TRUE(index_->rows_by_url.contains(std::string(url))) << url;
  for (auto url : kPriorityFeeds) EXPECT_TRUE(catalog::is_default_feed(url)) << url;
  EXPECT_EQ(std::set<std::string_view>(kDefaultFeeds.begin(), kDefaultFeeds.end()).size(), 53u);
}

TEST_F(ShippedCatalog, DefaultSourcesAndTiers) {
  // An empty request stands for the default feeds, given in the order of kDefaultFeeds. The checks
  // by position below rest on that order.
  const auto sources = pairs_from_rows(*index_, {});
  // Must stop the test on failure, since the loop uses the same index for both lists.
  ASSERT_EQ(sources.size(), 53u);
  std::size_t priority = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].url, kDefaultFeeds[i]);
    priority += sources[i].tier == NewsFeedTier::Priority ? 1 : 0;
    if (i > 0) {
      EXPECT_TRUE(sources[i].fallback_urls.empty()) << sources[i].url;
    }
  }
  EXPECT_EQ(priority, 23u);
  EXPECT_EQ(sources[0].fallback_urls.size(), 1u);  // default #1 alone has a fallback
  // The Reuters agency feed: category markets in the catalogue, press-release as a source.
  EXPECT_EQ(sources[2].category, "press-release");
  // The category of a source can differ from that of its catalogue row, and making the sources
  // leaves the row in the index as it was.
  EXPECT_EQ(index_->rows_by_url.at(sources[2].url).category, "markets");
  // GlobeNewswire IPOs and managers' transactions are broad; CNBC #5 is priority, #15 and #18 broad.
  EXPECT_EQ(sources[47].tier, NewsFeedTier::Broad);
  EXPECT_EQ(sources[48].tier, NewsFeedTier::Broad);
  // Positions count from 0 and the feed numbers from 1, so [4] is #5, [14] is #15 and [17] is #18.
  EXPECT_EQ(sources[4].tier, NewsFeedTier::Priority);
  EXPECT_EQ(sources[14].tier, NewsFeedTier::Broad);
  EXPECT_EQ(sources[17].tier, NewsFeedTier::Broad);
}

TEST_F(ShippedCatalog, RequestedFeedsAreExactTexts) {
  const std::string bank(kDefaultFeeds[20]);
  // Of the six addresses only the two exact copies match. A slash at the end, a scheme in capitals
  // or an added query each make another address, as nothing is normalised before the lookup.
  const std::vector<std::string> feeds{bank, bank + "/", "HTTPS://www.bankofengland.co.uk/rss/news",
                                       bank + "?x=1", "https://nowhere.example/feed", bank};
  const auto sources = pairs_from_rows(*index_, feeds);
  ASSERT_EQ(sources.size(), 2u);  // repeats kept, near misses dropped
  EXPECT_EQ(sources[0].url, bank);
  EXPECT_EQ(sources[1].url, bank);
  // A request in which nothing matches gives no sources; it does not fall back to the defaults as
  // an empty request does.
  EXPECT_TRUE(pairs_from_rows(*index_, std::vector<std::string>{"https://nowhere.example/feed"}).empty());
}

TEST_F(ShippedCatalog, DomainsSortedWithoutRepeats) {
  const auto domains = catalog::catalog_domains(*index_);
  // The binary searches below give a sound answer only on a sorted list, and a set of the same
  // size shows that no domain repeats.
  EXPECT_TRUE(std::is_sorted(domains.begin(), domains.end()));
  EXPECT_EQ(std::set<std::string>(domains.begin(), domains.end()).size(), domains.size());
  EXPECT_TRUE(std::binary_search(domains.begin(), domains.end(), "bankofengland.co.uk"));
  EXPECT_TRUE(std::binary_search(domains.begin(), domains.end(), "globenewswire.com"));
  // Nothing stands between the second and the third slash, so the host is empty; that gives no
  // domain rather than an empty one.
  EXPECT_EQ(catalog::catalog_domain(NewsCatalogEntry{.url = "https:///x"}), std::nullopt);
}

}  // namespace
}  // namespace kova::provider::news
