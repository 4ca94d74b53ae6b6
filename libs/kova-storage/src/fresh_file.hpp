// A database file made whole before SQLite first opens it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

#include "kova/atomic_file/replace_file.hpp"

namespace kova::storage {

// Why no new file was written: `file_exists` where something stands at the name already;
// otherwise the system's refusal (`no_space_on_device` on a full disk, `file_too_large` past
// the file size limit) or `not_supported` when the image could not be made, with the size the
// file was to have (0 when not known yet).
struct FreshFileRefusal {
  std::error_code error;
  std::size_t bytes = 0;
};

// Writes the database for `path`, where nothing stands yet, with the current schema to a
// temporary beside it and syncs it; its commit gives it the name only while that is still free,
// then syncs the folder. A process killed at any moment leaves either no file at the name (its
// temporary goes at the next call) or the whole file; a refused write leaves nothing. Never
// logs.
std::expected<atomic_file::FileReplacement, FreshFileRefusal> write_fresh_file(const std::filesystem::path& path);

struct BuiltImage;
// The same with the build's image and the running library's version given (the tests' other
// library): an image another version of SQLite wrote is not written, the file is made now.
std::expected<atomic_file::FileReplacement, FreshFileRefusal> write_fresh_file(const std::filesystem::path& path,
                                                                              const BuiltImage& built,
                                                                              int library_version);

}  // namespace kova::storage
