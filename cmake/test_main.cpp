// The main of every test program: GoogleTest and GoogleMock, with a time limit per test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova/testkit/time_limit.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  kova::testkit::install_test_time_limit();
  return RUN_ALL_TESTS();
}
