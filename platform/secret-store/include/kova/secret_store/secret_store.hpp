// The encrypted secret store: named clients of key-value secrets held in guarded memory,
// saved as one authenticated, encrypted snapshot file that is replaced atomically.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/secret_store/secret_bytes.hpp"

namespace kova::secret_store {

enum class StoreError : std::uint8_t {
  CryptoUnavailable,  // the crypto library could not start
  OutOfMemory,        // guarded memory could not be allocated
  InvalidKey,         // a key provider was made from other than 32 bytes
  Io,                 // the snapshot file could not be read or written
  NotASnapshot,       // the file does not start like a snapshot of this store
  Undecryptable,      // wrong key, or the file was damaged or altered
  Malformed,          // decrypted contents that are not a valid snapshot
  ClientMissing,      // no such client in the snapshot or the store
  ClientExists,       // a client of that path is already loaded
};

// Short lower-case phrase for logs.
std::string_view display_text(StoreError error);

inline constexpr std::size_t key_size = 32;

// The key that encrypts snapshots: 32 bytes in guarded memory, read-only, zeroed on release.
class KeyProvider {
 public:
  static std::expected<KeyProvider, StoreError> from_bytes(std::span<const std::uint8_t> key);

  KeyProvider(KeyProvider&&) noexcept = default;
  KeyProvider& operator=(KeyProvider&&) noexcept = default;

  std::span<const std::uint8_t> key() const noexcept { return key_.bytes(); }

 private:
  explicit KeyProvider(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

// Orders guarded keys by their bytes and finds them by plain text.
struct SecretLess {
  using is_transparent = void;
  bool operator()(const SecretBytes& a, const SecretBytes& b) const noexcept {
    return a.view() < b.view();
  }
  bool operator()(const SecretBytes& a, std::string_view b) const noexcept { return a.view() < b; }
  bool operator()(std::string_view a, const SecretBytes& b) const noexcept { return a < b.view(); }
};

// One client's key-value store. Keys and values are bytes; entries never expire.
class Client {
 public:
  // Stores a copy of value under key; answers the value it replaced.
  std::expected<std::optional<SecretBytes>, StoreError> insert(std::string_view key,
                                                               std::span<const std::uint8_t> value);
  // A copy of the stored value, or nothing.
  std::expected<std::optional<SecretBytes>, StoreError> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Takes the value out; answers it, or nothing when the key was absent.
  std::optional<SecretBytes> remove(std::string_view key);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  friend class Store;
  std::map<SecretBytes, SecretBytes, SecretLess> entries_;
};

// The store: clients loaded from a snapshot or created, committed together. Clients of a
// snapshot that were never loaded are kept and written back unchanged by every commit.
// Not synchronised: its owner serialises access.
class Store {
 public:
  Store();
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  // An empty store; fails only when the crypto library cannot start.
  static std::expected<Store, StoreError> create();

  // Decrypts the snapshot file; its clients become loadable. Replaces what an earlier load
  // brought; live clients are kept.
  std::expected<void, StoreError> load_snapshot(const std::filesystem::path& path,
                                                const KeyProvider& key);
  // Moves a client of the loaded snapshot into the live store.
  std::expected<void, StoreError> load_client(std::string_view client_path);
  // A new empty live client.
  std::expected<void, StoreError> create_client(std::string_view client_path);
  // A live client, or null.
  Client* client(std::string_view client_path);

  // Writes every client (live ones and unloaded snapshot ones) into the snapshot file:
  // a temporary file beside it, flushed to disk, renamed over it, and the folder flushed.
  // On failure the old file is untouched.
  std::expected<void, StoreError> commit(const std::filesystem::path& path,
                                         const KeyProvider& key) const;

  // Removes the temporary files that commits to this snapshot path left behind when they were
  // cut short (a killed process): whole snapshots that may hold secrets deleted since. Call it
  // only while no commit to the path runs. Answers how many were removed.
  static std::size_t remove_commit_leftovers(const std::filesystem::path& path);

 private:
  std::map<std::string, Client, std::less<>> live_;
  std::map<std::string, Client, std::less<>> snapshot_;
};

}  // namespace kova::secret_store
