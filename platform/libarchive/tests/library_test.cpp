// libarchive is opened on first use: a library that is missing, or is not libarchive, is an
// error value naming what failed, never an abort.
#include <gtest/gtest.h>

#include "kova/libarchive/library.hpp"

TEST(ArchiveLibrary, MissingOrForeignLibraryIsAnErrorNamingIt) {
  auto missing = kova::libarchive::open("libkova-no-such-library.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libkova-no-such-library.so.0"), std::string::npos) << missing.error();

  auto foreign = kova::libarchive::open("libm.so.6");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().find("archive_read_new"), std::string::npos) << foreign.error();
}

TEST(ArchiveLibrary, InstalledLibraryLoadsOnceAndWorks) {
  const auto& first = kova::libarchive::load();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(&first, &kova::libarchive::load());
  const auto& lib = kova::libarchive::lib();
  struct archive* a = lib.read_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(lib.read_support_format_tar(a), ARCHIVE_OK);
  EXPECT_EQ(lib.read_free(a), ARCHIVE_OK);
}
