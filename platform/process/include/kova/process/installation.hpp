// The installation folder: where the executable sits beside the programs and resources shipped
// with it (kova-page-reader, kova-keeper, kova-kernel-init, the window module, resources/).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kova::process {

// The folder of the running executable, read from the executable itself once, on first use
// (start-up asks first): never the working folder, PATH or a variable, which a user or a page
// could set. Where the running executable cannot be known (no /proc, or one that does not show
// this process), why not, as a sentence; the helpers that need the folder are then refused.
const std::expected<std::filesystem::path, std::string>& installation_folder();

// A program or resource shipped in the installation folder, or why it cannot be found.
std::expected<std::filesystem::path, std::string> shipped_path(std::string_view name);

// The rule itself, for a link that names an executable: its folder, or why not. The running
// executable's link is /proc/self/exe.
std::expected<std::filesystem::path, std::string> installation_folder_of(const std::filesystem::path& exe_link);

}  // namespace kova::process
