// gumbo is opened on first use: a library that is missing, or is not gumbo, is an error value
// naming what failed, never an abort; the installed one parses with its own default options.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "kova/libgumbo/library.hpp"

TEST(GumboLibrary, MissingOrForeignLibraryIsAnErrorNamingIt) {
  auto missing = kova::libgumbo::open("libkova-no-such-library.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libkova-no-such-library.so.0"), std::string::npos) << missing.error();

  auto foreign = kova::libgumbo::open("libm.so.6");
  ASSERT_FALSE(foreign.has_value());
  // The functions and the data entries alike.
  EXPECT_NE(foreign.error().find("gumbo_parse_with_options"), std::string::npos) << foreign.error();
  EXPECT_NE(foreign.error().find("kGumboDefaultOptions"), std::string::npos) << foreign.error();

  EXPECT_EQ(kova::libgumbo::unavailable_text(missing.error()),
            "the HTML library could not be opened: " + missing.error());
}

TEST(GumboLibrary, InstalledLibraryLoadsOnceAndParses) {
  const auto& first = kova::libgumbo::load();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(&first, &kova::libgumbo::load());
  const auto& lib = **first;
  EXPECT_EQ(lib.default_options->tab_stop, 8);
  EXPECT_EQ(lib.empty_string->length, 0u);
  EXPECT_EQ(lib.tagn_enum("DIV", 3), GUMBO_TAG_DIV);
  EXPECT_EQ(lib.tagn_enum("kova", 4), GUMBO_TAG_UNKNOWN);
  EXPECT_STREQ(lib.normalized_tagname(GUMBO_TAG_BLOCKQUOTE), "blockquote");

  constexpr std::string_view kPage = "<p class=lead>Hello";
  GumboOutput* out = lib.parse_with_options(lib.default_options, kPage.data(), kPage.size());
  ASSERT_NE(out, nullptr);
  // html > [head, body > p]
  const auto* body = static_cast<const GumboNode*>(out->root->v.element.children.data[1]);
  ASSERT_EQ(body->v.element.tag, GUMBO_TAG_BODY);
  const auto* p = static_cast<const GumboNode*>(body->v.element.children.data[0]);
  ASSERT_EQ(p->v.element.tag, GUMBO_TAG_P);
  const GumboAttribute* cls = lib.get_attribute(&p->v.element.attributes, "class");
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->value, "lead");
  lib.destroy_output(lib.default_options, out);
}
