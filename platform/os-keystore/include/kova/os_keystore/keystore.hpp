// The operating system's secret store, holding one raw secret per entry: the desktop's
// Secret Service, or a key file readable only by the user where no Secret Service answers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kova/secret_store/secret_bytes.hpp"

namespace kova::os_keystore {

enum class KeystoreError : std::uint8_t {
  Unavailable,  // the store cannot be reached or the entry cannot be opened
  ReadFailed,   // the entry exists but could not be read
  WriteFailed,  // the secret could not be stored
};

std::string_view display_text(KeystoreError error);

// One entry: a service name and an account name.
struct EntryName {
  std::string service;
  std::string account;
};

class Keystore {
 public:
  virtual ~Keystore() = default;
  // The entry's secret as raw bytes, or nothing when the entry does not exist. A store that
  // cannot tell (locked, not answering) fails: only "nothing" may lead to a new key.
  virtual std::expected<std::optional<secret_store::SecretBytes>, KeystoreError> read() = 0;
  // Stores (or replaces) the entry's secret.
  virtual std::expected<void, KeystoreError> store(std::span<const std::uint8_t> secret) = 0;
  // "secret-service" or "key-file", for log lines.
  virtual std::string_view kind() const = 0;
};

// The entry in the desktop's Secret Service; Unavailable when none answers on the session bus.
std::expected<std::unique_ptr<Keystore>, KeystoreError> secret_service_keystore(EntryName entry);

// A key file: created with mode 0600, replaced atomically; a file that others may read is
// narrowed to 0600 with a warning; a file owned by someone else, a link or a folder is refused.
// Where `path` holds no key and `former` (the key file's earlier place, if any) does, the key is
// taken from there and moved to `path`: written there first, then removed from its old place.
std::unique_ptr<Keystore> key_file_keystore(std::filesystem::path path, std::filesystem::path former = {});

// The key file of a data root: "vault-key" inside it, so that the root opens with its key by
// whatever path it is reached (a link, a bind mount), and goes where the root goes.
std::filesystem::path key_file_in(const std::filesystem::path& data_root);
// Where the key file stood before: "<data root>.vault-key" beside the root, named from its path.
std::filesystem::path key_file_beside(const std::filesystem::path& data_root);

// The primary store, backed by the key file (with its former place): a key the primary answers
// it does not hold is taken from the file when the file has one (a primary that fails to read,
// locked or silent, fails the read); a key the primary refuses to store goes to the file.
std::unique_ptr<Keystore> with_key_file(std::unique_ptr<Keystore> primary, std::filesystem::path key_file,
                                        std::filesystem::path former = {});

// The Secret Service entry when one answers (a key file already kept for the data root is
// still read when the Secret Service holds no entry, so that a key kept while the service
// was away is not lost); otherwise the key file, with a warning in the log.
std::unique_ptr<Keystore> open_keystore(EntryName entry, const std::filesystem::path& key_file,
                                        const std::filesystem::path& former = {});

}  // namespace kova::os_keystore
