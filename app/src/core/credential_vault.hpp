// The credential vault: every secret the workstation keeps for its user, encrypted in
// "credentials.hold" under a master key held by the operating system's secret store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kova/os_keystore/keystore.hpp"
#include "kova/secret_store/secret_store.hpp"

namespace kova::app {

enum class CredentialVaultError : std::uint8_t {
  SystemCredentialStoreUnavailable,  // the OS secret store cannot be opened, read or written
  InvalidMasterKey,                  // the stored master key is not 32 bytes
  SnapshotUnavailable,               // the snapshot cannot be loaded, moved aside or committed
  ClientUnavailable,                 // the vault's client is not loaded
  LockPoisoned,                      // an earlier operation failed half-way
  ReadFailed,                        // a value could not be read (or is not UTF-8)
  WriteFailed,                       // a value could not be stored in memory
  DeleteFailed,                      // a value could not be removed in memory
};

// The fixed text of the kind, e.g. "credential snapshot unavailable".
std::string_view display_text(CredentialVaultError error);
// The kind's name, e.g. "SnapshotUnavailable".
std::string_view diagnostic_name(CredentialVaultError error);

inline constexpr std::string_view credential_snapshot_file = "credentials.hold";
inline constexpr std::string_view credential_client_path = "kova-provider-credentials";
// The master key's entry in the OS secret store; fixed for the life of an installation.
inline constexpr std::string_view master_key_service = "com.kova.zirurur.credential-vault";
inline constexpr std::string_view master_key_account = "provider-credentials-v1";

class CredentialVault;

namespace credential_vault {

// Opens the vault of a data root with the desktop's secret store (or the key file in the data
// root when no Secret Service answers).
std::expected<std::shared_ptr<CredentialVault>, CredentialVaultError> open(
    const std::filesystem::path& data_root);
// Same, with the given keystore (tests).
std::expected<std::shared_ptr<CredentialVault>, CredentialVaultError> open(
    const std::filesystem::path& data_root, os_keystore::Keystore& keystore);

// The start-up text of a failed opening: the kind's text, or, when the data root's file system
// refuses writes (full, read-only, not writable), what is wrong with it, since that is the cause
// the user can act on.
std::string open_failure_text(CredentialVaultError error, const std::filesystem::path& data_root);

// Stores value under key and commits; the vault takes the value over and wipes it. When the
// commit fails the change is undone in memory as well.
std::expected<void, CredentialVaultError> write_secret(CredentialVault& vault, std::string_view key,
                                                       secret_store::SecretBytes value);
// The value (UTF-8 text in guarded memory), or nothing when the key holds none.
std::expected<std::optional<secret_store::SecretBytes>, CredentialVaultError> read_secret(
    CredentialVault& vault, std::string_view key);
// Removes the key and commits (also when it held nothing); a failed commit restores it.
std::expected<void, CredentialVaultError> delete_secret(CredentialVault& vault, std::string_view key);
std::expected<bool, CredentialVaultError> contains_secret(CredentialVault& vault, std::string_view key);

}  // namespace credential_vault

class CredentialVault {
 public:
  CredentialVault(std::filesystem::path snapshot_path, secret_store::KeyProvider key,
                  secret_store::Store store)
      : snapshot_path_(std::move(snapshot_path)), key_(std::move(key)), store_(std::move(store)) {}

  const std::filesystem::path& snapshot_path() const { return snapshot_path_; }

 private:
  friend std::expected<void, CredentialVaultError> credential_vault::write_secret(
      CredentialVault&, std::string_view, secret_store::SecretBytes);
  friend std::expected<std::optional<secret_store::SecretBytes>, CredentialVaultError>
  credential_vault::read_secret(CredentialVault&, std::string_view);
  friend std::expected<void, CredentialVaultError> credential_vault::delete_secret(
      CredentialVault&, std::string_view);
  friend std::expected<bool, CredentialVaultError> credential_vault::contains_secret(
      CredentialVault&, std::string_view);

  std::mutex mutex_;
  bool poisoned_ = false;
  std::filesystem::path snapshot_path_;
  secret_store::KeyProvider key_;
  secret_store::Store store_;
};

}  // namespace kova::app
