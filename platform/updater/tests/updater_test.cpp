/*
 * Runs the updater end to end against a local fake server, with archives built in memory and
 * signed by a key made for each test. The fixture lays out a small installation in a temporary
 * folder and serves manifests that point back at the same server. The tests then follow the real
 * order of check, download and install, or call install directly with a signed archive to reach
 * the refusals behind the signature check. What counts in the end is the content of the installed
 * executable: "old" when refused, "new" when swapped.
 */
#include "kova/updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "kova/minisign/signer.hpp"
#include "kova/testkit/fake_server.hpp"

namespace up = kova::updater;
namespace fs = std::filesystem;
using kova::testkit::Reply;

namespace {

// A path starting with "link:" becomes a symbolic link named by the rest of the path, with
// contents as its target; mode is used for regular files only.
struct Entry {
  std::string path;
  std::string contents;  // a folder when the path ends in "/"
  unsigned mode = 0644;
};

// Builds the archive in a fixed 1 MiB buffer, so the entries have to stay small. Names are stored
// as given, which lets a test write ".." and absolute paths.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.path.ends_with("/")) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.path.starts_with("link:")) {
      archive_entry_set_pathname(entry, e.path.substr(5).c_str());
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.contents.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // The size belongs to the tar header, so it must be set before the header is written and
      // match the data that follows.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
    }
    archive_write_header(a, entry);
    if (!e.path.ends_with("/") && !e.path.starts_with("link:")) archive_write_data(a, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  // Closing writes out what gzip still holds, so the used length is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A view only: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The installation sits one level below the temporary folder, so the staging and backup folders,
// which are created beside it, also land inside dir_ and are removed with it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kova-updater-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the pattern holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    install_ = dir_ / "kova";
    fs::create_directories(install_ / "bin");
    std::ofstream(install_ / "bin" / "kova") << "old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  up::UpdaterSettings settings() {
    up::UpdaterSettings s;
    s.endpoints = {server_.base_url() + "/latest.json"};
    s.public_key = key_.public_key_text();
    s.current_version = "0.4.82";
    s.install_dir = install_;
    s.executable = "bin/kova";
    return s;
  }
  // Signs the given artifact and puts the signature in the manifest; the bytes served at
  // /kova.tar.gz are set separately, so a test can make the two differ. The notes are raw JSON,
  // which is why the default carries its own quotes.
  std::string manifest(const std::string& version, const std::string& artifact, bool prehashed = true,
                       const std::string& notes = "\"Faster charts.\"") {
    std::string sig = key_.sign(bytes_of(artifact), prehashed, "timestamp:1\tfile:kova.tar.gz");
    std::string escaped;
    // The signature text has line breaks, and its comment a tab; neither may stand unescaped in a
    // JSON string.
    for (char c : sig) escaped += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return R"({"version":")" + version + R"(","notes":)" + notes + R"(,"platforms":{"linux-x86_64":{"url":")" +
           server_.base_url() + R"(/kova.tar.gz","signature":")" + escaped + "\"}}}";
  }

  fs::path dir_;
  fs::path install_;
  kova::minisign::SigningKey key_ = kova::minisign::SigningKey::generate();
  kova::testkit::FakeServer server_;
};

// Covers numeric rather than textual order (10 after 9), zero padding, the leading v, and texts
// that are no version and so give no order.
TEST(CompareVersions, NumericPartsAndPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> expected;
  } cases[] = {
      {"0.4.82", "0.4.82", 0},   {"0.4.83", "0.4.82", 1}, {"0.10.0", "0.9.9", 1}, {"1.0", "1.0.0", 0},
      {"1.0.0-rc1", "1.0.0", -1}, {"v1.2.0", "1.1.9", 1}, {"1.x", "1.0", std::nullopt}, {"", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(up::compare_versions(c.a, c.b), c.expected);
  }
}

TEST_F(UpdaterTest, BuildNeedsEndpointsAndAKey) {
  auto s = settings();
  s.public_key = "";
  EXPECT_FALSE(up::Updater::build(s));
  s = settings();
  s.endpoints.clear();
  EXPECT_FALSE(up::Updater::build(s));
  EXPECT_TRUE(up::Updater::build(settings()));
}

TEST_F(UpdaterTest, OffersOnlyNewerVersionsAndFallsBackToTheNextEndpoint) {
  auto updater = *up::Updater::build(settings());
  // The same version as the running one is a successful check with an empty offer, not an error.
  server_.route("GET", "/latest.json", Reply::json(manifest("0.4.82", "x")));
  auto same = updater.check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->has_value());

  server_.route("GET", "/latest.json", Reply::json(manifest("0.5.0", "x")));
  auto offer = updater.check();
  ASSERT_TRUE(offer && offer->has_value());
  EXPECT_EQ((*offer)->version, "0.5.0");
  EXPECT_EQ((*offer)->notes, "Faster charts.");

  auto s = settings();
  // No route exists for the first address, so an offer proves that check() went on to the second.
  s.endpoints.insert(s.endpoints.begin(), server_.base_url() + "/missing.json");
  auto second = up::Updater::build(s)->check();
  ASSERT_TRUE(second && second->has_value());

  // A version that is a number rather than a string makes the manifest unusable, and with no other
  // endpoint left check() fails.
  server_.route("GET", "/latest.json", Reply::json("{\"version\": 5}"));
  EXPECT_FALSE(updater.check());
}

TEST_F(UpdaterTest, DownloadsAreVerifiedAndInstalledBySwappingTheFolder) {
  // The last file comes without entries for its folders, so unpacking has to create them.
  const std::string artifact = tar_gz({{"bin/", ""}, {"bin/kova", "new", 0755}, {"resources/examples/a.txt", "a"}});
  // Both signature forms go through the whole path. The second round installs over the result of
  // the first, so it also needs the existing backup folder to be cleared. The offer still stands
  // because the settings keep 0.4.82 as the running version.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    server_.route("GET", "/latest.json", Reply::json(manifest("0.5.0", artifact, prehashed)));
    server_.route("GET", "/kova.tar.gz", Reply::text(artifact, "application/gzip"));
    auto updater = *up::Updater::build(settings());
    auto update = updater.check();
    ASSERT_TRUE(update && update->has_value());
    auto bytes = updater.download(**update);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, artifact);
    auto installed = updater.install(**update, *bytes);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(install_ / "bin" / "kova"), "new");
    EXPECT_EQ(read_file(install_ / "resources" / "examples" / "a.txt"), "a");
    EXPECT_TRUE(fs::exists(dir_ / "kova.previous" / "bin" / "kova"));
    EXPECT_FALSE(fs::exists(dir_ / "kova.update-staging"));
    EXPECT_NE(fs::status(install_ / "bin" / "kova").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST_F(UpdaterTest, ABadSignatureIsRefusedAndNothingIsInstalled) {
  const std::string artifact = tar_gz({{"bin/kova", "evil"}});
  // The manifest signs the "good" archive while the server hands out the other one, so the
  // signature is genuine but belongs to different bytes.
  server_.route("GET", "/latest.json", Reply::json(manifest("0.5.0", tar_gz({{"bin/kova", "good"}}))));
  server_.route("GET", "/kova.tar.gz", Reply::text(artifact, "application/gzip"));
  auto updater = *up::Updater::build(settings());
  auto update = **updater.check();
  auto bytes = updater.download(update);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("verification"), std::string::npos);
  // Passes the bytes straight to install(), bypassing download(), to show that install() verifies
  // for itself.
  EXPECT_FALSE(updater.install(update, artifact));
  EXPECT_EQ(read_file(install_ / "bin" / "kova"), "old");

  // Signed by another key.
  auto other = kova::minisign::SigningKey::generate();
  // This signature fits the served bytes exactly, so only the foreign key can be the reason for
  // the refusal.
  update.signature = other.sign(bytes_of(artifact), true, "c");
  server_.route("GET", "/kova.tar.gz", Reply::text(artifact, "application/gzip"));
  EXPECT_FALSE(updater.download(update));
}

// Each archive is signed with the right key, so the refusal has to come from unpacking or from the
// check for the executable. The link case matters because is_regular_file follows links and would
// accept one pointing at a real program.
TEST_F(UpdaterTest, ArchivesThatLeaveTheirFolderOrLackTheExecutableAreRefused) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"parent path", {{"../escape", "x"}, {"bin/kova", "n"}}},
      {"absolute path", {{"/tmp/kova-escape", "x"}, {"bin/kova", "n"}}},
      {"symbolic link", {{"link:bin/kova", "/bin/sh"}}},
      {"no executable", {{"README", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string artifact = tar_gz(c.entries);
    // The address stays empty because install() uses only the signature and the bytes.
    up::Update update{"0.5.0", std::nullopt, "", key_.sign(bytes_of(artifact), true, "c")};
    auto updater = *up::Updater::build(settings());
    EXPECT_FALSE(updater.install(update, artifact));
    EXPECT_EQ(read_file(install_ / "bin" / "kova"), "old");
    // "../escape" taken from the staging folder would land exactly here.
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
    EXPECT_FALSE(fs::exists(dir_ / "kova.update-staging"));
  }
  EXPECT_FALSE(up::unpack_archive("not an archive", dir_ / "x"));
}

}  // namespace
