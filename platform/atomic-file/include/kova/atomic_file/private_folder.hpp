// Folders of the user's alone, and the one folder this process holds: what is written under the
// held folder's name goes into that folder, by its descriptor, however the name is taken away
// from it meanwhile (the folder renamed, removed, or another put in its place).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace kova::atomic_file {

// Makes `folder` with whatever of its parents is missing, each folder it makes 0700 whatever the
// umask; folders already there keep their mode. Under a held folder the missing ones are made
// from its descriptor. Fails when a part of the path is no folder or cannot be made.
std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

// From now on the folder named `path` (absolute, links resolved) is reached through `dir_fd` (a
// copy is kept): every replacement, new file, sweep and private folder of a folder under `path`
// (by name) opens that folder from the descriptor, so that it lands in the folder held even after
// `path` has come to name another, and fails once the held folder is removed. A second hold of
// the same path replaces the first.
void hold_folder(const std::filesystem::path& path, int dir_fd);
// The folder is reached by its name again.
void let_folder_go(const std::filesystem::path& path);

// A descriptor of `folder` (read-only, close-on-exec), opened through the held folder it lies
// under, if any; -1 with errno set when it cannot be opened.
int open_folder(const std::filesystem::path& folder);

}  // namespace kova::atomic_file
