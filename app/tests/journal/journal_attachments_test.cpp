// Picture attachments through the dispatcher: what is read, what is copied where, what is kept
// and what is refused, on a real database and a temporary attachments folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_harness.hpp"
#include "core/state.hpp"
#include "journal/journal_commands.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/storage/journal_attachments.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/stopped_child.hpp"
#include "test_support.hpp"

namespace kova::app::journal_attachments_tests {
namespace {

namespace fs = std::filesystem;
using test_support::command_error_text;
using test_support::TempDir;

// Builds the whole JSON error text for the code journal_entry_refused, so the tests compare
// complete answers rather than searching for part of a message.
std::string refused(std::string_view message) { return command_error_text("journal_entry_refused", message, false); }
const std::string unreadable = refused("That file could not be read. It may have been moved or renamed.");
const std::string too_large = refused("That file is larger than 10 MB. A chart screenshot is normally well under one.");
const std::string not_a_picture =
    refused("The journal keeps pictures \u2014 PNG, JPEG, GIF or WebP. That file is something else.");

// The eight-byte PNG signature plus ten filler bytes, 18 in all. The wire check for "bytes":18
// further down depends on that length, so changing the filler means changing that number too.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of it";
const std::string jpeg_bytes = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";

// Member order matters: harness holds a pointer to state, so state is declared before it and
// destroyed after it. The temporary directory comes first and therefore goes last, after
// everything that was opened inside it.
struct App {
  App() {
    store = test_support::open_test_store(dir.path());
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed install
    // throws and the test stops there.
    if (!state.install_store(store)) throw std::runtime_error("install failed");
    fs::create_directories(folder());
    state.install_journal_attachments_dir(folder());
    state.store_phase(ShutdownPhase::Running);
  }
  fs::path folder() const { return dir.path() / "journal-attachments"; }
  // Sources are written to "in", beside the attachments folder and not inside it, so they never
  // show up in copies(). The unnamed stream closes at the end of its statement, so the bytes are
  // on disk before the path is returned.
  fs::path file(const std::string& name, const std::string& bytes) const {
    const fs::path p = dir.path() / "in" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The path passes through the JSON writer, because some tests use names with control characters
  // that need escaping. Kind and key are inserted as they stand, so callers must pass text that
  // needs no escaping. The doubled braces are how fmt writes a literal brace.
  test_support::Answer attach(const fs::path& path, std::string_view kind = "trade", std::string_view key = "42") {
    return harness.call("attach_journal_file",
                        fmt::format(R"({{"input":{{"subject":{{"kind":"{}","key":"{}"}},"filePath":{}}}}})", kind, key,
                                    json::to_string(json::Value(path.string()))));
  }
  json::Value list(std::string_view kind = "trade", std::string_view key = "42") {
    auto answer = harness.call("list_journal_attachments", fmt::format(R"({{"input":{{"kind":"{}","key":"{}"}}}})", kind, key));
    EXPECT_TRUE(answer.ok) << answer.json;
    return *json::parse(answer.json);
  }
  // Directory iteration has no defined order, so the names are sorted; a caller comparing them
  // with a list must sort that list too. Unfinished .partial files are included, which the
  // clean-up test relies on.
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
  AppState state{AppConfig{}};
  std::shared_ptr<storage::Store> store;
  test_support::CommandHarness harness{&state};
};

// Writes a real PNG signature and then stretches the file with zero bytes, so the size alone
// decides whether it is accepted.
fs::path sparse(App& app, const std::string& name, std::uintmax_t size) {
  const fs::path p = app.file(name, png_bytes);
  fs::resize_file(p, size);
  return p;
}

TEST(JournalAttachments, EachRefusalLeavesNothingBehind) {
  // The FIFO has no writer and /dev/zero has no end. Code that simply opened and read its source
  // would block on the first and never finish the second, so a hang here means the check for a
  // regular file no longer comes first.
  App app;
  ::mkfifo((app.dir.path() / "in-fifo").c_str(), 0600);
  // The folder's name ends in .png, so a refusal cannot come from the extension.
  fs::create_directories(app.dir.path() / "a-folder.png");
  struct Case {
    std::string name;
    fs::path path;
    std::string answer;
  };
  // Several cases sit right beside an accepted one. 10'485'761 is 10 * 1024 * 1024 + 1, one byte
  // over the limit. GIF88a lies between the two accepted versions, 87a and 89a. The 12-byte WebP
  // is a header with nothing after it, while the next test accepts the same header with one byte
  // more.
  const std::vector<Case> cases = {
      {"missing", app.dir.path() / "none.png", unreadable},
      {"a FIFO", app.dir.path() / "in-fifo", unreadable},
      {"a folder", app.dir.path() / "a-folder.png", unreadable},
      {"a device", "/dev/zero", unreadable},
      {"empty, named .png", app.file("empty.png", ""), refused("That file is empty.")},
      {"one byte over 10 MiB", sparse(app, "big.png", 10'485'761), too_large},
      {"text", app.file("notes.png", "hello, world"), not_a_picture},
      {"GIF88a", app.file("old.gif", "GIF88a-----------"), not_a_picture},
      {"12-byte WebP", app.file("short.webp", std::string("RIFF\0\0\0\0WEBP", 12)), not_a_picture},
      {"two bytes", app.file("two.jpg", "\xFF\xD8"), not_a_picture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = app.attach(c.path);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.answer);
  }
  // Checked on both sides: no file in the folder, finished or partial, and no row in the database.
  EXPECT_TRUE(app.copies().empty());
  EXPECT_EQ(app.list().as_array().size(), 0u);
}

TEST(JournalAttachments, PicturesAreCopiedByTheirBytesNotTheirNames) {
  App app;
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
    std::string extension;
  };
  // The first two names contradict their contents: chart.jpg holds PNG bytes and must be stored as
  // .png, photo.png holds JPEG bytes and must be stored as .jpg. The WebP string gives its length,
  // 13, because the zero bytes inside would otherwise end the literal early.
  const std::vector<Case> cases = {
      {"chart.jpg", png_bytes, "image/png", ".png"},
      {"photo.png", jpeg_bytes, "image/jpeg", ".jpg"},
      {"a.gif", "GIF87a-------", "image/gif", ".gif"},
      {"b.gif", "GIF89a-------", "image/gif", ".gif"},
      {"c.webp", std::string("RIFF\0\0\0\0WEBPV", 13), "image/webp", ".webp"},
  };
  // All cases share one App, so the list in each answer grows by one and the new attachment is its
  // last element.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = app.attach(app.file(c.name, c.bytes));
    ASSERT_TRUE(answer.ok) << answer.json;
    auto listed = *json::parse(answer.json);
    const auto& last = listed.as_array().back();
    // The row keeps the name the user knew, even where the copy on disk gets another extension.
    EXPECT_EQ(last.find("fileName")->as_string(), c.name);
    EXPECT_EQ(last.find("mime")->as_string(), c.mime);
    EXPECT_EQ(last.find("bytes")->number_text(), std::to_string(c.bytes.size()));
    const fs::path copy = last.find("path")->as_string();
    EXPECT_EQ(copy.parent_path(), app.folder());
    EXPECT_EQ(copy.extension(), c.extension);
    // Deletion leaves files with foreign names in place, as a later test shows, so a fresh copy
    // has to pass this name check.
    EXPECT_TRUE(journal::is_own_copy_name(copy.filename().string()));
    EXPECT_EQ(test_support::read_file(copy), c.bytes);
  }
  auto listed = app.list();
  ASSERT_EQ(listed.as_array().size(), cases.size());
  // The newest last; keys in their order.
  EXPECT_EQ(listed.as_array().back().find("fileName")->as_string(), "c.webp");
  const std::string first = json::to_string(listed.as_array()[0]);
  EXPECT_TRUE(first.starts_with(R"({"bytes":)")) << first;  // value road sorts keys; the wire order is checked below
  // Reads the answer as raw text, because parsing and writing it again would lose the key order
  // being checked.
  auto raw = app.harness.call("list_journal_attachments", R"({"input":{"kind":"trade","key":"42"}})");
  EXPECT_TRUE(raw.json.starts_with(R"([{"id":"att-)")) << raw.json;
  EXPECT_NE(raw.json.find(R"(,"subject":{"kind":"trade","key":"42"},"fileName":"chart.jpg","mime":"image/png","bytes":18,"createdAt":")"),
            std::string::npos)
      << raw.json;
  // Another subject's kind with the same key sees none of them; no temporary file is left.
  EXPECT_EQ(app.list("note", "42").as_array().size(), 0u);
  for (const auto& name : app.copies()) EXPECT_FALSE(name.ends_with(".partial")) << name;
}

// The limit is inclusive: 10'485'760 bytes pass, and one more is refused in the first test.
// Attaching the same file again is not merged with the first; it gets its own id and its own path.
TEST(JournalAttachments, ExactlyTenMebibytesIsAcceptedAndOnePictureTwiceMakesTwoCopies) {
  App app;
  const fs::path limit = sparse(app, "limit.png", 10'485'760);
  auto first = app.attach(limit);
  // The message is cut to 200 characters to keep a failure readable.
  ASSERT_TRUE(first.ok) << first.json.substr(0, 200);
  auto second = app.attach(limit);
  ASSERT_TRUE(second.ok);
  auto listed = app.list();
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_NE(listed.as_array()[0].find("id")->as_string(), listed.as_array()[1].find("id")->as_string());
  EXPECT_NE(listed.as_array()[0].find("path")->as_string(), listed.as_array()[1].find("path")->as_string());
  EXPECT_EQ(fs::file_size(listed.as_array()[1].find("path")->as_string()), 10'485'760u);
  EXPECT_EQ(app.copies().size(), 2u);
}

// A copy by another process, stopped half way until it is told to finish.
class CopyElsewhere : public testkit::StoppedChild {
 public:
  // The shared optional is made here and handed to the private constructor because both callbacks
  // capture it while the base class is being constructed. A data member would not exist yet at
  // that point.
  explicit CopyElsewhere(const fs::path& copy)
      : CopyElsewhere(copy, std::make_shared<std::optional<atomic_file::FileReplacement>>()) {}
  const std::string& temporary() const { return told(); }

 private:
  // The first callback begins the replacement, writes 4 of the 18 bytes and reports the
  // temporary's name. The second writes the other 14 and commits. The replacement is moved into
  // the shared optional so that it outlives the first callback and stays open while the child is
  // stopped.
  CopyElsewhere(const fs::path& copy, std::shared_ptr<std::optional<atomic_file::FileReplacement>> file)
      : StoppedChild(
            [=]() -> std::optional<std::string> {
              auto begun = atomic_file::FileReplacement::begin(copy, journal::copy_temporary_options(copy));
              if (!begun || !begun->write(png_bytes.substr(0, 4))) return std::nullopt;
              file->emplace(std::move(*begun));
              return (*file)->temporary_path().filename().string();
            },
            [=] { return (*file)->write(png_bytes.substr(4)) && (*file)->commit(); }) {}
};

// Each copy is named by its bytes and the time, so a killed copy's temporary bears a name no
// later copy takes: the next copy, whatever its name, removes what every killed copy left,
// whatever id it bears, and leaves a copy still being written alone.
TEST(JournalAttachments, TheNextCopyRemovesWhatEveryKilledCopyLeft) {
  App app;
  std::vector<std::unique_ptr<CopyElsewhere>> killed;
  // Two of the names differ only in their extension, and none matches the name the later
  // attachment gets, so clean-up cannot depend on an equal target name.
  for (const char* name : {"journal-00000000000000a1.png", "journal-00000000000000b2.jpg", "journal-00000000000000b2.gif"}) {
    killed.push_back(std::make_unique<CopyElsewhere>(app.folder() / name));
    ASSERT_TRUE(killed.back()->temporary().ends_with(".partial")) << killed.back()->temporary();
    killed.back()->kill_hard();
  }
  // A copy killed where it was the first process of a pid namespace of its own bears the id 1,
  // which lives here too: its lock, not its id, tells that no copy is under way in it.
  {
    // The id is the text between the first and second dots. For a name shaped like "a.77.b", id_at
    // is 2, the kept parts are "a." and ".b", and the result is "a.1.b".
    const std::string left = killed.back()->temporary();
    const auto id_at = left.find('.') + 1;
    fs::rename(app.folder() / left, app.folder() / (left.substr(0, id_at) + "1" + left.substr(left.find('.', id_at))));
  }
  CopyElsewhere writing(app.folder() / "journal-00000000000000c3.png");
  ASSERT_FALSE(writing.temporary().empty());
  // Three killed temporaries and the one still being written. The rename changed a name, not the
  // count, and beginning the fourth copy removed nothing.
  EXPECT_EQ(app.copies().size(), 4u);

  // This attachment does the clean-up: of the four temporaries only the live one may remain, next
  // to the new copy.
  auto answer = app.attach(app.file("chart.png", png_bytes));
  ASSERT_TRUE(answer.ok) << answer.json;
  const fs::path copy = json::parse(answer.json)->as_array().back().find("path")->as_string();
  std::vector<std::string> left{copy.filename().string(), writing.temporary()};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(app.copies(), left);

  // The stopped copy can still write its remainder and commit, which proves that its temporary was
  // left whole and not just present by name.
  EXPECT_EQ(writing.finish(), 0);
  std::vector<std::string> both{copy.filename().string(), "journal-00000000000000c3.png"};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(app.copies(), both);
  EXPECT_EQ(test_support::read_file(app.folder() / "journal-00000000000000c3.png"), png_bytes);
}

TEST(JournalAttachments, ShownNamesAreCutToTheStoresBytesOnACharacterBoundary) {
  App app;
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\u20AC";  // 150 bytes
  struct Case {
    std::string file;
    std::string shown;  // empty: refused, nothing kept
  };
  // The limit is 120 bytes, not characters. The euro sign takes three bytes in UTF-8, so 50 of
  // them make 150 bytes and 40 whole ones fit. Outer spaces and control characters are dropped,
  // and a name with nothing left is refused.
  const std::vector<Case> cases = {
      {std::string(130, 'a'), std::string(120, 'a')},
      {wide, wide.substr(0, 120)},
      {"  spaced.png  ", "spaced.png"},
      {"x\x01y.png", "xy.png"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Copies from earlier cases stay in the folder, so a refusal is judged by an unchanged count,
    // not by an empty folder.
    const auto before = app.copies().size();
    auto answer = app.attach(app.file(c.file, png_bytes), "day", "2025-01-02");
    if (c.shown.empty()) {
      EXPECT_EQ(answer.json, refused("That entry could not be saved as it was written."));
      EXPECT_EQ(app.copies().size(), before);
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json)->as_array().back().find("fileName")->as_string(), c.shown);
  }
  // Called directly for two paths that yield no usable name: one ends in a slash, the other holds
  // a byte that is not valid UTF-8. Both fall back to a fixed name, unlike the name of spaces
  // above, which is refused.
  EXPECT_EQ(journal::shown_file_name("/tmp/"), "Attachment");
  EXPECT_EQ(journal::shown_file_name(std::string("/tmp/bad\xFF.png")), "Attachment");
}

TEST(JournalAttachments, DeletingRemovesOnlyCopiesThisProgramNamed) {
  App app;
  auto attached = app.attach(app.file("a.png", png_bytes));
  ASSERT_TRUE(attached.ok);
  const auto listed = *json::parse(attached.json);
  const std::string id = listed.as_array()[0].find("id")->as_string();
  const fs::path copy = listed.as_array()[0].find("path")->as_string();
  // An unknown id answers a plain false, not an error, and so does deleting the same id twice.
  EXPECT_EQ(app.harness.call("delete_journal_attachment", R"({"input":{"id":"att-unknown"}})").json, "false");
  EXPECT_EQ(app.harness.call("delete_journal_attachment", R"({"input":{"id":")" + id + R"("}})").json, "true");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(app.harness.call("delete_journal_attachment", R"({"input":{"id":")" + id + R"("}})").json, "false");

  // A copy already removed by hand: the row still goes.
  auto again = app.attach(app.file("b.png", png_bytes));
  // The element is copied out because the parsed document is a temporary that is gone after this
  // statement. Index 0 is right since the earlier row was already deleted.
  const auto second = json::parse(again.json)->as_array()[0];
  fs::remove(second.find("path")->as_string());
  EXPECT_EQ(app.harness.call("delete_journal_attachment",
                             R"({"input":{"id":")" + second.find("id")->as_string() + R"("}})").json,
            "true");

  // A row whose stored name this program never gives: the row goes, the file stays.
  std::ofstream(app.folder() / "keep.txt") << "mine";
  // The row is put straight into the store, since attaching would choose a name of its own. The
  // last argument, 4, is the length of "mine".
  auto row = storage::journal::add_attachment(*app.store, {storage::journal::JournalSubjectKind::Trade, "42"}, "x",
                                              "keep.txt", "image/png", 4);
  ASSERT_TRUE(row);
  EXPECT_EQ(app.harness.call("delete_journal_attachment", R"({"input":{"id":")" + row->id + R"("}})").json, "true");
  EXPECT_TRUE(fs::exists(app.folder() / "keep.txt"));
  EXPECT_EQ(app.list().as_array().size(), 0u);
}

TEST(JournalAttachments, WidgetWindowsCannotAttach) {
  App app;
  auto answer = app.harness.call(
      "attach_journal_file",
      R"({"input":{"subject":{"kind":"trade","key":"1"},"filePath":")" + app.file("a.png", png_bytes).string() + R"("}})",
      "widget-3");
  EXPECT_EQ(answer.json, "\"Command attach_journal_file not allowed by ACL\"");
  // The refusal comes before any work on the file: the picture is valid, yet nothing was copied.
  EXPECT_TRUE(app.copies().empty());
}

TEST(JournalAttachments, WithoutTheFolderOrTheDatabase) {
  AppState state{AppConfig{}};
  // The phase is set to Running as in App, leaving the store and the folder as the only things not
  // installed.
  state.store_phase(ShutdownPhase::Running);
  test_support::CommandHarness harness{&state};
  for (const char* command : {"list_journal_attachments", "delete_journal_attachment"}) {
    SCOPED_TRACE(command);
    // Each command gets input of its own shape, so the answer is about storage and not about a
    // malformed request.
    const std::string input = std::string(command) == "list_journal_attachments" ? R"({"kind":"day","key":"d"})"
                                                                                    : R"({"id":"att-1"})";
    EXPECT_EQ(harness.call(command, R"({"input":)" + input + "}").json, test_support::storage_unavailable_error);
  }
  TempDir dir;
  auto store = test_support::open_test_store(dir.path());
  ASSERT_TRUE(state.install_store(store));
  // With the store installed but no attachments folder, listing still gives the same error: both
  // are needed even to read the list.
  EXPECT_EQ(harness.call("list_journal_attachments", R"({"input":{"kind":"day","key":"d"}})").json,
            test_support::storage_unavailable_error);
}

}  // namespace
}  // namespace kova::app::journal_attachments_tests
