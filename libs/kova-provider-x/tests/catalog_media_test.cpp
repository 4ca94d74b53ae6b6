// The account catalogue and the media link rules.
#include <gtest/gtest.h>

#include <map>

#include "kova/provider/x/catalog.hpp"
#include "kova/provider/x/media.hpp"

namespace kova::provider::x {
namespace {

// Checks the built-in account table, the JSON reader behind it and the rules that turn picture
// links into media addresses. The catalogue tests compare totals, grouping and defaults with fixed
// numbers, so an edit to the table has to be matched here. The reader and link tests use small
// inputs written in place and need no fixture files.
TEST(Catalog, DocumentShapeCountsAndDefaults) {
  EXPECT_EQ(x_catalog_document().size(), 8287u);
  const auto catalog = load_catalog();
  ASSERT_EQ(catalog.accounts.size(), 53u);
  ASSERT_EQ(catalog.categories.size(), 16u);
  EXPECT_EQ(catalog.categories.front(), (domain::CategoryEntry{"headlines", "Headlines"}));
  EXPECT_EQ(catalog.categories.back(), (domain::CategoryEntry{"other", "Other"}));
  // Each pair holds the number of accounts and how many of them are on by default. The first
  // numbers add up to 53 and the second to 10, matching the sizes checked above and below.
  const std::map<std::string, std::pair<int, int>> expected{
      {"headlines", {3, 0}}, {"fed", {5, 1}},    {"macro", {7, 1}},       {"plumbing", {3, 0}},
      {"flow", {3, 1}},      {"positioning", {4, 1}}, {"options", {3, 1}}, {"credit", {1, 0}},
      {"buyside", {4, 1}},   {"quant", {2, 0}},   {"charts", {7, 2}},      {"commodities", {3, 1}},
      {"writing", {3, 1}},   {"utility", {1, 0}}, {"official", {3, 0}},    {"other", {1, 0}}};
  std::map<std::string, std::pair<int, int>> counted;
  // The index moves forward and is never reset. An account whose category lies behind it runs the
  // index off the end, and the ASSERT_LT below names its handle.
  std::size_t category_index = 0;
  for (const auto& account : catalog.accounts) {
    // Grouped by category in the table's order.
    while (category_index < catalog.categories.size() && catalog.categories[category_index].key != account.category)
      ++category_index;
    ASSERT_LT(category_index, catalog.categories.size()) << account.handle;
    counted[account.category].first += 1;
    counted[account.category].second += account.default_on ? 1 : 0;
    EXPECT_GE(account.handle.size(), 3u);
    EXPECT_LE(account.handle.size(), 15u);
    EXPECT_FALSE(account.display_name.empty());
  }
  EXPECT_EQ(counted, expected);
  const auto defaults = default_accounts();
  ASSERT_EQ(defaults.size(), 10u);
  // Defaults keep the table's order: "headlines" has none, so the first comes from "fed", and
  // "writing" is the last category with one.
  EXPECT_EQ(defaults[0].category, "fed");
  EXPECT_EQ(defaults[9].category, "writing");
}

TEST(Catalog, AccountsOrDefaultsAndCategoryForHandle) {
  EXPECT_EQ(accounts_or_defaults({}), default_accounts());
  const std::vector<domain::XAccount> one{{"someone_else", "", ""}};
  EXPECT_EQ(accounts_or_defaults(one), one);
  const auto first = load_catalog().accounts.front();
  std::string shouted = first.handle;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(category_for_handle(shouted), first.category);
  // Lookup ignores case but does not strip "@" or trim blanks, so callers must pass the bare
  // handle.
  EXPECT_EQ(category_for_handle("@" + first.handle), "");
  EXPECT_EQ(category_for_handle(first.handle + " "), "");
  EXPECT_EQ(category_for_handle("nobody_here_x"), "");
}

TEST(Catalog, ReaderRules) {
  const auto extra = read_catalog(
      R"({"categories":[{"key":"a","label":"A"}],"accounts":[{"handle":"h","displayName":"H","category":"a","defaultOn":true,"extra":[1]}]})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->accounts[0].default_on);
  EXPECT_FALSE(read_catalog(R"({"categories":[],"accounts":[{"handle":"h","displayName":"H","category":"a"}]})"));
  EXPECT_FALSE(read_catalog(
      R"({"categories":[],"accounts":[{"handle":"h","displayName":"H","category":"a","defaultOn":"true"}]})"));
  // Plain arrays are accepted in place of objects, with the values in field order: handle, display
  // name, category, default flag.
  EXPECT_TRUE(read_catalog(R"([[["a","A"]],[["h","H","a",false]]])"));
}

TEST(Media, PicLinks) {
  const std::string base = "https://media.example/";
  // An empty url means that the link must be refused.
  struct Case {
    std::string link;
    std::optional<std::string> url;
  };
  // Some pairs differ in one detail. Extra slashes are dropped right after "/pic/" but refused
  // after "orig/". The "profile_images" folder is refused, yet "profile_imagesx.jpg" passes, so
  // the match includes the slash. Escapes are decoded before the path is judged, so "%2e%2e" is
  // refused as "..", while a broken escape such as "%4" stays as written.
  const Case cases[] = {
      {"https://nitter.example/status/1", std::nullopt},
      {"/pic/", std::nullopt},
      {"/pic/media%2Fabc.jpg", base + "media/abc.jpg"},
      {"/pic/orig/media%2Fabc.jpg", base + "media/abc.jpg"},
      {"https://nitter.example/pic/orig/media%2Fabc.jpg", base + "media/abc.jpg"},
      {"/pic/%2Fmedia%2Fabc.jpg", base + "media/abc.jpg"},
      {"/pic///media/abc.jpg", base + "media/abc.jpg"},
      {"/pic/orig//media/abc.jpg", std::nullopt},
      {"/pic/orig/", std::nullopt},
      {"/pic/profile_images%2F1.jpg", std::nullopt},
      {"/pic/orig/emoji/v2/x.svg", std::nullopt},
      {"/pic/profile_imagesx.jpg", base + "profile_imagesx.jpg"},
      {"/pic/media/%2e%2e/x", std::nullopt},
      {"/pic/media/%3A%2F%2Fx", std::nullopt},
      {"/pic/a%4", base + "a%4"},
      {"/pic/a%zz%", base + "a%zz%"},
      {"/pic/a%C3", base + "a\uFFFD"},
      {"/pic/%41%2f%2F", base + "A//"},
      {"/pic/media%2Fabc.jpg%3Fformat%3Djpg%26name%3Dorig", base + "media/abc.jpg?format=jpg&name=orig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(media_url_from_pic_link(c.link, base), c.url);
  }
  // The size is added to an address without a query; one that has a query comes back unchanged.
  EXPECT_EQ(small_image_url(base + "media/abc.jpg"), base + "media/abc.jpg?name=small");
  EXPECT_EQ(small_image_url(base + "media/abc.jpg?format=jpg"), base + "media/abc.jpg?format=jpg");
}

}  // namespace
}  // namespace kova::provider::x
