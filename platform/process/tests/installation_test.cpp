// The installation folder comes from the running executable alone: never from the working folder,
// and where /proc is hidden (a tmpfs over it in a mount namespace of the process's own) nothing is
// found and what would be started under a keeper is refused with a sentence.
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "child_testing.hpp"
#include "kova/process/installation.hpp"
#include "kova/process/process.hpp"

namespace kova::process {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

// Set in the run of this test program that sees /proc hidden.
constexpr const char* kInsideHiddenProc = "KOVA_TEST_INSIDE_HIDDEN_PROC";

// A folder of the test's own, removed at the end.
struct Folder {
  fs::path path;
  explicit Folder(std::string_view name)
      : path(fs::temp_directory_path() / ("kova-install-" + std::string(name) + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(InstallationFolder, IsTheRunningExecutablesOwnWhateverTheWorkingFolder) {
  // The name this program was started by, before the working folder moves.
  const fs::path built = fs::canonical(reinterpret_cast<const char*>(::getauxval(AT_EXECFN))).parent_path();
  Folder elsewhere("cwd");
  std::ofstream(elsewhere.path / "kova-keeper") << "#!/bin/sh\n";
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere.path);
  const auto again = installation_folder_of("/proc/self/exe");
  const auto keeper = shipped_keeper();
  fs::current_path(before);
  ASSERT_TRUE(installation_folder().has_value()) << installation_folder().error();
  EXPECT_EQ(fs::canonical(*installation_folder()), built);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *installation_folder());
  ASSERT_TRUE(keeper.has_value()) << keeper.error();
  EXPECT_EQ(*keeper, *installation_folder() / "kova-keeper");
}

TEST(InstallationFolder, IsOnlyAnAbsolutePathALinkNames) {
  Folder links("links");
  fs::create_symlink("/opt/kova/bin/kova", links.path / "absolute");
  fs::create_symlink("kova", links.path / "relative");
  fs::create_symlink("/", links.path / "root");
  std::ofstream(links.path / "file") << "not a link";
  struct Case {
    const char* link;
    const char* folder;  // none: refused with the text below
    const char* text;
  };
  const std::vector<Case> cases = {
      {"absolute", "/opt/kova/bin", ""},
      {"relative", nullptr, "does not name the running program"},
      {"root", nullptr, "does not name the running program"},
      {"file", nullptr, "cannot be read"},
      {"missing", nullptr, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto found = installation_folder_of(links.path / c.link);
    if (c.folder != nullptr) {
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_EQ(*found, fs::path(c.folder));
    } else {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_NE(found.error().find("kova's installation folder cannot be found"), std::string::npos) << found.error();
      EXPECT_NE(found.error().find(c.text), std::string::npos) << found.error();
    }
  }
}

// Run with /proc hidden, in a working folder that holds a kova-keeper of the test's.
TEST(InstallationFolderWithProcHidden, ProgramsInTheWorkingFolderAreNeverTaken) {
  if (std::getenv(kInsideHiddenProc) == nullptr) GTEST_SKIP() << "run by the test that hides /proc";
  const auto& folder = installation_folder();
  ASSERT_FALSE(folder.has_value()) << *folder;
  EXPECT_NE(folder.error().find("/proc/self/exe cannot be read"), std::string::npos) << folder.error();
  const auto keeper = shipped_keeper();
  ASSERT_FALSE(keeper.has_value()) << *keeper;
  EXPECT_EQ(keeper.error(), folder.error());
}

TEST(InstallationFolderWithProcHidden, RunInsideAMountNamespaceOfItsOwn) {
  if (std::getenv(kInsideHiddenProc) != nullptr) GTEST_SKIP() << "the run inside";
  const auto self = installation_folder_of("/proc/self/exe");
  ASSERT_TRUE(self.has_value()) << self.error();
  const fs::path program = *self / fs::read_symlink("/proc/self/exe").filename();
  Folder cwd("hidden");
  const fs::path marker = cwd.path / "ran";
  std::ofstream(cwd.path / "kova-keeper") << "#!/bin/sh\necho keeper >> " << marker.string() << "\n";
  fs::permissions(cwd.path / "kova-keeper", fs::perms::owner_all);
  // unshare -r: root in a user namespace of its own, so that an unprivileged run may mount too.
  // The script is fixed; the program and its filter come as its arguments.
  auto inside = spawn(Command{.program = "/usr/bin/unshare",
                              .args = {"-r", "-m", "--propagation", "private", "/bin/sh", "-c",
                                       "mount -t tmpfs none /proc || exit 77; exec \"$0\" \"$1\"", program.string(),
                                       "--gtest_filter=InstallationFolderWithProcHidden.ProgramsInTheWorkingFolderAreNeverTaken"},
                              .env_set = {{kInsideHiddenProc, "1"}},
                              .working_dir = cwd.path,
                              .out = Stdio::Pipe,
                              .err = Stdio::Null});
  ASSERT_TRUE(inside.has_value()) << inside.error().text();
  auto out = inside->take_stdout();
  const std::string report = read_all(out.get());
  const ExitStatus status = inside->wait();
  if (status.code == 77 || (status.code == 1 && report.empty())) GTEST_SKIP() << "this system makes no mount namespace here";
  EXPECT_TRUE(status.success()) << report;
  EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
  EXPECT_EQ(report.find("SKIPPED"), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kova::process
