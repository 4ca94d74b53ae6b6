// The JupyterLab extensions of the managed runtime: where they lie, their list, and their files
// served to the widget frame, confined to the runtime's extension folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kova::python::runtime {

namespace fs = std::filesystem;

// The interpreter's home of the installed runtime: "<data root>/python/<release>-<version>/python".
// Creates and checks nothing.
fs::path python_home(const fs::path& data_root);

// "<home>/share/jupyter/labextensions".
fs::path lab_extensions_dir(const fs::path& home);

// The path with its leading "/" removed when every part is a plain name (no root, drive, "..",
// leading "."; "." parts after the first are dropped), else none.
std::optional<std::string> extension_relative_path(std::string_view path);

// Extension folder name -> the load path its package.json names (unscoped packages only).
std::map<std::string, std::string> lab_extensions(const fs::path& home);

// The file's bytes when it lies inside the extension folder after links are followed.
std::optional<std::string> lab_extension_file(const fs::path& home, std::string_view path);

}  // namespace kova::python::runtime
