// The research folder's files: reading a PDF the user picked, its digest, putting bytes into
// place under their final name, and marking which listed reports have their PDF in the folder.
// Everything here blocks: callers run it on the blocking pool.
#pragma once

#include <sodium.h>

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

// SHA-256 taken piece by piece as bytes go by.
class Sha256Pieces {
 public:
  Sha256Pieces() { crypto_hash_sha256_init(&state_); }
  void update(std::string_view piece);
  // 64 lower-case hexadecimal digits; ends the digest.
  std::string hex();

 private:
  crypto_hash_sha256_state state_;
};

// Whether a file name has one of the two forms of the library's own staging copies:
// "adding-<pid>-<n>.partial" (an import) or "<digest>.<pid>-<n>.partial" (a download; the digest
// 64 lower-case hexadecimal digits). A user's own ".partial" file has neither.
bool is_staging_copy_name(std::string_view name);

// Bytes hashed and written, piece by piece, into a temporary file of their own in a folder
// ("<prefix><pid>-<random digits>.partial", never opened through a link), so that two writers
// never share one. The file goes with the object unless it was put into place or released.
class StagingCopy {
 public:
  StagingCopy(const std::filesystem::path& folder, std::string_view prefix);
  ~StagingCopy();
  StagingCopy(const StagingCopy&) = delete;
  StagingCopy& operator=(const StagingCopy&) = delete;

  // Creates the file; false when it cannot be (the bytes are still hashed, and nothing is kept).
  bool open();
  // Hashes the piece and writes it; a failed write drops the file, the hashing goes on.
  void append(std::string_view piece);
  std::uint64_t length() const { return length_; }
  // Up to the first 1,024 bytes.
  std::string_view head() const { return head_; }
  // Closes the file (dropped when the close reports a failed write) and answers the digest.
  std::string finish();
  // Renames the finished file to `final_path`; false (and the file removed) when that fails or
  // there is no file.
  bool place(const std::filesystem::path& final_path);
  // Hands the finished file over: its path (empty when there is none), no longer removed here.
  std::filesystem::path release();
  // Removes the file now.
  void drop();

 private:
  std::filesystem::path folder_;
  std::string prefix_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;  // a file is there and is still this object's
  Sha256Pieces hash_;
  std::uint64_t length_ = 0;
  std::string head_;
};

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

// The rows with `cached` set where the folder holds a file named exactly "<sha256>.pdf"; an
// unreadable folder leaves every flag false.
std::vector<storage::research::ResearchReportRow> research_report_key_set(
    std::vector<storage::research::ResearchReportRow> rows, const std::filesystem::path& folder);

}  // namespace kova::app::research
