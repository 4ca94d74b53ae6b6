// The research folder sweep over sparse files: the budget edge, what may go and in which order.
#include "research/research_sweep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "test_support.hpp"

namespace kova::app::research_sweep_test {
namespace {

namespace fs = std::filesystem;
namespace rs = storage::research;
using research::kResearchFolderBudget;

std::string digest(char fill) { return std::string(64, fill); }

rs::ResearchCatalogEntry hosted(std::string remote_id, char fill) {
  rs::ResearchCatalogEntry e;
  e.remote_id = std::move(remote_id);
  e.status = "published";
  e.title = "Hosted " + e.remote_id;
  e.author_name = "Hal Host";
  e.kind = "thesis";
  e.published_at = "2024-05-05";
  e.uploaded_at = "2024-05-06T10:00:00Z";
  e.updated_at = "2024-05-07T10:00:00Z";
  e.pages = 1;
  e.bytes = 10;
  e.sha256 = digest(fill);
  e.object_path = "reports/" + e.remote_id + ".pdf";
  return e;
}

struct Folder {
  Folder() {
    store = test_support::open_test_store(dir.path());
    fs::create_directories(path());
  }
  fs::path path() const { return dir.path() / "research"; }
  // A sparse file of `size` bytes, modified `age` hours ago.
  fs::path file(const std::string& name, std::uint64_t size, int age) const {
    const fs::path p = path() / name;
    std::ofstream(p, std::ios::binary).put('x');
    fs::resize_file(p, size);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age));
    return p;
  }
  test_support::TempDir dir;
  std::shared_ptr<storage::Store> store;
};

TEST(ResearchSweep, EvictsOldestCatalogueCopiesOnlyAsFarAsNeeded) {
  Folder f;
  ASSERT_TRUE(rs::apply_catalog(*f.store, {hosted("r1", 'a'), hosted("r2", 'b'), hosted("r3", 'c'), hosted("r4", 'd')},
                                {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(rs::save_reading(*f.store, *rs::local_id_for_remote(*f.store, "r3").value(), {1, 0.0, true}));
  rs::AddResearchInput own;
  own.title = "Own";
  own.author_name = "Me";
  own.published_at = "2024-01-01";
  own.page_offsets = {0};
  ASSERT_TRUE(rs::add_report(*f.store, own, digest('e'), 10, 1, "2024-01-01T00:00:00+00:00"));

  const std::uint64_t quarter = kResearchFolderBudget / 4;
  const auto a = f.file(digest('a') + ".pdf", quarter, 1);       // newest copy
  const auto b = f.file(digest('b') + ".pdf", quarter, 5);       // oldest copy
  const auto c = f.file(digest('c') + ".pdf", quarter, 9);       // pinned
  const auto e = f.file(digest('e') + ".pdf", quarter - 10, 9);  // the user's own report
  const auto other = f.file("notes.txt", 10, 9);                 // no report names it
  // Exactly the budget: nothing goes.
  research::sweep_report_files(f.path(), *f.store);
  for (const auto& p : {a, b, c, e, other}) EXPECT_TRUE(fs::exists(p)) << p;

  // One byte over: the oldest unpinned copy goes, and nothing more.
  f.file("one-more", 1, 0);
  research::sweep_report_files(f.path(), *f.store);
  EXPECT_FALSE(fs::exists(b));
  for (const auto& p : {a, c, e, other}) EXPECT_TRUE(fs::exists(p)) << p;
}

// Staging copies a run left behind mid-write go once they are an hour old, by themselves and
// with every sweep; a fresh one (an import under way), links and other files stay.
TEST(ResearchSweep, RemovesStaleStagingCopiesOnly) {
  Folder f;
  const auto stale = f.file("adding-4242-1.partial", 10, 3);
  const auto fresh = f.file("adding-4242-2.partial", 10, 0);
  const auto notes = f.file("notes.txt", 10, 9);
  const auto named = f.file("notes.partial.txt", 10, 9);
  fs::create_directory(f.path() / "folder.partial");
  fs::last_write_time(f.path() / "folder.partial", fs::file_time_type::clock::now() - std::chrono::hours(5));
  const auto outside = f.dir.path() / "outside.partial";
  std::ofstream(outside).put('x');
  fs::last_write_time(outside, fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::create_symlink(outside, f.path() / "link.partial");
  EXPECT_EQ(research::remove_stale_staging_copies(f.path()), 1u);
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : {fresh, notes, named, f.path() / "folder.partial", outside}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(f.path() / "link.partial"));

  // The sweep does the same, and the stale copy does not count towards the budget.
  const auto again = f.file(digest('e') + ".99-1.partial", kResearchFolderBudget, 2);
  research::sweep_report_files(f.path(), *f.store);
  EXPECT_FALSE(fs::exists(again));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(research::remove_stale_staging_copies(f.path() / "missing"), 0u);
}

// Only the two name forms the library gives its own staging copies are ever taken, and only once
// they are old; a user's ".partial" files and look-alikes stay, however old.
TEST(ResearchSweep, TakesOnlyTheLibrarysOwnStagingNames) {
  struct Case {
    std::string name;
    int age;  // hours since the last change
    bool taken;
  };
  const Case cases[] = {
      {"adding-4242-1.partial", 2, true},
      {"adding-1-0.partial", 30, true},
      {digest('a') + ".4242-7.partial", 2, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.9-12.partial", 5, true},
      {"adding-4242-1.partial.keep", 5, false},
      {"adding-4242-3.partial", 0, false},
      {digest('b') + ".4242-8.partial", 0, false},
      {"my-notes.partial", 5, false},
      {"Rep.99-1.partial", 5, false},
      {".partial", 5, false},
      {"adding-.partial", 5, false},
      {"adding-42.partial", 5, false},
      {"adding-42-.partial", 5, false},
      {"adding-x2-1.partial", 5, false},
      {"adding-42-1x.partial", 5, false},
      {"Adding-42-1.partial", 5, false},
      {"adding-42-1.PARTIAL", 5, false},
      {digest('A') + ".42-1.partial", 5, false},
      {digest('g') + ".42-1.partial", 5, false},
      {digest('a').substr(1) + ".42-1.partial", 5, false},
      {digest('a') + "a.42-1.partial", 5, false},
      {digest('a') + ".42.partial", 5, false},
      {digest('a') + "-42-1.partial", 5, false},
      {digest('a') + ".x-1.partial", 5, false},
      {"notes." + digest('a') + ".42-1.partial", 5, false},
  };
  Folder f;
  for (const auto& c : cases) f.file(c.name, 10, c.age);
  std::size_t taken = 0;
  for (const auto& c : cases) taken += c.taken;
  EXPECT_EQ(research::remove_stale_staging_copies(f.path()), taken);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(f.path() / c.name), !c.taken) << c.name;
  // The sweep keeps a user's old ".partial" file as well, and counts it towards the budget.
  const auto user = f.file("big.partial", kResearchFolderBudget + 1, 9);
  research::sweep_report_files(f.path(), *f.store);
  EXPECT_TRUE(fs::exists(user));
}

TEST(ResearchSweep, SparesTheFileJustFetchedAndKeepsWhatItMayNotTouch) {
  Folder f;
  ASSERT_TRUE(rs::apply_catalog(*f.store, {hosted("r1", 'a'), hosted("r2", 'b')}, {}, std::nullopt, std::nullopt));
  const auto a = f.file(digest('a') + ".pdf", kResearchFolderBudget, 9);
  const auto b = f.file(digest('b') + ".pdf", 100, 1);
  const auto other = f.file("big-unnamed.bin", kResearchFolderBudget, 9);
  fs::create_directory(f.path() / (digest('c') + ".pdf"));
  research::sweep_report_files(f.path(), *f.store, digest('a') + ".pdf");
  // The spared file stays although it is the oldest; the other copy goes; the folder stays over.
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(other));

  // A folder that cannot be listed: nothing happens.
  research::sweep_report_files(f.path() / "missing", *f.store);
}

}  // namespace
}  // namespace kova::app::research_sweep_test
