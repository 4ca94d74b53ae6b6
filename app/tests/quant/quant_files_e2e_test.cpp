// End to end: the files a bundle send writes go through temporaries of their own. A link at the
// name the sent log was once written through, and one at the bundle's destination, are never
// written through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::HeadlessApp;

TEST(QuantFilesEndToEnd, ASendWritesNothingThroughALink) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_TRUE(kova.call("quant_duplicate_project", R"({"shelf":"examples","name":"Moving Averages"})").ok);
  const fs::path user_file = kova.folder() / "notes.txt";
  const fs::path user_bundle = kova.folder() / "kept.vuv";
  std::ofstream(user_file) << "the user's own notes\n";
  std::ofstream(user_bundle) << "the user's own bundle\n";
  const fs::path quant = kova.data_root() / "quant";
  fs::create_directories(quant);
  fs::create_symlink(user_file, quant / (".sent.json." + std::to_string(kova.pid()) + ".tmp"));
  const fs::path destination = kova.folder() / "out" / "Moving Averages.vuv";
  fs::create_directories(destination.parent_path());
  fs::create_symlink(user_bundle, destination);

  ASSERT_TRUE(kova.choose_save_path(destination.string()).ok);
  auto sent = kova.call("quant_send_project", R"({"name":"Moving Averages","destination":")" + destination.string() + R"("})");
  ASSERT_TRUE(sent.ok) << sent.line;

  EXPECT_EQ(test_support::read_file(user_file), "the user's own notes\n");
  EXPECT_EQ(test_support::read_file(user_bundle), "the user's own bundle\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(quant / (".sent.json." + std::to_string(kova.pid()) + ".tmp"))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(quant / "sent.json")));
  EXPECT_NE(test_support::read_file(quant / "sent.json").find("Moving Averages"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination)));
  EXPECT_EQ(sent.result.find("bytes")->number_text(), std::to_string(fs::file_size(destination)));
  // Nothing of the writes is left beside them.
  for (const auto& entry : fs::directory_iterator(destination.parent_path())) {
    EXPECT_EQ(entry.path(), destination);
  }

  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
