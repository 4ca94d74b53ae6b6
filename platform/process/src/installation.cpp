// The installation folder, from the running executable.
#include "kova/process/installation.hpp"

#include <system_error>

namespace kova::process {

std::expected<std::filesystem::path, std::string> installation_folder_of(const std::filesystem::path& exe_link) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(exe_link, ec);
  if (ec) {
    return std::unexpected("kova's installation folder cannot be found (" + exe_link.string() + " cannot be read: " +
                           ec.message() + ")");
  }
  // The kernel names the executable by an absolute path; anything else is not its answer.
  if (!exe.is_absolute() || !exe.has_filename()) {
    return std::unexpected("kova's installation folder cannot be found (" + exe_link.string() +
                           " does not name the running program)");
  }
  return exe.parent_path();
}

const std::expected<std::filesystem::path, std::string>& installation_folder() {
  static const auto folder = installation_folder_of("/proc/self/exe");
  return folder;
}

std::expected<std::filesystem::path, std::string> shipped_path(std::string_view name) {
  const auto& folder = installation_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / name;
}

}  // namespace kova::process
