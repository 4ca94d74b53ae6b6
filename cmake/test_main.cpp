// The main of every test program: GoogleTest and GoogleMock, with a time limit per test and a
// terminate handler that says where an escaped exception came from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova/testkit/time_limit.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  kova::testkit::install_test_time_limit();
  kova::testkit::install_terminate_printer();
  return RUN_ALL_TESTS();
}
