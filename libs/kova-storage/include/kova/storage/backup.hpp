// The backup file: one self-checking JSON document with the workspace, the settings, every
// chart drawing set and every AI conversation, written atomically and restored in one
// transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/settings.hpp"
#include "kova/storage/ai_conversations.hpp"
#include "kova/storage/drawings.hpp"
#include "kova/storage/storage_error.hpp"
#include "kova/storage/workspace.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::backup {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::string_view format_name = "kova-desktop-backup";
inline constexpr std::uint32_t format_version = 1;
inline constexpr std::string_view file_extension = "kova-backup";
inline constexpr std::uint64_t max_file_bytes = 16777216;

struct BackupPayload {
  workspace::WorkspaceDocument workspace;
  kova::domain::ApplicationSettings settings;
  std::vector<drawings::ChartDrawingSet> chart_drawings;
  std::vector<ai::AiConversationRecord> ai_conversations;
  bool operator==(const BackupPayload&) const = default;
};

struct BackupEnvelope {
  std::string format;
  std::uint32_t format_version = 0;
  Instant created_at{};
  std::string application_version;
  BackupPayload payload;
  std::string payload_sha256;
};

struct BackupSummary {
  Instant created_at{};
  std::string application_version;
  std::uint32_t dashboard_count = 0;
  std::uint32_t widget_count = 0;
  std::uint32_t custom_palette_count = 0;
  std::uint64_t byte_length = 0;
  bool operator==(const BackupSummary&) const = default;
};

struct RestoredBackup {
  Instant restored_at{};
  BackupSummary summary;
  workspace::WorkspaceDocument workspace;
  kova::domain::ApplicationSettings settings;
};

// The summary as the commands answer it.
std::string serialize_backup_summary(const BackupSummary& summary);

std::expected<std::filesystem::path, StorageError> validate_backup_path(std::string_view path);
std::expected<void, StorageError> validate_backup_version_text(std::string_view version);

// Compact text of the payload records (the digest's input).
std::string serialize_backup_payload(const BackupPayload& payload);
// The file's content: the envelope indented by two spaces.
std::string serialize_backup_envelope(const BackupEnvelope& envelope);
// SHA-256 of a text as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);
std::string payload_digest(const BackupPayload& payload);

// Reads the envelope (undeclared or repeated keys refused).
std::expected<BackupEnvelope, kova::json::Error> read_backup_envelope(std::string_view bytes);
// Format, version, documents, drawing sets and conversations (repeats pass), then the digest of
// the payload written again.
std::expected<void, StorageError> verify_backup_envelope(const BackupEnvelope& envelope);
std::expected<BackupSummary, StorageError> backup_payload_counts(const BackupEnvelope& envelope,
                                                                 std::uint64_t byte_length);

// Temporary file beside the destination, fsync, rename over it; the temporary file is removed
// on failure and the old destination stays.
std::expected<void, StorageError> write_backup_file(const std::filesystem::path& destination, std::string_view bytes);

std::expected<Instant, StorageError> restore_backup_contents(Store& store, const workspace::WorkspaceDocument& workspace,
                                                             const kova::domain::ApplicationSettings& settings,
                                                             const std::vector<drawings::ChartDrawingSet>& sets,
                                                             const std::vector<ai::AiConversationRecord>& conversations);

std::expected<BackupSummary, StorageError> export_backup(Store& store, std::string_view destination,
                                                         std::string_view application_version,
                                                         const workspace::WorkspaceDocument& workspace,
                                                         const kova::domain::ApplicationSettings& settings);

std::expected<RestoredBackup, StorageError> import_backup(Store& store, std::string_view source);

}  // namespace kova::storage::backup
