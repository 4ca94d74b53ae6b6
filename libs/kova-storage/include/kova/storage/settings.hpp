// The settings store: the application settings document as one JSON text in the single row of
// application_settings, with the check every document passes before it is stored, after it is
// loaded, and on its way into or out of a backup.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "kova/domain/settings.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::settings {

using SavedAt = std::chrono::sys_time<std::chrono::nanoseconds>;

// The stored document, read and checked; the defaults (unchecked, nothing written) while no
// row is stored. A text that does not read is Database (logged with the reading failure); a
// document that breaks a rule is InvalidApplicationSettings. The row is left as it is.
std::expected<kova::domain::ApplicationSettings, StorageError> load_settings(Store& store);

// Checks the document, then replaces the stored one with it; answers the time of the save,
// which is also the row's updated_at.
std::expected<SavedAt, StorageError> save_settings(Store& store, const kova::domain::ApplicationSettings& settings);

// For services that follow single preferences (news feed, X feed, speech, option feed): the
// stored document as far as it reads. A key whose value does not read (an enumeration word
// this release does not know, say) is logged and takes its default; the other keys keep the
// stored values. Store failures and a document that breaks a rule are still errors, as for
// load_settings. The row is never rewritten here.
std::expected<kova::domain::ApplicationSettings, StorageError> load_settings_for_services(Store& store);

// The rules, in order; the first broken one answers InvalidApplicationSettings.
std::expected<void, StorageError> validate_settings(const kova::domain::ApplicationSettings& settings);
std::expected<void, StorageError> validate_chart_defaults(const kova::domain::ChartUserDefaults& defaults);
std::expected<void, StorageError> validate_chart_patch(const kova::domain::ChartVisualPatch& patch);

// "#" and six hexadecimal digits, either case.
bool is_hex_color(std::string_view text);
// 1 to 8 bytes, each A to Z or 0 to 9.
bool is_command_code(std::string_view text);
// Without surrounding Unicode white space: 1 to max_bytes bytes and no control character.
bool is_clean_text(std::string_view text, std::size_t max_bytes);

}  // namespace kova::storage::settings
