// The current schema built in an in-memory database, whose pages are the new file.
#include "fresh_image.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "kova/storage/migrations.hpp"

namespace kova::storage {

namespace {

// Bytes 18 and 19 of the header, the file format's write and read versions: 2 marks a database in
// WAL mode, what "PRAGMA journal_mode=WAL" would write through a rollback journal of its own.
constexpr std::size_t format_versions_at = 18;
constexpr std::string_view wal_format = "\x02\x02";
constexpr std::size_t header_bytes = 100;
constexpr std::size_t library_version_at = 96;

// What SQLite hands out, released by its own functions.
template <typename T, auto release>
struct Released {
  void operator()(T* p) const { (void)release(p); }
};
using MemoryDatabase = std::unique_ptr<sqlite3, Released<sqlite3, sqlite3_close>>;
using Query = std::unique_ptr<sqlite3_stmt, Released<sqlite3_stmt, sqlite3_finalize>>;

}  // namespace

std::optional<MadeImage> make_fresh_image() {
  constexpr int memory_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2("file:kova-fresh?vfs=memdb", &opened, memory_flags, nullptr);
  const MemoryDatabase memory(opened);
  if (rc != SQLITE_OK) return std::nullopt;
  const std::string script(current_schema_script());
  if (sqlite3_exec(memory.get(), script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;

  // The versions are recorded by one statement, so with one time.
  MadeImage out;
  std::size_t rows = 0;
  {
    sqlite3_stmt* prepared = nullptr;
    const int prepared_rc = sqlite3_prepare_v2(
        memory.get(), "SELECT min(applied_at), max(applied_at), count(*) FROM schema_migrations", -1, &prepared, nullptr);
    const Query times(prepared);
    if (prepared_rc != SQLITE_OK || sqlite3_step(times.get()) != SQLITE_ROW) return std::nullopt;
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(times.get(), 0));
    const auto* last = reinterpret_cast<const char*>(sqlite3_column_text(times.get(), 1));
    if (first == nullptr || last == nullptr || std::string_view(first) != last) return std::nullopt;
    out.stamp = first;
    rows = static_cast<std::size_t>(sqlite3_column_int64(times.get(), 2));
  }
  if (out.stamp.size() != stamp_size) return std::nullopt;

  // The memdb file system keeps the pages in one buffer that serialises without a copy.
  sqlite3_int64 size = 0;
  const unsigned char* pages = sqlite3_serialize(memory.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (pages == nullptr || size < static_cast<sqlite3_int64>(header_bytes)) return std::nullopt;
  out.bytes.assign(reinterpret_cast<const char*>(pages), static_cast<std::size_t>(size));
  out.bytes.replace(format_versions_at, wal_format.size(), wal_format);

  for (auto at = out.bytes.find(out.stamp); at != std::string::npos; at = out.bytes.find(out.stamp, at + stamp_size)) {
    out.stamps.push_back(at);
  }
  if (out.stamps.size() != rows) return std::nullopt;
  return out;
}

int image_library_version(std::string_view bytes) {
  if (bytes.size() < header_bytes) return 0;
  std::uint32_t version = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    version = version << 8 | static_cast<unsigned char>(bytes[library_version_at + i]);
  }
  return static_cast<int>(version);
}

std::optional<std::string> current_stamp() {
  std::timespec now{};
  std::tm parts{};
  if (std::timespec_get(&now, TIME_UTC) != TIME_UTC || ::gmtime_r(&now.tv_sec, &parts) == nullptr) return std::nullopt;
  char text[stamp_size + 1];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) != stamp_size) return std::nullopt;
  return std::string(text, stamp_size);
}

}  // namespace kova::storage
