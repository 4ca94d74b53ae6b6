// The URL opener hands the URL to the desktop's handler as one argument, never through a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kova/shell/shell.hpp"

namespace kova::shell {
namespace {

namespace fs = std::filesystem;

class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kova-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void install(int exit_code) {
    fs::path p = dir_ / "xdg-open";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (dir_ / "args").string() << "'\nexit "
                     << exit_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args() {
    std::ifstream in(dir_ / "args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeOpener, UrlIsOneArgument) {
  install(0);
  const std::string url = "https://example.com/a b;$(touch x)&c=\"d\"";
  ASSERT_TRUE(open_url(url));
  EXPECT_EQ(args(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(FakeOpener, HandlerFailureIsReported) {
  install(4);
  auto r = open_url("https://example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xdg-open failed with status 4");
}

}  // namespace
}  // namespace kova::shell
