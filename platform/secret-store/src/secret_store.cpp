// Store, clients and the snapshot file: XChaCha20-Poly1305 over the whole serialised store,
// the file header authenticated with it, written through a temporary file and a rename.
#include "kova/secret_store/secret_store.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "kova/atomic_file/replace_file.hpp"

namespace kova::secret_store {

namespace {

// "KOVASS" and a format version; authenticated as associated data.
constexpr std::array<std::uint8_t, 8> magic = {'K', 'O', 'V', 'A', 'S', 'S', 0, 1};
// The nonce takes 24 bytes and the tag 16, so with the 8-byte header a snapshot is 48 bytes longer
// than its plain text.
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Far beyond what a credential store holds; keeps a foreign file from being read whole.
constexpr std::uintmax_t max_snapshot_bytes = 64u * 1024 * 1024;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Writes the lowest byte first and moves the caller's cursor on by four: 300 becomes 2C 01 00 00.
// There is no bounds check, so the caller must have sized the buffer beforehand, as commit does.
void put_u32(std::uint8_t*& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// A length prefix and then the raw bytes, the form Reader::bytes takes apart. An empty string is
// just four zero bytes.
void put_bytes(std::uint8_t*& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) {
    std::memcpy(out, bytes.data(), bytes.size());
  }
  out += bytes.size();
}

// Bounds-checked reader over the decrypted contents.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool u32(std::uint32_t& v) {
    // pos_ never passes the end of in_, so this subtraction cannot wrap around.
    if (in_.size() - pos_ < 4) {
      return false;
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= static_cast<std::uint32_t>(in_[pos_ + i]) << (8 * i);
    }
    pos_ += 4;
    return true;
  }
  bool bytes(std::span<const std::uint8_t>& out) {
    std::uint32_t n = 0;
    // The length comes from the file, so it is compared with what is left; adding it to pos_ first
    // could overflow where size_t has 32 bits.
    if (!u32(n) || in_.size() - pos_ < n) {
      return false;
    }
    // The result is a view into the input, not a copy, and lasts only as long as the decrypted
    // buffer.
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The temporary file of a commit: "<snapshot>.tmp-" and random digits.
constexpr std::string_view temp_infix = ".tmp-";

std::expected<void, StoreError> replace_file(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> contents) {
  // remove_commit_leftovers builds the same prefix to find these files, so the two must change
  // together. For "credentials.hold" it is "credentials.hold.tmp-".
  const std::string prefix = path.filename().string() + std::string(temp_infix);
  const std::string_view bytes(reinterpret_cast<const char*>(contents.data()), contents.size());
  if (!atomic_file::replace_file(path, bytes, {.mode = 0600, .prefix = prefix, .suffix = ""})) {
    return std::unexpected(StoreError::Io);
  }
  return {};
}

}  // namespace

std::string_view display_text(StoreError error) {
  // Without a default label the compiler can warn about an enumerator left out; the return after
  // the switch covers values outside the enumeration.
  switch (error) {
    case StoreError::CryptoUnavailable: return "crypto library unavailable";
    case StoreError::OutOfMemory: return "guarded memory unavailable";
    case StoreError::InvalidKey: return "snapshot key must be 32 bytes";
    case StoreError::Io: return "snapshot file could not be read or written";
    case StoreError::NotASnapshot: return "file is not a secret snapshot";
    case StoreError::Undecryptable: return "snapshot could not be decrypted";
    case StoreError::Malformed: return "snapshot contents are malformed";
    case StoreError::ClientMissing: return "secret store client missing";
    case StoreError::ClientExists: return "secret store client already loaded";
  }
  return "secret store error";
}

std::expected<KeyProvider, StoreError> KeyProvider::from_bytes(std::span<const std::uint8_t> key) {
  if (!sodium_ready()) {
    return std::unexpected(StoreError::CryptoUnavailable);
  }
  if (key.size() != key_size) {
    return std::unexpected(StoreError::InvalidKey);
  }
  SecretBytes copy = SecretBytes::copy_of(key);
  if (!copy.valid()) {
    return std::unexpected(StoreError::OutOfMemory);
  }
  // The key is sealed only after it has been copied in. The move into KeyProvider hands over the
  // pointer and the flag together, so the later wipe knows to lift the protection.
  copy.make_read_only();
  return KeyProvider(std::move(copy));
}

std::expected<std::optional<SecretBytes>, StoreError> Client::insert(
    std::string_view key, std::span<const std::uint8_t> value) {
  // Both copies that can fail are made before the map is touched, so OutOfMemory leaves the
  // entries as they were.
  SecretBytes stored = SecretBytes::copy_of(value);
  if (!stored.valid()) {
    return std::unexpected(StoreError::OutOfMemory);
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // The old value is moved out to the caller, not wiped here; it is wiped when the returned
    // buffer is destroyed. An empty optional means that the key was new.
    std::optional<SecretBytes> replaced(std::move(it->second));
    it->second = std::move(stored);
    return replaced;
  }
  SecretBytes stored_key = SecretBytes::copy_of(key);
  if (!stored_key.valid()) {
    return std::unexpected(StoreError::OutOfMemory);
  }
  entries_.emplace(std::move(stored_key), std::move(stored));
  return std::optional<SecretBytes>();
}

// Three outcomes: an error if the copy cannot be allocated, an empty optional if the key is
// absent, otherwise a copy that the caller owns and that later changes to the entry do not affect.
std::expected<std::optional<SecretBytes>, StoreError> Client::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::optional<SecretBytes>();
  }
  SecretBytes copy = SecretBytes::copy_of(it->second.bytes());
  if (!copy.valid()) {
    return std::unexpected(StoreError::OutOfMemory);
  }
  return std::optional<SecretBytes>(std::move(copy));
}

bool Client::contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

std::optional<SecretBytes> Client::remove(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  // The value has to leave the node before erase destroys it.
  std::optional<SecretBytes> removed(std::move(it->second));
  entries_.erase(it);
  return removed;
}

Store::Store() = default;
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

std::expected<Store, StoreError> Store::create() {
  if (!sodium_ready()) {
    return std::unexpected(StoreError::CryptoUnavailable);
  }
  return Store();
}

// Reads, authenticates and parses the whole file into a local map and replaces snapshot_ only at
// the end, so a failure at any step leaves the store as it was. Live clients are not touched, even
// on success.
std::expected<void, StoreError> Store::load_snapshot(const std::filesystem::path& path,
                                                     const KeyProvider& key) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    return std::unexpected(StoreError::Io);
  }
  // Checked before the allocation below, whose size is taken from the file.
  if (size > max_snapshot_bytes) {
    return std::unexpected(StoreError::NotASnapshot);
  }
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
  {
    std::ifstream in(path, std::ios::binary);
    // A file that shrank since its size was taken gives a short read and so Io. An empty file
    // reads zero bytes successfully and is turned away by the length check below.
    if (!in || !in.read(reinterpret_cast<char*>(file.data()),
                        static_cast<std::streamsize>(file.size()))) {
      return std::unexpected(StoreError::Io);
    }
  }
  // The length test must come first: it guarantees the eight bytes that std::equal reads and keeps
  // the size subtractions below from wrapping.
  if (file.size() < magic.size() + nonce_size + tag_size ||
      !std::equal(magic.begin(), magic.end(), file.begin())) {
    return std::unexpected(StoreError::NotASnapshot);
  }
  const std::uint8_t* nonce = file.data() + magic.size();
  const std::uint8_t* cipher = nonce + nonce_size;
  // What remains is the encrypted text with its tag: a 75-byte file leaves 43 bytes, of which 27
  // are plain text.
  const std::size_t cipher_size = file.size() - magic.size() - nonce_size;
  SecretBytes plain(cipher_size - tag_size);
  if (!plain.valid()) {
    return std::unexpected(StoreError::OutOfMemory);
  }
  // An empty plain text has no allocation; give the decryption a buffer it may write into.
  std::uint8_t none = 0;
  unsigned long long plain_size = 0;
  // The tag covers the cipher text and the header, so a wrong key and a damaged byte fail alike
  // here, and nothing is parsed before this check has passed.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.empty() ? &none : plain.data(), &plain_size, nullptr, cipher, cipher_size,
          magic.data(), magic.size(), nonce, key.key().data()) != 0) {
    return std::unexpected(StoreError::Undecryptable);
  }

  std::map<std::string, Client, std::less<>> clients;
  Reader reader(plain.bytes());
  std::uint32_t client_count = 0;
  if (!reader.u32(client_count)) {
    return std::unexpected(StoreError::Malformed);
  }
  for (std::uint32_t c = 0; c < client_count; ++c) {
    std::span<const std::uint8_t> name;
    std::uint32_t entry_count = 0;
    if (!reader.bytes(name) || !reader.u32(entry_count)) {
      return std::unexpected(StoreError::Malformed);
    }
    auto [slot, fresh] = clients.try_emplace(std::string(as_text(name)));
    // commit writes each client path once, so a repeated one means malformed contents.
    if (!fresh) {
      return std::unexpected(StoreError::Malformed);
    }
    for (std::uint32_t e = 0; e < entry_count; ++e) {
      std::span<const std::uint8_t> k;
      std::span<const std::uint8_t> v;
      if (!reader.bytes(k) || !reader.bytes(v)) {
        return std::unexpected(StoreError::Malformed);
      }
      // insert would quietly replace the earlier value, so a duplicate key has to be caught before
      // it.
      if (slot->second.contains(as_text(k))) {
        return std::unexpected(StoreError::Malformed);
      }
      auto inserted = slot->second.insert(as_text(k), v);
      if (!inserted) {
        return std::unexpected(inserted.error());
      }
    }
  }
  // Bytes left over after the last counted client are refused too.
  if (!reader.done()) {
    return std::unexpected(StoreError::Malformed);
  }
  snapshot_ = std::move(clients);
  return {};
}

std::expected<void, StoreError> Store::load_client(std::string_view client_path) {
  // This check must precede the extract: if the path were already live, the insert would fail and
  // the extracted node would be destroyed with its secrets.
  if (live_.find(client_path) != live_.end()) {
    return std::unexpected(StoreError::ClientExists);
  }
  auto found = snapshot_.find(client_path);
  if (found == snapshot_.end()) {
    return std::unexpected(StoreError::ClientMissing);
  }
  // The map node itself moves over, so no secret is copied and the client is in one map only.
  live_.insert(snapshot_.extract(found));
  return {};
}

std::expected<void, StoreError> Store::create_client(std::string_view client_path) {
  // Only live_ is consulted. A path still waiting in snapshot_ can therefore be created empty, and
  // the next commit writes the new client in place of the stored one.
  if (live_.find(client_path) != live_.end()) {
    return std::unexpected(StoreError::ClientExists);
  }
  live_.try_emplace(std::string(client_path));
  return {};
}

Client* Store::client(std::string_view client_path) {
  auto it = live_.find(client_path);
  // Null also for a client that is in the snapshot but was not loaded. The pointer refers to a map
  // node, so adding further clients does not invalidate it.
  return it == live_.end() ? nullptr : &it->second;
}

// Serialises both maps into one guarded buffer, encrypts it and replaces the file. Neither map
// changes, so a failed commit can be repeated. The list below only points into the maps, which
// must stay unmodified until the contents are written out.
std::expected<void, StoreError> Store::commit(const std::filesystem::path& path,
                                              const KeyProvider& key) const {
  // Live clients win over snapshot clients of the same path.
  std::vector<std::pair<std::string_view, const Client*>> clients;
  for (const auto& [name, client] : live_) {
    clients.emplace_back(name, &client);
  }
  for (const auto& [name, client] : snapshot_) {
    if (live_.find(name) == live_.end()) {
      clients.emplace_back(name, &client);
    }
  }
  // This sum must match the writes below byte for byte, since they are unchecked. Four bytes hold
  // the client count; each client adds its name, name length and entry count; each entry adds two
  // lengths and its data. Client "c" with "k" = "value" takes 4 + 9 + 14 = 27.
  std::size_t plain_size = 4;
  for (const auto& [name, client] : clients) {
    plain_size += 8 + name.size();
    for (const auto& [k, v] : client->entries_) {
      plain_size += 8 + k.size() + v.size();
    }
  }
  SecretBytes plain(plain_size);
  if (!plain.valid()) {
    return std::unexpected(StoreError::OutOfMemory);
  }
  std::uint8_t* out = plain.data();
  put_u32(out, static_cast<std::uint32_t>(clients.size()));
  for (const auto& [name, client] : clients) {
    put_bytes(out, name);
    put_u32(out, static_cast<std::uint32_t>(client->entries_.size()));
    for (const auto& [k, v] : client->entries_) {
      put_bytes(out, k.view());
      put_bytes(out, v.view());
    }
  }

  std::vector<std::uint8_t> file(magic.size() + nonce_size + plain_size + tag_size);
  std::copy(magic.begin(), magic.end(), file.begin());
  std::uint8_t* nonce = file.data() + magic.size();
  // Each commit draws a new nonce, as one must not repeat under the same key; at 24 random bytes a
  // repeat is negligible, so no counter is stored.
  randombytes_buf(nonce, nonce_size);
  unsigned long long cipher_size = 0;
  // Cipher text and tag go straight in behind the nonce and fill the file buffer exactly.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonce_size, &cipher_size, plain.data(),
                                             plain_size, magic.data(), magic.size(), nullptr,
                                             nonce, key.key().data());
  return replace_file(path, file);
}

// Deletes temporary files that an interrupted commit left beside the snapshot and returns how many
// went. A regular file is picked by its name alone, so call this while no commit to the same path
// is running. If the folder cannot be read, the count so far is returned.
std::size_t Store::remove_commit_leftovers(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(temp_infix);
  // A bare file name has an empty parent path, which cannot be opened as a folder.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must go on after the prefix, so a file called exactly "<snapshot>.tmp-" is kept.
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    struct stat st {};
    // Only files: a link or a folder of that name is not ours to remove.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace kova::secret_store
