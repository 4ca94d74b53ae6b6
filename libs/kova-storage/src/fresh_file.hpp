// A database file made whole before SQLite first opens it.
#pragma once

#include <filesystem>

namespace kova::storage {

// Makes the database at `path`, where nothing stands yet, with the current schema: built in
// memory, written to a temporary beside it, synced, given the name only while that is still free,
// then the folder synced. A process killed at any moment leaves either no file at the name (its
// temporary goes at the next call) or the whole file. False when it could not (SQLite then
// creates the file in place, as for any file without a schema); never logs.
bool create_fresh_file(const std::filesystem::path& path);

}  // namespace kova::storage
