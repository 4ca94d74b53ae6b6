// The market digest archive.
#include "kova/storage/market_digests.hpp"

#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage::digests {

// Keeps digest editions as JSON, one row per channel, date and session, and reads them back from a
// given date onward. save_edition upserts a batch through one connection, so saving the same
// edition again replaces its row. editions_since rebuilds editions from the stored JSON alone,
// while the key columns only select and sort. Both hand storage errors back to the caller.
std::expected<void, StorageError> save_edition(Store& store,
                                               std::span<const kova::domain::MarketDigestEdition> editions) {
  if (editions.empty()) return {};
  // Taken once before the loop, so the rows of one batch share the same stored_at.
  const std::string stored_at = now_text();
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    for (const auto& edition : editions) {
      const std::string json = kova::json::to_json(edition);
      auto written = c.execute(
          "INSERT INTO market_digests(channel, digest_date, session, message_id, posted_at, edition_json, stored_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(channel, digest_date, session) DO UPDATE SET "
          "message_id=excluded.message_id, posted_at=excluded.posted_at, edition_json=excluded.edition_json, "
          "stored_at=excluded.stored_at",
          {edition.channel, edition.digest_date, kova::domain::to_camel(edition.session), edition.message_id,
           edition.posted_at, json, stored_at});
      // The first failed write ends the batch, so the editions after it are not attempted.
      if (!written) return std::unexpected(std::move(written.error()));
    }
    return {};
  });
}

std::expected<std::vector<kova::domain::MarketDigestEdition>, StorageError> editions_since(Store& store,
                                                                                           std::string_view channel,
                                                                                           std::string_view since) {
  auto texts = store.with_connection([&](Connection& c) {
    // The bound is inclusive and compared as text, so dates need one sortable spelling, year first
    // with leading zeros. Within a date, evening comes before morning, by alphabet.
    return c.query_all(
        "SELECT edition_json FROM market_digests WHERE channel=?1 AND digest_date>=?2 "
        "ORDER BY digest_date DESC, session ASC",
        {channel, since}, [](Row& row) { return row.text(0); });
  });
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<kova::domain::MarketDigestEdition> editions;
  for (const auto& text : *texts) {
    // An edition that does not read is left out; the others still count.
    if (auto edition = kova::json::read_text<kova::domain::MarketDigestEdition>(text)) {
      editions.push_back(std::move(*edition));
    }
  }
  return editions;
}

}  // namespace kova::storage::digests
