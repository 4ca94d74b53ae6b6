// The Secret Service form of the keystore, through libsecret on the session bus.
#include <libsecret/secret.h>

#include <cstring>

#include "kova/os_keystore/keystore.hpp"

namespace kova::os_keystore {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built;
    std::memset(&built, 0, sizeof built);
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

struct Attributes {
  GHashTable* table;
  explicit Attributes(const EntryName& e)
      : table(secret_attributes_build(schema(), "service", e.service.c_str(), "account",
                                      e.account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class SecretServiceKeystore final : public Keystore {
 public:
  SecretServiceKeystore(SecretService* service, EntryName entry)
      : service_(service), entry_(std::move(entry)) {}
  ~SecretServiceKeystore() override { g_object_unref(service_); }
  SecretServiceKeystore(const SecretServiceKeystore&) = delete;
  SecretServiceKeystore& operator=(const SecretServiceKeystore&) = delete;

  // "No item" only when the service searched every collection, locked ones included, and
  // found none: a locked keyring (its prompt dismissed) or a service that does not answer is an
  // error, never taken for a fresh installation.
  std::expected<std::optional<secret_store::SecretBytes>, KeystoreError> read() override {
    Attributes attributes(entry_);
    GError* error = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service_, schema(), attributes.table, flags, nullptr, &error);
    if (error != nullptr) {
      g_error_free(error);
      g_list_free_full(items, g_object_unref);
      return std::unexpected(KeystoreError::Unavailable);
    }
    if (items == nullptr) {
      return std::optional<secret_store::SecretBytes>();
    }
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    g_list_free_full(items, g_object_unref);
    if (value == nullptr) {
      return std::unexpected(KeystoreError::Unavailable);  // the entry exists but stays locked
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    auto secret = secret_store::SecretBytes::copy_of(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes), length));
    secret_value_unref(value);
    if (!secret.valid()) {
      return std::unexpected(KeystoreError::ReadFailed);
    }
    return std::optional<secret_store::SecretBytes>(std::move(secret));
  }

  std::expected<void, KeystoreError> store(std::span<const std::uint8_t> secret) override {
    Attributes attributes(entry_);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    const std::string label = entry_.service + " (" + entry_.account + ")";
    GError* error = nullptr;
    const gboolean ok =
        secret_service_store_sync(service_, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (error != nullptr) {
      g_error_free(error);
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
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr || error != nullptr) {
    if (error != nullptr) {
      g_error_free(error);
    }
    if (service != nullptr) {
      g_object_unref(service);
    }
    return std::unexpected(KeystoreError::Unavailable);
  }
  return std::make_unique<SecretServiceKeystore>(service, std::move(entry));
}

}  // namespace kova::os_keystore
