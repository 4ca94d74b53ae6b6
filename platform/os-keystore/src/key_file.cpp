// The key file form of the keystore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kova/atomic_file/private_folder.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/log/log.hpp"
#include "kova/os_keystore/keystore.hpp"

namespace kova::os_keystore {

namespace {

// A master key is 32 bytes; anything far larger is not one of ours.
constexpr std::size_t max_secret_bytes = 4096;

// The key's temporaries carry the writer's id: those a killed run left (with a key in them) go
// when the key file is next opened.
atomic_file::ReplaceOptions temporary_options(const std::filesystem::path& path) {
  return {.mode = 0600, .prefix = path.filename().string() + ".tmp-", .suffix = "", .owner_marked = true};
}

// The key at `path`: nothing when no file stands there.
std::expected<std::optional<secret_store::SecretBytes>, KeystoreError> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::optional<secret_store::SecretBytes>();
    }
    return std::unexpected(KeystoreError::ReadFailed);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > max_secret_bytes) {
    return std::unexpected(KeystoreError::ReadFailed);
  }
  if ((st.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
    log::warn("kova.credentials", "key_file_permissions_narrowed", {{"path", path.string()}});
  }
  secret_store::SecretBytes secret(static_cast<std::size_t>(st.st_size));
  if (!secret.valid()) {
    return std::unexpected(KeystoreError::ReadFailed);
  }
  std::size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(KeystoreError::ReadFailed);
    }
    got += static_cast<std::size_t>(n);
  }
  return std::optional<secret_store::SecretBytes>(std::move(secret));
}

class KeyFile final : public Keystore {
 public:
  KeyFile(std::filesystem::path path, std::filesystem::path former) : path_(std::move(path)), former_(std::move(former)) {
    (void)atomic_file::remove_leftover_temporaries(path_, temporary_options(path_));
    if (!former_.empty()) (void)atomic_file::remove_leftover_temporaries(former_, temporary_options(former_));
  }

  std::expected<std::optional<secret_store::SecretBytes>, KeystoreError> read() override {
    auto found = read_key_file(path_);
    if (!found || found->has_value() || former_.empty()) {
      return found;
    }
    // A key kept where the file stood before: moved here, so that it is found by this name from
    // now on. Where it cannot be written here (a read-only disk), it is read from there again.
    auto earlier = read_key_file(former_);
    if (!earlier || !earlier->has_value()) {
      return earlier;
    }
    if (store(earlier->value().bytes())) {
      std::error_code ec;
      std::filesystem::remove(former_, ec);
      log::info("kova.credentials", "key_file_moved", {{"from", former_.string()}, {"to", path_.string()}});
    } else if (auto here = read_key_file(path_); here && here->has_value()) {
      return here;  // another writer's key took the place first: that one is the key now
    }
    return earlier;
  }

  std::expected<void, KeystoreError> store(std::span<const std::uint8_t> secret) override {
    if (path_.has_parent_path()) {
      (void)atomic_file::create_private_folders(path_.parent_path());
    }
    // Created 0600 under a name of its own: nothing put beside the key file is written through.
    // A key is only ever stored where none stands: one that is there (another writer's, or one
    // that could not be read) is never replaced, since the snapshot it opens would be lost.
    const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
    auto options = temporary_options(path_);
    options.replace_existing = false;
    if (!atomic_file::replace_file(path_, bytes, options)) {
      return std::unexpected(KeystoreError::WriteFailed);
    }
    return {};
  }

  std::string_view kind() const override { return "key-file"; }

 private:
  std::filesystem::path path_;
  std::filesystem::path former_;
};

// The Secret Service first; the key file only for an entry the service does not hold.
class WithKeyFile final : public Keystore {
 public:
  WithKeyFile(std::unique_ptr<Keystore> primary, std::filesystem::path key_file, std::filesystem::path former)
      : primary_(std::move(primary)), file_(std::move(key_file), std::move(former)) {}

  // Only a primary that answers "no entry" sends the read to the file: one that is locked or
  // does not answer fails the read, so that no new key is made while the real one is out of reach.
  std::expected<std::optional<secret_store::SecretBytes>, KeystoreError> read() override {
    auto found = primary_->read();
    if (!found || found->has_value()) {
      return found;
    }
    auto from_file = file_.read();
    if (from_file && from_file->has_value()) {
      log::warn("kova.credentials", "master_key_read_from_key_file", {});
      return from_file;
    }
    return found;
  }
  // A Secret Service that refuses the entry (a locked keyring whose prompt was dismissed, say)
  // must not keep the application from starting: the key file takes the key, with a warning.
  std::expected<void, KeystoreError> store(std::span<const std::uint8_t> secret) override {
    if (auto stored = primary_->store(secret); stored) {
      return stored;
    }
    log::warn("kova.credentials", "secret_service_store_failed", {{"fallback", "key_file"}});
    return file_.store(secret);
  }
  std::string_view kind() const override { return primary_->kind(); }

 private:
  std::unique_ptr<Keystore> primary_;
  KeyFile file_;
};

}  // namespace

std::string_view display_text(KeystoreError error) {
  switch (error) {
    case KeystoreError::Unavailable: return "secret store unavailable";
    case KeystoreError::ReadFailed: return "secret could not be read";
    case KeystoreError::WriteFailed: return "secret could not be stored";
  }
  return "secret store error";
}

std::unique_ptr<Keystore> key_file_keystore(std::filesystem::path path, std::filesystem::path former) {
  return std::make_unique<KeyFile>(std::move(path), std::move(former));
}

std::filesystem::path key_file_in(const std::filesystem::path& data_root) { return data_root / "vault-key"; }

std::filesystem::path key_file_beside(const std::filesystem::path& data_root) {
  std::filesystem::path root = data_root.lexically_normal();
  if (!root.has_filename() && root.has_parent_path()) {
    root = root.parent_path();
  }
  return root.parent_path() / (root.filename().string() + ".vault-key");
}

std::unique_ptr<Keystore> with_key_file(std::unique_ptr<Keystore> primary, std::filesystem::path key_file,
                                        std::filesystem::path former) {
  return std::make_unique<WithKeyFile>(std::move(primary), std::move(key_file), std::move(former));
}

std::unique_ptr<Keystore> open_keystore(EntryName entry, const std::filesystem::path& key_file,
                                        const std::filesystem::path& former) {
  auto service = secret_service_keystore(std::move(entry));
  if (service) {
    return with_key_file(std::move(*service), key_file, former);
  }
  log::warn("kova.credentials", "secret_service_unavailable",
            {{"fallback", "key_file"}, {"path", key_file.string()}});
  return key_file_keystore(key_file, former);
}

}  // namespace kova::os_keystore
