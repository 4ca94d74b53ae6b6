// Bodies of the application's own commands.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/health.hpp"
#include "core/status_records.hpp"

namespace kova::app {

class AppState;

// Hands a normalized URL to the desktop's browser.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

std::expected<ApplicationInfo, AppError> bootstrap(const AppState& state);
std::expected<HealthReport, AppError> get_health(const AppState& state);
// Opens http and https addresses only; everything else is refused with a sentence for the user.
std::expected<void, AppError> open_external_url(std::string_view text, const UrlOpener& opener);

}  // namespace kova::app
