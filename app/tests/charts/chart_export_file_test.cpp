// The exported file's mode: what a plain create would give under the process's umask, or the
// mode of the file it replaces.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "charts/chart_market.hpp"
#include "test_support.hpp"

namespace kova::app::commands {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ChartExportFile, ModeFollowsTheUmaskOrTheReplacedFile) {
  test_support::TempDir folder("kova-export-mode");
  const mode_t saved = ::umask(077);
  const auto strict = folder.path() / "strict.csv";
  EXPECT_TRUE(write_file_atomically(strict, "a\n"));
  ::umask(022);
  const auto usual = folder.path() / "usual.csv";
  EXPECT_TRUE(write_file_atomically(usual, "a\n"));
  // A replaced file keeps its own mode, whatever the umask.
  const auto kept = folder.path() / "kept.csv";
  std::ofstream(kept) << "old\n";
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  EXPECT_TRUE(write_file_atomically(kept, "new\n"));
  ::umask(saved);
  EXPECT_EQ(mode_of(strict), 0600u);
  EXPECT_EQ(mode_of(usual), 0644u);
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(test_support::read_file(kept), "new\n");
}

}  // namespace
}  // namespace kova::app::commands
