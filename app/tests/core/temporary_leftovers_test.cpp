// What a run that ended mid-write left of a writer's temporaries goes at that writer's next write;
// every other file in the folder, and a link at a leftover's name, stay as they are.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "charts/chart_market.hpp"
#include "core/wrapper_support.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;

struct Planted {
  std::string name;
  bool aged;  // two hours old: past any write still under way
};

struct Writer {
  const char* what;
  std::string destination;
  std::function<bool(const fs::path&, const std::string&)> write;
  std::vector<Planted> leftovers;
  std::vector<Planted> kept;
};

TEST(TemporaryLeftovers, TheNextWriteRemovesWhatAnEndedRunLeftAndNothingElse) {
  const std::string gone = std::to_string(testkit::ended_process_id());
  const std::string alive = std::to_string(::getppid());
  const std::vector<Writer> writers{
      {"a chart export",
       "prices.csv",
       [](const fs::path& path, const std::string& text) { return commands::write_file_atomically(path, text); },
       // An unlocked temporary goes whatever its id: a live one may be a process of another
       // namespace's (the first of its namespace, say).
       {{".prices.csv.kova-export-" + gone + ".8812", false},
        {".prices.csv.kova-export-" + alive + ".1", false},
        {".prices.csv.kova-export-1.2", false},
        {".prices.csv.kova-export-4242", true}},
       {{".prices.csv.kova-export-4243", false},
        {".prices.csv.kova-export-" + gone + ".1.bak", true},
        {".other.csv.kova-export-" + gone + ".1", true},
        {"prices.csv.kova-export-4244", true},
        {"notes.csv", true}}},
      {"a downloaded document",
       "report.pdf",
       [](const fs::path& path, const std::string& bytes) { return save_download(path, bytes); },
       {{"report." + gone + ".31.partial", false},
        {"report." + alive + ".2.partial", false},
        {"report.1.3.partial", false},
        {"report.5150.partial", true}},
       {{"report.5151.partial", false},
        {"report." + gone + ".x.partial", true},
        {"report." + gone + ".3.partial.txt", true},
        {"other." + gone + ".4.partial", true},
        {"my-notes.partial", true}}},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    test_support::TempDir folder("kova-leftovers");
    test_support::TempDir user("kova-leftovers-user");
    const fs::path user_file = user.path() / "notes.txt";
    std::ofstream(user_file) << "the user's own\n";
    const auto plant = [&](const Planted& p, std::string_view text) {
      const fs::path at = folder.path() / p.name;
      std::ofstream(at) << text;
      if (p.aged) fs::last_write_time(at, fs::file_time_type::clock::now() - std::chrono::hours(2));
    };
    for (const auto& p : w.leftovers) plant(p, "half written");
    for (const auto& p : w.kept) plant(p, "kept\n");
    // A link at a leftover's name is never taken, nor what it leads to.
    const fs::path link = folder.path() / (w.leftovers.front().name + ".lnk");
    const fs::path link_at_leftover = folder.path() / w.leftovers.back().name;
    fs::remove(link_at_leftover);
    fs::create_symlink(user_file, link_at_leftover);
    fs::create_symlink(user_file, link);

    ASSERT_TRUE(w.write(folder.path() / w.destination, "new\n"));

    EXPECT_EQ(test_support::read_file(folder.path() / w.destination), "new\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / w.leftovers.front().name)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link_at_leftover)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    for (const auto& p : w.kept) EXPECT_EQ(test_support::read_file(folder.path() / p.name), "kept\n") << p.name;
    EXPECT_EQ(test_support::read_file(user_file), "the user's own\n");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, w.kept.size() + 3);  // the written file and the two links

    // The aged leftover of the unmarked form goes as a regular file too.
    fs::remove(link_at_leftover);
    plant(w.leftovers.back(), "half written");
    ASSERT_TRUE(w.write(folder.path() / w.destination, "newer\n"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_at_leftover)));
    for (const auto& p : w.kept) EXPECT_EQ(test_support::read_file(folder.path() / p.name), "kept\n") << p.name;
  }
}

}  // namespace
}  // namespace kova::app
