// Start-up configuration from KOVA_APP_ENV, KOVA_LOG_LEVEL and KOVA_DATA_DIR.
#include "kova/app/config.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "kova/app/diagnostic.hpp"
#include "utf8.hpp"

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

std::expected<std::optional<std::filesystem::path>, AppError> read_data_dir(const EnvReader& read,
                                                                          AppEnvironment environment) {
  auto raw = read_text(read, "KOVA_DATA_DIR");
  if (!raw) return std::nullopt;
  const std::string_view value = utf8::trim(*raw);
  if (value.empty()) return std::nullopt;
  if (environment != AppEnvironment::Test) {
    return std::unexpected(AppError::configuration(
        std::string("KOVA_DATA_DIR is accepted only when KOVA_APP_ENV=test; received ") +
        std::string(diagnostic_name(environment))));
  }
  // Absolute on Linux means rooted at "/".
  const std::filesystem::path path{std::string(value)};
  if (!path.is_absolute()) {
    return std::unexpected(AppError::configuration("KOVA_DATA_DIR must be an absolute path"));
  }
  return path;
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
  return config;
}

}  // namespace kova::app
