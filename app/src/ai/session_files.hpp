// The tools' session folders and the files written into them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::ai {

// The AI error carrying the user's text.
inline AppError refusal(std::string text) {
  return AppError(AppErrorKind::Ai, std::move(text));
}

// The trimmed text, none when it is missing or blank.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text);

// <data root>/ai/<tool>, made when missing and readable by this user only. Fails with
// "local storage unavailable" without a data root, else "could not create <path>: <reason>".
std::expected<std::filesystem::path, std::string> session_folder(const AppState& state, std::string_view tool);

// Replaces the file whole (a reader sees the old text or the new one), readable by this user only;
// the system's reason on failure.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kova::app::ai
