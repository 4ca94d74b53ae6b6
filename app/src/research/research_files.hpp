// The research folder's files: reading a PDF the user picked, its digest, putting bytes into
// place under their final name, and marking which listed reports have their PDF in the folder.
// Everything here blocks: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kova/storage/research.hpp"

namespace kova::app::research {

// The largest PDF the library takes, added or downloaded (a file of exactly this size passes).
inline constexpr std::uint64_t kMaxPdfBytes = 52'428'800;

enum class ReportFileError : std::uint8_t {
  Unreadable,  // missing, not a regular file (folder, FIFO, device) or failing to read
  Empty,
  TooLarge,
};

// The file's bytes. The size is checked before anything is read, and never more than one byte
// past the limit is read, so a file that grows meanwhile cannot make the read unbounded.
std::expected<std::string, ReportFileError> read_report_file(const std::filesystem::path& path);

// A picked file read once: hashed and copied, as it is read, into a temporary file of its own in
// `folder`. The same checks and limits as read_report_file; `temporary` is empty when the copy
// could not be written (the digest and the checks still stand). On an error nothing is left.
struct StagedReport {
  std::string digest;
  std::uint64_t length = 0;
  bool pdf = false;  // has_pdf_signature of its first bytes
  std::filesystem::path temporary;
};
std::expected<StagedReport, ReportFileError> stage_report_file(const std::filesystem::path& path,
                                                               const std::filesystem::path& folder);

// Renames a staged copy to its final name; false (and the copy removed) when that fails or there
// is no copy.
bool place_staged(const std::filesystem::path& temporary, const std::filesystem::path& final_path);

// "%PDF-" entirely within the first 1,024 bytes.
bool has_pdf_signature(std::string_view bytes);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// "<digest>.pdf"
std::string report_file_name(std::string_view digest);

// Writes the bytes under a temporary name of their own beside `final_path` (so that two writers
// of one file never share one), then renames it into place. False when either step fails; the
// temporary file is then removed.
bool write_into_place(const std::filesystem::path& final_path, std::string_view bytes);

// The rows with `cached` set where the folder holds a file named exactly "<sha256>.pdf"; an
// unreadable folder leaves every flag false.
std::vector<storage::research::ResearchReportRow> research_report_key_set(
    std::vector<storage::research::ResearchReportRow> rows, const std::filesystem::path& folder);

}  // namespace kova::app::research
