// The runtime's places, its record, the status checks, reset and folder size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "kova/python/runtime.hpp"
#include "runtime_fixture.hpp"

namespace kova::python::runtime {
namespace {

using test::read_text;
using test::Scratch;

// Makes the missing parent folders and replaces a file that is already there. The file gets no
// execute permission.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A record that agrees with the pinned runtime in all four fields, so that a case using it depends
// on what else is in the folder.
std::string ready_record() {
  const auto& pin = pinned_runtime();
  return write_runtime_marker({pin.release, pin.python_version, pin.asset, pin.sha256});
}

TEST(RuntimeLayout, PlacesUnderTheDataRoot) {
  const auto& pin = pinned_runtime();
  EXPECT_EQ(pin.release, "20261001");
  EXPECT_EQ(pin.python_version, "3.12.15");
  EXPECT_EQ(pin.size, 34289539u);
  // The folder is named release, dash, Python version. The staging folder is the same name with
  // ".partial" beside it, while downloads share one ".staging" folder whatever the release.
  EXPECT_EQ(runtime_dir("/d"), fs::path("/d/python/20261001-3.12.15"));
  EXPECT_EQ(staging_dir("/d"), fs::path("/d/python/20261001-3.12.15.partial"));
  EXPECT_EQ(download_dir("/d"), fs::path("/d/python/.staging"));
  // interpreter_path() takes a runtime or staging folder, but python_home() takes the data root
  // and finds the runtime folder itself. Mixing them up compiles, as both take a path.
  EXPECT_EQ(interpreter_path(staging_dir("/d")), fs::path("/d/python/20261001-3.12.15.partial/python/bin/python3"));
  EXPECT_EQ(python_home("/d"), fs::path("/d/python/20261001-3.12.15/python"));
  EXPECT_EQ(archive_url("https://host/project"),
            "https://host/project/releases/download/20261001/"
            "cpython-3.12.15+20261001-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz");
}

TEST(RuntimeRecord, WrittenIndentedAndReadStrictly) {
  // The fields come in a fixed order, indented by two spaces, with no newline at the end.
  EXPECT_EQ(write_runtime_marker({"r", "v", "a", "s"}),
            "{\n  \"release\": \"r\",\n  \"python_version\": \"v\",\n  \"asset\": \"a\",\n  \"sha256\": \"s\"\n}");
  // The order of the fields is free when reading, and an unknown field such as "x" is skipped.
  auto extra = parse_runtime_marker(R"({"sha256":"s","asset":"a","x":[1],"python_version":"v","release":"r"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (RuntimeRecord{"r", "v", "a", "s"}));
  // In turn: sha256 missing, release given twice, text after the closing brace, and a number where
  // a string belongs. Each alone makes the record unreadable.
  for (const char* bad : {R"({"release":"r","python_version":"v","asset":"a"})",
                          R"({"release":"r","release":"r","python_version":"v","asset":"a","sha256":"s"})",
                          R"({"release":"r","python_version":"v","asset":"a","sha256":"s"} x)",
                          R"({"release":1,"python_version":"v","asset":"a","sha256":"s"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_runtime_marker(bad).has_value());
  }
}

TEST(RuntimeStatusChecks, EachProblemHasItsReason) {
  const auto& pin = pinned_runtime();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::string expected;  // "absent", "ready" or the damaged reason (a prefix)
  };
  // The rows follow the order of the checks: the folder, the record, whether it parses, whether it
  // names the pinned release, and last the interpreter. A folder with neither record nor
  // interpreter is therefore reported for its missing record. A plain file in the folder's place
  // counts as absent, not damaged.
  const Case cases[] = {
      {"no python folder", [](const fs::path&) {}, "absent"},
      {"a file in the folder's place", [](const fs::path& r) { write(runtime_dir(r), "x"); }, "absent"},
      {"no record, no interpreter",
       [](const fs::path& r) { fs::create_directories(runtime_dir(r)); },
       "the runtime directory has no installation record"},
      {"text after the record",
       [](const fs::path& r) { write(runtime_dir(r) / "kova-runtime.json", ready_record() + " more"); },
       "the installation record could not be parsed: "},
      {"no sha256",
       [&](const fs::path& r) {
         // Written by hand, because write_runtime_marker() puts in all four fields and can't leave
         // one out.
         write(runtime_dir(r) / "kova-runtime.json",
               R"({"release":")" + pin.release + R"(","python_version":")" + pin.python_version + R"(","asset":"a"})");
       },
       "the installation record could not be parsed: missing field `sha256`"},
      {"another release",
       [&](const fs::path& r) {
         // The asset and digest differ from the pinned ones as well, but the reason names only
         // release and version, joined as in the folder's name.
         write(runtime_dir(r) / "kova-runtime.json", write_runtime_marker({"20260825", "3.12.13", "a", "s"}));
       },
       "the installed runtime records 20260825-3.12.13 where this build expects 20261001-3.12.15"},
      {"no interpreter",
       [](const fs::path& r) { write(runtime_dir(r) / "kova-runtime.json", ready_record()); },
       "the runtime directory has no interpreter in it"},
      {"ready",
       [](const fs::path& r) {
         write(runtime_dir(r) / "kova-runtime.json", ready_record());
         // The file isn't executable, and the status is still ready: the check doesn't try to run
         // the interpreter or ask for the execute permission.
         write(interpreter_path(runtime_dir(r)), "#!/bin/sh\n");
       },
       "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    c.setup(s.dir);
    auto status = installed_runtime(s.dir);
    if (c.expected == "absent") {
      EXPECT_TRUE(std::holds_alternative<Absent>(status));
    } else if (c.expected == "ready") {
      ASSERT_TRUE(std::holds_alternative<Ready>(status));
      EXPECT_EQ(std::get<Ready>(status).python_version, "3.12.15");
      EXPECT_EQ(std::get<Ready>(status).interpreter, interpreter_path(runtime_dir(s.dir)));
    } else {
      ASSERT_TRUE(std::holds_alternative<Damaged>(status));
      // Only the start is compared, since the parser's own words may follow the colon.
      EXPECT_TRUE(std::get<Damaged>(status).reason.starts_with(c.expected)) << std::get<Damaged>(status).reason;
    }
  }
}

TEST(RuntimeErrors, Texts) {
  EXPECT_EQ(RuntimeError::download("x").text(), "the runtime download failed: x");
  EXPECT_EQ(RuntimeError::checksum("a", "b").text(), "the runtime archive did not match its expected checksum: expected a, got b");
  EXPECT_EQ(RuntimeError::unpack("x").text(), "the runtime archive could not be unpacked: x");
  EXPECT_EQ(RuntimeError::escape("../x").text(), "the runtime archive contains an entry that escapes its directory: ../x");
  EXPECT_EQ(RuntimeError::cancelled().text(), "the runtime installation was cancelled");
  // The system's text for the error, then its number; ENOTDIR is 20 on Linux.
  EXPECT_EQ(RuntimeError::io(std::make_error_code(std::errc::not_a_directory)).text(), "Not a directory (os error 20)");
}

TEST(RuntimeReset, RemovesTheRuntimeAndStagingFoldersOnly) {
  Scratch s;
  // Resetting when nothing is installed is a success, so callers needn't check first.
  EXPECT_TRUE(reset_runtime(s.dir));  // nothing there
  write(runtime_dir(s.dir) / "python" / "bin" / "python3", "x");
  write(staging_dir(s.dir) / "python" / "x", "x");
  write(download_dir(s.dir) / "archive", "x");
  ASSERT_TRUE(reset_runtime(s.dir));
  EXPECT_FALSE(fs::exists(runtime_dir(s.dir)));
  EXPECT_FALSE(fs::exists(staging_dir(s.dir)));
  // The download folder is left to the install, which clears it on its next run.
  EXPECT_TRUE(fs::exists(download_dir(s.dir) / "archive"));

}

TEST(RuntimeReset, RemovesWhateverStandsInTheFoldersPlaces) {
  struct Case {
    const char* name;
    // Puts something at the place of a runtime folder. The second path is a folder outside that
    // the reset has to leave alone.
    std::function<void(const fs::path& at, const fs::path& outside)> make;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at, const fs::path&) { write(at, "a file in its place"); }},
      {"a link to an outside folder",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(outside, at);
       }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directories(at.parent_path());
         fs::create_symlink(outside / "gone", at);
       }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at.parent_path());
         // Nothing ever opens the other end of this FIFO, so a reset that opened it for reading
         // would hang; it can only be unlinked.
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path outside = s.dir / "elsewhere";
    write(outside / "keep.txt", "the link's target stays");
    // Both places get the same kind of thing, as the reset has to deal with the runtime and the
    // staging folder alike.
    c.make(runtime_dir(s.dir), outside);
    c.make(staging_dir(s.dir), outside);
    auto reset = reset_runtime(s.dir);
    ASSERT_TRUE(reset) << reset.error().text();
    std::error_code ec;
    // Asks about the place itself. Plain fs::exists() follows links and would answer false for a
    // dangling link that is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_dir(s.dir), ec)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging_dir(s.dir), ec)));
    // Removing the link must not empty the folder it points to.
    EXPECT_EQ(read_text(outside / "keep.txt"), "the link's target stays");
    EXPECT_TRUE(std::holds_alternative<Absent>(installed_runtime(s.dir)));
  }
}

TEST(RuntimeSize, CountsFilesAndLinksWithoutFollowingThem) {
  Scratch s;
  // A missing folder counts as zero bytes and is no error.
  EXPECT_EQ(directory_size(s.dir / "missing"), 0u);
  write(s.dir / "rt" / "a", std::string(1000, 'a'));
  write(s.dir / "rt" / "sub" / "deeper" / "b", std::string(24, 'b'));
  write(s.dir / "big" / "c", std::string(100000, 'c'));
  fs::create_directory_symlink(s.dir / "big", s.dir / "rt" / "link");
  // A symlink's own size is the length of the path stored in it. The sum is 1000 + 24 for the two
  // files plus that length; the 100,000 bytes behind the link stay out.
  const auto link_size = fs::path(s.dir / "big").string().size();
  EXPECT_EQ(directory_size(s.dir / "rt"), 1024u + link_size);
}

}  // namespace
}  // namespace kova::python::runtime
