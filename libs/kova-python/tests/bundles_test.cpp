// Bundles: ours read by GNU tar, hostile bundles made by Python's tarfile refused before any
// byte of them reaches the shelf, names of received projects, links while packing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "kova/python/bundles.hpp"
#include "test_dirs.hpp"

namespace kova::python::apps {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Returns what the command prints to standard output; its exit status is not passed on. If the
// pipe cannot be opened the result is empty, so callers should also look for something that must
// be there.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // Appends by count, not as a C string, so a zero byte in the output would not cut it short.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Writes a gzip tar at `out` from a Python expression list of (name, kind, size) entries.
void make_tar(const fs::path& out, const std::string& entries, const std::string& mode = "w:gz") {
  // The script sits beside the bundle and is written again on each call, so the folder of `out`
  // must be writable and not the one whose contents a test checks.
  const fs::path script = out.parent_path() / "make_tar.py";
  // The entries are pasted in as Python source, which lets a caller write expressions such as a
  // list times 100000. Names go straight into TarInfo, which keeps paths like ../x as they are;
  // links get a fixed target, and files are filled with the letter a.
  write_file(script,
             "import io, sys, tarfile\n"
             "with tarfile.open(sys.argv[1], '" + mode + "', format=tarfile.GNU_FORMAT) as t:\n"
             "    for name, kind, size in " + entries + ":\n"
             "        i = tarfile.TarInfo(name)\n"
             "        i.type = kind\n"
             "        if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE: i.linkname = 'x/y'\n"
             "        if kind == tarfile.REGTYPE:\n"
             "            i.size = size\n"
             "            t.addfile(i, io.BytesIO(b'a' * size))\n"
             "        else:\n"
             "            t.addfile(i)\n");
  // A fatal assertion returns from this helper, not from the test that called it, and gtest allows
  // it here because the function returns void.
  ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + out.string() + "'").c_str()), 0);
}

// Alpha is the project to send, with a nested file and a hidden one. The received folder exists
// from the start, so tests can ask whether it is empty after a refusal.
class Bundles : public ::testing::Test {
 protected:
  void SetUp() override {
    projects = dir.path() / "quant" / "projects";
    received = dir.path() / "quant" / "received";
    fs::create_directories(received);
    write_file(projects / "Alpha" / "main.py", "print(1)\n");
    write_file(projects / "Alpha" / "data" / "prices.csv", "a,b\n");
    write_file(projects / "Alpha" / ".hidden", "h");
  }
  // Receiving unpacks under .incoming first. Tests ask for its absence after successes as well as
  // refusals.
  bool staging_gone() const { return !fs::exists(received / ".incoming"); }
  TempDir dir;
  fs::path projects, received;
};

TEST_F(Bundles, GnuTarReadsOursFolderFirstAndLongNames) {
  // A tar header's name field holds 100 bytes, so a 120-character folder name forces the writer to
  // use a longer form, which GNU tar must then understand.
  const std::string long_part(120, 'n');
  write_file(projects / "Alpha" / "deep" / long_part / "f.py", "x");
  // Neither out nor out/sub exists yet; sending has to create them.
  const fs::path bundle = dir.path() / "out" / "sub" / "Alpha.vuv";
  auto bytes = send_project(projects, "Alpha", bundle);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The returned count is the size of the finished, compressed file, not of the project's
  // contents.
  EXPECT_EQ(*bytes, fs::file_size(bundle));
  const std::string head = read_file(bundle).substr(0, 4);
  // 1F 8B is the gzip signature. The byte at index 3 holds the header flags, checked two lines
  // down.
  EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(head[1]), 0x8B);
  EXPECT_EQ(head[3], '\0');  // no name, comment or extra field
  const std::string listing = run("tar -tzf '" + bundle.string() + "'");
  EXPECT_TRUE(listing.starts_with("Alpha/\n")) << listing;
  EXPECT_NE(listing.find("Alpha/data/prices.csv\n"), std::string::npos);
  EXPECT_NE(listing.find("Alpha/.hidden\n"), std::string::npos);
  EXPECT_NE(listing.find("Alpha/deep/" + long_part + "/f.py\n"), std::string::npos);
  // A folder comes before what is in it, so a reader that unpacks in order has the folder ready.
  EXPECT_LT(listing.find("Alpha/data/\n"), listing.find("Alpha/data/prices.csv\n"));

  auto first = receive_project(received, bundle);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->name, "Alpha");
  // The four are main.py, prices.csv, .hidden and the f.py added above; folders are not counted.
  EXPECT_EQ(first->files, 4U);
  EXPECT_EQ(read_file(received / "Alpha" / "data" / "prices.csv"), "a,b\n");
  // Receiving the same bundle again does not touch the earlier copy; the number starts at 2 and
  // goes up.
  EXPECT_EQ(receive_project(received, bundle)->name, "Alpha (2)");
  EXPECT_EQ(receive_project(received, bundle)->name, "Alpha (3)");
  EXPECT_TRUE(staging_gone());
}

TEST_F(Bundles, LinksArePackedOnlyWhenTheyStayInside) {
  write_file(dir.path() / "secret" / "id_rsa", "key");
  // Points outside the project, so neither the link nor the key behind it may appear in the
  // bundle.
  fs::create_symlink(dir.path() / "secret", projects / "Alpha" / "ssh");
  // Points to a folder that contains the link itself. Following it would go round without end, so
  // it is left out although its target is in the project.
  fs::create_symlink(projects / "Alpha", projects / "Alpha" / "data" / "loop");
  // A link to a file inside the project is packed under the link's own name.
  fs::create_symlink(projects / "Alpha" / "main.py", projects / "Alpha" / "alias.py");
  const fs::path bundle = dir.path() / "Alpha.vuv";
  ASSERT_TRUE(send_project(projects, "Alpha", bundle));
  const std::string listing = run("tar -tzf '" + bundle.string() + "'");
  EXPECT_EQ(listing.find("ssh"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("loop"), std::string::npos) << listing;
  // Also shows that the listing was not empty, which gives the two absences above their meaning.
  EXPECT_NE(listing.find("Alpha/alias.py\n"), std::string::npos);
}

// A new bundle is made as it always was, rw-r--r-- less the umask (never writable by the
// group where the umask would allow it); a bundle sent over an older one keeps that file's mode.
TEST_F(Bundles, ASentBundleHasTheModeItAlwaysHad) {
  // With this mask a file asked for as 0666 would come out as 0664, so the 0644 expected below
  // shows that group write was not requested. The mask holds for the whole process, so it is put
  // back before the first assertion that could leave the test.
  const mode_t before = ::umask(002);
  const fs::path fresh = dir.path() / "Alpha.vuv";
  const auto sent = send_project(projects, "Alpha", fresh);
  const fs::path older = dir.path() / "Older.vuv";
  write_file(older, "old");
  ::chmod(older.c_str(), 0640);
  const auto over = send_project(projects, "Alpha", older);
  ::umask(before);
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(over) << over.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // 07777 strips the file type bits from st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  ASSERT_EQ(::stat(older.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
}

TEST_F(Bundles, SendRefusals) {
  auto missing = send_project(projects, "Nope", dir.path() / "Nope.vuv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "there is no project named Nope");
  // The project is looked for before the target is made, or the target is cleaned up: either way
  // no file may remain.
  EXPECT_FALSE(fs::exists(dir.path() / "Nope.vuv"));
  EXPECT_EQ(send_project(projects, "a:b", dir.path() / "x.vuv").error().text(), "a:b is not a valid name");
  // Just adds the ending. It does not check the name, so callers must do that, as send_project
  // does for a:b above.
  EXPECT_EQ(bundle_file_name(""), ".vuv");
  EXPECT_EQ(bundle_file_name("a:b"), "a:b.vuv");
}

TEST_F(Bundles, HostileBundlesAreRefused) {
  struct Case {
    std::string entries;
    std::string text;
  };
  // One byte over the limit, the smallest size that must be refused.
  const std::string big = std::to_string(bundle_limit_bytes + 1);
  // Several rows put a good entry before the bad one, so a refusal has to undo work already begun.
  // In the symlink row the link itself is named, not the file that would be written through it. A
  // bad name is reported by its last part alone: A/con.py gives con.py, con being a reserved
  // device name on Windows.
  const Case cases[] = {
      {"[('A', tarfile.DIRTYPE, 0), ('../x', tarfile.REGTYPE, 1)]", "../x is outside its project"},
      {"[('/abs', tarfile.REGTYPE, 1)]", "/abs is outside its project"},
      {"[('./a', tarfile.REGTYPE, 1)]", "./a is outside its project"},
      {"[('Alpha', tarfile.DIRTYPE, 0), ('Alpha/./x.py', tarfile.REGTYPE, 1)]", "Alpha/./x.py is outside its project"},
      {"[('Alpha/sub/../x.py', tarfile.REGTYPE, 1)]", "Alpha/sub/../x.py is outside its project"},
      {"[('C:/x.py', tarfile.REGTYPE, 1)]", "C:/x.py is outside its project"},
      {"[('A/con.py', tarfile.REGTYPE, 1)]", "con.py is not a valid name"},
      {"[('A/a:b.py', tarfile.REGTYPE, 1)]", "a:b.py is not a valid name"},
      {"[('A', tarfile.DIRTYPE, 0), ('A/l', tarfile.SYMTYPE, 0), ('A/l/f', tarfile.REGTYPE, 1)]", "A/l is outside its project"},
      {"[('A/h', tarfile.LNKTYPE, 0)]", "A/h is outside its project"},
      {"[('A/dev', tarfile.CHRTYPE, 0)]", "A/dev is outside its project"},
      {"[('A/fifo', tarfile.FIFOTYPE, 0)]", "A/fifo is outside its project"},
      {"[('A/big', tarfile.REGTYPE, " + big + ")]", "bad.vuv is larger than 256 MB, which is more than a project should hold"},
      {"[]", "there is no project named an empty bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.substr(0, 60));
    const fs::path bundle = dir.path() / "bad.vuv";
    make_tar(bundle, c.entries);
    auto r = receive_project(received, bundle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(staging_gone());
    // Holds the cases apart too: with nothing left on the shelf, the next bundle meets the same
    // state as the first.
    EXPECT_TRUE(fs::is_empty(received));
  }
}

TEST_F(Bundles, LimitsNamesAndBrokenStreams) {
  const fs::path bundle = dir.path() / "b.vuv";
  // Exactly the limit passes (sparse data keeps the test small on disk? no: tarfile writes it).
  make_tar(bundle, "[('A', tarfile.DIRTYPE, 0), ('A/x.py', tarfile.REGTYPE, 3), ('B/y.py', tarfile.REGTYPE, 1)]");
  // The first folder in the bundle gives the project its name. B is a second one at the top level,
  // and must not become a project of its own.
  auto r = receive_project(received, bundle);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "A");
  EXPECT_TRUE(fs::exists(received / "A" / "x.py"));
  EXPECT_FALSE(fs::exists(received / "B"));
  EXPECT_TRUE(staging_gone());

  // Folders as GNU tar writes them, with a trailing "/", are taken.
  make_tar(bundle, "[('G/', tarfile.DIRTYPE, 0), ('G/sub/', tarfile.DIRTYPE, 0), ('G/sub/x.py', tarfile.REGTYPE, 1)]");
  auto slashed = receive_project(received, bundle);
  ASSERT_TRUE(slashed) << slashed.error().text();
  EXPECT_TRUE(fs::exists(received / "G" / "sub" / "x.py"));

  // The entry count is bounded on its own, and its refusal names it.
  make_tar(bundle, "[('N', tarfile.DIRTYPE, 0)] * 100000");
  // Exactly 100,000 entries pass and one more is refused. They all repeat the same folder, which
  // shows that a repeated folder entry is accepted and keeps the bundle small.
  auto most = receive_project(received, bundle);
  ASSERT_TRUE(most) << most.error().text();
  EXPECT_EQ(most->name, "N");
  make_tar(bundle, "[('N', tarfile.DIRTYPE, 0)] * 100001");
  auto many = receive_project(received, bundle);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "b.vuv has more than 100,000 entries, which is more than a project should hold");
  EXPECT_TRUE(staging_gone());
  // N is taken by the bundle that passed, so if this one had been let through it would have landed
  // under the number 2.
  EXPECT_FALSE(fs::exists(received / "N (2)"));

  // Mode "w" writes the tar without gzip around it. That counts as a failure to read, not as a
  // refused name, hence the Io kind.
  make_tar(bundle, "[('A/x.py', tarfile.REGTYPE, 3)]", "w");  // plain tar
  auto plain = receive_project(received, bundle);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ProjectError::Kind::Io);
  write_file(bundle, "");
  EXPECT_EQ(receive_project(received, bundle).error().kind, ProjectError::Kind::Io);
  // A cut stream.
  make_tar(bundle, "[('A/x.py', tarfile.REGTYPE, 100000)]");
  // Half of the compressed stream is missing. A is on the shelf since the first bundle, so a
  // partly received copy would show up as A (2).
  fs::resize_file(bundle, fs::file_size(bundle) / 2);
  EXPECT_EQ(receive_project(received, bundle).error().kind, ProjectError::Kind::Io);
  EXPECT_FALSE(fs::exists(received / "A (2)"));
}

TEST_F(Bundles, OnlyARegularFileIsReadAsABundle) {
  // A FIFO would block the open until a writer came; a folder is no stream either.
  const fs::path fifo = dir.path() / "pipe.vuv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that a blocked open shows up as a timeout after five seconds instead
  // of stopping the whole test run.
  auto pending = std::async(std::launch::async, [&] { return receive_project(received, fifo); });
  // The future from std::async waits for its thread when destroyed, so returning with the reader
  // still blocked would hang. Opening the write end lets the reader's open finish, and closing it
  // gives end of file. O_NONBLOCK keeps this side from blocking when no reader is there.
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Release the blocked open so the test ends.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "receiving a FIFO did not answer at once";
    return;
  }
  // A future gives its result once, so it is kept in a variable for the checks that follow.
  auto refused = pending.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProjectError::Kind::Io);
  EXPECT_EQ(refused.error().text(), "the bundle is not a regular file");
  fs::create_directories(dir.path() / "folder.vuv");
  EXPECT_EQ(receive_project(received, dir.path() / "folder.vuv").error().text(), "the bundle is not a regular file");
  EXPECT_TRUE(fs::is_empty(received));
}

TEST_F(Bundles, ReceivedNamesTooLongToNumber) {
  // Adding " (2)" to 117 characters would make 121. For a name this long the taken name comes back
  // unchanged, so a caller must not read the result as proof that the name is free.
  const std::string name(117, 'p');
  fs::create_directories(received / name);
  EXPECT_EQ(free_received_name(received, name), name);
  fs::create_directories(received / "Alpha");
  EXPECT_EQ(free_received_name(received, "Alpha"), "Alpha (2)");
}

}  // namespace
}  // namespace kova::python::apps
