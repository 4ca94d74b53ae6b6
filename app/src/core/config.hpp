// The start-up configuration, read from the environment before anything else happens.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/endpoints.hpp"
#include "kova/log/log.hpp"

namespace kova::app {

enum class AppEnvironment : std::uint8_t { Development = 0, Test = 1, Production = 2 };

// "development", "test", "production": the form written to the UI.
std::string_view environment_name(AppEnvironment environment);
// "Development", "Test", "Production": the diagnostic form.
std::string_view diagnostic_name(AppEnvironment environment);

// Looks up one environment variable: its raw bytes, or nothing when it is not set.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
std::optional<std::string> read_process_env(const std::string& name);

struct AppConfig {
  AppEnvironment environment = AppEnvironment::Development;
  log::Level log_level = log::Level::Info;
  // Where the data lives instead of the user's data folder; only in the test environment.
  std::optional<std::filesystem::path> data_dir;
  // The endpoint file and the extra trust anchor's PEM file; only in the test environment.
  std::optional<std::filesystem::path> endpoints_file;
  std::optional<std::filesystem::path> extra_ca_file;
  // The base URL of every outside endpoint: the table's defaults until load_test_files() has
  // applied the endpoint file.
  Endpoints endpoints;
  // The extra trust anchor, once load_test_files() has read it.
  std::optional<std::string> extra_ca_pem;
  // The digest the Python runtime archive must have instead of the pinned one (tests install
  // archives they make); only in the test environment.
  std::optional<std::string> python_runtime_sha256;
  // A PEM RSA public key (PKCS#1 or SubjectPublicKeyInfo) the Telegram client trusts beside
  // Telegram's own server keys, so that tests can run a loopback server; only in the test
  // environment. The text once load_test_files() has read and checked it.
  std::optional<std::filesystem::path> telegram_server_key_file;
  std::optional<std::string> telegram_server_key_pem;
  // Kernels take the child-subreaper road where PID namespaces would work too
  // (KOVA_KERNEL_CONTAINMENT=subreaper; "auto" or unset: the namespaces where the system allows).
  bool kernel_subreaper = false;

  // KOVA_APP_ENV, KOVA_LOG_LEVEL, KOVA_DATA_DIR, KOVA_ENDPOINTS_FILE, KOVA_EXTRA_CA_FILE,
  // KOVA_PYTHON_RUNTIME_SHA256, KOVA_TELEGRAM_SERVER_KEY_FILE, KOVA_KERNEL_CONTAINMENT, read in
  // this order; the first invalid one fails with a Configuration error and the later ones are
  // not read.
  static std::expected<AppConfig, AppError> from_env();
  static std::expected<AppConfig, AppError> from_env(const EnvReader& read);

  // Reads the files named by endpoints_file, extra_ca_file and telegram_server_key_file into
  // endpoints, extra_ca_pem and telegram_server_key_pem;
  // a Configuration error names the file, or the entry of the endpoint file, that is wrong.
  std::expected<void, AppError> load_test_files();

  bool operator==(const AppConfig&) const = default;
};

}  // namespace kova::app
