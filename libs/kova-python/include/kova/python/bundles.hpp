// Project bundles (".vuv"): one gzip member around a GNU tar of one project folder. Sending
// packs a project of the user's own shelf; receiving unpacks a bundle into the received shelf
// through its staging folder, checking every entry before anything of it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kova/python/projects.hpp"

namespace kova::python::apps {

// The most a bundle may unpack, and the most entries it may hold.
inline constexpr std::uint64_t bundle_limit_bytes = 268'435'456;
inline constexpr std::uint64_t bundle_limit_entries = 100'000;

std::string bundle_file_name(std::string_view project);

// Writes the bundle and answers its size on disk. Links inside the project are packed as what
// they lead to only when that lies inside the project (each folder once); others are left out.
Result<std::uint64_t> send_project(const fs::path& shelf, std::string_view name, const fs::path& destination);

// Unpacks the bundle onto the received shelf and answers the new project's summary. Only
// folders and regular files are accepted; links, hard links, devices and FIFOs refuse it.
Result<ProjectSummary> receive_project(const fs::path& received_shelf, const fs::path& bundle);

// The name itself when free on the shelf, else "name (n)" for n in 2..999 that passes the name
// rule and is free, else the name.
std::string free_received_name(const fs::path& received_shelf, std::string_view name);

// The text of one path component when it is an ordinary name in valid UTF-8.
std::optional<std::string> component_text(std::string_view component);

}  // namespace kova::python::apps
