// Reading, hashing and placing the research folder's PDFs.
#include "research/research_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "kova/atomic_file/replace_file.hpp"

namespace kova::app::research {

namespace fs = std::filesystem;

namespace {

// Input files are opened once, must prove to be regular files within the size limit, and are then
// either read whole into a string or streamed piece by piece into a StagingCopy. A StagingCopy
// hashes, counts and writes each piece as it passes. Its calls go open, append, finish, then place
// or release, and a file that still belongs to it is deleted by its destructor. The final name is
// reached by a rename and comes from the digest, which is what lets the listing mark rows by
// comparing file names alone.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    // A failed open is held as -1, which must not reach close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, ReportFileError> read_report_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; fstat then refuses it.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(ReportFileError::Unreadable);
  struct stat info {};
  // The check runs on the open descriptor rather than the path, so the file that was checked is
  // the file that gets read, even if the name is replaced in between.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(ReportFileError::Unreadable);
  const auto announced = static_cast<std::uint64_t>(info.st_size);
  if (announced > kMaxPdfBytes) return std::unexpected(ReportFileError::TooLarge);

  // One byte more than the limit tells a file that grew past it since the stat.
  std::string bytes;
  // A 10-byte file gets 11 slots: the spare one lets the read after the last byte answer 0 for the
  // end without growing the buffer.
  bytes.resize(static_cast<std::size_t>(announced) + 1);
  std::size_t filled = 0;
  for (;;) {
    // A full buffer means the file outgrew its announced size. 11 slots become 11 * 2 + 4096 =
    // 4118, capped at the limit plus one; a full buffer of that largest size shows the file to be
    // too large.
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxPdfBytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, kMaxPdfBytes + 1));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReportFileError::Unreadable);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the unused slots, so the two checks below judge the bytes really read and not the
  // announced size.
  bytes.resize(filled);
  if (bytes.size() > kMaxPdfBytes) return std::unexpected(ReportFileError::TooLarge);
  if (bytes.empty()) return std::unexpected(ReportFileError::Empty);
  return bytes;
}

namespace {

std::string hex_of(const std::array<unsigned char, crypto_hash_sha256_BYTES>& digest) {
  std::string out;
  out.reserve(digest.size() * 2);
  // Zero-padded to two digits, so 0x0a gives "0a" and 32 bytes come out as exactly 64 characters.
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// write may take fewer bytes than offered, so the loop moves on by what was taken. On false, part
// of the data may already be in the file.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void Sha256Pieces::update(std::string_view piece) {
  // In parts: the length parameter is not meant for one 50 MiB call on every platform.
  constexpr std::size_t part = 1 << 20;
  // substr clips the last part: 2.5 MiB goes in as 1, 1 and 0.5 MiB, and an empty piece makes no
  // call.
  for (std::size_t at = 0; at < piece.size(); at += part) {
    const auto bytes = piece.substr(at, part);
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
}

// Finalising uses up the state, so this is for one call after the last update.
std::string Sha256Pieces::hex() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state_, digest.data());
  return hex_of(digest);
}

bool is_staging_copy_name(std::string_view name) {
  constexpr std::string_view suffix = ".partial";
  if (!name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  auto digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "<pid>-<n>" at the end, after the prefix.
  const auto dash = name.rfind('-');
  // The last dash is the one before <n>, since "adding-" has a dash of its own.
  // "adding-412-77.partial" splits into "adding-412" and "77", and "412" must then be digits too.
  if (dash == std::string_view::npos || !digits(name.substr(dash + 1))) return false;
  const std::string_view before = name.substr(0, dash);
  constexpr std::string_view import_prefix = "adding-";
  if (before.starts_with(import_prefix)) return digits(before.substr(import_prefix.size()));
  const auto dot = before.find('.');
  // The first dot must stand at index 64, right after the digest. This also refuses a name without
  // a dot and guarantees the 64 characters scanned below.
  if (dot != 64 || !digits(before.substr(dot + 1))) return false;
  return std::all_of(before.begin(), before.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

StagingCopy::StagingCopy(const fs::path& folder, std::string_view prefix)
    : folder_(folder), prefix_(fmt::format("{}{}-", prefix, ::getpid())) {}

StagingCopy::~StagingCopy() { drop(); }

bool StagingCopy::open() {
  // A name of its own, drawn at random: nothing another writer put in the folder is opened.
  auto created = atomic_file::create_new_file(folder_, prefix_, ".partial", 0600);
  if (!created) return false;
  fd_ = created->fd;
  path_ = std::move(created->path);
  // From here the file is this object's to delete, until place, release or drop clears the flag.
  kept_ = true;
  return kept_;
}

void StagingCopy::append(std::string_view piece) {
  // Length, head and hash are kept up even without a file, so they describe the whole input
  // whether or not the copy could be written.
  length_ += piece.size();
  // With 1,000 bytes held, a 100-byte piece adds only its first 24.
  if (head_.size() < 1024) head_.append(piece.substr(0, 1024 - head_.size()));
  hash_.update(piece);
  if (fd_ >= 0 && !write_all(fd_, piece.data(), piece.size())) drop();
}

std::string StagingCopy::finish() {
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before the close, so that the drop after a failed close deletes the file without
    // closing the descriptor again.
    fd_ = -1;
    if (::close(fd) != 0) drop();
  }
  return hash_.hex();
}

bool StagingCopy::place(const fs::path& final_path) {
  // An open descriptor means finish has not run, so the last write errors may still be unreported;
  // release keeps the same rule.
  if (!kept_ || fd_ >= 0) return false;
  std::error_code ec;
  fs::rename(path_, final_path, ec);
  if (ec) {
    drop();
    return false;
  }
  kept_ = false;
  return true;
}

fs::path StagingCopy::release() {
  if (!kept_ || fd_ >= 0) return {};
  // With the flag cleared the destructor leaves the file alone, and placing or deleting it is up
  // to the caller.
  kept_ = false;
  return path_;
}

void StagingCopy::drop() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!kept_) return;
  kept_ = false;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

std::expected<StagedReport, ReportFileError> stage_report_file(const fs::path& path, const fs::path& folder) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; fstat then refuses it.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(ReportFileError::Unreadable);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(ReportFileError::Unreadable);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPdfBytes) return std::unexpected(ReportFileError::TooLarge);

  StagingCopy copy(folder, "adding-");
  // A failed open does not end the staging: append still hashes and counts, and release then gives
  // an empty path.
  copy.open();
  constexpr std::size_t kPiece = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    // Never more than one byte past the limit: that byte tells a file that grew since the stat.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kMaxPdfBytes + 1 - copy.length()));
    const ssize_t n = ::read(file.get(), buffer.get(), wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaving here destroys `copy`, which deletes the partial file; the other error returns
      // below rely on the same.
      return std::unexpected(ReportFileError::Unreadable);
    }
    if (n == 0) break;
    // Checked before append, so length() stays within the limit and `wanted` is at least 1. After
    // 52,428,800 bytes one more is asked for: 0 means the file fits exactly, 1 that it is too
    // large.
    if (copy.length() + static_cast<std::uint64_t>(n) > kMaxPdfBytes) return std::unexpected(ReportFileError::TooLarge);
    copy.append(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  if (copy.length() == 0) return std::unexpected(ReportFileError::Empty);

  StagedReport out;
  // finish must come before release, which answers an empty path while the descriptor is open.
  out.digest = copy.finish();
  out.length = copy.length();
  out.pdf = has_pdf_signature(copy.head());
  out.temporary = copy.release();
  return out;
}

bool place_staged(const fs::path& temporary, const fs::path& final_path) {
  if (temporary.empty()) return false;
  std::error_code ec;
  fs::rename(temporary, final_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

bool has_pdf_signature(std::string_view bytes) {
  // The mark can start at index 1019 at the latest, where its five characters end at index 1023.
  // Shorter input is searched as far as it goes.
  return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Pieces hash;
  hash.update(bytes);
  return hash.hex();
}

std::string report_file_name(std::string_view digest) { return fmt::format("{}.pdf", digest); }

std::vector<storage::research::ResearchReportRow> research_report_key_set(
    std::vector<storage::research::ResearchReportRow> rows, const fs::path& folder) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return rows;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return rows;
    // Only a file counts: a folder named like a PDF holds no report.
    std::error_code kind_error;
    if (it->is_regular_file(kind_error)) names.insert(it->path().filename().string());
  }
  // One pass over the folder serves the whole list, instead of a file check per row. The flag is
  // set either way, so an earlier true does not survive a missing file.
  for (auto& row : rows) row.cached = names.contains(report_file_name(row.sha256));
  return rows;
}

}  // namespace kova::app::research
