// libpsl is opened on first use: a library that is missing, or is not libpsl, is an error value
// naming what failed, never an abort; the installed one answers from its list.
#include <gtest/gtest.h>

#include "kova/libpsl/library.hpp"

TEST(PslLibrary, MissingOrForeignLibraryIsAnErrorNamingIt) {
  auto missing = kova::libpsl::open("libkova-no-such-library.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libkova-no-such-library.so.0"), std::string::npos) << missing.error();

  auto foreign = kova::libpsl::open("libm.so.6");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().find("psl_is_public_suffix"), std::string::npos) << foreign.error();
}

TEST(PslLibrary, InstalledLibraryLoadsOnceAndAnswers) {
  const auto& first = kova::libpsl::load();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(&first, &kova::libpsl::load());
  const auto& lib = **first;
  const psl_ctx_t* list = lib.builtin();
  ASSERT_NE(list, nullptr);
  EXPECT_NE(lib.is_public_suffix(list, "co.uk"), 0);
  EXPECT_EQ(lib.is_public_suffix(list, "example.co.uk"), 0);
}
