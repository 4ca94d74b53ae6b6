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

// The current schema whole, for a file that has none yet: one immediate transaction that makes
// what scripts 1 to current_schema_version leave in an empty file and records each of their
// versions. Generated from those scripts; the store tests hold the two equal.
std::string_view current_schema_script();

// Applies every script above the file's highest recorded version; a file without a schema gets
// the current one whole instead. A file recording a version
// above the current one is refused with UnsupportedSchema, untouched and without a log line.
std::expected<void, StorageError> migrate(Connection& connection);

}  // namespace kova::storage
