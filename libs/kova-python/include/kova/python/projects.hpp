// The project store: shelves of project folders under "<data root>/quant", the one name rule,
// the one gate that keeps every path inside its project, listings, and the file operations of
// the quant commands. Plain blocking file work; no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/quant.hpp"
#include "kova/python/errors.hpp"

namespace kova::python::notebook {
struct CellEdit;
}

namespace kova::python::apps {

namespace fs = std::filesystem;

enum class ProjectShelf : std::uint8_t { Projects = 0, Received = 1, Examples = 2 };

using ProjectSummary = domain::QuantProject;
using ProjectFileEntry = domain::QuantProjectFile;

template <class T>
using Result = std::expected<T, ProjectError>;

// The largest file an import copies, and the most a received bundle may unpack.
inline constexpr std::uint64_t import_limit_bytes = 67'108'864;
// The staging folder of received bundles inside the received shelf; never a project.
inline constexpr std::string_view staging_folder_name = ".incoming";

// "<root>/quant/projects", "received" or "examples". Creates and checks nothing.
fs::path shelf_dir(const fs::path& data_root, ProjectShelf shelf);
fs::path projects_dir(const fs::path& data_root);

// The name rule of projects, path parts and file names (1-120 bytes, no "." or "..", no
// leading space, no trailing space or dot, no control or reserved character, no device stem).
Result<std::string> check_name(std::string_view name);
Result<fs::path> join_checked_name(const fs::path& folder, std::string_view name);

// The one gate for paths inside a project: every part passes the name rule, the project is a
// real folder, and no link on the way leads out of it (a dangling link counts as leading out).
// The answer is the joined path, not its canonical form; it need not exist.
Result<fs::path> resolve_project_path(const fs::path& shelf, std::string_view project, std::string_view path);

// Files below a folder and the newest file time (whole Unix seconds, 0 when none), walking at
// most 10,000 folders; links, unreadable folders and entries are skipped.
struct ProjectStats {
  std::uint32_t files = 0;
  std::int64_t newest = 0;
};
ProjectStats project_stats(const fs::path& folder);

std::int64_t unix_seconds(fs::file_time_type t);

Result<std::vector<ProjectSummary>> list_projects(const fs::path& shelf);
Result<std::vector<ProjectFileEntry>> project_entries(const fs::path& shelf, std::string_view project,
                                                      std::string_view folder);
Result<ProjectSummary> create_project(const fs::path& shelf, std::string_view name);
Result<ProjectSummary> duplicate_project(const fs::path& source_shelf, std::string_view name,
                                         const fs::path& target_shelf);
Result<void> delete_project(const fs::path& shelf, std::string_view name);

// Creates the destination with its parents and copies folders and regular files below the
// source, skipping links and special files. The first failure is answered.
std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& target);

struct ExampleSeeding {
  std::vector<std::string> installed;
  std::vector<std::string> problems;
};
ExampleSeeding seed_examples(const fs::path& data_root, const fs::path& resource_examples);

Result<std::string> read_project_file(const fs::path& shelf, std::string_view project, std::string_view path);
Result<void> save_project_file(const fs::path& shelf, std::string_view project, std::string_view path,
                               std::string_view text);
Result<void> create_project_folder(const fs::path& shelf, std::string_view project, std::string_view path);
Result<void> delete_project_file(const fs::path& shelf, std::string_view project, std::string_view path);
Result<std::string> rename_project_file(const fs::path& shelf, std::string_view project, std::string_view path,
                                        std::string_view new_name);
Result<ProjectFileEntry> import_project_file(const fs::path& shelf, std::string_view project,
                                             std::string_view folder, std::string_view source);
// The name itself when the folder holds no entry of it, else "stem (n).ext" for n in 2..999;
// none when every candidate is taken.
std::optional<std::string> free_file_name(const fs::path& folder, std::string_view name);

// Saves the edited cells of a notebook opened with the text `original`; answers the new text.
Result<std::string> save_project_notebook(const fs::path& shelf, std::string_view project, std::string_view path,
                                          std::string_view original, const std::vector<notebook::CellEdit>& edits);

// True when the last part's extension (after its last dot, a leading dot is none) is "py"
// in any ASCII case.
bool is_script_path(std::string_view path);

// The path with every leading and trailing "/" removed, then "/" and the name (the name alone
// when nothing is left).
std::string entry_path(std::string_view folder, std::string_view name);

}  // namespace kova::python::apps
