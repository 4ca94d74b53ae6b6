// Published apps (codes, manifests, publishing checks) and the script store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kova/python/apps.hpp"
#include "kova/python/runtime.hpp"
#include "kova/python/scripts.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_dirs.hpp"

namespace kova::python {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::TempDir;
using test::write_file;

// The accepted codes include one of exactly twelve letters and the refused ones a thirteen-letter
// run, so the table pins both sides of the length limit.
TEST(AppCode, Table) {
  for (const char* ok : {"A", "Z9", "ABCDEFGHIJKL", "ABC123"}) EXPECT_TRUE(apps::check_app_code(ok)) << ok;
  // The last literal is split in two because a hex escape takes as many hex digits as follow it:
  // written together, the B would be read as part of \x84.
  for (const char* bad : {"", "ABCDEFGHIJKLM", "1ABC", "abc", "AB-1", "AB 1", "\xC3\x84" "B"}) {
    SCOPED_TRACE(bad);
    auto r = apps::check_app_code(bad);
    ASSERT_FALSE(r);
    // The refused code is quoted as given, so for the empty code the expected text begins with the
    // space before "is".
    EXPECT_EQ(r.error().text(),
              std::string(bad) + " is not an app code. Use one to twelve capital letters and digits, starting with a letter.");
  }
}

// Project A has a plain script; B has a notebook one folder down and a folder whose name looks
// like a script. gtest builds a new fixture for each test, so manifests published in one test are
// not seen by the next.
class Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    shelf = apps::projects_dir(dir.path());
    write_file(shelf / "A" / "main.py", "");
    // The capital extension is deliberate input: the publishing test uses this file as an entry
    // and expects it to be taken with its spelling kept.
    write_file(shelf / "B" / "notebooks" / "scan.IPYNB", "{}");
    // A directory, not a file. It makes the entry check look beyond the .py ending.
    fs::create_directories(shelf / "B" / "x.py");
  }
  // The name is padded with two spaces on either side, so a publish that succeeds through this
  // helper has to trim it to "Scanner".
  apps::PublishRequest request(std::string code, std::string entry = "main.py") {
    return apps::PublishRequest{std::move(code), "  Scanner  ", std::move(entry), 800, 600, {}};
  }
  TempDir dir;
  fs::path shelf;
};

TEST_F(Apps, PublishWritesTheManifestText) {
  auto m = apps::publish_app(shelf, "A", request("SCAN"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, "Scanner");
  // Compared byte for byte: key order, two-space indent, an empty list on one line and the final
  // newline are all part of the format.
  EXPECT_EQ(read_file(shelf / "A" / "kova-app.json"),
            "{\n  \"format\": 1,\n  \"code\": \"SCAN\",\n  \"name\": \"Scanner\",\n  \"entry\": \"main.py\",\n"
            "  \"width\": 800,\n  \"height\": 600,\n  \"inputs\": []\n}\n");
  auto read = apps::read_app_manifest(shelf, "A");
  // Two layers are checked here: the outer result says the read worked, the inner optional says a
  // manifest was there. Both must hold before the double dereference below.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *m);
}

// Each row of the table spoils one value and leaves the others acceptable, so the expected text
// can be traced to that value. The part after the table depends on its own order, as codes are
// taken and given back step by step.
TEST_F(Apps, PublishChecksInOrder) {
  struct Case {
    std::string project, code, name, entry;
    std::uint32_t width;
    std::string text;
  };
  // Refused names are echoed untrimmed: three blanks plus the message's own space give the four
  // leading spaces in the third row. A zero width is reported in the words used for an unreadable
  // manifest, although none has been written yet.
  const Case cases[] = {
      {"Nope", "X", "n", "main.py", 1, "there is no project named Nope"},
      {"A", "x", "n", "main.py", 1, "x is not an app code. Use one to twelve capital letters and digits, starting with a letter."},
      {"A", "X", "   ", "main.py", 1, "    is not a valid name"},
      {"A", "X", std::string(81, 'n'), "main.py", 1, std::string(81, 'n') + " is not a valid name"},
      {"A", "X", "n", "main.py", 0, "A's kova-app.json could not be read: an app cannot open at zero size. Publish again to rewrite it."},
      {"A", "X", "n", "main.txt", 1, "main.txt is not a script or a notebook in this project, so it cannot be an app's entry."},
      {"A", "X", "n", ".py", 1, ".py is not a script or a notebook in this project, so it cannot be an app's entry."},
      {"A", "X", "n", "missing.py", 1, "missing.py is not a script or a notebook in this project, so it cannot be an app's entry."},
      {"B", "X", "n", "x.py", 1, "x.py is not a script or a notebook in this project, so it cannot be an app's entry."},
      {"A", "X", "n", "../other/run.py", 1, ".. is not a valid name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The height stays at 5 for all rows, so the zero-size refusal comes from the width alone.
    auto r = apps::publish_app(shelf, c.project, apps::PublishRequest{c.code, c.name, c.entry, c.width, 5, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A refused publish must leave nothing behind. This has to run before A is published
  // successfully at the end of the test.
  EXPECT_FALSE(fs::exists(shelf / "A" / "kova-app.json"));
  // Slashes at either end of the entry are dropped before it is stored, while the one between
  // folder and file stays.
  auto nb = apps::publish_app(shelf, "B", request("NB", "/notebooks/scan.IPYNB/"));
  ASSERT_TRUE(nb) << nb.error().text();
  EXPECT_EQ(nb->entry, "notebooks/scan.IPYNB");
  // A code belongs to one project at a time: B took NB just above, so A is refused and told who
  // holds it.
  auto taken = apps::publish_app(shelf, "A", request("NB"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "NB is already the code of B. Unpublish that first, or choose another.");
  EXPECT_TRUE(apps::publish_app(shelf, "B", request("NB", "notebooks/scan.IPYNB")));  // its own code again
  // Unpublishing succeeds whether or not there is anything to remove: the first call takes B's
  // manifest away, the second finds none, and the third names a project that does not exist.
  EXPECT_TRUE(apps::unpublish_app(shelf, "B"));
  EXPECT_TRUE(apps::unpublish_app(shelf, "B"));
  EXPECT_TRUE(apps::unpublish_app(shelf, "Nope"));
  // NB is free again once B has given it up, so the request refused earlier now passes.
  EXPECT_TRUE(apps::publish_app(shelf, "A", request("NB")));
}

TEST_F(Apps, ReadingAndListing) {
  struct Case {
    std::string text;
    std::string reason;  // empty: reads
  };
  // Reading is looser than publishing in places: the second row has format 0, zero width, unknown
  // keys and no inputs, and still reads. The key "Width" does not stand in for "width", and inputs
  // may be left out but may not be null.
  const Case cases[] = {
      {R"({"format": 2, "code": "A", "name": "n", "entry": "e", "width": 1, "height": 1})",
       "it is format 2, written by a newer VUV than this one"},
      {R"({"format": 0, "code": "A", "name": "n", "entry": "e", "width": 0, "height": 1, "Width": 3, "x": 1})", ""},
      {R"({"format": 1, "code": "a1", "name": "n", "entry": "e", "width": 1, "height": 1})", "a1 is not an app code"},
      {R"({"format": 1, "code": "A", "name": "n", "entry": "e", "height": 1})", "missing field `width`"},
      {R"({"format": 1, "code": "A", "name": "n", "entry": "e", "width": 1, "height": 1, "inputs": null})", "invalid type"},
      {R"({"format": 1, "code": "A", "name": "n", "entry": "e", "width": 1, "height": 1} {})", "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(shelf / "A" / "kova-app.json", c.text);
    auto r = apps::read_app_manifest(shelf, "A");
    if (c.reason.empty()) {
      ASSERT_TRUE(r && *r);
      EXPECT_TRUE((*r)->inputs.empty());
      continue;
    }
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    EXPECT_TRUE(text.starts_with("A's kova-app.json could not be read: ")) << text;
    EXPECT_TRUE(text.ends_with(". Publish again to rewrite it.")) << text;
    // For these two rows the reason is just a label. They check the fixed start and end of the
    // message, not the parser's own wording in between.
    if (c.reason != "invalid type" && c.reason != "trailing") {
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
  }
  // A project without a manifest is not an error: the read succeeds and holds nullopt.
  EXPECT_EQ(apps::read_app_manifest(shelf, "B").value(), std::nullopt);
  // The list: one unreadable manifest is left out, the other shelves follow.
  write_file(shelf / "A" / "kova-app.json", "{");
  // E has a manifest but no file called "e", so being listed does not depend on the entry
  // existing.
  write_file(apps::shelf_dir(dir.path(), apps::ProjectShelf::Examples) / "E" / "kova-app.json",
             R"({"format": 1, "code": "E", "name": "n", "entry": "e", "width": 1, "height": 1})");
  auto listed = apps::list_apps(dir.path());
  // One is left of three projects: A's manifest is cut off, B has none, and E is on another shelf
  // under the same root.
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].project, "E");
  EXPECT_EQ(listed[0].shelf, apps::ProjectShelf::Examples);
}

// The steps share one root and build on each other: scripts made early on are counted by the
// listing further down, so moving a step can change the expected numbers.
TEST(Scripts, NamesListingAndFiles) {
  TempDir dir;
  const fs::path root = dir.path();
  for (const char* ok : {"a.py", "my script.py", " lead.py", "daten-\xC3\xBC.py"}) EXPECT_TRUE(scripts::check_script_name(ok)) << ok;
  // The ending must be lower-case .py here, unlike a notebook entry in an app. A leading dot and
  // two dots in a row are refused too, though a leading space is allowed.
  for (const char* bad : {"py", ".py", "a.py.txt", "dir/a.py", "C:a.py", "a\\b.py", "what?.py", "a\tb.py", "x..y.py", ".hidden.py", "a.PY"}) {
    SCOPED_TRACE(bad);
    auto r = scripts::check_script_name(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string(bad) + " is not a valid script name");
  }
  // With the three characters of ".py" these names come to 128 and 129, the last length accepted
  // and the first refused.
  EXPECT_TRUE(scripts::check_script_name(std::string(125, 'a') + ".py"));
  EXPECT_FALSE(scripts::check_script_name(std::string(126, 'a') + ".py"));
  // Listing a root with no script folder gives an empty list, and the next line checks that merely
  // asking did not create the folder.
  EXPECT_TRUE(scripts::list_scripts(root).value().empty());
  EXPECT_FALSE(fs::exists(root / "quant"));
  EXPECT_EQ(scripts::unique_script_name(root, "untitled"), "untitled.py");
  auto created = scripts::new_script(root, "untitled.py", "");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->bytes, 0U);
  // Written around the store, so that both untitled.py and untitled-2.py are taken. Numbering
  // starts at 2, which makes 3 the next free one.
  write_file(root / "quant" / "untitled-2.py", "");
  EXPECT_EQ(scripts::unique_script_name(root, "untitled"), "untitled-3.py");
  EXPECT_EQ(scripts::new_script(root, "untitled.py", "").error().text(), "a script named untitled.py already exists");
  // The size is in bytes, not characters: one for the h and two for the accented letter give 3.
  // Unlike new_script, saving does not need the name to be new or existing.
  EXPECT_EQ(scripts::save_script(root, "a.py", "h\xC3\xA9").value().bytes, 3U);
  // This and the next three lines add things the listing must pass over: another extension, a
  // capital extension, a folder named like a script, and an ordinary folder.
  write_file(root / "quant" / "README.md", "");
  write_file(root / "quant" / "notes.PY", "");
  fs::create_directories(root / "quant" / "old.py");
  fs::create_directories(root / "quant" / "projects");
  // Sets access and modification time to whole seconds, so the sort order does not hang on how
  // fast the files were written.
  auto set_time = [&](const char* name, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, (root / "quant" / name).c_str(), times, 0);
  };
  // The list runs newest first. These two share a time, so their order falls to the name, a.py
  // before untitled.py.
  set_time("a.py", 2000);
  set_time("untitled.py", 2000);
  // Five seconds before 1970: it sorts last, and is reported as 0 rather than as a negative
  // number.
  set_time("untitled-2.py", -5);
  auto listed = scripts::list_scripts(root).value();
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0].name, "a.py");
  EXPECT_EQ(listed[1].name, "untitled.py");
  EXPECT_EQ(listed[2].name, "untitled-2.py");
  EXPECT_EQ(listed[2].modified_at, 0);
  EXPECT_EQ(scripts::read_script(root, "none.py").error().text(), "there is no script named none.py");
  EXPECT_EQ(scripts::delete_script(root, "none.py").error().text(), "there is no script named none.py");
  // The byte FF cannot occur in UTF-8. The file is added after the listing, so the count of three
  // above is not affected.
  write_file(root / "quant" / "bin.py", "\xFF");
  EXPECT_EQ(scripts::read_script(root, "bin.py").error().text(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(scripts::delete_script(root, "a.py"));
}

// A run that ended while it saved a script left its temporary: the next save of that script
// removes it; what sits beside it under any other name stays, and so does a temporary whose
// write is under way (it holds the temporary's lock). An unlocked one goes whatever its id.
TEST(Scripts, SavingRemovesWhatAnEndedRunLeftOfThatScriptOnly) {
  TempDir dir;
  const fs::path quant = dir.path() / "quant";
  const std::string gone = std::to_string(testkit::ended_process_id());
  // The parent's id stands for a running process other than this one.
  const std::string alive = std::to_string(::getppid());
  const std::string writing = ".a.py." + alive + ".18.tmp";
  // The second name carries a live id but nobody locks the file, so it must go: the lock decides,
  // not the id.
  const std::vector<std::string> leftovers{".a.py." + gone + ".17.tmp", ".a.py." + alive + ".21.tmp"};
  // Apart from the locked file, each name misses the pattern in one respect or more: another
  // script, another ending, no leading dot and numbers, or nothing in common.
  const std::vector<std::string> kept{writing, ".b.py." + gone + ".19.tmp", ".a.py." + gone + ".1.bak",
                                      "a.py.tmp", "notes.txt"};
  for (const auto& name : leftovers) write_file(quant / name, "print('half");
  for (const auto& name : kept) write_file(quant / name, "kept");
  const int held = ::open((quant / writing).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so the store's own open of this file conflicts
  // with it even inside one process. LOCK_NB makes a failure show at once instead of hanging the
  // test.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // A folder with a matching name must neither be removed nor make the save fail.
  fs::create_directories(quant / (".a.py." + gone + ".20.tmp"));
  ASSERT_TRUE(scripts::save_script(dir.path(), "a.py", "print(1)\n"));
  // symlink_status does not follow links, so a dangling link left under the name would still count
  // as present.
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(quant / name))) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(quant / name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(quant / (".a.py." + gone + ".20.tmp")));
  EXPECT_EQ(read_file(quant / "a.py"), "print(1)\n");
  ::close(held);
}

TEST(Extensions, PathsAndConfinement) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path ext = home / "share" / "jupyter" / "labextensions";
  write_file(ext / "myext" / "static" / "a.js", "A");
  // The file named by load is not created, yet the extension is listed below: the listing takes
  // the path from package.json without looking for its target.
  write_file(ext / "myext" / "package.json", R"({"jupyterlab": {"_build": {"load": "static/remoteEntry.abc.js"}}})");
  write_file(ext / "bad" / "package.json", R"({"jupyterlab": {"_build": {"load": "../x.js"}}})");
  // Its load path is harmless and still it is missing from the listing, so a package.json directly
  // in an @ folder does not make an extension.
  write_file(ext / "@scope" / "package.json", R"({"jupyterlab": {"_build": {"load": "a.js"}}})");
  write_file(dir.path() / "secret.js", "S");
  // Through this link myext/out/secret.js leads to a file that exists, so its refusal below shows
  // that links are resolved before the path is judged.
  fs::create_symlink(dir.path(), ext / "myext" / "out");
  EXPECT_EQ(runtime::lab_extension_file(home, "myext/static/a.js"), "A");
  EXPECT_EQ(runtime::lab_extension_file(home, "//myext/static/a.js"), "A");
  EXPECT_EQ(runtime::lab_extension_file(home, "myext/./static/a.js"), "A");
  // A "." inside the path is accepted above, but one at the front is not. The last entry is a
  // folder, which has no contents to return.
  for (const char* bad : {"", "/", "myext/../../../secret.js", "./myext/static/a.js", "myext/out/secret.js", "myext/static"})
    EXPECT_EQ(runtime::lab_extension_file(home, bad), std::nullopt) << bad;
  auto listed = runtime::lab_extensions(home);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed.at("myext"), "static/remoteEntry.abc.js");
  EXPECT_TRUE(runtime::lab_extensions(dir.path() / "none").empty());
}

}  // namespace
}  // namespace kova::python
