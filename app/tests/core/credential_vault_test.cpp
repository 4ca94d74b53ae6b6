// The credential vault: opening (first start, restarts, missing or odd master keys, damaged
// snapshots), the four operations, and that failed commits leave nothing live.
#include "core/credential_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "kova/log/log.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
namespace cv = credential_vault;
using secret_store::SecretBytes;

// An OS keystore in memory that can be made to fail.
class FakeKeystore : public os_keystore::Keystore {
 public:
  // Empty stands for a keystore that holds no master key. The tests read and replace it directly
  // to play a first start, a reset keyring or a foreign key.
  std::optional<std::vector<std::uint8_t>> secret;
  bool fail_read = false;
  bool fail_store = false;
  // Counts successful stores only, which lets a test prove that an opening reused the key it
  // found.
  int stores = 0;

  // Failure and absence are separate answers: an error means the store could not be asked, an
  // empty optional that it was asked and has no key. The vault must treat them differently, since
  // absence leads to a new key and failure must not.
  std::expected<std::optional<SecretBytes>, os_keystore::KeystoreError> read() override {
    if (fail_read) return std::unexpected(os_keystore::KeystoreError::ReadFailed);
    if (!secret) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes::copy_of(*secret));
  }
  // The failure check comes first, so a refused store changes neither the count nor the key.
  std::expected<void, os_keystore::KeystoreError> store(std::span<const std::uint8_t> s) override {
    if (fail_store) return std::unexpected(os_keystore::KeystoreError::WriteFailed);
    ++stores;
    // Copies the bytes, so the key remains after the caller's buffer is gone.
    secret.emplace(s.begin(), s.end());
    return {};
  }
  std::string_view kind() const override { return "fake"; }
};

// Each test gets its own folder and keystore. Both outlive the vaults a test opens, so opening
// again on the same pair plays a restart of the program.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot_ = root_ / "credentials.hold";
  }

  // Marks the test as failed and returns null when the opening fails, so callers that go on to use
  // the vault assert on the pointer first.
  std::shared_ptr<CredentialVault> open_ok() {
    auto v = cv::open(root_, keystore_);
    EXPECT_TRUE(v) << (v ? "" : display_text(v.error()));
    return v ? *v : nullptr;
  }
  // Lists the snapshots that were set aside, recognised by the start of their name; what follows
  // the dash is left open.
  std::vector<fs::path> moved_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().starts_with("credentials.hold.unreadable-")) out.push_back(e.path());
    return out;
  }
  static std::string read_text(CredentialVault& v, std::string_view key) {
    auto r = cv::read_secret(v, key);
    EXPECT_TRUE(r);
    return r && r->has_value() ? std::string((*r)->view()) : std::string("<none>");
  }

  // Must be declared before root_, which takes its path from it: members are initialised in the
  // order of declaration.
  test_support::TempDir tmp_{"kova-vault"};
  fs::path root_ = tmp_.path();
  fs::path snapshot_;
  FakeKeystore keystore_;
};

// The inner block ends the first vault before the second opening, so what is read afterwards must
// have come from the snapshot and the stored key.
TEST_F(VaultTest, FirstStartStoresAKeyAndAnEmptySnapshotThatSecretsSurviveRestartsIn) {
  {
    auto v = open_ok();
    ASSERT_TRUE(v);
    ASSERT_TRUE(keystore_.secret);
    // The master key is 32 bytes long, the length that the wrong-length test brackets with 16 and
    // 33.
    EXPECT_EQ(keystore_.secret->size(), 32u);
    EXPECT_TRUE(fs::exists(snapshot_));
    EXPECT_EQ(read_text(*v, "lse.apiKey"), "<none>");
    EXPECT_FALSE(*cv::contains_secret(*v, "lse.apiKey"));
    ASSERT_TRUE(cv::write_secret(*v, "lse.apiKey", SecretBytes::copy_of(std::string_view("first"))));
    ASSERT_TRUE(cv::write_secret(*v, "lse.apiKey", SecretBytes::copy_of(std::string_view("second"))));
    ASSERT_TRUE(cv::write_secret(*v, "telegram.session", SecretBytes::copy_of(std::string_view("s"))));
    ASSERT_TRUE(cv::delete_secret(*v, "telegram.session"));
    ASSERT_TRUE(cv::delete_secret(*v, "never.written"));  // absent keys delete fine
  }
  std::ifstream in(snapshot_, std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), {}};
  // The secret must not be found in the file as plain text.
  EXPECT_EQ(file.find("second"), std::string::npos);

  auto again = open_ok();
  ASSERT_TRUE(again);
  // Still one store after two openings: the second start found the key and made no new one. A new
  // key could not have opened the old snapshot.
  EXPECT_EQ(keystore_.stores, 1);
  EXPECT_EQ(read_text(*again, "lse.apiKey"), "second");
  EXPECT_FALSE(*cv::contains_secret(*again, "telegram.session"));
  EXPECT_TRUE(moved_aside().empty());
}

// A key of the wrong length is not taken for a missing one. It is refused, keeps its length and is
// not replaced, so whatever was encrypted under it is not given up.
TEST_F(VaultTest, MasterKeysOfTheWrongLengthAreRefusedAndLeftAlone) {
  for (std::size_t n : {16u, 33u}) {
    SCOPED_TRACE(n);
    keystore_.secret = std::vector<std::uint8_t>(n, 1);
    auto v = cv::open(root_, keystore_);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), CredentialVaultError::InvalidMasterKey);
    EXPECT_EQ(keystore_.secret->size(), n);
    EXPECT_EQ(keystore_.stores, 0);
  }
}

// First reading fails; then reading works and finds no key, so a new one has to be stored and that
// fails. Both give the same error.
TEST_F(VaultTest, AnUnreachableOsStoreFailsTheOpening) {
  keystore_.fail_read = true;
  EXPECT_EQ(cv::open(root_, keystore_).error(), CredentialVaultError::SystemCredentialStoreUnavailable);
  keystore_.fail_read = false;
  keystore_.fail_store = true;
  EXPECT_EQ(cv::open(root_, keystore_).error(), CredentialVaultError::SystemCredentialStoreUnavailable);
  // With no key stored there must be no snapshot either, because nobody could open it later.
  EXPECT_FALSE(fs::exists(snapshot_));
}

// A keyring that is locked (or does not answer) is not a fresh installation: the snapshot made
// under its key stays where it is and no key is made or replaced.
TEST_F(VaultTest, ALockedKeyringLeavesTheSnapshotAndTheKeyAlone) {
  {
    auto v = open_ok();
    ASSERT_TRUE(cv::write_secret(*v, "finnhub.apiKey", SecretBytes::copy_of(std::string_view("k"))));
  }
  // The bytes are kept for comparison, so that rewriting the file with the same contents under
  // another encryption would be noticed as well.
  const std::string before = test_support::read_file(snapshot_);
  const int stores = keystore_.stores;
  keystore_.fail_read = true;
  EXPECT_EQ(cv::open(root_, keystore_).error(), CredentialVaultError::SystemCredentialStoreUnavailable);
  EXPECT_EQ(keystore_.stores, stores);
  EXPECT_EQ(test_support::read_file(snapshot_), before);
  for (const auto& e : fs::directory_iterator(root_))  // nothing moved aside
    EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos) << e.path();
  // Once the keyring answers again, the secret is there.
  keystore_.fail_read = false;
  auto v = open_ok();
  auto k = cv::read_secret(*v, "finnhub.apiKey");
  ASSERT_TRUE(k && k->has_value());
  EXPECT_EQ((*k)->view(), "k");
}

// Here the keystore answers and has no key, unlike the locked keyring above. The old snapshot
// cannot be opened any more, so it is renamed and kept, a new key and an empty snapshot take its
// place, and the loss is logged as an error with its reason.
TEST_F(VaultTest, ASnapshotWhoseKeyIsGoneIsMovedAsideWithALogLineAndTheVaultStartsEmpty) {
  {
    auto v = open_ok();
    ASSERT_TRUE(cv::write_secret(*v, "finnhub.apiKey", SecretBytes::copy_of(std::string_view("k"))));
  }
  keystore_.secret.reset();  // the keyring was reset
  // Created after the first opening, so the lines it holds come from the restart alone.
  log::Capture capture;
  auto v = open_ok();
  ASSERT_TRUE(v);
  EXPECT_EQ(read_text(*v, "finnhub.apiKey"), "<none>");
  ASSERT_EQ(moved_aside().size(), 1u);
  const auto lines = capture.events("credential_snapshot_moved_aside");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_NE(lines[0].line.find("reason=master_key_missing"), std::string::npos);
  // The next start opens the new snapshot without complaint.
  capture.clear();
  auto next = open_ok();
  ASSERT_TRUE(next);
  EXPECT_TRUE(capture.events("credential_snapshot_moved_aside").empty());
}

// Unreadable contents cost the stored secrets but not the start: each time the file is set aside
// and an empty, writable vault opens.
TEST_F(VaultTest, DamagedOrForeignSnapshotsNeverBlockTheStart) {
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {{"foreign text", "{\"lse.apiKey\": \"plain\"}"}, {"empty file", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Opening first makes sure that a key and a readable snapshot exist, so the damage written
      // below is the one thing wrong.
      auto v = open_ok();
      ASSERT_TRUE(v);
    }
    std::ofstream(snapshot_, std::ios::binary | std::ios::trunc) << c.contents;
    log::Capture capture;
    auto v = open_ok();
    ASSERT_TRUE(v);
    EXPECT_EQ(capture.events("credential_snapshot_moved_aside").size(), 1u);
    ASSERT_TRUE(cv::write_secret(*v, "a", SecretBytes::copy_of(std::string_view("b"))));
  }
  // Committed with another key: cannot be decrypted.
  {
    auto v = open_ok();
    ASSERT_TRUE(v);
  }
  // The length is right, so this key passes the length check and fails at decryption.
  keystore_.secret = std::vector<std::uint8_t>(32, 9);
  auto v = open_ok();
  ASSERT_TRUE(v);
  // Two from the loop and one from the foreign key. The count holds only if each file set aside
  // got a name of its own and replaced none of the earlier ones.
  EXPECT_EQ(moved_aside().size(), 3u);
}

// Memory and disk must agree after a failed commit; otherwise the running program would use a
// value that is gone after a restart.
TEST_F(VaultTest, AFailedCommitUndoesTheChangeInMemory) {
  auto v = open_ok();
  ASSERT_TRUE(cv::write_secret(*v, "alpaca.apiKeyId", SecretBytes::copy_of(std::string_view("old"))));
  // A folder in place of the snapshot makes every commit fail.
  fs::remove(snapshot_);
  // The child matters: a file cannot be renamed over a folder that is not empty.
  fs::create_directories(snapshot_ / "blocker");

  auto w = cv::write_secret(*v, "alpaca.apiKeyId", SecretBytes::copy_of(std::string_view("new")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), CredentialVaultError::SnapshotUnavailable);
  // The old value can still be read although the snapshot file is gone, so reads are served from
  // memory.
  EXPECT_EQ(read_text(*v, "alpaca.apiKeyId"), "old");

  // For a key that did not exist before, undoing means removing it again, not restoring an earlier
  // value.
  ASSERT_FALSE(cv::write_secret(*v, "alpaca.secretKey", SecretBytes::copy_of(std::string_view("x"))));
  EXPECT_FALSE(*cv::contains_secret(*v, "alpaca.secretKey"));

  EXPECT_EQ(cv::delete_secret(*v, "alpaca.apiKeyId").error(), CredentialVaultError::SnapshotUnavailable);
  // The deletion failed as a whole, so the secret has to be back in place.
  EXPECT_EQ(read_text(*v, "alpaca.apiKeyId"), "old");
}

// A commit cut short leaves a whole snapshot beside the vault; the next opening removes it, so a
// secret deleted since does not live on in it. Files of other names stay.
TEST_F(VaultTest, CommitLeftoversAreRemovedWhenTheVaultOpens) {
  {
    auto v = open_ok();
    ASSERT_TRUE(cv::write_secret(*v, "finnhub.apiKey", SecretBytes::copy_of(std::string_view("deleted-later"))));
    fs::copy_file(snapshot_, root_ / "credentials.hold.tmp-Ab3xQz");  // as a killed commit leaves it
    std::ofstream(root_ / "credentials.hold.tmp-9") << "half";
    ASSERT_TRUE(cv::delete_secret(*v, "finnhub.apiKey"));
  }
  // Near misses of the name pattern: a snapshot set aside, a name that merely begins with the same
  // letters, and a temporary file of something else.
  const fs::path kept[] = {root_ / "credentials.hold.unreadable-1700000000", root_ / "credentials.holdings.tmp-1",
                           root_ / "other.tmp-1"};
  for (const auto& k : kept) std::ofstream(k) << "x";
  // This name does match, but it is a folder, and the clean-up must leave folders alone.
  fs::create_directory(root_ / "credentials.hold.tmp-folder");

  log::Capture capture;
  auto v = open_ok();
  ASSERT_TRUE(v);
  EXPECT_FALSE(fs::exists(root_ / "credentials.hold.tmp-Ab3xQz"));
  EXPECT_FALSE(fs::exists(root_ / "credentials.hold.tmp-9"));
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_TRUE(fs::is_directory(root_ / "credentials.hold.tmp-folder"));
  const auto lines = capture.events("credential_leftovers_removed");
  ASSERT_EQ(lines.size(), 1u);
  // Two leftovers were planted as files; the folder with a matching name must not be counted.
  EXPECT_NE(lines[0].line.find("count=2"), std::string::npos) << lines[0].line;
  EXPECT_EQ(read_text(*v, "finnhub.apiKey"), "<none>");
}

// The byte 0xFF never occurs in UTF-8. Writing takes the bytes as they are, reading refuses them
// with an error instead of an empty result, and contains_secret still reports the key, so the
// entry exists without being readable as text.
TEST_F(VaultTest, ValuesThatAreNotUtf8ReadAsFailures) {
  auto v = open_ok();
  const std::uint8_t bad[] = {'a', 0xFF, 'b'};
  ASSERT_TRUE(cv::write_secret(*v, "k", SecretBytes::copy_of(std::span<const std::uint8_t>(bad))));
  EXPECT_EQ(cv::read_secret(*v, "k").error(), CredentialVaultError::ReadFailed);
  EXPECT_TRUE(*cv::contains_secret(*v, "k"));
}

// Fixes both spellings of each error: the sentence for display and the identifier for diagnostics.
// A new error value needs a row here to be covered.
TEST(CredentialVaultError, TextsAndNames) {
  struct Case {
    CredentialVaultError e;
    std::string_view text;
    std::string_view name;
  } cases[] = {
      {CredentialVaultError::SystemCredentialStoreUnavailable, "operating-system credential store unavailable",
       "SystemCredentialStoreUnavailable"},
      {CredentialVaultError::InvalidMasterKey, "credential vault master key is invalid", "InvalidMasterKey"},
      {CredentialVaultError::SnapshotUnavailable, "credential snapshot unavailable", "SnapshotUnavailable"},
      {CredentialVaultError::ClientUnavailable, "credential vault client unavailable", "ClientUnavailable"},
      {CredentialVaultError::LockPoisoned, "credential vault lock poisoned", "LockPoisoned"},
      {CredentialVaultError::ReadFailed, "credential read failed", "ReadFailed"},
      {CredentialVaultError::WriteFailed, "credential write failed", "WriteFailed"},
      {CredentialVaultError::DeleteFailed, "credential deletion failed", "DeleteFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.e), c.text);
    EXPECT_EQ(diagnostic_name(c.e), c.name);
  }
}

}  // namespace
}  // namespace kova::app
