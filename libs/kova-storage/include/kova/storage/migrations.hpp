// The numbered schema scripts and the runner that applies the missing ones at open.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kova/storage/connection.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {

inline constexpr std::int64_t current_schema_version = 27;

// Script n (from 1) brings a file from version n - 1 to n; each is one immediate transaction
// that records its own version in schema_migrations.
std::span<const std::string_view> migration_scripts();

// Applies every script above the file's highest recorded version. A file recording a version
// above the current one is refused with UnsupportedSchema, untouched and without a log line.
std::expected<void, StorageError> migrate(Connection& connection);

}  // namespace kova::storage
