// The research library: reports, their tickers, bodies, reading positions and full-text rows.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "kova/storage/encodings.hpp"
#include "kova/storage/ids.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "research_rows.hpp"
#include "row_values.hpp"
#include "text_rules.hpp"

namespace kova::storage::research {

namespace {
constexpr auto invalid = StorageErrorKind::InvalidResearchReport;
// Separates sectors in the stored column. clean_line refuses control characters, and this is one,
// so a checked sector cannot contain the separator.
constexpr char unit_separator = '\x1f';
}  // namespace

// ---- words ---------------------------------------------------------------------------------

std::string_view kind_word(ResearchKind kind) {
  switch (kind) {
    case ResearchKind::DeepDive: return "deepDive";
    case ResearchKind::Initiation: return "initiation";
    case ResearchKind::Macro: return "macro";
    case ResearchKind::Thesis: return "thesis";
    case ResearchKind::Note: break;
  }
  return "note";
}

// Reverse of kind_word. Any other word reads as Note, which matters because apply_entry stores the
// kind word of a catalogue entry as received.
ResearchKind kind_from_word(std::string_view word) {
  if (word == "deepDive") return ResearchKind::DeepDive;
  if (word == "initiation") return ResearchKind::Initiation;
  if (word == "macro") return ResearchKind::Macro;
  if (word == "thesis") return ResearchKind::Thesis;
  return ResearchKind::Note;
}

std::string_view status_word(ResearchStatus status) {
  switch (status) {
    case ResearchStatus::Published: return "published";
    case ResearchStatus::Withdrawn: return "withdrawn";
    case ResearchStatus::Local: break;
  }
  return "local";
}

ResearchStatus status_from_word(std::string_view word) {
  if (word == "published") return ResearchStatus::Published;
  if (word == "withdrawn") return ResearchStatus::Withdrawn;
  return ResearchStatus::Local;
}

// ---- checks --------------------------------------------------------------------------------

std::expected<std::optional<std::string>, StorageError> clean_line(std::string_view value, std::size_t max_bytes,
                                                                   bool required) {
  // There are three outcomes: an error, an empty optional for blank text that is not required, or
  // the trimmed text. With required set, success always carries a value, and check_description
  // relies on that when it unwraps title, author and sectors twice.
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) {
    if (required) return refuse(invalid);
    return std::optional<std::string>{};
  }
  if (trimmed.size() > max_bytes || text::has_control(trimmed)) return refuse(invalid);
  return std::optional<std::string>{std::string(trimmed)};
}

std::expected<std::string, StorageError> clean_text(std::string_view value, std::size_t max_bytes) {
  const std::string_view trimmed = text::trim(value);
  // Blank text is accepted and becomes an empty string. Carriage return and line feed are let
  // through, so a summary may have several lines.
  if (trimmed.size() > max_bytes || text::has_control(trimmed, U"\r\n")) return refuse(invalid);
  return std::string(trimmed);
}

// Gives the form in which symbols are compared and stored: abc.b becomes ABC.B, while ab c is
// refused for its inner space. The limit of 24 bytes applies to the trimmed text.
std::expected<std::string, StorageError> normalize_ticker(std::string_view symbol) {
  const std::string_view trimmed = text::trim(symbol);
  if (trimmed.empty() || trimmed.size() > 24) return refuse(invalid);
  std::string out(trimmed);
  for (char& c : out) {
    // Case is changed before the test, so the allowed set needs upper case only. The change goes
    // by ASCII range and does not depend on a locale; a byte of a non-ASCII letter fails the test.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
    if (!ok) return refuse(invalid);
  }
  return out;
}

// Tests the form, not the calendar. The size test comes first, so the index reads stay inside the
// text. The fixed width makes text order the same as date order, which list_reports uses when it
// sorts by published_at.
bool check_day(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return false;
  }
  return true;
}

// Upper-case digits are refused, so one digest has one spelling. That matters because digests are
// compared as text and give the file name; two spellings would look like two documents.
bool is_sha256_hex(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- encodings -----------------------------------------------------------------------------

std::string encode_sectors(const std::vector<std::string>& sectors) {
  if (sectors.empty()) return {};
  // Each sector has a separator on both sides: sectors A and B become sep A sep B sep. No sectors
  // give empty text, not a lone separator.
  std::string out(1, unit_separator);
  for (const std::string& sector : sectors) {
    out += sector;
    out += unit_separator;
  }
  return out;
}

std::vector<std::string> decode_sectors(std::string_view stored) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For sep A sep B sep, the piece before the first separator is empty, then A and B are taken,
  // and the piece after the last separator is empty again. Empty pieces are dropped, so text
  // without the outer separators decodes as well.
  while (start <= stored.size()) {
    std::size_t end = stored.find(unit_separator, start);
    if (end == std::string_view::npos) end = stored.size();
    if (end > start) out.emplace_back(stored.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string encode_page_offsets(const std::vector<std::uint32_t>& offsets) {
  std::string out;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::to_string(offsets[i]);
  }
  return out;
}

// A piece that is not a whole number is dropped rather than refused, so 0,x,12 gives 0 and 12, and
// the result can be shorter than the stored list. Empty text gives an empty list, which
// load_report uses for a report without a body.
std::vector<std::uint32_t> decode_page_offsets(std::string_view stored) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= stored.size() && !stored.empty()) {
    std::size_t end = stored.find(',', start);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view piece = stored.substr(start, end - start);
    // std::from_chars accepts no leading plus, so one is removed first.
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    std::uint32_t value = 0;
    if (!piece.empty() && piece[0] != '-') {
      const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // Both tests are needed: ec catches a number too large for 32 bits, such as 4294967296, and
      // ptr catches text left over after the digits, as in 12a.
      if (ec == std::errc() && ptr == piece.data() + piece.size()) out.push_back(value);
    }
    start = end + 1;
  }
  return out;
}

// ---- shared row work -----------------------------------------------------------------------

std::string catalog_copy_key(std::string_view id) { return fmt::format("catalog-copy:{}", id); }

std::int64_t stored_bytes(std::uint64_t bytes) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // SQLite integers are signed with 64 bits. A size above the largest signed value is stored as
  // that value; a plain cast would make it negative, and bytes_from_column would read it back as
  // 0.
  return static_cast<std::int64_t>(std::min(bytes, top));
}

std::uint32_t pages_from_column(std::int64_t value) {
  // The range is tested before narrowing: 4294967297 cut to 32 bits would pass as 1 page, while
  // here it becomes 0.
  if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return 0;
  return static_cast<std::uint32_t>(value);
}

std::uint64_t bytes_from_column(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Replaces the whole set, so a ticker missing from the new list disappears. Delete and inserts are
// separate statements; add_report, update_report and apply_catalog hold the transaction that keeps
// them together.
std::expected<void, StorageError> write_tickers(Connection& db, std::string_view id,
                                                const std::vector<ResearchTicker>& tickers) {
  if (auto cleared = db.execute("DELETE FROM research_report_tickers WHERE report_id = ?1", {id}); !cleared) {
    return std::unexpected(cleared.error());
  }
  for (const ResearchTicker& ticker : tickers) {
    auto written = db.execute(
        "INSERT OR REPLACE INTO research_report_tickers(report_id, symbol, is_primary) VALUES (?1, ?2, ?3)",
        {id, ticker.symbol, ticker.is_primary});
    if (!written) return std::unexpected(written.error());
  }
  return {};
}

namespace {
// The space is added only when out already has text, which works because checked symbols and
// sectors are not empty. ABC and XYZ give ABC XYZ.
template <typename Range, typename Project>
std::string join_spaced(const Range& items, Project project) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += project(item);
  }
  return out;
}
}  // namespace

std::expected<void, StorageError> write_search_row(Connection& db, std::string_view id, std::string_view title,
                                                   std::string_view author_name, std::string_view summary,
                                                   const std::vector<ResearchTicker>& tickers,
                                                   const std::vector<std::string>& sectors) {
  // The old row is deleted first, so an edited report does not gain a second search row; for a new
  // report the delete changes nothing.
  if (auto cleared = db.execute("DELETE FROM research_search WHERE id = ?1", {id}); !cleared) {
    return std::unexpected(cleared.error());
  }
  // The lambdas name a reference as their return type; without it each call would return a copy of
  // the string.
  const std::string symbols = join_spaced(tickers, [](const ResearchTicker& t) -> const std::string& { return t.symbol; });
  const std::string sector_words = join_spaced(sectors, [](const std::string& s) -> const std::string& { return s; });
  auto written = db.execute(
      "INSERT INTO research_search(id, title, author_name, summary, tickers, sectors) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {id, title, author_name, summary, symbols, sector_words});
  if (!written) return std::unexpected(written.error());
  return {};
}

// A report added by the user has no catalogue marker, and deleting an absent key is no error, so
// one path serves both kinds of report. The three deletes rely on the transaction of the caller to
// stay together.
std::expected<void, StorageError> delete_report_rows(Connection& db, std::string_view id) {
  if (auto search = db.execute("DELETE FROM research_search WHERE id = ?1", {id}); !search) {
    return std::unexpected(search.error());
  }
  if (auto report = db.execute("DELETE FROM research_reports WHERE id = ?1", {id}); !report) {
    return std::unexpected(report.error());
  }
  if (auto marker = db.execute("DELETE FROM research_sync WHERE key = ?1", {catalog_copy_key(id)}); !marker) {
    return std::unexpected(marker.error());
  }
  return {};
}

std::expected<CheckedDescription, StorageError> check_description(const DescriptionInput& input) {
  CheckedDescription out;
  auto title = clean_line(input.title, max_line_bytes, true);
  if (!title) return std::unexpected(title.error());
  auto author = clean_line(input.author_name, max_line_bytes, true);
  if (!author) return std::unexpected(author.error());
  // A blank organisation is not an error: it gives an empty optional, the same result as when none
  // was passed.
  if (input.author_org) {
    auto org = clean_line(*input.author_org, max_line_bytes, false);
    if (!org) return std::unexpected(org.error());
    out.author_org = std::move(*org);
  }
  if (!check_day(input.published_at)) return refuse(invalid);
  auto summary = clean_text(input.summary, max_summary_bytes);
  if (!summary) return std::unexpected(summary.error());
  // The counts are taken before equal tickers are merged, so a list over the limit is refused even
  // if it names few distinct symbols.
  if (input.sectors.size() > max_sectors || input.tickers.size() > max_tickers) return refuse(invalid);

  out.title = std::move(**title);
  out.author_name = std::move(**author);
  out.published_at = std::string(input.published_at);
  out.summary = std::move(*summary);
  for (const std::string& sector : input.sectors) {
    auto cleaned = clean_line(sector, max_line_bytes, true);
    if (!cleaned) return std::unexpected(cleaned.error());
    out.sectors.push_back(std::move(**cleaned));
  }
  for (const ResearchTicker& ticker : input.tickers) {
    auto symbol = normalize_ticker(ticker.symbol);
    if (!symbol) return std::unexpected(symbol.error());
    out.tickers.push_back(ResearchTicker{std::move(*symbol), ticker.is_primary});
  }
  // By symbol, the entry that is not primary first; then one entry per symbol.
  std::stable_sort(out.tickers.begin(), out.tickers.end(), [](const ResearchTicker& a, const ResearchTicker& b) {
    if (a.symbol != b.symbol) return a.symbol < b.symbol;
    // ABC primary, XYZ primary and ABC not primary sort to ABC not primary, ABC primary, XYZ
    // primary. The erase keeps the first of each symbol, so ABC ends up not primary. std::unique
    // only removes neighbours, which is why the sort has to come first.
    return !a.is_primary && b.is_primary;
  });
  out.tickers.erase(std::unique(out.tickers.begin(), out.tickers.end(),
                                [](const ResearchTicker& a, const ResearchTicker& b) { return a.symbol == b.symbol; }),
                    out.tickers.end());
  return out;
}

// ---- library operations --------------------------------------------------------------------

std::expected<std::string, StorageError> add_report(Store& store, const AddResearchInput& input,
                                                    std::string_view sha256, std::uint64_t bytes,
                                                    std::uint32_t pages, std::string_view added_at) {
  // There must be one offset for each page: 11 offsets for 12 pages are refused. This test and
  // check_description run before the connection is taken, so bad input does not open a
  // transaction.
  if (input.body.size() > max_body_bytes || input.page_offsets.size() != pages) return refuse(invalid);
  auto checked = check_description({input.title, input.author_name, input.author_org, input.published_at,
                                    input.summary, input.sectors, input.tickers});
  if (!checked) return std::unexpected(checked.error());
  const CheckedDescription& d = *checked;
  const std::string id = make_id("res");
  const std::string sectors = encode_sectors(d.sectors);
  // The file name follows from the digest, so two reports of one document share a file;
  // delete_report counts such reports before it gives the name out.
  const std::string file = fmt::format("{}.pdf", sha256);
  const std::string offsets = encode_page_offsets(input.page_offsets);
  const auto page_count = static_cast<std::int64_t>(input.page_offsets.size());

  return store.with_connection([&](Connection& db) -> std::expected<std::string, StorageError> {
    // The report, its tickers, its search row and its body are written in one transaction, so a
    // failure in a later insert does not leave a report that is listed but has no text or cannot
    // be found by search.
    return db.transaction([&]() -> std::expected<std::string, StorageError> {
      auto report = db.execute(
          "INSERT INTO research_reports(id, title, author_name, author_org, kind, sectors, published_at, added_at, "
          "summary, pages, bytes, sha256, file_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
          {id, d.title, d.author_name, d.author_org, kind_word(input.kind), sectors, d.published_at, added_at,
           d.summary, page_count, stored_bytes(bytes), sha256, file});
      if (!report) return std::unexpected(report.error());
      if (auto tickers = write_tickers(db, id, d.tickers); !tickers) return std::unexpected(tickers.error());
      if (auto search = write_search_row(db, id, d.title, d.author_name, d.summary, d.tickers, d.sectors); !search) {
        return std::unexpected(search.error());
      }
      auto body = db.execute(
          "INSERT INTO research_bodies(report_id, sha256, body, page_offsets) VALUES (?1, ?2, ?3, ?4)",
          {id, sha256, input.body, offsets});
      if (!body) return std::unexpected(body.error());
      return id;
    });
  });
}

// Changes only the description. Digest, size, pages, body and added_at stay, so an edit does not
// affect which file the report uses.
std::expected<void, StorageError> update_report(Store& store, const UpdateResearchInput& input) {
  auto checked = check_description({input.title, input.author_name, input.author_org, input.published_at,
                                    input.summary, input.sectors, input.tickers});
  if (!checked) return std::unexpected(checked.error());
  const CheckedDescription& d = *checked;
  const std::string sectors = encode_sectors(d.sectors);

  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    return db.transaction([&]() -> std::expected<void, StorageError> {
      auto changed = db.execute(
          "UPDATE research_reports SET title = ?2, author_name = ?3, author_org = ?4, kind = ?5, sectors = ?6, "
          "published_at = ?7, summary = ?8 WHERE id = ?1",
          {input.report_id, d.title, d.author_name, d.author_org, kind_word(input.kind), sectors, d.published_at,
           d.summary});
      if (!changed) return std::unexpected(changed.error());
      // No changed row means an unknown id. Stopping here keeps ticker and search rows from being
      // written for a report that does not exist.
      if (*changed == 0) return refuse(invalid);
      if (auto tickers = write_tickers(db, input.report_id, d.tickers); !tickers) return tickers;
      return write_search_row(db, input.report_id, d.title, d.author_name, d.summary, d.tickers, d.sectors);
    });
  });
}

// The result tells the caller whether the file is still in use: a name comes back only when no
// report has it any more. If A and B share a file, deleting A counts 1 remaining and gives an
// empty result; deleting B then counts 0 and gives the name. An unknown id gives an empty result
// too.
std::expected<std::optional<std::string>, StorageError> delete_report(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<std::optional<std::string>, StorageError> {
    return db.transaction([&]() -> std::expected<std::optional<std::string>, StorageError> {
      // The name has to be read first, because the delete below removes the row that holds it.
      auto file = db.query_optional("SELECT file_name FROM research_reports WHERE id = ?1", {id},
                                    [](Row& row) { return row.text(0); });
      if (!file || !*file) return file;
      if (auto removed = delete_report_rows(db, id); !removed) return std::unexpected(removed.error());
      auto remaining = db.query_one("SELECT COUNT(*) FROM research_reports WHERE file_name = ?1", {**file},
                                    [](Row& row) { return row.integer(0); });
      if (!remaining) return std::unexpected(remaining.error());
      if (*remaining > 0) return std::optional<std::string>{};
      return file;
    });
  });
}

std::expected<std::vector<ResearchReportRow>, StorageError> list_reports(Store& store) {
  return store.with_connection([&](Connection& db) -> std::expected<std::vector<ResearchReportRow>, StorageError> {
    auto reports = db.query_all(
        "SELECT id, title, author_name, author_org, kind, sectors, published_at, added_at, summary, pages, bytes, "
        "sha256, status, remote_id, version FROM research_reports ORDER BY published_at DESC, added_at DESC",
        {}, [](Row& row) {
          ResearchReportRow r;
          r.id = row.text(0);
          r.title = row.text(1);
          r.author_name = row.text(2);
          r.author_org = row.optional_text(3);
          r.kind = kind_from_word(row.text(4));
          r.sectors = decode_sectors(row.text(5));
          r.published_at = row.text(6);
          r.added_at = row.text(7);
          r.summary = row.text(8);
          r.pages = pages_from_column(row.integer(9));
          r.bytes = bytes_from_column(row.integer(10));
          r.sha256 = row.text(11);
          r.status = status_from_word(row.text(12));
          r.remote_id = row.optional_text(13);
          const std::int64_t version = row.integer(14);
          // The range is tested on the 64-bit value; a version that does not fit reads as 1.
          r.version = (version < 0 || version > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
                          ? 1
                          : static_cast<std::uint32_t>(version);
          return r;
        });
    if (!reports) return reports;
    // Tickers are attached through an index by id: one pass over the ticker rows.
    std::unordered_map<std::string_view, std::size_t> by_id;
    // The keys are views into the ids held by the reports, so the vector must not grow, shrink or
    // be reordered while the map is in use. The pass below only appends to the ticker lists, which
    // leaves the ids where they are.
    by_id.reserve(reports->size());
    for (std::size_t i = 0; i < reports->size(); ++i) by_id.emplace((*reports)[i].id, i);
    auto attached = db.for_each_row(
        "SELECT report_id, symbol, is_primary FROM research_report_tickers ORDER BY is_primary DESC, symbol", {},
        [&](Row& row) {
          const std::string report_id = row.text(0);
          ResearchTicker ticker{row.text(1), row.flag(2)};
          // Returning false stops the pass at the first row that cannot be read. A ticker whose
          // report is not in the list is passed over. Rows arrive with primary tickers first, and
          // appending keeps that order within each report.
          if (row.failed()) return false;
          if (auto found = by_id.find(report_id); found != by_id.end()) {
            (*reports)[found->second].tickers.push_back(std::move(ticker));
          }
          return true;
        });
    if (!attached) return std::unexpected(attached.error());
    return reports;
  });
}

std::expected<std::optional<std::uint32_t>, StorageError> report_pages(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) {
    return db.query_optional("SELECT pages FROM research_reports WHERE id = ?1", {id},
                             [](Row& row) { return pages_from_column(row.integer(0)); });
  });
}

std::expected<std::optional<std::string>, StorageError> file_name(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) {
    return db.query_optional("SELECT file_name FROM research_reports WHERE id = ?1", {id},
                             [](Row& row) { return row.text(0); });
  });
}

// Several reports can have one digest. The query has no ORDER BY, so which of their titles comes
// back is not defined.
std::expected<std::optional<std::string>, StorageError> title_by_digest(Store& store, std::string_view sha256) {
  return store.with_connection([&](Connection& db) {
    return db.query_optional("SELECT title FROM research_reports WHERE sha256 = ?1 LIMIT 1", {sha256},
                             [](Row& row) { return row.text(0); });
  });
}

std::expected<std::optional<ResearchBody>, StorageError> load_body(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) {
    return db.query_optional("SELECT body, page_offsets FROM research_bodies WHERE report_id = ?1", {id},
                             [&](Row& row) {
                               return ResearchBody{std::string(id), row.text(0), decode_page_offsets(row.text(1))};
                             });
  });
}

std::expected<ResearchReading, StorageError> load_reading(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<ResearchReading, StorageError> {
    auto stored = db.query_optional("SELECT page, offset, pinned FROM research_reading WHERE report_id = ?1", {id},
                                    [](Row& row) {
                                      const std::int64_t page = row.integer(0);
                                      ResearchReading reading;
                                      // A stored page outside 1 to 4294967295 reads as page 1, so
                                      // the caller does not get page 0.
                                      reading.page = (page < 1 || page > static_cast<std::int64_t>(
                                                                             std::numeric_limits<std::uint32_t>::max()))
                                                         ? 1
                                                         : static_cast<std::uint32_t>(page);
                                      reading.offset = row.real(1);
                                      reading.pinned = row.flag(2);
                                      return reading;
                                    });
    if (!stored) return std::unexpected(stored.error());
    // A report without a stored position, and also an unknown id, gives a default ResearchReading
    // rather than an error.
    return stored->value_or(ResearchReading{});
  });
}

std::expected<void, StorageError> save_reading(Store& store, std::string_view id, const ResearchReading& reading) {
  // The finite test is needed for NaN: both comparisons with NaN are false, so it would pass the
  // range test. The ends 0.0 and 1.0 are allowed.
  if (!std::isfinite(reading.offset) || reading.offset < 0.0 || reading.offset > 1.0) return refuse(invalid);
  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    const std::int64_t page = reading.page == 0 ? 1 : reading.page;
    auto written = db.execute(
        "INSERT INTO research_reading(report_id, page, offset, pinned, last_opened) SELECT ?1, ?2, ?3, ?4, ?5 "
        "FROM research_reports WHERE id = ?1 ON CONFLICT(report_id) DO UPDATE SET page = excluded.page, "
        "offset = excluded.offset, pinned = excluded.pinned, last_opened = excluded.last_opened",
        {id, page, reading.offset, reading.pinned, now_text()});
    if (!written) return std::unexpected(written.error());
    // For an unknown id the SELECT finds no row, so nothing is written and the call is refused;
    // save_body treats the same case as a success.
    if (*written == 0) return refuse(invalid);
    return {};
  });
}

}  // namespace kova::storage::research
