// A library opened at run time: its entry points resolve to callable functions; a missing
// library, or one without an asked-for entry point, is an error naming what failed.
#include <gtest/gtest.h>

#include "kova/dynlib/library.hpp"

using kova::dynlib::Library;

TEST(DynamicLibrary, EntryPointsResolveAndAreCalled) {
  auto lib = Library::open("libm.so.6");
  ASSERT_TRUE(lib.has_value()) << lib.error();
  double (*ldexp_fn)(double, int) = nullptr;
  lib->resolve("ldexp", ldexp_fn);
  ASSERT_TRUE(lib->finish().has_value());
  ASSERT_NE(ldexp_fn, nullptr);
  EXPECT_EQ(ldexp_fn(1.5, 4), 24.0);
}

TEST(DynamicLibrary, MissingLibraryOrEntryPointsAreErrorsNamingThem) {
  auto absent = Library::open("libkova-no-such-library.so.0");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().find("libkova-no-such-library.so.0"), std::string::npos) << absent.error();

  auto lib = Library::open("libm.so.6");
  ASSERT_TRUE(lib.has_value()) << lib.error();
  void (*first)() = nullptr;
  void (*second)() = nullptr;
  double (*present)(double) = nullptr;
  lib->resolve("kova_not_here", first);
  lib->resolve("cbrt", present);
  lib->resolve("kova_nor_here", second);
  auto finished = lib->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "libm.so.6 lacks kova_not_here, kova_nor_here");
  EXPECT_EQ(first, nullptr);
}
