// The project store: the name rule, the path gate (links in and out, dangling links), listings,
// file operations and the examples shelf.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kova/python/projects.hpp"
#include "test_dirs.hpp"

namespace kova::python::apps {
namespace {

using test::TempDir;
using test::write_file;

// The rule is checked by itself, without a disk: each row gives a name and whether check_name
// takes it. Rows on both sides of a limit matter more than their number, so a change to the rule
// should add a pair here.
TEST(CheckName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A device name is refused in any letter case and with any extension, so "Aux.tar.gz" fails on
  // the part before its first dot. The match is on that whole part: COM0, LPT10, CONSOLE and
  // nul_model pass. A dot may lead a name but not end it, and a space may do neither. The C2 85
  // row is a control character in two bytes; its literal is split because a following b would be
  // read as one more hex digit.
  const Case cases[] = {
      {std::string(120, 'a'), true},
      {std::string(121, 'a'), false},
      {[] {
         std::string s;
         // C3 A9 is one character in two bytes, so sixty rounds give 120 bytes, the same length as
         // the longest plain name that passes.
         for (int i = 0; i < 60; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      {"CON", false},
      {"con.txt", false},
      {"Aux.tar.gz", false},
      {"COM9", false},
      {"lpt1.data.csv", false},
      {"COM0", true},
      {"LPT10", true},
      {"CONSOLE", true},
      {"nul_model", true},
      {".gitignore", true},
      {"..a", true},
      {"a.", false},
      {"a ", false},
      {" a", false},
      {"a\tb", false},
      {"a|b", false},
      {"a:b", false},
      {"a\xC2\x85" "b", false},
      {".", false},
      {"..", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // The text quotes the name just as it was given, so the empty name yields a text that starts
      // with a space.
      EXPECT_EQ(r.error().text(), c.name + " is not a valid name");
    }
  }
}

// Gives each test a shelf with one project, Alpha, and a folder beside the shelf that nothing in
// the store may reach. Tests add their own links and files on top, so counts in them start from
// Alpha with a single file.
class ProjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    shelf = dir.path() / "quant" / "projects";
    fs::create_directories(shelf / "Alpha" / "sub");
    // Nine bytes with the newline; the listing of entries checks that size.
    write_file(shelf / "Alpha" / "sub" / "a.py", "print(1)\n");
    fs::create_directories(dir.path() / "outside");
    // A link to this folder gives a test something real to leak if the path gate fails.
    write_file(dir.path() / "outside" / "secret.txt", "secret");
  }
  TempDir dir;
  fs::path shelf;
};

// Covers both ways a path can be refused: a part that breaks the name rule, and a path whose parts
// are all fine but which leads out through a link.
TEST_F(ProjectStore, HostilePathsAreRefusedWithTheirTexts) {
  fs::create_symlink(dir.path() / "outside", shelf / "Alpha" / "out");
  // The target is never created. A check that only asks whether the path exists would take this
  // link for a free name, and a write through it would then create the file outside.
  fs::create_symlink(dir.path() / "outside" / "nowhere.py", shelf / "Alpha" / "dangling.py");
  // A link as such is no reason to refuse: this one ends within Alpha, so a path through it
  // resolves.
  fs::create_symlink(shelf / "Alpha" / "sub", shelf / "Alpha" / "inside");
  struct Case {
    std::string path;
    std::string text;  // empty: resolves
  };
  // Both slashes separate parts and empty parts are dropped, so "a//b/" resolves although nothing
  // of that name is on disk. ".." is refused as a name and never worked out. "C:\x.py" splits into
  // "C:" and "x.py" and fails on the colon. A name error quotes only the bad part, while a link
  // error quotes the whole path.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"a//b/", ""},
      {"\\sub\\x.py", ""},
      {"..", ".. is not a valid name"},
      {"sub/../../x", ".. is not a valid name"},
      {"C:\\x.py", "C: is not a valid name"},
      {"con.txt", "con.txt is not a valid name"},
      {"a\tb", "a\tb is not a valid name"},
      {"out/secret.txt", "out/secret.txt is outside its project"},
      {"out", "out is outside its project"},
      {"dangling.py", "dangling.py is outside its project"},
      {"inside/a.py", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_project_path(shelf, "Alpha", c.path);
    if (c.text.empty()) {
      // The message is built only when the check fails, so error() is not called on a result that
      // holds a path.
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // "/etc/passwd" is read inside the project, where it is missing.
  auto read = read_project_file(shelf, "Alpha", "/etc/passwd");
  ASSERT_FALSE(read);
  // The same text serves a missing file and a missing project, and it keeps the leading slash of
  // the path as asked.
  EXPECT_EQ(read.error().text(), "there is no project named /etc/passwd");
  // A save through the dangling link never writes outside.
  auto saved = save_project_file(shelf, "Alpha", "dangling.py", "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "dangling.py is outside its project");
  // Looks at the link's target, not at the link: the refusal alone would not prove that nothing
  // was written first.
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "nowhere.py"));
}

// The path gate guards links inside a project; here the project folder itself is the link. Reading
// must fail although secret.txt can be reached through it, and the listing must leave the link
// out.
TEST_F(ProjectStore, AProjectThatIsALinkIsNoProject) {
  fs::create_symlink(dir.path() / "outside", shelf / "Linked");
  auto r = read_project_file(shelf, "Linked", "secret.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "there is no project named Linked");
  auto listed = list_projects(shelf);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].name, "Alpha");
}

TEST_F(ProjectStore, ListingOrdersAndCounts) {
  fs::create_directories(shelf / "beta");
  // A project that holds a folder but no file, for the zero count and the zero time below.
  fs::create_directories(shelf / "Gamma" / "empty");
  write_file(shelf / "beta" / "x.py", "1");
  // Names that are not UTF-8 or fail the rule are never listed.
  fs::create_directories(shelf / std::string("bad\xFF"));
  fs::create_directories(shelf / "CON");
  // Sets access and modification time to the same whole second, so that the order does not depend
  // on how fast the test runs.
  auto set_time = [](const fs::path& p, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  // The times are set after the files are written, because a later write would move them to the
  // present.
  set_time(shelf / "Alpha" / "sub" / "a.py", 1000);
  set_time(shelf / "beta" / "x.py", 1000);
  auto listed = list_projects(shelf);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0].name, "Alpha");  // equal times: case-blind name order
  EXPECT_EQ((*listed)[1].name, "beta");
  EXPECT_EQ((*listed)[2].name, "Gamma");
  EXPECT_EQ((*listed)[2].files, 0U);
  // With no file there is no time to take, so it stays 0 and the project sorts behind the two at
  // 1000.
  EXPECT_EQ((*listed)[2].modified_at, 0);
  EXPECT_EQ((*listed)[0].files, 1U);
  // The folders were made just now, so 1000 can only come from the file inside sub: the time, like
  // the count, is taken from files at any depth.
  EXPECT_EQ((*listed)[0].modified_at, 1000);

  // A shelf that was never created is an empty one, not an error.
  auto missing = list_projects(dir.path() / "quant" / "received");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(ProjectStore, EntriesPutFoldersFirstAndTrimThePath) {
  write_file(shelf / "Alpha" / "sub" / "B.py", "");
  fs::create_directories(shelf / "Alpha" / "sub" / "b");
  fs::create_symlink(dir.path() / "outside", shelf / "Alpha" / "sub" / "link");
  for (std::string path : {"sub", "/sub/", "sub//"}) {
    SCOPED_TRACE(path);
    auto e = project_entries(shelf, "Alpha", path);
    ASSERT_TRUE(e);
    // Four things lie in the folder, but the link is left out.
    ASSERT_EQ(e->size(), 3U);
    EXPECT_EQ((*e)[0].name, "b");
    EXPECT_TRUE((*e)[0].is_directory);
    EXPECT_EQ((*e)[0].path, "sub/b");
    // Case-blind order again: by plain bytes "B.py" would come before "a.py".
    EXPECT_EQ((*e)[1].name, "a.py");
    EXPECT_EQ((*e)[1].bytes, 9U);
    EXPECT_EQ((*e)[2].name, "B.py");
  }
  // Only a folder has entries; a file is answered as if it were missing.
  auto file = project_entries(shelf, "Alpha", "sub/a.py");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "there is no project named sub/a.py");
}

TEST_F(ProjectStore, CreateDuplicateDelete) {
  // A plain file is no project, yet it still takes the name.
  write_file(shelf / "taken", "");
  auto taken = create_project(shelf, "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "a project named taken already exists");
  auto copy = duplicate_project(shelf, "Alpha", shelf);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "Alpha copy");
  EXPECT_EQ(copy->files, 1U);
  auto copy2 = duplicate_project(shelf, "Alpha", shelf);
  ASSERT_TRUE(copy2);
  EXPECT_EQ(copy2->name, "Alpha copy 2");
  const fs::path examples = dir.path() / "quant" / "examples";
  fs::create_directories(examples / "Beta");
  // The name is kept when it is free on the target shelf; " copy" is added only on a clash, as
  // with Alpha above.
  auto from_examples = duplicate_project(examples, "Beta", shelf);
  ASSERT_TRUE(from_examples);
  EXPECT_EQ(from_examples->name, "Beta");
  // 116 bytes: every candidate passes 120 bytes.
  const std::string long_name(116, 'x');
  fs::create_directories(shelf / long_name);
  // The shortest candidate adds the five bytes of " copy" and reaches 121, so none is left and the
  // call ends with the text for a taken name.
  auto too_long = duplicate_project(shelf, long_name, shelf);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "a project named " + long_name + " already exists");
  EXPECT_FALSE(delete_project(shelf, "taken"));  // a file is no project
  EXPECT_TRUE(fs::exists(shelf / "taken"));
  EXPECT_TRUE(delete_project(shelf, "Alpha copy"));
  EXPECT_FALSE(fs::exists(shelf / "Alpha copy"));
}

TEST_F(ProjectStore, FileOperations) {
  auto not_script = save_project_file(shelf, "Alpha", "x.ipynb", "");
  ASSERT_FALSE(not_script);
  EXPECT_EQ(not_script.error().text(), "x.ipynb is not a Python script, and only a script is written as text");
  // Saving creates the missing folders on the way, and the script extension counts in either
  // letter case.
  ASSERT_TRUE(save_project_file(shelf, "Alpha", "new/dir/x.PY", "code"));
  EXPECT_EQ(read_project_file(shelf, "Alpha", "new\\dir\\x.PY").value(), "code");
  auto folder = create_project_folder(shelf, "Alpha", "");
  ASSERT_FALSE(folder);
  // The empty path is the project's own folder, which exists, so the text has nothing between its
  // two spaces.
  EXPECT_EQ(folder.error().text(), "a project named  already exists");
  EXPECT_EQ(rename_project_file(shelf, "Alpha", "sub/a.py", "b.py").value(), "sub/b.py");
  // The new name must be a single part, so a rename cannot move a file to another folder.
  auto into = rename_project_file(shelf, "Alpha", "sub/b.py", "c/d.py");
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().text(), "c/d.py is not a valid name");
  // Renaming a file to its present name finds the name taken, by the file itself.
  auto same = rename_project_file(shelf, "Alpha", "sub/b.py", "b.py");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "a project named sub/b.py already exists");
  // Deleting a file never removes a folder with what it holds.
  auto dir_delete = delete_project_file(shelf, "Alpha", "sub");
  ASSERT_FALSE(dir_delete);
  EXPECT_EQ(dir_delete.error().text(), "there is no project named sub");
  EXPECT_TRUE(delete_project_file(shelf, "Alpha", "sub/b.py"));
  // FF occurs nowhere in UTF-8, so the read has to refuse the file instead of handing over its
  // bytes.
  auto bytes = std::string(200, '\xFF');
  write_file(shelf / "Alpha" / "bin.py", bytes);
  auto bad = read_project_file(shelf, "Alpha", "bin.py");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");
}

TEST_F(ProjectStore, ImportNamesAndLimits) {
  const fs::path source = dir.path() / "outside" / "data.csv";
  write_file(source, "a,b\n");
  auto first = import_project_file(shelf, "Alpha", "sub/", source.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "sub/data.csv");
  // A second import does not overwrite the first: the number goes before the extension and starts
  // at 2.
  auto second = import_project_file(shelf, "Alpha", "sub/", source.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, "sub/data (2).csv");
  EXPECT_EQ(second->bytes, 4U);
  auto top = import_project_file(shelf, "Alpha", "", source.string());
  ASSERT_TRUE(top);
  EXPECT_EQ(top->path, "data.csv");
  const fs::path big = dir.path() / "outside" / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    // Seeking to the limit and writing one byte makes the file exactly one byte too large without
    // writing the rest. The block closes the stream, so the size is on disk before the import
    // looks at it.
    f.seekp(static_cast<std::streamoff>(import_limit_bytes));
    f.put('x');
  }
  auto too_large = import_project_file(shelf, "Alpha", "", big.string());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "big.bin is larger than 64 MB, which is more than a project should hold");
  // The limit itself is still allowed.
  fs::resize_file(big, import_limit_bytes);
  EXPECT_TRUE(import_project_file(shelf, "Alpha", "", big.string()));
  auto folder_source = import_project_file(shelf, "Alpha", "", (dir.path() / "outside").string());
  ASSERT_FALSE(folder_source);
  EXPECT_EQ(folder_source.error().text(), "there is no project named outside");
  EXPECT_EQ(free_file_name(shelf / "Alpha", ".env").value(), ".env");
  write_file(shelf / "Alpha" / "archive.tar.gz", "");
  // Only the last extension is set apart, so the number lands between "tar" and "gz".
  EXPECT_EQ(free_file_name(shelf / "Alpha", "archive.tar.gz").value(), "archive.tar (2).gz");
}

TEST_F(ProjectStore, SeedingKeepsExistingExamples) {
  const fs::path shipped = dir.path() / "shipped";
  fs::create_directories(shipped / "Demo");
  write_file(shipped / "Demo" / "main.py", "v2");
  // One folder with a bad name is reported as a problem and does not stop Demo from being
  // installed.
  fs::create_directories(shipped / "CON");
  auto seeded = seed_examples(dir.path(), shipped);
  EXPECT_EQ(seeded.installed, std::vector<std::string>{"Demo"});
  EXPECT_EQ(seeded.problems, std::vector<std::string>{"CON is not a name this build can use"});
  const fs::path examples = dir.path() / "quant" / "examples";
  write_file(examples / "Demo" / "main.py", "changed");
  // Demo is already on the shelf, so its changed script must survive a second run.
  auto again = seed_examples(dir.path(), shipped);
  EXPECT_TRUE(again.installed.empty());
  EXPECT_EQ(read_project_file(examples, "Demo", "main.py").value(), "changed");
  // What counts is whether the folder is there now, so an example that was deleted comes back with
  // the next seeding.
  fs::remove_all(examples / "Demo");
  EXPECT_EQ(seed_examples(dir.path(), shipped).installed, std::vector<std::string>{"Demo"});
}

}  // namespace
}  // namespace kova::python::apps
