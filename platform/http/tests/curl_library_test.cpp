// libcurl is opened on first use: a library that is missing, or is not libcurl, is an error
// value naming what failed, never an abort.
#include <gtest/gtest.h>

#include "curl_library.hpp"

using kova::http::detail::load_curl_library;
using kova::http::detail::open_curl_library;

TEST(CurlLibrary, MissingOrForeignLibraryIsAnErrorNamingIt) {
  auto missing = open_curl_library("libkova-no-such-library.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libkova-no-such-library.so.0"), std::string::npos) << missing.error();

  // A library that loads but is not libcurl: the first absent entry point is named.
  auto foreign = open_curl_library("libm.so.6");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().find("curl_global_init"), std::string::npos) << foreign.error();
}

TEST(CurlLibrary, InstalledLibraryLoadsOnce) {
  const auto& first = load_curl_library();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(&first, &load_curl_library());
  EXPECT_NE((*first)->easy_setopt, nullptr);
  EXPECT_STREQ((*first)->easy_strerror(CURLE_OK), "No error");
}
