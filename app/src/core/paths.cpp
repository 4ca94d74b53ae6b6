// The application's folders under the XDG base directories.
#include "core/paths.hpp"

#include <string>

namespace kova::app {

std::optional<std::filesystem::path> user_data_dir(const EnvReader& read) {
  if (auto xdg = read("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path path(*xdg);
    // The XDG rules say a relative value is to be ignored.
    if (path.is_absolute()) return path;
  }
  if (auto home = read("HOME"); home && !home->empty()) {
    std::filesystem::path path(*home);
    if (path.is_absolute()) return path / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(const EnvReader& read) {
  auto base = user_data_dir(read);
  if (!base) return std::nullopt;
  return *base / std::string(application_identifier);
}

std::optional<std::filesystem::path> app_log_dir(const EnvReader& read) {
  auto root = app_data_dir(read);
  if (!root) return std::nullopt;
  return *root / "logs";
}

}  // namespace kova::app
