// Published apps: the manifest "kova-app.json" at the top of a project, its reader and writer,
// publishing and unpublishing on the user's own shelf, and the app list of all three shelves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/read.hpp"
#include "kova/json/value.hpp"
#include "kova/python/projects.hpp"

namespace kova::python::apps {

inline constexpr std::string_view manifest_file_name = "kova-app.json";

struct AppManifest {
  std::uint64_t format = 1;
  std::string code;
  std::string name;
  std::string entry;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<json::Value> inputs;
  bool operator==(const AppManifest&) const = default;
};
const json::Record<AppManifest>& json_record(std::type_identity<AppManifest>);

// The whole text: one object (or the array of its values), white space around it only.
std::expected<AppManifest, json::Error> parse_app_manifest(std::string_view text);
// Two-space indented, keys in declared order, one line feed at the end.
std::string write_app_manifest(const AppManifest& manifest);
// The manifest's text without the final line feed.
std::string manifest_to_json(const AppManifest& manifest);

// 1 to 12 characters, A-Z first, then A-Z or 0-9.
Result<std::string> check_app_code(std::string_view code);
inline Result<std::string> valid_code(std::string_view code) { return check_app_code(code); }

Result<fs::path> manifest_path(const fs::path& shelf, std::string_view project);
// None when the project has no manifest file.
Result<std::optional<AppManifest>> read_app_manifest(const fs::path& shelf, std::string_view project);

struct PublishRequest {
  std::string code;
  std::string name;
  std::string entry;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<json::Value> inputs;
};
Result<AppManifest> publish_app(const fs::path& shelf, std::string_view project, const PublishRequest& request);
Result<void> unpublish_app(const fs::path& shelf, std::string_view project);

struct PublishedApp {
  ProjectShelf shelf = ProjectShelf::Projects;
  std::string project;
  AppManifest manifest;
};
// The readable manifests of the projects, received and examples shelves, in that order and in
// each shelf's listing order; unreadable ones are logged and left out.
std::vector<PublishedApp> list_apps(const fs::path& data_root);

}  // namespace kova::python::apps
