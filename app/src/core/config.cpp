// Start-up configuration from KOVA_APP_ENV, KOVA_LOG_LEVEL, KOVA_DATA_DIR and the test
// environment's endpoint and trust-anchor files.
#include "core/config.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/diagnostic.hpp"
#include "core/tls.hpp"
#include "core/utf8.hpp"
#include "kova/mtproto/handshake.hpp"

namespace kova::app {
namespace {

// A value that is not valid UTF-8 counts as not set.
std::optional<std::string> read_text(const EnvReader& read, const std::string& name) {
  auto value = read(name);
  if (value && !utf8::valid(*value)) return std::nullopt;
  return value;
}

// Only A-Z change; no trimming, so " test" stays invalid.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::expected<AppEnvironment, AppError> read_environment(const EnvReader& read) {
  auto raw = read_text(read, "KOVA_APP_ENV");
  if (!raw) return AppEnvironment::Development;
  const std::string value = ascii_lower(std::move(*raw));
  if (value == "development") return AppEnvironment::Development;
  if (value == "test") return AppEnvironment::Test;
  if (value == "production") return AppEnvironment::Production;
  return std::unexpected(AppError::configuration(
      "KOVA_APP_ENV must be development, test, or production; received " + quote_text(value)));
}

std::expected<log::Level, AppError> read_log_level(const EnvReader& read) {
  auto raw = read_text(read, "KOVA_LOG_LEVEL");
  if (!raw) return log::Level::Info;
  const std::string value = ascii_lower(std::move(*raw));
  static constexpr std::array levels{log::Level::Off,  log::Level::Error, log::Level::Warn,
                                     log::Level::Info, log::Level::Debug, log::Level::Trace};
  for (auto level : levels) {
    if (value == log::level_name(level)) return level;
  }
  return std::unexpected(AppError::configuration(
      "KOVA_LOG_LEVEL must be off, error, warn, info, debug, or trace; received " + quote_text(value)));
}

// A path that only the test environment accepts; blank counts as not set.
std::expected<std::optional<std::filesystem::path>, AppError> read_test_path(const EnvReader& read,
                                                                           const std::string& name,
                                                                           AppEnvironment environment) {
  auto raw = read_text(read, name);
  if (!raw) return std::nullopt;
  const std::string_view value = utf8::trim(*raw);
  if (value.empty()) return std::nullopt;
  if (environment != AppEnvironment::Test) {
    return std::unexpected(AppError::configuration(name + " is accepted only when KOVA_APP_ENV=test; received " +
                                                   std::string(diagnostic_name(environment))));
  }
  return std::filesystem::path{std::string(value)};
}

std::expected<std::optional<std::filesystem::path>, AppError> read_data_dir(const EnvReader& read,
                                                                          AppEnvironment environment) {
  auto path = read_test_path(read, "KOVA_DATA_DIR", environment);
  if (!path || !*path) return path;
  // Absolute on Linux means rooted at "/".
  if (!(*path)->is_absolute()) {
    return std::unexpected(AppError::configuration("KOVA_DATA_DIR must be an absolute path"));
  }
  return path;
}

// The whole file, or the reason it cannot be read.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return text.str();
}

}  // namespace

std::string_view environment_name(AppEnvironment environment) {
  switch (environment) {
    case AppEnvironment::Development: return "development";
    case AppEnvironment::Test: return "test";
    case AppEnvironment::Production: return "production";
  }
  return "development";
}

std::string_view diagnostic_name(AppEnvironment environment) {
  switch (environment) {
    case AppEnvironment::Development: return "Development";
    case AppEnvironment::Test: return "Test";
    case AppEnvironment::Production: return "Production";
  }
  return "Development";
}

std::optional<std::string> read_process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<AppConfig, AppError> AppConfig::from_env() { return from_env(read_process_env); }

std::expected<AppConfig, AppError> AppConfig::from_env(const EnvReader& read) {
  AppConfig config;
  auto environment = read_environment(read);
  if (!environment) return std::unexpected(std::move(environment.error()));
  config.environment = *environment;
  auto level = read_log_level(read);
  if (!level) return std::unexpected(std::move(level.error()));
  config.log_level = *level;
  auto data_dir = read_data_dir(read, config.environment);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  config.data_dir = std::move(*data_dir);
  auto endpoints_file = read_test_path(read, "KOVA_ENDPOINTS_FILE", config.environment);
  if (!endpoints_file) return std::unexpected(std::move(endpoints_file.error()));
  config.endpoints_file = std::move(*endpoints_file);
  auto extra_ca_file = read_test_path(read, "KOVA_EXTRA_CA_FILE", config.environment);
  if (!extra_ca_file) return std::unexpected(std::move(extra_ca_file.error()));
  config.extra_ca_file = std::move(*extra_ca_file);
  if (auto digest = read_text(read, "KOVA_PYTHON_RUNTIME_SHA256"); digest && !utf8::trim(*digest).empty()) {
    if (config.environment != AppEnvironment::Test) {
      return std::unexpected(AppError::configuration("KOVA_PYTHON_RUNTIME_SHA256 is accepted only when KOVA_APP_ENV=test; received " +
                                                     std::string(diagnostic_name(config.environment))));
    }
    const std::string_view text = utf8::trim(*digest);
    const bool hex = text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!hex) {
      return std::unexpected(AppError::configuration(
          "KOVA_PYTHON_RUNTIME_SHA256 must be 64 lower-case hexadecimal digits; received " + quote_text(text)));
    }
    config.python_runtime_sha256 = std::string(text);
  }
  auto server_key_file = read_test_path(read, "KOVA_TELEGRAM_SERVER_KEY_FILE", config.environment);
  if (!server_key_file) return std::unexpected(std::move(server_key_file.error()));
  config.telegram_server_key_file = std::move(*server_key_file);
  if (auto road = read_text(read, "KOVA_KERNEL_CONTAINMENT")) {
    const std::string value = ascii_lower(std::string(utf8::trim(*road)));
    if (value == "subreaper") {
      config.kernel_subreaper = true;
    } else if (!value.empty() && value != "auto") {
      return std::unexpected(
          AppError::configuration("KOVA_KERNEL_CONTAINMENT must be auto or subreaper; received " + quote_text(value)));
    }
  }
  return config;
}

std::expected<void, AppError> AppConfig::load_test_files() {
  const auto failed = [](std::string reason) { return std::unexpected(AppError::configuration(std::move(reason))); };
  if (endpoints_file) {
    auto text = read_whole_file(*endpoints_file);
    if (!text) return failed("KOVA_ENDPOINTS_FILE " + quote_text(endpoints_file->string()) + " cannot be read: " + text.error());
    auto loaded = Endpoints::with_overrides(*text);
    if (!loaded) return failed("KOVA_ENDPOINTS_FILE " + loaded.error());
    endpoints = std::move(*loaded);
  }
  if (extra_ca_file) {
    auto text = read_whole_file(*extra_ca_file);
    if (!text) return failed("KOVA_EXTRA_CA_FILE " + quote_text(extra_ca_file->string()) + " cannot be read: " + text.error());
    if (!holds_pem_certificate(*text)) return failed("KOVA_EXTRA_CA_FILE holds no PEM certificate");
    extra_ca_pem = std::move(*text);
  }
  if (telegram_server_key_file) {
    auto text = read_whole_file(*telegram_server_key_file);
    if (!text) {
      return failed("KOVA_TELEGRAM_SERVER_KEY_FILE " + quote_text(telegram_server_key_file->string()) +
                    " cannot be read: " + text.error());
    }
    if (!mtproto::rsa_public_key_from_pem(*text)) return failed("KOVA_TELEGRAM_SERVER_KEY_FILE holds no PEM RSA public key");
    telegram_server_key_pem = std::move(*text);
  }
  return {};
}

}  // namespace kova::app
