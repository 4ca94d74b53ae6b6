// The one error of every store operation: 18 kinds, each with its display text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kova::storage {

// Order is fixed: callers map kinds onto their own catalogue by name.
enum class StorageErrorKind : std::uint8_t {
  Database,                    // a statement, a row mapping, a stored JSON text or the lock failed
  UnsupportedSchema,           // the file records a schema version above this program's
  InvalidWorkspace,            // the persisted workspace document fails its checks
  InvalidApplicationSettings,  // the settings document fails its checks
  InvalidChartDrawings,        // a chart drawings document fails its checks
  InvalidSavedNews,            // a saved news item fails its checks
  InvalidPriceAlert,           // a price alert rule or firing fails its checks
  TooManyPriceAlerts,          // saving would exceed the rule limit
  InvalidPaperFill,            // a paper fill fails its checks
  InvalidPaperAccount,         // the paper account fails its checks
  InvalidJournalEntry,         // a journal note, trade, rule or attachment fails its checks
  InvalidPaperOrder,           // a broker order log row fails its checks
  InvalidBackup,               // a backup document fails its checks
  UnsupportedBackup,           // a backup of an unknown version
  BackupIo,                    // reading or writing the backup file failed
  InvalidResearchReport,       // a research report fails its checks
  InvalidAiConversation,       // an AI conversation fails its checks
  Closed,                      // the store was closed at shutdown
};

inline constexpr std::size_t storage_error_kind_count = 18;

struct StorageErrorKindInfo {
  StorageErrorKind kind;
  std::string_view name;  // the diagnostic form, e.g. "InvalidPriceAlert"
  std::string_view text;  // the display text
};

inline constexpr std::array<StorageErrorKindInfo, storage_error_kind_count> storage_error_kinds{{
    {StorageErrorKind::Database, "Database", "database operation failed"},
    {StorageErrorKind::UnsupportedSchema, "UnsupportedSchema",
     "database schema is newer than this application"},
    {StorageErrorKind::InvalidWorkspace, "InvalidWorkspace", "persisted workspace is invalid"},
    {StorageErrorKind::InvalidApplicationSettings, "InvalidApplicationSettings",
     "application settings are invalid"},
    {StorageErrorKind::InvalidChartDrawings, "InvalidChartDrawings", "chart drawings are invalid"},
    {StorageErrorKind::InvalidSavedNews, "InvalidSavedNews", "saved news item is invalid"},
    {StorageErrorKind::InvalidPriceAlert, "InvalidPriceAlert", "price alert is invalid"},
    {StorageErrorKind::TooManyPriceAlerts, "TooManyPriceAlerts", "too many price alerts are stored"},
    {StorageErrorKind::InvalidPaperFill, "InvalidPaperFill", "paper fill is invalid"},
    {StorageErrorKind::InvalidPaperAccount, "InvalidPaperAccount", "paper account is invalid"},
    {StorageErrorKind::InvalidJournalEntry, "InvalidJournalEntry", "journal entry is invalid"},
    {StorageErrorKind::InvalidPaperOrder, "InvalidPaperOrder", "paper order audit row is invalid"},
    {StorageErrorKind::InvalidBackup, "InvalidBackup", "backup document is invalid"},
    {StorageErrorKind::UnsupportedBackup, "UnsupportedBackup", "backup version is unsupported"},
    {StorageErrorKind::BackupIo, "BackupIo", "backup file operation failed"},
    {StorageErrorKind::InvalidResearchReport, "InvalidResearchReport", "research report is invalid"},
    {StorageErrorKind::InvalidAiConversation, "InvalidAiConversation", "AI conversation is invalid"},
    {StorageErrorKind::Closed, "Closed", "storage is closed"},
}};

constexpr std::string_view kind_name(StorageErrorKind kind) {
  return storage_error_kinds[static_cast<std::size_t>(kind)].name;
}
constexpr std::string_view display_text(StorageErrorKind kind) {
  return storage_error_kinds[static_cast<std::size_t>(kind)].text;
}

// What a Database error carries: the underlying failure as text, with SQLite's result
// code when the database layer raised it (0 for JSON text errors and plain messages).
struct StorageCause {
  std::string text;
  int sqlite_code = 0;

  bool operator==(const StorageCause&) const = default;
};

class StorageError {
 public:
  // Refusals and Closed: no cause.
  constexpr StorageError(StorageErrorKind kind) : kind_(kind) {}  // NOLINT: implicit by design
  // Database with its cause. Use database_failure() in store code, which also logs.
  static StorageError database(StorageCause cause) {
    StorageError error(StorageErrorKind::Database);
    error.cause_ = std::move(cause);
    return error;
  }

  // InvalidBackup for a backup whose file would pass the size limit: carries the size it would
  // have, for the log.
  static StorageError backup_too_large(std::uint64_t bytes) {
    StorageError error(StorageErrorKind::InvalidBackup);
    error.oversized_bytes_ = bytes;
    return error;
  }

  // A refusal whose figures, or their effect on the sums they join, lie beyond the range of
  // exact decimals: the caller can name that instead of a failed check.
  static StorageError beyond_decimal_range(StorageErrorKind kind) {
    StorageError error(kind);
    error.beyond_range_ = true;
    return error;
  }

  StorageErrorKind kind() const { return kind_; }
  bool beyond_range() const { return beyond_range_; }
  // The size of a backup refused for passing the limit; nothing otherwise.
  const std::optional<std::uint64_t>& oversized_bytes() const { return oversized_bytes_; }
  std::string_view text() const { return display_text(kind_); }
  // The carried cause for Database, nothing for every other kind.
  const std::optional<StorageCause>& cause() const { return cause_; }

  // The text followed by ": " and the cause's text, as the failure log line shows it.
  std::string chain_text() const {
    std::string out(text());
    if (cause_) {
      out += ": ";
      out += cause_->text;
    }
    if (oversized_bytes_) out += ": the file would be " + std::to_string(*oversized_bytes_) + " bytes";
    return out;
  }
  // The kind name; Database shows its cause in parentheses: "Database(disk I/O error)".
  std::string diagnostic() const {
    std::string out(kind_name(kind_));
    if (cause_) {
      out += '(';
      out += cause_->text;
      out += ')';
    }
    if (oversized_bytes_) out += '(' + std::to_string(*oversized_bytes_) + " bytes)";
    if (beyond_range_) out += "(beyond the decimal range)";
    return out;
  }

  bool operator==(const StorageError&) const = default;

 private:
  StorageErrorKind kind_;
  std::optional<StorageCause> cause_;
  std::optional<std::uint64_t> oversized_bytes_;
  bool beyond_range_ = false;
};

}  // namespace kova::storage
