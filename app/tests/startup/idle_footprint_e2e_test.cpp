// End to end: an idle headless process, once it has answered, has not loaded the libraries that
// only some commands use: they are opened when a command first needs them.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "test_support.hpp"

namespace kova::app::idle_footprint_e2e {
namespace {

namespace fs = std::filesystem;

// The file names of the shared objects the process maps.
std::set<std::string> mapped_objects(pid_t pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    out.insert(fs::path(line.substr(slash)).filename().string());
  }
  return out;
}

TEST(IdleFootprintE2E, AnAnsweredHeadlessProcessHasNotLoadedWhatOnlySomeCommandsUse) {
  test_support::HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("get_health", "{}").ok);
  const auto objects = mapped_objects(kova.pid());
  ASSERT_FALSE(objects.empty());
  // The HTTP stack and what it brings with it, the public suffix list and its Unicode libraries,
  // the page and feed parsers, ICU, and the desktop's.
  for (std::string_view library : {"libcurl", "libgnutls", "libnettle", "libgssapi_krb5", "libldap", "libssh2",
                                   "libnghttp2", "libpsl", "libidn2", "libunistring", "libgumbo", "libpugixml",
                                   "libicuuc", "libicudata", "libgtk-3", "libwebkit2gtk"}) {
    for (const auto& object : objects) {
      EXPECT_NE(object.rfind(library, 0), 0u) << object << " is mapped";
    }
  }
}

}  // namespace
}  // namespace kova::app::idle_footprint_e2e
