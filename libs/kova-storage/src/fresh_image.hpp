// The bytes of a new database file with the current schema: made by the build, or at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kova::storage {

// A time as SQLite's CURRENT_TIMESTAMP writes it, "YYYY-MM-DD HH:MM:SS" (UTC): the versions'
// applied_at in a new file.
inline constexpr std::size_t stamp_size = 19;

// The current schema script run in an in-memory database (SQLite's memdb file system, which
// writes the header counters as a file would), its header marked for WAL mode as
// "PRAGMA journal_mode=WAL" would mark it. `stamps` are the offsets of the versions' applied_at
// text, each `stamp`, in ascending order. Nothing when SQLite refuses, or when the times cannot
// be told apart from the other bytes.
struct MadeImage {
  std::string bytes;
  std::string stamp;
  std::vector<std::size_t> stamps;
};
std::optional<MadeImage> make_fresh_image();

// The image the build made with make_fresh_image, its applied_at texts all `built_stamp`.
inline constexpr std::string_view built_stamp = "0000-00-00 00:00:00";
struct BuiltImage {
  std::string_view bytes;
  std::span<const std::size_t> stamps;
};
BuiltImage built_fresh_image();

// SQLITE_VERSION_NUMBER of the library that wrote an image (its header's bytes 96 to 99); 0 for
// bytes too short to hold a header.
int image_library_version(std::string_view bytes);

// The time now as CURRENT_TIMESTAMP would give it; nothing when the clock is out of its form.
std::optional<std::string> current_stamp();

}  // namespace kova::storage
