// The fresh database: the current schema built in an in-memory database, whose pages are the file.
#include "fresh_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "kova/atomic_file/replace_file.hpp"
#include "kova/storage/migrations.hpp"

namespace kova::storage {

namespace {

// Bytes 18 and 19 of the header, the file format's write and read versions: 2 marks a database in
// WAL mode, what "PRAGMA journal_mode=WAL" would write through a rollback journal of its own.
constexpr std::size_t format_versions_at = 18;
constexpr std::string_view wal_format = "\x02\x02";
constexpr std::size_t header_bytes = 100;

atomic_file::ReplaceOptions temporary_options(const std::filesystem::path& path) {
  // The mode SQLite gives the files it creates.
  return {.mode = 0644, .prefix = path.filename().string() + ".fresh-", .suffix = "", .owner_marked = true,
          .replace_existing = false};
}

struct MemoryDatabase {
  sqlite3* db = nullptr;
  MemoryDatabase() = default;
  MemoryDatabase(const MemoryDatabase&) = delete;
  MemoryDatabase& operator=(const MemoryDatabase&) = delete;
  ~MemoryDatabase() { sqlite3_close(db); }
};

}  // namespace

bool create_fresh_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  const auto options = temporary_options(path);
  (void)atomic_file::remove_leftover_temporaries(path, options);
  // A log or journal without its database belongs to no file any more; left beside the new one,
  // SQLite would take it for that one's and play its pages into it.
  for (const char* companion : {"-wal", "-journal"}) ::unlink((path.string() + companion).c_str());

  // The memdb file system stores pages as a file would (header counters included) and keeps
  // their bytes in one buffer that serialises without a copy.
  MemoryDatabase memory;
  constexpr int memory_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  if (sqlite3_open_v2("file:kova-fresh?vfs=memdb", &memory.db, memory_flags, nullptr) != SQLITE_OK) return false;
  const std::string script(current_schema_script());
  if (sqlite3_exec(memory.db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_int64 size = 0;
  const unsigned char* pages = sqlite3_serialize(memory.db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (pages == nullptr || size < static_cast<sqlite3_int64>(header_bytes)) return false;
  const std::string_view image(reinterpret_cast<const char*>(pages), static_cast<std::size_t>(size));

  auto file = atomic_file::FileReplacement::begin(path, options);
  if (!file) return false;
  if (!file->write(image.substr(0, format_versions_at)) || !file->write(wal_format) ||
      !file->write(image.substr(format_versions_at + wal_format.size()))) {
    return false;
  }
  // Taken meanwhile (another start of the same root): that file stands, and is opened as it is.
  return file->commit().has_value();
}

}  // namespace kova::storage
