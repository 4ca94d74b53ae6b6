// ICU is opened on first use: a library that is missing, or is not ICU's, is an error value
// naming what failed, never an abort; the installed one answers, under the versioned names of
// the headers it was built with.
#include <gtest/gtest.h>

#include <string>

#include "kova/libicu/library.hpp"

TEST(IcuLibrary, MissingOrForeignLibraryIsAnErrorNamingIt) {
  auto missing = kova::libicu::open("libkova-no-such-library.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libkova-no-such-library.so.0"), std::string::npos) << missing.error();

  auto foreign = kova::libicu::open("libm.so.6");
  ASSERT_FALSE(foreign.has_value());
  const std::string versioned = "u_strToLower_" + std::to_string(U_ICU_VERSION_MAJOR_NUM);
  EXPECT_NE(foreign.error().find(versioned), std::string::npos) << foreign.error();
  EXPECT_NE(foreign.error().find("ucnv_open_"), std::string::npos) << foreign.error();
}

TEST(IcuLibrary, InstalledLibraryLoadsOnceAndAnswers) {
  EXPECT_EQ(std::string(kova::libicu::kSoname), "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM));
  const auto& first = kova::libicu::load();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(&first, &kova::libicu::load());
  EXPECT_EQ(kova::libicu::loaded(), *first);
  ASSERT_TRUE(kova::libicu::needed().has_value());
  const auto& icu = **first;
  EXPECT_NE(icu.has_binary_property(0x00E9, UCHAR_ALPHABETIC), 0);
  EXPECT_EQ(icu.char_type(0x0663), U_DECIMAL_DIGIT_NUMBER);
  EXPECT_EQ(kova::libicu::to_upper(icu, "stra\xC3\x9F" "e"), "STRASSE");

  UErrorCode status = U_ZERO_ERROR;
  UConverter* koi8 = icu.cnv_open("ibm-878_P100-1996", &status);
  ASSERT_TRUE(U_SUCCESS(status) && koi8 != nullptr) << status;
  const char byte = '\xC1';
  UChar wide[4] = {};
  const auto n = icu.cnv_to_uchars(koi8, wide, 4, &byte, 1, &status);
  icu.cnv_close(koi8);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(wide[0], 0x0430);  // Cyrillic small a
}
