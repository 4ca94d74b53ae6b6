// The managed Python runtime: where it lives under the data root, its installation record, the
// checks that decide whether it is usable, its download, digest check and unpacking, reset and
// size, and the pip runs that list, add and remove its packages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/error.hpp"
#include "kova/process/process.hpp"

namespace kova::python::runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "kova_python::runtime";

// The pinned build of this application (CMake settings KOVA_PYTHON_RUNTIME_*).
struct RuntimePin {
  std::string release;         // "20261001"
  std::string python_version;  // "3.12.15"
  std::string asset;           // the archive's file name
  std::string sha256;          // its published digest, 64 lower-case hexadecimal digits
  std::uint64_t size = 0;      // its published length in bytes
};
const RuntimePin& pinned_runtime();

// The packages every new runtime gets, in this order.
inline constexpr std::string_view kInitialPackages[] = {"pandas", "matplotlib", "plotly"};

// ---- places ----

// <data root>/python/<release>-<version>
fs::path runtime_dir(const fs::path& data_root);
// The runtime folder's name with ".partial" appended: where an install unpacks.
fs::path staging_dir(const fs::path& data_root);
// <data root>/python/.staging: holds the downloaded archive during an install.
fs::path download_dir(const fs::path& data_root);
// The interpreter of a runtime or staging folder: <folder>/python/bin/python3.
fs::path interpreter_path(const fs::path& folder);
// The interpreter's home in the runtime folder: <runtime folder>/python.
fs::path python_home(const fs::path& data_root);

// ---- the installation record "kova-runtime.json" ----

struct RuntimeRecord {
  std::string release;
  std::string python_version;
  std::string asset;
  std::string sha256;
  bool operator==(const RuntimeRecord&) const = default;
};
inline constexpr std::string_view kRecordFileName = "kova-runtime.json";

// The four members required, each once; other members passed over; only white space after it.
std::expected<RuntimeRecord, json::Error> parse_runtime_marker(std::string_view text);
// Two-space indentation, one member per line, no line feed after the closing brace.
std::string write_runtime_marker(const RuntimeRecord& record);

// ---- status ----

struct Absent {};
struct Ready {
  fs::path interpreter;
  std::string python_version;
};
struct Damaged {
  std::string reason;
};
using RuntimeStatus = std::variant<Absent, Ready, Damaged>;

// Reads only; never fails: every problem is the reason of Damaged.
RuntimeStatus installed_runtime(const fs::path& data_root);

// ---- errors ----

struct RuntimeError {
  enum class Kind : std::uint8_t { Download, Checksum, Unpack, Escape, Cancelled, Io };
  Kind kind = Kind::Io;
  std::string detail;    // the cause (Download, Unpack, Io), the entry's path (Escape)
  std::string expected;  // Checksum
  std::string actual;    // Checksum

  static RuntimeError download(std::string text) { return {Kind::Download, std::move(text), {}, {}}; }
  static RuntimeError unpack(std::string text) { return {Kind::Unpack, std::move(text), {}, {}}; }
  static RuntimeError escape(std::string path) { return {Kind::Escape, std::move(path), {}, {}}; }
  static RuntimeError cancelled() { return {Kind::Cancelled, {}, {}, {}}; }
  static RuntimeError io(std::error_code ec);
  static RuntimeError checksum(std::string expected, std::string actual) {
    return {Kind::Checksum, {}, std::move(expected), std::move(actual)};
  }

  // "the runtime download failed: ...", "the runtime archive did not match its expected checksum:
  // expected X, got Y", "the runtime archive could not be unpacked: ...", "the runtime archive
  // contains an entry that escapes its directory: ...", "the runtime installation was
  // cancelled", or the I/O error's own text.
  std::string text() const;
};

// The system's message of an error code, then " (os error N)".
std::string io_text(std::error_code ec);

// ---- download, check, unpack, reset, size ----

// The status and its standard reason phrase ("405 Method Not Allowed"), or the status and
// "<unknown status code>" for one the HTTP status code registry does not name.
std::string status_text(int status);

// <release host's project address>/releases/download/<release>/<asset>
std::string archive_url(std::string_view release_base, const RuntimePin& pin = pinned_runtime());

// SHA-256 of the file in 64 KiB reads, as 64 lower-case hexadecimal digits.
std::expected<std::string, RuntimeError> file_sha256(const fs::path& file);
// Compares the file's digest (and, when given, its size) with the expected ones; a mismatch
// deletes the file and answers Checksum.
std::expected<void, RuntimeError> verify_archive_digest(const fs::path& archive, std::string_view expected_sha256,
                                                        std::optional<std::uint64_t> expected_size = std::nullopt);
// Unpacks a gzip-compressed tar archive beneath the target, never outside it: entries with a
// root or ".." stop with Escape, as do links that lead out of it, devices and FIFOs. Files and
// folders keep their permission bits (without setuid, setgid and sticky), not their owners.
std::expected<void, RuntimeError> unpack_archive(const fs::path& archive, const fs::path& target);
// Removes the runtime folder, then the staging folder, or whatever else stands at their paths
// (a link is removed, never followed); the first failure ends it.
std::expected<void, RuntimeError> reset_runtime(const fs::path& data_root);
// The total length of the files below the folder (links counted, not followed); never fails.
std::uint64_t directory_size(const fs::path& folder);

// ---- packages ----

// The spec without surrounding white space when pip may take it as one argument: a name, and
// optionally one or two operator characters and a version; nothing when refused.
std::optional<std::string_view> check_package_spec(std::string_view spec);
// The name part of a checked spec (up to its operator).
std::string_view spec_name(std::string_view checked_spec);
// "pip", "setuptools", "wheel", "numpy", "pandas", "matplotlib", ASCII case and "_" for "-"
// aside; the whole text must match.
bool is_protected_package(std::string_view name);
inline bool is_removable_package(std::string_view name) { return !is_protected_package(name); }

struct PythonPackage {
  std::string name;
  std::string version;
  bool shipped = false;
  bool operator==(const PythonPackage&) const = default;
};
// pip's JSON list: an array of objects with the texts "name" and "version"; sorted by lower-cased
// name (stable), each marked shipped when protected.
std::expected<std::vector<PythonPackage>, json::Error> read_pip_list(std::string_view text);
// The last line of pip's standard error that is not blank (line ending removed, spaces kept), or
// "pip failed with no output".
std::string pip_failure_message(std::string_view standard_error);

// A finished child: its exit status and everything it wrote.
struct ChildOutcome {
  process::ExitStatus status;
  std::string out;
  std::string err;
};
// Runs the program to its end, its output collected on the blocking pool. A fired token (checked
// first at every wake-up) ends the whole process group and waits for it before answering
// Cancelled; a token already fired starts nothing.
async::Task<std::expected<ChildOutcome, RuntimeError>> run_child(process::Command command,
                                                                 async::CancellationToken token,
                                                                 process::GroupTracker* tracker);

// pip install --no-input --disable-pip-version-check <specs> with this interpreter: pip's output,
// Cancelled, or Unpack carrying pip's last error line.
async::Task<std::expected<std::string, RuntimeError>> pip_install_packages(fs::path interpreter,
                                                                           std::vector<std::string> specs,
                                                                           async::CancellationToken token,
                                                                           process::GroupTracker* tracker);
// The same into the installed runtime ("no runtime is installed to install into").
async::Task<std::expected<std::string, RuntimeError>> pip_install(fs::path data_root, std::vector<std::string> specs,
                                                                  async::CancellationToken token,
                                                                  process::GroupTracker* tracker);
// The installed packages ("no runtime is installed" without one). The token is there for a
// reset, which ends every pip run of the runtime; it answers Cancelled like the install.
async::Task<std::expected<std::vector<PythonPackage>, RuntimeError>> pip_list(fs::path data_root,
                                                                              async::CancellationToken token,
                                                                              process::GroupTracker* tracker);
// Removes one package; refuses requirements pip cannot take and the protected packages (by the
// requirement's package name). The token as for the listing.
async::Task<std::expected<std::string, RuntimeError>> pip_uninstall(fs::path data_root, std::string name,
                                                                    async::CancellationToken token,
                                                                    process::GroupTracker* tracker);

// ---- install ----

enum class InstallPhase : std::uint8_t { Download, Packages };
using InstallProgress = std::function<void(InstallPhase phase, std::uint64_t downloaded, std::uint64_t total)>;

struct InstallOptions {
  fs::path data_root;
  std::string archive_url;
  // The digest the archive must have; the pinned size is checked too when given.
  std::string sha256;
  std::optional<std::uint64_t> size;
  // Reported as the total when the server sends no length.
  std::uint64_t download_bytes = 0;
  // The most bytes the download may take.
  std::uint64_t max_bytes = 0;
  std::string record_sha256;  // what the record's "sha256" says
  std::optional<std::string> ca_pem;
  async::CancellationToken token;
  InstallProgress progress;
  process::GroupTracker* tracker = nullptr;
};

// Download, digest check, unpack into the staging folder, initial packages, record, rename. The
// answer is the status installed_runtime gives at the end.
async::Task<std::expected<RuntimeStatus, RuntimeError>> install_runtime(InstallOptions options);

// ---- JupyterLab extensions ----

// Extension folder name -> its load entry, in byte order of names.
std::map<std::string, std::string> lab_extensions(const fs::path& python_home);
// The file's bytes when the request path stays inside the extension folder.
std::optional<std::string> lab_extension_file(const fs::path& python_home, std::string_view request_path);
// Leading "/" removed; every component an ordinary name (no root, no "..", no "." at the start).
std::optional<std::string_view> extension_relative_path(std::string_view path);

}  // namespace kova::python::runtime
