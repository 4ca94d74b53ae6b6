// Window patterns and the access rule's lookups.
#include "kova/shell/access.hpp"

#include <gtest/gtest.h>

namespace kova::shell {
namespace {

// Checks how window patterns match labels and how an access rule answers for a command, a window
// and a page's origin. The table tries patterns alone, with the star at the end, in the middle and
// matching nothing; the rule tests then use such patterns through grants.
TEST(GlobMatch, WindowPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},         {"main", "main2", false},         {"main", "Main", false},
      {"widget-*", "widget-", true},  {"widget-*", "widget-42", true},  {"widget-*", "widget", false},
      {"widget-*", "widgets", false}, {"widget-*", "xwidget-1", false}, {"*", "", true},
      {"a*b*c", "a-b-c", true},       {"a*b*c", "a-c", false},          {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.label);
    EXPECT_EQ(glob_match(c.pattern, c.label), c.match);
  }
}

TEST(AccessRule, GrantsByWindowAndRefusesUnknownKeysAndForeignPages) {
  AccessRule rule;
  rule.grant("get_quote", "main");
  rule.grant("get_quote", "widget-*");
  rule.grant("save_workspace", "main");
  // Counts commands, not grants: three grants were made, two of them for get_quote.
  EXPECT_EQ(rule.size(), 2u);
  EXPECT_TRUE(rule.is_allowed("get_quote", "widget-7", "widget-7"));
  EXPECT_TRUE(rule.is_allowed("save_workspace", "main", "main"));
  EXPECT_FALSE(rule.is_allowed("save_workspace", "widget-7", "widget-7"));
  // "widgets" lacks the dash that "widget-*" asks for.
  EXPECT_FALSE(rule.is_allowed("get_quote", "widgets", "widgets"));
  EXPECT_FALSE(rule.is_allowed("nope", "main", "main"));
  // The window has the grant; the foreign origin alone refuses the call.
  EXPECT_FALSE(rule.is_allowed("get_quote", "main", "main", /*local_origin=*/false));
  ASSERT_NE(rule.grants("get_quote"), nullptr);
  EXPECT_EQ(rule.grants("get_quote")->size(), 2u);
}

TEST(AccessRule, ShellTexts) {
  EXPECT_EQ(not_allowed_text("save_workspace"), "Command save_workspace not allowed by ACL");
  // The name comes back as it was written, capital letter included.
  EXPECT_EQ(not_found_text("Get_quote"), "Command Get_quote not found");
}

}  // namespace
}  // namespace kova::shell
