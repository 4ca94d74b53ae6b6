// The research library: PDF reports with their description, tickers, extracted text, reading
// position and full-text row; the community side (published marks, catalogue pages, cursors);
// and the library search.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/research.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::research {

using kova::domain::AddResearchInput;
using kova::domain::ResearchKind;
using kova::domain::ResearchQuery;
using kova::domain::ResearchReading;
using kova::domain::ResearchTicker;
using kova::domain::UpdateResearchInput;
enum class ResearchStatus : std::uint8_t { Local, Published, Withdrawn };

std::string_view kind_word(ResearchKind kind);  // "note", "deepDive", "initiation", "macro", "thesis"
// An unknown word reads as note.
ResearchKind kind_from_word(std::string_view word);
std::string_view status_word(ResearchStatus status);  // "local", "published", "withdrawn"
// Anything but "published" or "withdrawn" reads as local.
ResearchStatus status_from_word(std::string_view word);

struct ResearchReportRow {
  std::string id;
  std::string title;
  std::string author_name;
  std::optional<std::string> author_org;
  ResearchKind kind = ResearchKind::Note;
  std::vector<std::string> sectors;
  std::string published_at;
  std::string added_at;
  std::string summary;
  std::uint32_t pages = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::vector<ResearchTicker> tickers;  // primary first, then by symbol
  ResearchStatus status = ResearchStatus::Local;
  std::optional<std::string> remote_id;
  std::uint32_t version = 1;
  bool cached = false;  // set by the research commands, never by the store

  bool operator==(const ResearchReportRow&) const = default;
};

struct ResearchBody {
  std::string report_id;
  std::string body;
  std::vector<std::uint32_t> page_offsets;

  bool operator==(const ResearchBody&) const = default;
};

// ---- library -------------------------------------------------------------------------------

// Checks the input and writes every row of a new report in one transaction; returns its id.
std::expected<std::string, StorageError> add_report(Store& store, const AddResearchInput& input,
                                                    std::string_view sha256, std::uint64_t bytes,
                                                    std::uint32_t pages, std::string_view added_at);
// Rewrites description, tickers and full-text row; an unknown id is InvalidResearchReport.
std::expected<void, StorageError> update_report(Store& store, const UpdateResearchInput& input);
// The report's file name when no remaining report uses it (the caller then removes the file).
std::expected<std::optional<std::string>, StorageError> delete_report(Store& store, std::string_view id);
// Newest published_at first, then newest added_at.
std::expected<std::vector<ResearchReportRow>, StorageError> list_reports(Store& store);
std::expected<std::optional<std::uint32_t>, StorageError> report_pages(Store& store, std::string_view id);
std::expected<std::optional<std::string>, StorageError> file_name(Store& store, std::string_view id);
std::expected<std::optional<std::string>, StorageError> title_by_digest(Store& store, std::string_view sha256);
std::expected<std::optional<ResearchBody>, StorageError> load_body(Store& store, std::string_view id);
// Page 1, offset 0, not pinned when nothing is stored.
std::expected<ResearchReading, StorageError> load_reading(Store& store, std::string_view id);
std::expected<void, StorageError> save_reading(Store& store, std::string_view id, const ResearchReading& reading);

// ---- publishing and the community catalogue ----------------------------------------------

struct ResearchCatalogEntry {
  std::string remote_id;
  std::string status;  // only "published" entries are applied
  std::string title;
  std::string author_name;
  std::optional<std::string> author_org;
  std::string kind;
  std::vector<std::string> sectors;
  std::string published_at;
  std::string uploaded_at;
  std::string updated_at;
  std::string summary;
  std::uint32_t pages = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint32_t version = 1;
  std::string object_path;
  std::vector<ResearchTicker> tickers;
};

struct StoredResearchReport {
  std::string title;
  std::string author_name;
  std::optional<std::string> author_org;
  std::string kind;
  std::vector<std::string> sectors;
  std::string published_at;
  std::string summary;
  std::uint32_t pages = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string file_name;
  std::string status;
  std::optional<std::string> remote_id;
  std::string body;
  std::vector<std::uint32_t> page_offsets;
  std::vector<ResearchTicker> tickers;

  bool operator==(const StoredResearchReport&) const = default;
};

struct SyncCursors {
  std::optional<std::string> catalog;
  std::optional<std::string> withdrawals;
};

std::expected<void, StorageError> mark_published(Store& store, std::string_view id, std::string_view remote_id,
                                                 std::string_view object_path, std::string_view remote_updated_at,
                                                 std::uint32_t version);
std::expected<void, StorageError> mark_withdrawn(Store& store, std::string_view id);
std::expected<std::optional<std::string>, StorageError> local_id_for_remote(Store& store, std::string_view remote_id);
std::expected<std::optional<std::string>, StorageError> sync_value(Store& store, std::string_view key);
std::expected<SyncCursors, StorageError> sync_cursors(Store& store);
// Applies one catalogue page and its withdrawals in one transaction; returns the number of
// entries applied. An entry that fails the library's checks is skipped; the rest of the page
// is kept. A withdrawal never deletes a report that the user added to the library.
std::expected<std::uint64_t, StorageError> apply_catalog(Store& store, const std::vector<ResearchCatalogEntry>& entries,
                                                         const std::vector<std::string>& withdrawn_remote_ids,
                                                         const std::optional<std::string>& catalog_cursor,
                                                         const std::optional<std::string>& withdrawals_cursor);
std::expected<std::optional<StoredResearchReport>, StorageError> load_report(Store& store, std::string_view id);
std::expected<void, StorageError> save_body(Store& store, std::string_view id, std::string_view sha256,
                                            std::string_view body, const std::vector<std::uint32_t>& page_offsets);
// (object_path, sha256) of a report with an object path.
std::expected<std::optional<std::pair<std::string, std::string>>, StorageError> object_path(Store& store,
                                                                                            std::string_view id);
// File names the research folder sweep may remove: those of unpinned catalogue copies that no
// other report (local, pinned, withdrawn or without an object path) also uses.
std::expected<std::vector<std::string>, StorageError> unpinned_published_files(Store& store);

// ---- search --------------------------------------------------------------------------------

// The FTS5 expression of the search text: up to 12 quoted terms joined by AND, the last also as
// a prefix; none when the text holds no term.
std::optional<std::string> match_expression(std::string_view text);
// Report ids by relevance when there is a search text, else newest published first.
std::expected<std::vector<std::string>, StorageError> search_reports(Store& store, const ResearchQuery& query);

// ---- checks and encodings shared with the commands -------------------------------------------

inline constexpr std::size_t max_line_bytes = 300;
inline constexpr std::size_t max_summary_bytes = 2000;
inline constexpr std::size_t max_sectors = 11;
inline constexpr std::size_t max_tickers = 32;
inline constexpr std::size_t max_body_bytes = 4'194'304;

// Trimmed single-line text (no control character, tab included) of at most max_bytes; an empty
// optional one becomes absent.
std::expected<std::optional<std::string>, StorageError> clean_line(std::string_view text, std::size_t max_bytes,
                                                                   bool required);
// Trimmed multi-line text: CR and LF allowed, no other control character.
std::expected<std::string, StorageError> clean_text(std::string_view text, std::size_t max_bytes);
// Trimmed, ASCII upper-cased, 1 to 24 bytes of A-Z, 0-9, "-", "." and ":".
std::expected<std::string, StorageError> normalize_ticker(std::string_view symbol);
// Exactly YYYY-MM-DD in form (the calendar is not checked).
bool check_day(std::string_view day);
// A SHA-256 digest as 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view digest);

std::string encode_sectors(const std::vector<std::string>& sectors);
std::vector<std::string> decode_sectors(std::string_view stored);
std::string encode_page_offsets(const std::vector<std::uint32_t>& offsets);
std::vector<std::uint32_t> decode_page_offsets(std::string_view stored);

}  // namespace kova::storage::research
