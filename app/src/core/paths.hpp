// Where the application keeps its files on this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config.hpp"

namespace kova::app {

inline constexpr std::string_view application_identifier = "com.kova.zirurur";
inline constexpr std::string_view log_file_name = "kova-desktop";

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; nothing when neither can be found.
std::optional<std::filesystem::path> user_data_dir(const EnvReader& read);

// <user data folder>/com.kova.zirurur: the data root unless the test environment overrides it.
std::optional<std::filesystem::path> app_data_dir(const EnvReader& read);

// <user data folder>/com.kova.zirurur/logs: where the log file "kova-desktop" lives.
std::optional<std::filesystem::path> app_log_dir(const EnvReader& read);

}  // namespace kova::app
