// The application's updater: asks the update service whether a newer version exists,
// downloads it, verifies its minisign signature, and installs it on Linux by unpacking the
// verified tar.gz next to the installation and swapping it in.
//
// The manifest each endpoint serves:
//   {"version": "0.5.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../kova-0.5.0-linux-x86_64.tar.gz",
//                                   "signature": "<the four-line minisign signature file>"}}}
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string public_key;              // minisign public key (file text or its base64 line)
  std::string current_version;         // the running version, e.g. "0.4.82"
  std::string target = "linux-x86_64";
  std::filesystem::path install_dir;        // the installation to replace
  std::filesystem::path executable;         // the executable, relative to install_dir ("bin/kova")
  std::optional<std::string> ca_pem;        // trust only this CA (tests)
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  std::size_t max_download_bytes = 512u * 1024 * 1024;
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Dotted numeric versions ("1.10.0" > "1.9.3"); a pre-release suffix ("-rc1") orders before its
// release. Nothing when either text is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  // Fails when there is no endpoint or the public key is not a minisign key.
  static std::expected<Updater, std::string> build(UpdaterSettings settings);

  // The update a manifest offers when it is newer than the running version, or nothing.
  std::expected<std::optional<Update>, std::string> check() const;
  // The artifact's bytes, verified against the public key before they are returned.
  std::expected<std::string, std::string> download(const Update& update) const;
  // Unpacks the verified archive into "<install_dir>.update-staging", checks that it holds the
  // executable, then moves the installation to "<install_dir>.previous" and the staging folder
  // into its place. The running process keeps its open files; the next start runs the new one.
  std::expected<void, std::string> install(const Update& update, const std::string& bytes) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  UpdaterSettings settings_;
};

// Unpacks a tar.gz into an empty folder: regular files and folders only; absolute paths,
// ".." parts, links and device files are refused; set-id bits are dropped.
std::expected<void, std::string> unpack_archive(const std::string& bytes, const std::filesystem::path& into);

// Replaces the process with the executable, with the same arguments. Returns only on failure.
std::string restart_with(const std::filesystem::path& executable);

}  // namespace kova::updater
