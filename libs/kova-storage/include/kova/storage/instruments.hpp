// The instrument resolution cache: instruments a provider resolved, per provider and symbol.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kova/domain/enums/providers.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::instruments {

struct InstrumentCacheEntry {
  std::string symbol;  // as the caller gives it; stored and compared byte for byte
  kova::domain::RealtimeInstrument instrument;
  std::optional<kova::domain::ProviderId> priced_by;
};

struct CachedInstrument {
  kova::domain::RealtimeInstrument instrument;
  std::optional<kova::domain::ProviderId> priced_by;

  bool operator==(const CachedInstrument&) const = default;
};

// The provider column's key: the provider's name with a capital first letter ("YFinance").
std::string provider_key(kova::domain::ProviderId provider);
// The priced_by column's word: the provider's camelCase JSON word ("yFinance").
std::optional<std::string> priced_by_text(kova::domain::ProviderId provider);

// The provider's entries stored at or after oldest_stored_at (RFC 3339 text in the store's
// form), by symbol. Rows whose JSON does not read, or whose instrument has a contract
// multiplier of zero or below, are left out.
std::expected<std::map<std::string, CachedInstrument>, StorageError> cached(Store& store,
                                                                            kova::domain::ProviderId provider,
                                                                            std::string_view oldest_stored_at);
// Inserts or refreshes one row per entry, all in one transaction; an empty list does nothing.
std::expected<void, StorageError> store(Store& store, kova::domain::ProviderId provider,
                                        std::span<const InstrumentCacheEntry> entries);
// Deletes the row of each symbol, all in one transaction; an empty list does nothing.
std::expected<void, StorageError> remove(Store& store, kova::domain::ProviderId provider,
                                         std::span<const std::string> symbols);

}  // namespace kova::storage::instruments
