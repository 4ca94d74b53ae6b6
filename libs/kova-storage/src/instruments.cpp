// The instrument resolution cache.
#include "kova/storage/instruments.hpp"

#include <cctype>

#include "kova/domain/instrument_json.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage::instruments {

// Keeps resolved instruments as JSON text in one SQLite table, one row for a provider and symbol.
// Reading is lenient: rows no older than a bound are parsed after the query has finished, and a
// row that cannot be used is left out of the map instead of failing the call. Writing and removing
// take a batch in one transaction and stop at the first error. All three build the provider column
// through the same helper, so a change to its spelling would hide the rows already stored.
std::string provider_key(kova::domain::ProviderId provider) {
  std::string key(kova::domain::to_camel(provider));
  // toupper is undefined for negative values, hence the cast to unsigned char. Only the first
  // letter changes: a camel word "fooBar" gives "FooBar".
  if (!key.empty()) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  return key;
}

// Unlike the provider column, this one keeps the camel word as it is, because cached() reads it
// back with from_camel.
std::optional<std::string> priced_by_text(kova::domain::ProviderId provider) {
  return std::string(kova::domain::to_camel(provider));
}

std::expected<std::map<std::string, CachedInstrument>, StorageError> cached(Store& store,
                                                                            kova::domain::ProviderId provider,
                                                                            std::string_view oldest_stored_at) {
  // Plain copies of the columns, so that the JSON is parsed after the connection callback has
  // returned.
  struct Stored {
    std::string symbol;
    std::string json;
    std::optional<std::string> priced_by;
  };
  const std::string key = provider_key(provider);
  // The bound compares as text with the store's stamps, so it is put in their form first.
  const std::string bound = normal_time_text(oldest_stored_at);
  auto rows = store.with_connection([&](Connection& c) {
    return c.query_all(
        "SELECT symbol, instrument_json, priced_by FROM instrument_resolution_cache "
        "WHERE provider = ?1 AND stored_at >= ?2",
        {key, bound},
        [](Row& row) { return Stored{row.text(0), row.text(1), row.optional_text(2)}; });
  });
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::map<std::string, CachedInstrument> out;
  for (auto& row : *rows) {
    // The cache is advisory: a row that does not read is skipped, and stays until replaced.
    auto instrument = kova::json::read_text<kova::domain::RealtimeInstrument>(row.json);
    if (!instrument) continue;
    // An instrument whose multiplier is not positive must not reach valuations.
    if (!instrument->instrument.contract_multiplier.is_positive()) continue;
    std::optional<kova::domain::ProviderId> priced_by;
    // A null column and a word that from_camel does not know both leave this empty; the instrument
    // itself is still returned.
    if (row.priced_by) priced_by = kova::domain::from_camel<kova::domain::ProviderId>(*row.priced_by);
    out.insert_or_assign(std::move(row.symbol), CachedInstrument{std::move(*instrument), priced_by});
  }
  return out;
}

std::expected<void, StorageError> store(Store& store, kova::domain::ProviderId provider,
                                        std::span<const InstrumentCacheEntry> entries) {
  if (entries.empty()) return {};
  // One stamp for the whole batch, so its entries reach the age bound of cached() together.
  const std::string stored_at = now_text();
  const std::string key = provider_key(provider);
  return store.with_connection([&](Connection& c) {
    return c.transaction([&]() -> std::expected<void, StorageError> {
      for (const auto& entry : entries) {
        const std::string json = kova::json::to_json(entry.instrument);
        std::optional<std::string> priced_by;
        if (entry.priced_by) priced_by = priced_by_text(*entry.priced_by);
        // Storing a symbol again replaces its JSON and renews stored_at; an entry without
        // priced_by also clears the value stored before.
        auto written = c.execute(
            "INSERT INTO instrument_resolution_cache(provider, symbol, instrument_json, stored_at, priced_by) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(provider, symbol) DO UPDATE SET "
            "instrument_json=excluded.instrument_json, stored_at=excluded.stored_at, priced_by=excluded.priced_by",
            {key, entry.symbol, json, stored_at, priced_by});
        if (!written) return std::unexpected(std::move(written.error()));
      }
      return {};
    });
  });
}

std::expected<void, StorageError> remove(Store& store, kova::domain::ProviderId provider,
                                         std::span<const std::string> symbols) {
  if (symbols.empty()) return {};
  const std::string key = provider_key(provider);
  return store.with_connection([&](Connection& c) {
    return c.transaction([&]() -> std::expected<void, StorageError> {
      for (const auto& symbol : symbols) {
        // A symbol with no row deletes nothing and is not an error.
        auto deleted =
            c.execute("DELETE FROM instrument_resolution_cache WHERE provider = ?1 AND symbol = ?2", {key, symbol});
        if (!deleted) return std::unexpected(std::move(deleted.error()));
      }
      return {};
    });
  });
}

}  // namespace kova::storage::instruments
