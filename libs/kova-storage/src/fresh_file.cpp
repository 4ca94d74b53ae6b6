// The fresh database: the build's image of the current schema, with the time it is made.
#include "fresh_file.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "fresh_image.hpp"
#include "kova/storage/connection.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage {

namespace {

atomic_file::ReplaceOptions temporary_options(const std::filesystem::path& path) {
  // The user's alone: SQLite gives its journal and log the database's own mode.
  return {.mode = 0600, .prefix = path.filename().string() + ".fresh-", .suffix = "", .owner_marked = true,
          .replace_existing = false};
}

// The build's image with the versions' times set to `stamp`: the bytes before the first time,
// the span of the times (one page's cells) copied and set, and the rest.
std::expected<void, std::error_code> write_built_image(atomic_file::FileReplacement& file, const BuiltImage& image,
                                                       std::string_view stamp) {
  if (image.stamps.empty()) return file.write(image.bytes);
  const std::size_t first = image.stamps.front();
  const std::size_t end = image.stamps.back() + stamp_size;
  if (end > image.bytes.size()) return std::unexpected(std::make_error_code(std::errc::not_supported));
  std::string times(image.bytes.substr(first, end - first));
  for (const std::size_t at : image.stamps) times.replace(at - first, stamp_size, stamp);
  if (auto written = file.write(image.bytes.substr(0, first)); !written) return written;
  if (auto written = file.write(times); !written) return written;
  return file.write(image.bytes.substr(end));
}

}  // namespace

std::expected<atomic_file::FileReplacement, FreshFileRefusal> write_fresh_file(const std::filesystem::path& path) {
  return write_fresh_file(path, built_fresh_image(), sqlite3_libversion_number());
}

std::expected<atomic_file::FileReplacement, FreshFileRefusal> write_fresh_file(const std::filesystem::path& path,
                                                                              const BuiltImage& built,
                                                                              int library_version) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(FreshFileRefusal{std::make_error_code(std::errc::file_exists)});
  if (errno != ENOENT) return std::unexpected(FreshFileRefusal{std::error_code(errno, std::system_category())});
  const auto options = temporary_options(path);
  (void)atomic_file::remove_leftover_temporaries(path, options);
  // A log or journal without its database belongs to no file any more; left beside the new one,
  // SQLite would take it for that one's and play its pages into it.
  for (const char* companion : {"-wal", "-journal"}) ::unlink((path.string() + companion).c_str());

  // The build's image is the running library's own work only when that library made it; another
  // one (the system's SQLite updated since the build) makes the file itself, as a file it
  // creates in place would be its own.
  const auto stamp = current_stamp();
  std::optional<MadeImage> made;
  if (image_library_version(built.bytes) != library_version || !stamp) {
    made = make_fresh_image();
    if (!made) return std::unexpected(FreshFileRefusal{std::make_error_code(std::errc::not_supported)});
  }
  const std::size_t bytes = made ? made->bytes.size() : built.bytes.size();
  const auto refused = [bytes](std::error_code error) { return std::unexpected(FreshFileRefusal{error, bytes}); };

  auto file = atomic_file::FileReplacement::begin(path, options);
  if (!file) return refused(file.error());
  if (auto written = made ? file->write(made->bytes) : write_built_image(*file, built, *stamp); !written)
    return refused(written.error());
  if (auto synced = file->sync(); !synced) return refused(synced.error());
  return std::move(*file);
}

namespace {

// A refused new file as open() fails with it: where there is no room (a full disk, a file size
// limit), a sentence that says so with the figures, under SQLite's own code for a full disk.
StorageError new_file_failure(const std::filesystem::path& path, const FreshFileRefusal& refusal) {
  const std::string folder = path.parent_path().string();
  const std::error_code& error = refusal.error;
  const std::string needs = refusal.bytes > 0 ? " (it needs " + std::to_string(refusal.bytes) + " bytes)" : "";
  const bool system_code = error.category() == std::generic_category() || error.category() == std::system_category();
  if (error == std::errc::no_space_on_device || (system_code && error.value() == EDQUOT)) {
    std::string free_bytes;
    if (struct statvfs info {}; ::statvfs(folder.c_str(), &info) == 0) {
      free_bytes = " and " + std::to_string(static_cast<unsigned long long>(info.f_bavail) * info.f_frsize) +
                   " bytes are free";
    }
    const std::string size = refusal.bytes > 0 ? " of " + std::to_string(refusal.bytes) + " bytes" : "";
    return database_failure(StorageCause{
        "the disk holding " + folder + " is full: there is no room for a new database" + size + free_bytes,
        SQLITE_FULL});
  }
  if (error == std::errc::file_too_large) {
    std::string limit = "the file system takes no file that large";
    if (struct rlimit fsize {}; ::getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY) {
      limit = "this process may write files of at most " + std::to_string(static_cast<unsigned long long>(fsize.rlim_cur)) +
              " bytes";
    }
    return database_failure(
        StorageCause{"there is no room for a new database in " + folder + ": " + limit + needs, SQLITE_FULL});
  }
  if (error == std::errc::not_supported) {
    return database_failure(
        StorageCause{"a new database cannot be made in " + folder + ": the current schema could not be built", SQLITE_ERROR});
  }
  return database_failure(StorageCause{"a new database cannot be made in " + folder + ": " + error.message(), SQLITE_CANTOPEN});
}

}  // namespace

struct NewDatabaseFile::Written {
  atomic_file::FileReplacement file;
  std::size_t bytes;
};

NewDatabaseFile::NewDatabaseFile(std::filesystem::path path, std::unique_ptr<Written> written,
                                 std::optional<StorageError> failure)
    : path_(std::move(path)), written_(std::move(written)), failure_(std::move(failure)) {}
NewDatabaseFile::NewDatabaseFile(NewDatabaseFile&&) noexcept = default;
NewDatabaseFile& NewDatabaseFile::operator=(NewDatabaseFile&&) noexcept = default;
NewDatabaseFile::~NewDatabaseFile() = default;

NewDatabaseFile NewDatabaseFile::prepare(const std::filesystem::path& path) {
  auto file = write_fresh_file(path);
  if (file) {
    struct stat st {};
    const std::size_t bytes = ::fstat(file->fd(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return NewDatabaseFile(path, std::make_unique<Written>(Written{std::move(*file), bytes}), std::nullopt);
  }
  if (file.error().error == std::errc::file_exists) return NewDatabaseFile(path, nullptr, std::nullopt);
  return NewDatabaseFile(path, nullptr, new_file_failure(path, file.error()));
}

bool NewDatabaseFile::publish() {
  if (!written_) return false;
  const auto written = std::exchange(written_, nullptr);
  auto committed = written->file.commit();
  if (committed) return true;
  // Taken meanwhile: the file that stands is another start's whole one.
  if (committed.error() != std::errc::file_exists) {
    failure_ = new_file_failure(path_, FreshFileRefusal{committed.error(), written->bytes});
  }
  return false;
}

}  // namespace kova::storage
