// The fresh database: the build's image of the current schema, with the time it is made.
#include "fresh_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fresh_image.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage {

namespace {

atomic_file::ReplaceOptions temporary_options(const std::filesystem::path& path) {
  // The mode SQLite gives the files it creates.
  return {.mode = 0644, .prefix = path.filename().string() + ".fresh-", .suffix = "", .owner_marked = true,
          .replace_existing = false};
}

// The build's image with the versions' times set to `stamp`: the bytes before the first time,
// the span of the times (one page's cells) copied and set, and the rest.
bool write_built_image(atomic_file::FileReplacement& file, const BuiltImage& image, std::string_view stamp) {
  if (image.stamps.empty()) return static_cast<bool>(file.write(image.bytes));
  const std::size_t first = image.stamps.front();
  const std::size_t end = image.stamps.back() + stamp_size;
  if (end > image.bytes.size()) return false;
  std::string times(image.bytes.substr(first, end - first));
  for (const std::size_t at : image.stamps) times.replace(at - first, stamp_size, stamp);
  return file.write(image.bytes.substr(0, first)) && file.write(times) && file.write(image.bytes.substr(end));
}

}  // namespace

std::optional<atomic_file::FileReplacement> write_fresh_file(const std::filesystem::path& path) {
  return write_fresh_file(path, built_fresh_image(), sqlite3_libversion_number());
}

std::optional<atomic_file::FileReplacement> write_fresh_file(const std::filesystem::path& path, const BuiltImage& built,
                                                            int library_version) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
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
    if (!made) return std::nullopt;
  }

  auto file = atomic_file::FileReplacement::begin(path, options);
  if (!file) return std::nullopt;
  const bool written = made ? static_cast<bool>(file->write(made->bytes)) : write_built_image(*file, built, *stamp);
  if (!written || !file->sync()) return std::nullopt;
  return std::move(*file);
}

struct NewDatabaseFile::Written {
  atomic_file::FileReplacement file;
};

NewDatabaseFile::NewDatabaseFile(std::unique_ptr<Written> written) : written_(std::move(written)) {}
NewDatabaseFile::NewDatabaseFile(NewDatabaseFile&&) noexcept = default;
NewDatabaseFile& NewDatabaseFile::operator=(NewDatabaseFile&&) noexcept = default;
NewDatabaseFile::~NewDatabaseFile() = default;

NewDatabaseFile NewDatabaseFile::prepare(const std::filesystem::path& path) {
  auto file = write_fresh_file(path);
  return NewDatabaseFile(file ? std::make_unique<Written>(Written{std::move(*file)}) : nullptr);
}

bool NewDatabaseFile::publish() {
  if (!written_) return false;
  const auto written = std::exchange(written_, nullptr);
  return written->file.commit().has_value();
}

}  // namespace kova::storage
