// A database file made whole before SQLite first opens it.
#pragma once

#include <filesystem>
#include <optional>

#include "kova/atomic_file/replace_file.hpp"

namespace kova::storage {

// Writes the database for `path`, where nothing stands yet, with the current schema to a
// temporary beside it and syncs it; its commit gives it the name only while that is still free,
// then syncs the folder. A process killed at any moment leaves either no file at the name (its
// temporary goes at the next call) or the whole file. Nothing when it could not (SQLite then
// creates the file in place, as for any file without a schema); never logs.
std::optional<atomic_file::FileReplacement> write_fresh_file(const std::filesystem::path& path);

struct BuiltImage;
// The same with the build's image and the running library's version given (the tests' other
// library): an image another version of SQLite wrote is not written, the file is made now.
std::optional<atomic_file::FileReplacement> write_fresh_file(const std::filesystem::path& path, const BuiltImage& built,
                                                            int library_version);

}  // namespace kova::storage
