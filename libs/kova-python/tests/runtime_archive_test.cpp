// The archive's digest check and the unpacking that never writes outside its target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kova/python/runtime.hpp"
#include "runtime_fixture.hpp"

namespace kova::python::runtime {
namespace {

using test::Entry;
using test::Scratch;

// A refused check deletes the file it was given, so the archive has to be written again before
// each further case.
TEST(ArchiveDigest, AMismatchRemovesTheArchive) {
  Scratch s;
  const fs::path a = s.dir / "a.tar.gz";
  std::ofstream(a) << "abc";
  // The well-known SHA-256 of the three bytes "abc", in lowercase hex.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(*file_sha256(a), abc);
  EXPECT_TRUE(verify_archive_digest(a, abc, 3));
  EXPECT_TRUE(fs::exists(a));
  // The digest is right here, but the file has 3 bytes and not 4. The size alone is enough to
  // refuse the archive and remove it.
  auto wrong_size = verify_archive_digest(a, abc, 4);
  ASSERT_FALSE(wrong_size);
  EXPECT_FALSE(fs::exists(a));
  std::ofstream(a) << "abc";
  const std::string other(64, '0');
  auto wrong = verify_archive_digest(a, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "the runtime archive did not match its expected checksum: expected " + other + ", got " + abc);
  EXPECT_FALSE(fs::exists(a));
  // The check above removed the file, so there is nothing left to hash. That is reported as Io and
  // not as a checksum mismatch.
  auto missing = verify_archive_digest(a, other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RuntimeError::Kind::Io);
}

TEST(ArchiveUnpack, FilesFoldersAndInsideLinksKeepTheirModes) {
  Scratch s;
  const fs::path a = s.dir / "a.tar.gz";
  auto entries = test::runtime_entries();
  // The leading "./" is dropped on the way out, so the file lands at python/lib/mod.py, where the
  // hard link below finds it.
  entries.push_back({"./python/lib/mod.py", "file", "x = 1\n", 04755, ""});
  entries.push_back({"python/bin/python3.12", "symlink", "", 0777, "python3"});
  // A symlink's target counts from the link's own folder: "../bin" in python/lib is python/bin,
  // still inside the target. The hard link's target counts from the archive's root instead.
  entries.push_back({"python/lib/up", "symlink", "", 0777, "../bin"});
  entries.push_back({"python/lib/hard.py", "hardlink", "", 0644, "python/lib/mod.py"});
  ASSERT_TRUE(test::make_archive(a, entries));
  const fs::path out = s.dir / "out";
  auto r = unpack_archive(a, out);
  ASSERT_TRUE(r) << r.error().text();
  struct ::stat st {};
  ASSERT_EQ(::stat((out / "python/bin/python3").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits beside the permissions, so equality
  // also proves those three are clear.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((out / "python/lib/mod.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
  EXPECT_EQ(test::read_text(out / "python/lib/hard.py"), "x = 1\n");
  EXPECT_EQ(fs::read_symlink(out / "python/bin/python3.12"), "python3");
  EXPECT_TRUE(fs::exists(out / "python/lib/up/python3"));
}

TEST(ArchiveUnpack, EntriesThatWouldLeaveTheTargetStopTheUnpacking) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string escaping;  // the path the error names
  };
  // In the chained case d/l is d itself. Read as text, "l/../.." from d ends at the target folder;
  // followed on disk, l is d, so the two steps up end in box, and d/m/evil would become box/evil.
  // The error names the file written through the link, not the link.
  const std::vector<Case> cases = {
      {"parent", {{"python/ok.txt", "file", "ok"}, {"../x", "file", "x"}}, "../x"},
      {"absolute", {{"/x", "file", "x"}}, "/x"},
      {"link out", {{"python/out", "symlink", "", 0777, "../../x"}}, "python/out"},
      {"absolute link", {{"python/out", "symlink", "", 0777, "/etc"}}, "python/out"},
      {"a link that turns out to lead out, then a file through it",
       {{"d/l", "symlink", "", 0777, "."}, {"d/m", "symlink", "", 0777, "l/../.."}, {"d/m/evil", "file", "x"}},
       "d/m/evil"},
      {"fifo", {{"python/pipe", "fifo"}}, "python/pipe"},
      {"hard link out", {{"python/h", "hardlink", "", 0644, "../../etc/passwd"}}, "python/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path a = s.dir / "a.tar.gz";
    ASSERT_TRUE(test::make_archive(a, c.entries));
    // The target lies two levels down, so a file that got out by one or two steps would still land
    // in the scratch folder, where the checks below look for it.
    const fs::path out = s.dir / "box" / "out";
    auto r = unpack_archive(a, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RuntimeError::Kind::Escape) << r.error().text();
    EXPECT_EQ(r.error().detail, c.escaping);
    EXPECT_FALSE(fs::exists(s.dir / "box" / "x"));
    EXPECT_FALSE(fs::exists(s.dir / "x"));
    EXPECT_FALSE(fs::exists(s.dir / "box" / "evil"));
  }
}

TEST(ArchiveUnpack, ACorruptArchiveIsAnUnpackError) {
  Scratch s;
  const fs::path a = s.dir / "a.tar.gz";
  // The file can be opened but holds no gzip data, hence Unpack; an archive that isn't there gives
  // Io.
  std::ofstream(a) << std::string(1000, 'z');
  auto r = unpack_archive(a, s.dir / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeError::Kind::Unpack);
  auto missing = unpack_archive(s.dir / "none.tar.gz", s.dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RuntimeError::Kind::Io);
}

}  // namespace
}  // namespace kova::python::runtime
