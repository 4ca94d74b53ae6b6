// The Secret Service form of the keystore, through libsecret on the session bus. libsecret (and
// the GLib, GIO and libgcrypt beneath it) is opened when the store is first asked for rather
// than linked: a process that never reaches the keyring does not load a dozen libraries before
// main.
#include <libsecret/secret.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "kova/dynlib/library.hpp"
#include "kova/log/log.hpp"
#include "kova/os_keystore/keystore.hpp"

namespace kova::os_keystore {

namespace {

// Keeps one secret per service and account pair in the desktop keyring, calling libsecret through
// a table of function pointers filled at run time. The factory at the end loads that table,
// connects to the service and hands the connection to a keystore object. Reads and stores then
// build a lookup table from the entry's two names, make one blocking call and turn the outcome
// into a KeystoreError. The function table is shared by the whole process and has to be loaded
// before anything else here runs, since the other helpers use it without a check.
struct SecretLibrary {
  decltype(&::secret_attributes_build) attributes_build;
  decltype(&::secret_item_get_locked) item_get_locked;
  decltype(&::secret_item_get_secret) item_get_secret;
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_service_search_sync) service_search_sync;
  decltype(&::secret_service_store_sync) service_store_sync;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_unref) value_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_list_free_full) list_free_full;
  decltype(&::g_object_unref) object_unref;
};

// The individual resolve calls are not checked; finish() is the one test that stands between them
// and handing out the table.
std::expected<SecretLibrary, std::string> open_secret_library() {
  auto opened = dynlib::Library::open("libsecret-1.so.0");
  if (!opened) return std::unexpected(std::move(opened.error()));
  SecretLibrary lib{};
  opened->resolve("secret_attributes_build", lib.attributes_build);
  opened->resolve("secret_item_get_locked", lib.item_get_locked);
  opened->resolve("secret_item_get_secret", lib.item_get_secret);
  opened->resolve("secret_service_get_sync", lib.service_get_sync);
  opened->resolve("secret_service_search_sync", lib.service_search_sync);
  opened->resolve("secret_service_store_sync", lib.service_store_sync);
  opened->resolve("secret_value_get", lib.value_get);
  opened->resolve("secret_value_new", lib.value_new);
  opened->resolve("secret_value_unref", lib.value_unref);
  // GLib's, found through libsecret's dependencies.
  opened->resolve("g_error_free", lib.error_free);
  opened->resolve("g_hash_table_unref", lib.hash_table_unref);
  opened->resolve("g_list_free_full", lib.list_free_full);
  opened->resolve("g_object_unref", lib.object_unref);
  if (auto resolved = opened->finish(); !resolved) return std::unexpected(std::move(resolved.error()));
  return lib;
}

// libsecret, opened once; nothing when it cannot be (logged once).
const SecretLibrary* secret_library() {
  // A failed load is remembered as well: lib stays empty, and later calls return null without
  // another attempt or another log line.
  static std::once_flag once;
  static std::optional<SecretLibrary> lib;
  std::call_once(once, [] {
    auto opened = open_secret_library();
    if (opened) {
      lib = *opened;
    } else {
      log::warn("kova.credentials", "secret_library_unavailable", {{"error", opened.error()}});
    }
  });
  return lib ? &*lib : nullptr;
}

// The opened library: only behind a successful secret_library().
const SecretLibrary& libsecret() { return *secret_library(); }

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built;
    // Zeroing leaves the name of the attribute after "account" null, which is how libsecret finds
    // the end of the list.
    std::memset(&built, 0, sizeof built);
    // The schema name takes part in matching because the flags are SECRET_SCHEMA_NONE, so changing
    // it would make entries already stored impossible to find.
    built.name = "com.kova.zirurur.MasterKey";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0].name = "service";
    built.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    built.attributes[1].name = "account";
    built.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return built;
  }();
  return &s;
}

// Owns one reference to the hash table for the length of a call. Copying is deleted because two
// owners would release the same reference twice.
struct Attributes {
  GHashTable* table;
  // The attribute names must be those declared in schema(), and the closing nullptr ends the
  // variable argument list.
  explicit Attributes(const EntryName& e)
      : table(libsecret().attributes_build(schema(), "service", e.service.c_str(), "account",
                                      e.account.c_str(), nullptr)) {}
  ~Attributes() { libsecret().hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class SecretServiceKeystore final : public Keystore {
 public:
  // Takes over the caller's reference to the service, which the destructor releases.
  SecretServiceKeystore(SecretService* service, EntryName entry)
      : service_(service), entry_(std::move(entry)) {}
  ~SecretServiceKeystore() override { libsecret().object_unref(service_); }
  SecretServiceKeystore(const SecretServiceKeystore&) = delete;
  SecretServiceKeystore& operator=(const SecretServiceKeystore&) = delete;

  // "No item" only when the service searched every collection, locked ones included, and
  // found none: a locked keyring (its prompt dismissed) or a service that does not answer is an
  // error, never taken for a fresh installation.
  std::expected<std::optional<secret_store::SecretBytes>, KeystoreError> read() override {
    Attributes attributes(entry_);
    GError* error = nullptr;
    // UNLOCK lets the service ask the user to open a locked keyring, and LOAD_SECRETS fetches the
    // secrets with the items; without it the value taken below would be null.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = libsecret().service_search_sync(service_, schema(), attributes.table, flags, nullptr, &error);
    // Checked before the empty list, because a failed search can also return null and would
    // otherwise pass for "no entry".
    if (error != nullptr) {
      libsecret().error_free(error);
      libsecret().list_free_full(items, libsecret().object_unref);
      return std::unexpected(KeystoreError::Unavailable);
    }
    if (items == nullptr) {
      return std::optional<secret_store::SecretBytes>();
    }
    // Only the first match is used, even if the search returned several.
    auto* item = static_cast<SecretItem*>(items->data);
    // The getter returns a reference of its own, so the value outlives the item list freed on the
    // next line.
    SecretValue* value = libsecret().item_get_locked(item) ? nullptr : libsecret().item_get_secret(item);
    libsecret().list_free_full(items, libsecret().object_unref);
    if (value == nullptr) {
      return std::unexpected(KeystoreError::Unavailable);  // the entry exists but stays locked
    }
    gsize length = 0;
    const gchar* bytes = libsecret().value_get(value, &length);
    // Copied before the unref below, since the bytes belong to the value and may go with it.
    auto secret = secret_store::SecretBytes::copy_of(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes), length));
    libsecret().value_unref(value);
    if (!secret.valid()) {
      return std::unexpected(KeystoreError::ReadFailed);
    }
    return std::optional<secret_store::SecretBytes>(std::move(secret));
  }

  std::expected<void, KeystoreError> store(std::span<const std::uint8_t> secret) override {
    Attributes attributes(entry_);
    // The length is passed explicitly, so a key containing zero bytes is stored whole instead of
    // ending at the first one.
    SecretValue* value = libsecret().value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    // For display in keyring tools only; lookups go by the attributes. Service "app" and account
    // "main" give "app (main)".
    const std::string label = entry_.service + " (" + entry_.account + ")";
    GError* error = nullptr;
    // An item in the collection with the same attributes is replaced, so storing again does not
    // pile up duplicates.
    const gboolean ok =
        libsecret().service_store_sync(service_, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &error);
    // Released before the result is looked at, so that success and failure both let go of it.
    libsecret().value_unref(value);
    if (error != nullptr) {
      libsecret().error_free(error);
    }
    if (!ok) {
      return std::unexpected(KeystoreError::WriteFailed);
    }
    return {};
  }

  std::string_view kind() const override { return "secret-service"; }

 private:
  SecretService* service_;
  EntryName entry_;
};

}  // namespace

std::expected<std::unique_ptr<Keystore>, KeystoreError> secret_service_keystore(EntryName entry) {
  // Must come first: libsecret() dereferences the table pointer without testing it.
  if (secret_library() == nullptr) return std::unexpected(KeystoreError::Unavailable);
  GError* error = nullptr;
  // Opening the session here brings a connection failure out now, while open_keystore can still
  // choose the key file.
  SecretService* service = libsecret().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr || error != nullptr) {
    if (error != nullptr) {
      libsecret().error_free(error);
    }
    // A service returned together with an error counts as a failure too, and its reference is
    // dropped here because no keystore will own it.
    if (service != nullptr) {
      libsecret().object_unref(service);
    }
    return std::unexpected(KeystoreError::Unavailable);
  }
  return std::make_unique<SecretServiceKeystore>(service, std::move(entry));
}

}  // namespace kova::os_keystore
