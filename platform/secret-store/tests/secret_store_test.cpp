/*
 * Exercises the guarded buffer, the key check and the store against real files. Store tests run in
 * a folder of their own, mostly by committing a snapshot and loading it into a new Store, so that
 * what is checked has passed through the file. The later ones alter or block that file and expect
 * a particular error, or simply a refusal. Results are often unwrapped with value(), which throws
 * on an error and so fails the test at that point.
 */
#include "kova/secret_store/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace ss = kova::secret_store;
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A key of 32 equal bytes: the same fill gives the same key again, another fill a wrong one.
ss::KeyProvider key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  return ss::KeyProvider::from_bytes(raw).value();
}

// Yields an empty string if the file cannot be opened, so a comparison with earlier contents would
// then fail.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel apart; the remove_all clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("kova-secret-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "credentials.hold";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
};

TEST(SecretBytes, CopiesComparesAndWipes) {
  auto a = ss::SecretBytes::copy_of(std::string_view("hunter2"));
  EXPECT_EQ(a.view(), "hunter2");
  EXPECT_TRUE(a.equals(bytes_of("hunter2")));
  EXPECT_FALSE(a.equals(bytes_of("hunter3")));
  ss::SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from buffer is empty by contract
  EXPECT_EQ(b.view(), "hunter2");
  // An explicit wipe leaves the object in its empty state, and its destructor runs on it again
  // afterwards.
  b.wipe();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);
}

TEST(KeyProvider, RefusesKeysThatAreNot32Bytes) {
  // Lengths on both sides of 32, and zero, which must count as a bad key and not as an empty
  // buffer.
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> raw(n, 7);
    auto key = ss::KeyProvider::from_bytes(raw);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), ss::StoreError::InvalidKey);
  }
}

TEST_F(SecretStoreTest, RoundTripsClientsThroughTheSnapshot) {
  auto key = key_of(1);
  {
    auto store = ss::Store::create().value();
    ASSERT_TRUE(store.create_client("kova-provider-credentials"));
    ASSERT_TRUE(store.create_client("other"));
    auto* c = store.client("kova-provider-credentials");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->insert("lse.apiKey", bytes_of("secret-one")));
    // An empty value has no allocation behind it, yet must come back as a present entry and not as
    // a missing one.
    ASSERT_TRUE(c->insert("empty", bytes_of("")));
    ASSERT_TRUE(store.client("other")->insert("k", bytes_of("v")));
    ASSERT_TRUE(store.commit(path_, key));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Key names must be as unreadable in the file as the values.
  EXPECT_EQ(read_file(path_).find("secret-one"), std::string::npos);
  EXPECT_EQ(read_file(path_).find("lse.apiKey"), std::string::npos);

  // A new store shares no memory with the one that wrote, so everything below comes from the file.
  auto store = ss::Store::create().value();
  ASSERT_TRUE(store.load_snapshot(path_, key));
  EXPECT_EQ(store.client("kova-provider-credentials"), nullptr);  // loaded on request only
  ASSERT_TRUE(store.load_client("kova-provider-credentials"));
  EXPECT_EQ(store.load_client("kova-provider-credentials").error(), ss::StoreError::ClientExists);
  auto* c = store.client("kova-provider-credentials");
  EXPECT_EQ(c->get("lse.apiKey").value()->view(), "secret-one");
  EXPECT_TRUE(c->get("empty").value()->empty());
  // The outer result succeeds and the optional inside is empty: a missing key is not an error.
  EXPECT_FALSE(c->get("missing").value().has_value());

  // The client that was never loaded survives a commit unchanged.
  ASSERT_TRUE(c->remove("empty"));
  ASSERT_TRUE(store.commit(path_, key));
  auto again = ss::Store::create().value();
  ASSERT_TRUE(again.load_snapshot(path_, key));
  ASSERT_TRUE(again.load_client("other"));
  EXPECT_EQ(again.client("other")->get("k").value()->view(), "v");
  ASSERT_TRUE(again.load_client("kova-provider-credentials"));
  EXPECT_FALSE(again.client("kova-provider-credentials")->contains("empty"));
  EXPECT_EQ(again.load_client("nope").error(), ss::StoreError::ClientMissing);
}

TEST_F(SecretStoreTest, InsertAnswersTheReplacedValueAndRemoveTheRemovedOne) {
  auto store = ss::Store::create().value();
  ASSERT_TRUE(store.create_client("c"));
  EXPECT_EQ(store.create_client("c").error(), ss::StoreError::ClientExists);
  auto* c = store.client("c");
  EXPECT_FALSE(c->insert("k", bytes_of("first")).value().has_value());
  auto replaced = c->insert("k", bytes_of("second")).value();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->view(), "first");
  // Replacing must not add a second entry for the key.
  EXPECT_EQ(c->size(), 1u);
  auto removed = c->remove("k");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->view(), "second");
  EXPECT_FALSE(c->remove("k"));
}

TEST_F(SecretStoreTest, RefusesWrongKeysDamageAndForeignFiles) {
  {
    auto store = ss::Store::create().value();
    ASSERT_TRUE(store.create_client("c"));
    ASSERT_TRUE(store.client("c")->insert("k", bytes_of("value")));
    ASSERT_TRUE(store.commit(path_, key_of(1)));
  }
  const std::string good = read_file(path_);
  auto load = [&](const std::string& contents, std::uint8_t key_fill) {
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // load_snapshot opens it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << contents;
    auto store = ss::Store::create().value();
    return store.load_snapshot(path_, key_of(key_fill));
  };
  std::string flipped = good;
  // The file has 8 + 24 + 27 + 16 = 75 bytes, so this is byte 37, inside the cipher text that
  // starts at 32. The header still matches and the tag check has to catch the change.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string header = good;
  // A changed header is noticed before any decryption, hence NotASnapshot although the rest is
  // intact.
  header[3] = 'X';
  // The expected error depends on how far loading gets. Under 48 bytes, or with another header, it
  // stops at NotASnapshot; one byte cut from the end still passes both tests and fails at the tag.
  struct Case {
    const char* name;
    std::string contents;
    std::uint8_t key;
    ss::StoreError expected;
  } cases[] = {
      {"other key", good, 2, ss::StoreError::Undecryptable},
      {"flipped bit", flipped, 1, ss::StoreError::Undecryptable},
      {"truncated", good.substr(0, good.size() - 1), 1, ss::StoreError::Undecryptable},
      {"too short", good.substr(0, 20), 1, ss::StoreError::NotASnapshot},
      {"foreign header", header, 1, ss::StoreError::NotASnapshot},
      {"plain text", "{\"lse.apiKey\":\"x\"}", 1, ss::StoreError::NotASnapshot},
      {"empty file", "", 1, ss::StoreError::NotASnapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.contents, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // With the file gone its size cannot be read, which is Io and not NotASnapshot.
  fs::remove(path_);
  auto store = ss::Store::create().value();
  EXPECT_EQ(store.load_snapshot(path_, key_of(1)).error(), ss::StoreError::Io);
}

TEST_F(SecretStoreTest, FailedCommitLeavesTheOldFileAndNoTemporaryFiles) {
  auto key = key_of(1);
  auto store = ss::Store::create().value();
  ASSERT_TRUE(store.create_client("c"));
  ASSERT_TRUE(store.client("c")->insert("k", bytes_of("old")));
  ASSERT_TRUE(store.commit(path_, key));
  const std::string before = read_file(path_);

  // A folder in place of the file: the rename fails.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inner");
  // The live client now differs from the file, so an accidental write to the old path would show
  // in the comparison below.
  ASSERT_TRUE(store.client("c")->insert("k", bytes_of("new")));
  EXPECT_EQ(store.commit(blocked, key).error(), ss::StoreError::Io);
  EXPECT_EQ(store.commit(dir_ / "missing-folder" / "x.hold", key).error(), ss::StoreError::Io);
  EXPECT_EQ(read_file(path_), before);
  // The listing does not descend, so "inner" is not counted; a temporary file left by the blocked
  // commit would make it three.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the snapshot and the blocking folder
}

// Seeded random damage to a snapshot file: never a crash, never a load.
TEST_F(SecretStoreTest, DamagedSnapshotsNeverLoad) {
  auto key = key_of(3);
  {
    auto store = ss::Store::create().value();
    ASSERT_TRUE(store.create_client("c"));
    ASSERT_TRUE(store.client("c")->insert("k", bytes_of("value")));
    ASSERT_TRUE(store.commit(path_, key));
  }
  const std::string good = read_file(path_);
  // The fixed seed repeats the same 500 damages on every run, so a failure can be reproduced.
  std::uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so only the upper 31 are used.
    return seed >> 33;
  };
  for (int i = 0; i < 500; ++i) {
    std::string damaged = good;
    const std::size_t at = next() % damaged.size();
    switch (next() % 3) {
      // The mask lies between 1 and 255; a zero would leave the byte, and so a valid file,
      // unchanged.
      case 0: damaged[at] = static_cast<char>(damaged[at] ^ static_cast<char>(1 + next() % 255)); break;
      // at lies within the text, so at least one byte goes, even where the count runs past the
      // end.
      case 1: damaged.erase(at, 1 + next() % 16); break;
      default: damaged.insert(at, 1, static_cast<char>(next() & 0xFF)); break;
    }
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << damaged;
    auto store = ss::Store::create().value();
    // Only the refusal is checked, since the error varies with the place hit: the header gives
    // NotASnapshot, later bytes Undecryptable.
    EXPECT_FALSE(store.load_snapshot(path_, key));
  }
}

}  // namespace
