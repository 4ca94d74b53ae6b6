#include "kova/os_keystore/keystore.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kova/log/log.hpp"
#include "kova/testkit/process_state.hpp"

namespace ks = kova::os_keystore;
namespace fs = std::filesystem;

namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kova-keystore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(KeyFileTest, MissingThenStoredThenReadBack) {
  auto store = ks::key_file_keystore(dir_ / "sub" / "root.vault-key");
  auto first = store->read();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());

  std::array<std::uint8_t, 32> key{};
  key.fill(0xAB);
  key[0] = 0;  // raw bytes, not text
  ASSERT_TRUE(store->store(key));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sub" / "root.vault-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = store->read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE((*back)->equals(key));
  EXPECT_EQ(store->kind(), "key-file");
}

TEST_F(KeyFileTest, NarrowsAWideFileAndRefusesLinksAndFolders) {
  const fs::path file = dir_ / "wide";
  std::ofstream(file) << "0123456789abcdef0123456789abcdef";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  kova::log::Capture capture;
  auto wide = ks::key_file_keystore(file)->read();
  ASSERT_TRUE(wide && wide->has_value());
  EXPECT_EQ((*wide)->size(), 32u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(capture.events("key_file_permissions_narrowed").size(), 1u);

  fs::create_symlink(file, dir_ / "link");
  EXPECT_EQ(ks::key_file_keystore(dir_ / "link")->read().error(), ks::KeystoreError::ReadFailed);
  fs::create_directories(dir_ / "folder");
  EXPECT_EQ(ks::key_file_keystore(dir_ / "folder")->read().error(),
            ks::KeystoreError::ReadFailed);
}

// A run killed while it wrote the key leaves a temporary with the key in it: opening the key
// file again removes it, and nothing else beside the key file. A write under way holds its
// temporary's lock; an unlocked temporary goes whatever id it bears.
TEST_F(KeyFileTest, OpeningTheKeyFileRemovesWhatAKilledRunLeftOnly) {
  const std::string gone = std::to_string(kova::testkit::ended_process_id());
  const std::string alive = std::to_string(::getppid());
  const std::string writing = "root.vault-key.tmp-" + alive + ".1";
  const std::vector<std::string> leftovers{"root.vault-key.tmp-" + gone + ".123",
                                           "root.vault-key.tmp-" + alive + ".2"};  // its id lives, no write holds it
  const std::vector<std::string> kept{writing,
                                      "root.vault-key.tmp-77",  // unmarked and fresh: a write may be under way
                                      "root.vault-key.old", "other.vault-key.tmp-" + gone + ".1", "notes.txt"};
  for (const auto& name : leftovers) std::ofstream(dir_ / name) << "key";
  for (const auto& name : kept) std::ofstream(dir_ / name) << "kept";
  const int held = ::open((dir_ / writing).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  fs::create_symlink(dir_ / "notes.txt", dir_ / ("root.vault-key.tmp-" + gone + ".9"));

  auto store = ks::key_file_keystore(dir_ / "root.vault-key");
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / ("root.vault-key.tmp-" + gone + ".9"))));
  ::close(held);

  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  ASSERT_TRUE(store->store(key));
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    (void)entry;
    ++beside;
  }
  EXPECT_EQ(beside, kept.size() + 2);  // the key file and the link beside what was there
}

// A key that stands is never replaced: neither one another writer stored since this one found
// none, nor one that could not be read (its snapshot would be lost with it).
TEST_F(KeyFileTest, AKeyThatStandsIsNeverReplaced) {
  const fs::path path = dir_ / "root.vault-key";
  auto first = ks::key_file_keystore(path);
  auto second = ks::key_file_keystore(path);
  ASSERT_FALSE(first->read()->has_value());
  ASSERT_FALSE(second->read()->has_value());
  std::array<std::uint8_t, 32> key{};
  key.fill(1);
  ASSERT_TRUE(first->store(key));
  std::array<std::uint8_t, 32> other{};
  other.fill(2);
  EXPECT_EQ(second->store(other).error(), ks::KeystoreError::WriteFailed);
  auto back = second->read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE((*back)->equals(key));

  fs::permissions(path, fs::perms::none);
  if (::access(path.c_str(), R_OK) != 0) {  // not as root, who reads it anyway
    EXPECT_EQ(first->read().error(), ks::KeystoreError::ReadFailed);
  }
  EXPECT_EQ(first->store(other).error(), ks::KeystoreError::WriteFailed);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE((*ks::key_file_keystore(path)->read())->equals(key));
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) beside += entry.path() != path;
  EXPECT_EQ(beside, 0u);  // no temporary left by the refused stores
}

// A key kept where the key file stood before is the root's key still: read from there once, it
// is moved into the root, and a key already in the root wins over one left at the old place.
TEST_F(KeyFileTest, AKeyAtTheFormerPlaceIsMovedIntoTheRoot) {
  const fs::path root = dir_ / "root";
  const fs::path former = ks::key_file_beside(root);
  const fs::path path = ks::key_file_in(root);
  EXPECT_EQ(path, root / "vault-key");
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  ASSERT_TRUE(ks::key_file_keystore(former)->store(key));
  kova::log::Capture capture;
  auto moved = ks::key_file_keystore(path, former)->read();
  ASSERT_TRUE(moved && moved->has_value());
  EXPECT_TRUE((*moved)->equals(key));
  EXPECT_FALSE(fs::exists(former));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(capture.events("key_file_moved").size(), 1u);
  EXPECT_TRUE((*ks::key_file_keystore(path)->read())->equals(key));

  std::array<std::uint8_t, 32> stale{};
  stale.fill(9);
  ASSERT_TRUE(ks::key_file_keystore(former)->store(stale));
  EXPECT_TRUE((*ks::key_file_keystore(path, former)->read())->equals(key));
  EXPECT_TRUE(fs::exists(former));  // not the key: left as it is
  // Neither place: no key, nothing made.
  fs::remove_all(dir_ / "other");
  auto none = ks::key_file_keystore(dir_ / "other" / "vault-key", dir_ / "other.vault-key")->read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

TEST(KeyFileBeside, SitsNextToTheDataRoot) {
  EXPECT_EQ(ks::key_file_beside("/home/u/.local/share/com.kova.zirurur"),
            fs::path("/home/u/.local/share/com.kova.zirurur.vault-key"));
  EXPECT_EQ(ks::key_file_beside("/tmp/data/"), fs::path("/tmp/data.vault-key"));
}

TEST_F(KeyFileTest, WithoutASessionBusTheKeyFileIsUsedWithAWarning) {
  // No bus to reach: the Secret Service cannot answer.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  kova::log::Capture capture;
  auto store = ks::open_keystore({"com.kova.zirurur.test", "provider-credentials-v1"},
                                 dir_ / "root.vault-key");
  EXPECT_EQ(store->kind(), "key-file");
  const auto warnings = capture.events("secret_service_unavailable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, kova::log::Level::Warn);
  EXPECT_NE(warnings[0].line.find("fallback=key_file"), std::string::npos);
}

// A primary store in memory that can be made to fail.
class FakePrimary : public ks::Keystore {
 public:
  std::optional<std::vector<std::uint8_t>>* secret;
  bool* fail_read;
  bool* fail_store;
  std::expected<std::optional<kova::secret_store::SecretBytes>, ks::KeystoreError> read() override {
    if (*fail_read) return std::unexpected(ks::KeystoreError::ReadFailed);
    if (!*secret) return std::optional<kova::secret_store::SecretBytes>();
    return std::optional<kova::secret_store::SecretBytes>(kova::secret_store::SecretBytes::copy_of(**secret));
  }
  std::expected<void, ks::KeystoreError> store(std::span<const std::uint8_t> s) override {
    if (*fail_store) return std::unexpected(ks::KeystoreError::WriteFailed);
    secret->emplace(s.begin(), s.end());
    return {};
  }
  std::string_view kind() const override { return "secret-service"; }
};

TEST_F(KeyFileTest, TheKeyFileBacksASecretServiceThatLacksOrRefusesTheKey) {
  std::optional<std::vector<std::uint8_t>> in_service;
  bool fail_read = false;
  bool fail_store = true;
  auto primary = std::make_unique<FakePrimary>();
  primary->secret = &in_service;
  primary->fail_read = &fail_read;
  primary->fail_store = &fail_store;
  auto store = ks::with_key_file(std::move(primary), dir_ / "root.vault-key");
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  kova::log::Capture capture;
  ASSERT_TRUE(store->store(key));  // refused by the service: kept in the file
  EXPECT_FALSE(in_service.has_value());
  EXPECT_EQ(capture.events("secret_service_store_failed").size(), 1u);
  auto back = store->read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE((*back)->equals(key));
  // A service that is locked or does not answer is not a service without the key: its failure
  // is the answer, with or without a file, so that nobody makes a new key in its place.
  fail_read = true;
  EXPECT_EQ(store->read().error(), ks::KeystoreError::ReadFailed);
  fs::remove(dir_ / "root.vault-key");
  EXPECT_EQ(store->read().error(), ks::KeystoreError::ReadFailed);
  fail_read = false;
  fail_store = false;
  in_service.emplace(32, 7);
  back = store->read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->data()[0], 7);
}

}  // namespace
