// The community side of the research library: published marks, catalogue pages, cursors,
// whole reports for publishing, fetched bodies and the list for the research folder sweep.
#include <fmt/format.h>

#include "kova/storage/ids.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "research_rows.hpp"
#include "row_values.hpp"

namespace kova::storage::research {

namespace {
constexpr auto invalid = StorageErrorKind::InvalidResearchReport;

// The remote id links a catalogue entry to a local report; an empty optional means that this
// library has no report for it. It works on a connection already held, so apply_entry and
// apply_withdrawal can call it inside their transaction.
std::expected<std::optional<std::string>, StorageError> find_local_id(Connection& db, std::string_view remote_id) {
  return db.query_optional("SELECT id FROM research_reports WHERE remote_id = ?1", {remote_id},
                           [](Row& row) { return row.text(0); });
}

// The research_sync table holds the two cursors as well as the catalog-copy markers, so keys of
// both sorts must stay distinct. Writing a known key replaces its value.
std::expected<void, StorageError> put_sync_value(Connection& db, std::string_view key, std::string_view value) {
  auto written = db.execute(
      "INSERT INTO research_sync(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!written) return std::unexpected(written.error());
  return {};
}

// A catalogue entry passes the checks of a report added by the user, and its digest (which
// becomes a file name in the research folder) is 64 lower-case hexadecimal digits.
std::optional<CheckedDescription> check_entry(const ResearchCatalogEntry& entry) {
  if (!is_sha256_hex(entry.sha256)) return std::nullopt;
  // Catalogue tickers keep their received order: of one symbol the later entry stays.
  std::vector<ResearchTicker> received;
  // The empty list stands in for the tickers because check_description sorts them and merges equal
  // symbols. They are checked below and appended in received order, and INSERT OR REPLACE in
  // write_tickers then lets the later of two equal symbols win.
  auto checked = check_description({entry.title, entry.author_name, entry.author_org, entry.published_at,
                                    entry.summary, entry.sectors, received});
  if (!checked) return std::nullopt;
  // check_description saw no tickers, so their number has to be limited here.
  if (entry.tickers.size() > max_tickers) return std::nullopt;
  for (const ResearchTicker& ticker : entry.tickers) {
    auto symbol = normalize_ticker(ticker.symbol);
    if (!symbol) return std::nullopt;
    checked->tickers.push_back(ResearchTicker{std::move(*symbol), ticker.is_primary});
  }
  return std::move(*checked);
}

// Returns true only for an entry that was stored. Another status or a failed check gives false,
// which skips the entry without stopping apply_catalog; a database error does stop it.
std::expected<bool, StorageError> apply_entry(Connection& db, const ResearchCatalogEntry& entry) {
  if (entry.status != "published") return false;
  const std::optional<CheckedDescription> checked = check_entry(entry);
  if (!checked) return false;  // a bad entry is skipped; the rest of the page is kept
  const CheckedDescription& d = *checked;

  auto existing = find_local_id(db, entry.remote_id);
  if (!existing) return std::unexpected(existing.error());
  const bool created = !existing->has_value();
  // A known remote id keeps its local id, so the reading position and other rows tied to that id
  // still belong to the report when the entry is a newer version.
  const std::string id = created ? make_id("res") : **existing;
  const std::string sectors = encode_sectors(d.sectors);
  const std::string file = fmt::format("{}.pdf", entry.sha256);

  // The conflict branch runs for a report found by its remote id, also one that the user added and
  // published. It leaves added_at alone, so the upload time is stored only on creation. The kind
  // is stored as received; kind_from_word reads an unfamiliar word as a note.
  auto written = db.execute(
      "INSERT INTO research_reports(id, title, author_name, author_org, kind, sectors, published_at, added_at, "
      "summary, pages, bytes, sha256, file_name, status, remote_id, version, remote_updated_at, object_path) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'published', ?14, ?15, ?16, ?17) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, author_name = excluded.author_name, "
      "author_org = excluded.author_org, kind = excluded.kind, sectors = excluded.sectors, "
      "published_at = excluded.published_at, summary = excluded.summary, pages = excluded.pages, "
      "bytes = excluded.bytes, sha256 = excluded.sha256, file_name = excluded.file_name, status = 'published', "
      "remote_id = excluded.remote_id, version = excluded.version, remote_updated_at = excluded.remote_updated_at, "
      "object_path = excluded.object_path",
      {id, d.title, d.author_name, d.author_org, entry.kind, sectors, d.published_at, entry.uploaded_at, d.summary,
       entry.pages, stored_bytes(entry.bytes), entry.sha256, file, entry.remote_id, entry.version, entry.updated_at,
       entry.object_path});
  if (!written) return std::unexpected(written.error());
  // The marker is written only for a report created here. One that the user added and published is
  // found by its remote id and gets no marker, so apply_withdrawal keeps it and
  // unpinned_published_files does not offer its file.
  if (created) {
    if (auto marked = put_sync_value(db, catalog_copy_key(id), entry.remote_id); !marked) {
      return std::unexpected(marked.error());
    }
  }
  if (auto tickers = write_tickers(db, id, d.tickers); !tickers) return std::unexpected(tickers.error());
  if (auto search = write_search_row(db, id, d.title, d.author_name, d.summary, d.tickers, d.sectors); !search) {
    return std::unexpected(search.error());
  }
  // A body kept for an older version of the document goes; the body of this version stays.
  auto body = db.execute("DELETE FROM research_bodies WHERE report_id = ?1 AND sha256 <> ?2", {id, entry.sha256});
  if (!body) return std::unexpected(body.error());
  return true;
}

// An unknown remote id is a plain success, so a withdrawal for a report that was not stored, or is
// already removed, does not stop the page.
std::expected<void, StorageError> apply_withdrawal(Connection& db, std::string_view remote_id) {
  auto local = find_local_id(db, remote_id);
  if (!local) return std::unexpected(local.error());
  if (!*local) return {};
  // Only the presence of the marker counts, not its value: with it the report is a catalogue copy
  // and its rows are deleted, without it the report is only marked.
  auto copy = db.query_optional("SELECT 1 FROM research_sync WHERE key = ?1", {catalog_copy_key(**local)},
                                [](Row& row) { return row.integer(0); });
  if (!copy) return std::unexpected(copy.error());
  if (*copy) return delete_report_rows(db, **local);
  // The user's own report, published from this library: it stays, marked withdrawn.
  auto marked = db.execute("UPDATE research_reports SET status = 'withdrawn' WHERE id = ?1", {**local});
  if (!marked) return std::unexpected(marked.error());
  return {};
}

}  // namespace

// Links a local report to its published form. No changed row means that the id is unknown; this is
// refused, since the caller would otherwise believe that the remote id had been recorded.
std::expected<void, StorageError> mark_published(Store& store, std::string_view id, std::string_view remote_id,
                                                 std::string_view object_path, std::string_view remote_updated_at,
                                                 std::uint32_t version) {
  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    auto changed = db.execute(
        "UPDATE research_reports SET status = 'published', remote_id = ?2, object_path = ?3, "
        "remote_updated_at = ?4, version = ?5 WHERE id = ?1",
        {id, remote_id, object_path, remote_updated_at, version});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return refuse(invalid);
    return {};
  });
}

// Unlike mark_published, this does not look at the row count, so an unknown id is a success. A
// remote id already on the row stays, so find_local_id still finds the report and a later
// published entry can set it back to published.
std::expected<void, StorageError> mark_withdrawn(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    auto changed = db.execute("UPDATE research_reports SET status = 'withdrawn' WHERE id = ?1", {id});
    if (!changed) return std::unexpected(changed.error());
    return {};
  });
}

std::expected<std::optional<std::string>, StorageError> local_id_for_remote(Store& store, std::string_view remote_id) {
  return store.with_connection([&](Connection& db) { return find_local_id(db, remote_id); });
}

std::expected<std::optional<std::string>, StorageError> sync_value(Store& store, std::string_view key) {
  return store.with_connection([&](Connection& db) {
    return db.query_optional("SELECT value FROM research_sync WHERE key = ?1", {key},
                             [](Row& row) { return row.text(0); });
  });
}

// Both cursors are read under one hold of the connection, so they belong to the same state of the
// table. A cursor that was not stored yet comes back empty.
std::expected<SyncCursors, StorageError> sync_cursors(Store& store) {
  return store.with_connection([&](Connection& db) -> std::expected<SyncCursors, StorageError> {
    const auto read = [&](std::string_view key) {
      return db.query_optional("SELECT value FROM research_sync WHERE key = ?1", {key},
                               [](Row& row) { return row.text(0); });
    };
    auto catalog = read("catalog");
    if (!catalog) return std::unexpected(catalog.error());
    auto withdrawals = read("withdrawals");
    if (!withdrawals) return std::unexpected(withdrawals.error());
    return SyncCursors{std::move(*catalog), std::move(*withdrawals)};
  });
}

// Applies one page as a unit. The result counts the entries stored, new or updated, but not
// withdrawals: of 5 entries with 1 that fails its checks and 1 that is not published, it returns
// 3.
std::expected<std::uint64_t, StorageError> apply_catalog(Store& store, const std::vector<ResearchCatalogEntry>& entries,
                                                         const std::vector<std::string>& withdrawn_remote_ids,
                                                         const std::optional<std::string>& catalog_cursor,
                                                         const std::optional<std::string>& withdrawals_cursor) {
  return store.with_connection([&](Connection& db) -> std::expected<std::uint64_t, StorageError> {
    return db.transaction([&]() -> std::expected<std::uint64_t, StorageError> {
      std::uint64_t applied = 0;
      for (const ResearchCatalogEntry& entry : entries) {
        auto done = apply_entry(db, entry);
        if (!done) return std::unexpected(done.error());
        if (*done) ++applied;
      }
      // Withdrawals come after the entries, so a remote id present in both lists ends up withdrawn
      // or deleted.
      for (const std::string& remote_id : withdrawn_remote_ids) {
        if (auto done = apply_withdrawal(db, remote_id); !done) return std::unexpected(done.error());
      }
      // Cursors are written last and in the same transaction, and an earlier error returns before
      // them: a cursor must not move past a page whose entries were not stored. An absent cursor
      // leaves the stored one as it is.
      if (catalog_cursor) {
        if (auto put = put_sync_value(db, "catalog", *catalog_cursor); !put) return std::unexpected(put.error());
      }
      if (withdrawals_cursor) {
        if (auto put = put_sync_value(db, "withdrawals", *withdrawals_cursor); !put) {
          return std::unexpected(put.error());
        }
      }
      return applied;
    });
  });
}

std::expected<std::optional<StoredResearchReport>, StorageError> load_report(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<std::optional<StoredResearchReport>, StorageError> {
    // The left join keeps a report that has no stored body: coalesce turns the missing columns
    // into empty text, which gives an empty body and no page offsets. An inner join would make
    // such a report look unknown.
    auto report = db.query_optional(
        "SELECT r.title, r.author_name, r.author_org, r.kind, r.sectors, r.published_at, r.summary, r.pages, "
        "r.bytes, r.sha256, r.file_name, r.status, r.remote_id, coalesce(b.body, ''), coalesce(b.page_offsets, '') "
        "FROM research_reports r LEFT JOIN research_bodies b ON b.report_id = r.id WHERE r.id = ?1",
        {id}, [](Row& row) {
          StoredResearchReport r;
          r.title = row.text(0);
          r.author_name = row.text(1);
          r.author_org = row.optional_text(2);
          r.kind = row.text(3);
          r.sectors = decode_sectors(row.text(4));
          r.published_at = row.text(5);
          r.summary = row.text(6);
          r.pages = pages_from_column(row.integer(7));
          r.bytes = bytes_from_column(row.integer(8));
          r.sha256 = row.text(9);
          r.file_name = row.text(10);
          r.status = row.text(11);
          r.remote_id = row.optional_text(12);
          r.body = row.text(13);
          r.page_offsets = decode_page_offsets(row.text(14));
          return r;
        });
    // One return serves two cases: the error of the query, and the empty result for an unknown id.
    if (!report || !*report) return report;
    auto tickers = db.query_all(
        "SELECT symbol, is_primary FROM research_report_tickers WHERE report_id = ?1 ORDER BY is_primary DESC, symbol",
        {id}, [](Row& row) { return ResearchTicker{row.text(0), row.flag(1)}; });
    if (!tickers) return std::unexpected(tickers.error());
    (*report)->tickers = std::move(*tickers);
    return report;
  });
}

// The digest is kept beside the body because apply_entry compares it with the digest of a later
// entry and deletes the body if they differ.
std::expected<void, StorageError> save_body(Store& store, std::string_view id, std::string_view sha256,
                                            std::string_view body, const std::vector<std::uint32_t>& page_offsets) {
  if (body.size() > max_body_bytes) return refuse(invalid);
  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    const std::string offsets = encode_page_offsets(page_offsets);
    // Inserting from a SELECT on research_reports means that a body for an unknown id adds no row,
    // and the call still succeeds. The WHERE clause also matters to SQLite, which could otherwise
    // read the ON after the SELECT as a join condition.
    auto written = db.execute(
        "INSERT INTO research_bodies(report_id, sha256, body, page_offsets) SELECT ?1, ?2, ?3, ?4 "
        "FROM research_reports WHERE id = ?1 ON CONFLICT(report_id) DO UPDATE SET sha256 = excluded.sha256, "
        "body = excluded.body, page_offsets = excluded.page_offsets",
        {id, sha256, body, offsets});
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

// An empty result covers both an unknown id and a report without an object path, so a caller does
// not receive a pair whose path is missing.
std::expected<std::optional<std::pair<std::string, std::string>>, StorageError> object_path(Store& store,
                                                                                            std::string_view id) {
  return store.with_connection([&](Connection& db) {
    return db.query_optional("SELECT object_path, sha256 FROM research_reports WHERE id = ?1 AND object_path IS NOT NULL",
                             {id}, [](Row& row) { return std::pair{row.text(0), row.text(1)}; });
  });
}

// A report without a reading row has NULL for its pin. The coalesce makes that 0, so the report
// counts as not pinned; a bare comparison with NULL would leave it out.
std::expected<std::vector<std::string>, StorageError> unpinned_published_files(Store& store) {
  // A sweep candidate is a published catalogue copy with an object path that is not pinned; its
  // file is listed only when every report using the same file name is a candidate too.
  static constexpr std::string_view candidate =
      "{0}.status = 'published' AND {0}.object_path IS NOT NULL AND coalesce({1}.pinned, 0) = 0 "
      "AND EXISTS (SELECT 1 FROM research_sync s WHERE s.key = 'catalog-copy:' || {0}.id)";
  // The candidate text is filled in twice, with r and g for the report under test and with o and
  // og for the reports that share its file. If a catalogue copy and a report added by the user
  // name one file, the second is no candidate, NOT EXISTS is false and the file is left out. The
  // SQL is static, so it is built once.
  static const std::string sql = fmt::format(
      "SELECT DISTINCT r.file_name FROM research_reports r LEFT JOIN research_reading g ON g.report_id = r.id "
      "WHERE {} AND NOT EXISTS (SELECT 1 FROM research_reports o LEFT JOIN research_reading og "
      "ON og.report_id = o.id WHERE o.file_name = r.file_name AND NOT ({}))",
      fmt::format(fmt::runtime(candidate), "r", "g"), fmt::format(fmt::runtime(candidate), "o", "og"));
  return store.with_connection(
      [&](Connection& db) { return db.query_all(sql, {}, [](Row& row) { return row.text(0); }); });
}

}  // namespace kova::storage::research
