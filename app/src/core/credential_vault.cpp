// Opening the credential vault and its four operations.
#include "core/credential_vault.hpp"

#include <sodium.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include "kova/log/log.hpp"
#include "core/utf8.hpp"

namespace kova::app {

namespace fs = std::filesystem;
namespace ss = kova::secret_store;

namespace {

constexpr std::string_view kTarget = "kova.credentials";

using Error = CredentialVaultError;

// Keeps a snapshot that cannot be opened instead of overwriting it: the user (or support) can
// still recover it with its old key. The vault then starts empty.
std::expected<void, Error> move_aside(const fs::path& snapshot, std::string_view reason) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto seconds = now.time_since_epoch().count();
  fs::path target = snapshot;
  target += ".unreadable-" + std::to_string(seconds);
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec) && n < 100; ++n) {
    target = snapshot;
    target += ".unreadable-" + std::to_string(seconds) + "-" + std::to_string(n);
  }
  fs::rename(snapshot, target, ec);
  if (ec) {
    log::error(kTarget, "credential_snapshot_unusable",
               {{"reason", reason}, {"path", snapshot.string()}, {"moved", false}});
    return std::unexpected(Error::SnapshotUnavailable);
  }
  log::error(kTarget, "credential_snapshot_moved_aside",
             {{"reason", reason},
              {"path", snapshot.string()},
              {"moved_to", target.string()},
              {"effect", "stored credentials must be entered again"}});
  return {};
}

// Runs an operation under the vault's lock; a failure half-way poisons the vault.
template <class F>
auto locked(std::mutex& mutex, bool& poisoned, F&& body) -> decltype(body()) {
  std::lock_guard lock(mutex);
  if (poisoned) {
    return std::unexpected(Error::LockPoisoned);
  }
  try {
    return body();
  } catch (...) {
    poisoned = true;
    return std::unexpected(Error::LockPoisoned);
  }
}

}  // namespace

std::string_view display_text(CredentialVaultError error) {
  switch (error) {
    case Error::SystemCredentialStoreUnavailable: return "operating-system credential store unavailable";
    case Error::InvalidMasterKey: return "credential vault master key is invalid";
    case Error::SnapshotUnavailable: return "credential snapshot unavailable";
    case Error::ClientUnavailable: return "credential vault client unavailable";
    case Error::LockPoisoned: return "credential vault lock poisoned";
    case Error::ReadFailed: return "credential read failed";
    case Error::WriteFailed: return "credential write failed";
    case Error::DeleteFailed: return "credential deletion failed";
  }
  return "credential vault error";
}

std::string_view diagnostic_name(CredentialVaultError error) {
  switch (error) {
    case Error::SystemCredentialStoreUnavailable: return "SystemCredentialStoreUnavailable";
    case Error::InvalidMasterKey: return "InvalidMasterKey";
    case Error::SnapshotUnavailable: return "SnapshotUnavailable";
    case Error::ClientUnavailable: return "ClientUnavailable";
    case Error::LockPoisoned: return "LockPoisoned";
    case Error::ReadFailed: return "ReadFailed";
    case Error::WriteFailed: return "WriteFailed";
    case Error::DeleteFailed: return "DeleteFailed";
  }
  return "CredentialVaultError";
}

namespace credential_vault {

std::expected<std::shared_ptr<CredentialVault>, CredentialVaultError> open(const fs::path& data_root) {
  auto keystore = os_keystore::open_keystore({std::string(master_key_service), std::string(master_key_account)},
                                             os_keystore::key_file_in(data_root),
                                             os_keystore::key_file_beside(data_root));
  return open(data_root, *keystore);
}

std::expected<std::shared_ptr<CredentialVault>, CredentialVaultError> open(
    const fs::path& data_root, os_keystore::Keystore& keystore) {
  const fs::path snapshot = data_root / std::string(credential_snapshot_file);
  std::error_code ec;
  const bool snapshot_exists = fs::exists(snapshot, ec);

  // The master key: the stored one, or a new one for a new installation.
  auto stored = keystore.read();
  if (!stored) {
    return std::unexpected(Error::SystemCredentialStoreUnavailable);
  }
  ss::SecretBytes master;
  bool fresh_key = false;
  if (stored->has_value()) {
    master = std::move(**stored);
    if (master.size() != ss::key_size) {
      return std::unexpected(Error::InvalidMasterKey);  // the buffer wipes itself
    }
  } else {
    master = ss::SecretBytes(ss::key_size);
    if (!master.valid() || sodium_init() < 0) {
      return std::unexpected(Error::SystemCredentialStoreUnavailable);
    }
    randombytes_buf(master.data(), master.size());
    fresh_key = true;
  }

  auto key = ss::KeyProvider::from_bytes(master.bytes());
  if (!key) {
    return std::unexpected(Error::SnapshotUnavailable);
  }
  auto store = ss::Store::create();
  if (!store) {
    return std::unexpected(Error::SnapshotUnavailable);
  }

  // A snapshot without its key can never be opened again: keep it aside rather than fail every
  // start, and say so. The same for a snapshot that does not open with the stored key.
  bool loaded = false;
  if (snapshot_exists && fresh_key) {
    if (auto moved = move_aside(snapshot, "master_key_missing"); !moved) {
      return std::unexpected(moved.error());
    }
  } else if (snapshot_exists) {
    auto load = store->load_snapshot(snapshot, *key);
    if (load) {
      loaded = true;
    } else if (load.error() == ss::StoreError::Io || load.error() == ss::StoreError::OutOfMemory) {
      // Possibly passing (permissions, memory): fail now, touch nothing.
      return std::unexpected(Error::SnapshotUnavailable);
    } else if (auto moved = move_aside(snapshot, ss::display_text(load.error())); !moved) {
      return std::unexpected(moved.error());
    }
  }

  if (fresh_key) {
    if (!keystore.store(master.bytes())) {
      return std::unexpected(Error::SystemCredentialStoreUnavailable);
    }
  }
  master.wipe();

  bool client_loaded = loaded && store->load_client(credential_client_path).has_value();
  if (!client_loaded) {
    if (!store->create_client(credential_client_path)) {
      return std::unexpected(Error::ClientUnavailable);
    }
    if (!store->commit(snapshot, *key)) {
      return std::unexpected(Error::SnapshotUnavailable);
    }
  }
  // Whichever commit of an earlier run counted has been renamed into place by now; what is left
  // of the others are whole snapshots, possibly with secrets deleted or replaced since.
  if (const auto removed = ss::Store::remove_commit_leftovers(snapshot); removed > 0) {
    log::warn(kTarget, "credential_leftovers_removed", {{"count", static_cast<std::uint64_t>(removed)}});
  }
  return std::make_shared<CredentialVault>(snapshot, std::move(*key), std::move(*store));
}

std::string open_failure_text(CredentialVaultError error, const fs::path& data_root) {
  std::string text(display_text(error));
  // Only the kinds a refused write can cause: the key file, the snapshot and its commit.
  if (error != Error::SystemCredentialStoreUnavailable && error != Error::SnapshotUnavailable) return text;
  struct statvfs fs_info {};
  if (::statvfs(data_root.c_str(), &fs_info) == 0) {
    if ((fs_info.f_flag & ST_RDONLY) != 0) {
      return "the data folder " + data_root.string() + " is on a read-only file system, so the credential vault " +
             "cannot be written (" + text + ")";
    }
    // Less room than one snapshot commit needs.
    constexpr unsigned long long min_free = 64 * 1024;
    const auto free_bytes = static_cast<unsigned long long>(fs_info.f_bavail) * fs_info.f_frsize;
    if (free_bytes < min_free) {
      return "the disk holding " + data_root.string() + " is full (" + std::to_string(free_bytes) +
             " bytes free), so the credential vault cannot be written (" + text + ")";
    }
  }
  if (::access(data_root.c_str(), W_OK) != 0) {
    return "the data folder " + data_root.string() + " is not writable, so the credential vault cannot be written (" +
           text + ")";
  }
  return text;
}

std::expected<void, CredentialVaultError> write_secret(CredentialVault& vault, std::string_view key,
                                                       ss::SecretBytes value) {
  return locked(vault.mutex_, vault.poisoned_, [&]() -> std::expected<void, Error> {
    auto* client = vault.store_.client(credential_client_path);
    if (client == nullptr) {
      return std::unexpected(Error::ClientUnavailable);
    }
    auto replaced = client->insert(key, value.bytes());
    value.wipe();
    if (!replaced) {
      return std::unexpected(Error::WriteFailed);
    }
    if (!vault.store_.commit(vault.snapshot_path_, vault.key_)) {
      // Nothing that is not on disk stays live.
      if (replaced->has_value()) {
        if (!client->insert(key, (*replaced)->bytes())) {
          vault.poisoned_ = true;
        }
      } else {
        client->remove(key);
      }
      return std::unexpected(Error::SnapshotUnavailable);
    }
    return {};
  });
}

std::expected<std::optional<ss::SecretBytes>, CredentialVaultError> read_secret(CredentialVault& vault,
                                                                                 std::string_view key) {
  return locked(vault.mutex_, vault.poisoned_,
                [&]() -> std::expected<std::optional<ss::SecretBytes>, Error> {
                  auto* client = vault.store_.client(credential_client_path);
                  if (client == nullptr) {
                    return std::unexpected(Error::ClientUnavailable);
                  }
                  auto value = client->get(key);
                  if (!value) {
                    return std::unexpected(Error::ReadFailed);
                  }
                  if (value->has_value() && !utf8::valid((*value)->view())) {
                    return std::unexpected(Error::ReadFailed);
                  }
                  return std::move(*value);
                });
}

std::expected<void, CredentialVaultError> delete_secret(CredentialVault& vault, std::string_view key) {
  return locked(vault.mutex_, vault.poisoned_, [&]() -> std::expected<void, Error> {
    auto* client = vault.store_.client(credential_client_path);
    if (client == nullptr) {
      return std::unexpected(Error::ClientUnavailable);
    }
    auto removed = client->remove(key);
    if (!vault.store_.commit(vault.snapshot_path_, vault.key_)) {
      if (removed && !client->insert(key, removed->bytes())) {
        vault.poisoned_ = true;
      }
      return std::unexpected(Error::SnapshotUnavailable);
    }
    return {};
  });
}

std::expected<bool, CredentialVaultError> contains_secret(CredentialVault& vault, std::string_view key) {
  return locked(vault.mutex_, vault.poisoned_, [&]() -> std::expected<bool, Error> {
    auto* client = vault.store_.client(credential_client_path);
    if (client == nullptr) {
      return std::unexpected(Error::ClientUnavailable);
    }
    return client->contains(key);
  });
}

}  // namespace credential_vault

}  // namespace kova::app
