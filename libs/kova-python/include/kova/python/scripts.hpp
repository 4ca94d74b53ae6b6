// The script store: single Python files directly in "<data root>/quant", named by their file
// name (1-128 bytes, ending ".py", no path marks).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/quant.hpp"
#include "kova/python/errors.hpp"

namespace kova::python::scripts {

namespace fs = std::filesystem;

using ScriptEntry = domain::QuantScript;
template <class T>
using Result = std::expected<T, ScriptError>;

Result<std::string> check_script_name(std::string_view name);
Result<fs::path> script_path(const fs::path& data_root, std::string_view name);

// Regular files of the folder whose names pass the rule, newest first, equal times by name bytes.
Result<std::vector<ScriptEntry>> list_scripts(const fs::path& data_root);
// "<base>.py", else "<base>-n.py" for the smallest free n in 2..999, else "<base>-1000.py".
std::string unique_script_name(const fs::path& data_root, std::string_view base);
Result<ScriptEntry> new_script(const fs::path& data_root, std::string_view name, std::string_view text);
Result<std::string> read_script(const fs::path& data_root, std::string_view name);
Result<ScriptEntry> save_script(const fs::path& data_root, std::string_view name, std::string_view text);
Result<void> delete_script(const fs::path& data_root, std::string_view name);

}  // namespace kova::python::scripts
