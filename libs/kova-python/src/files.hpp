// File helpers shared by the stores: whole reads, replacing writes through a synced temporary
// file, UTF-8 checks and the lower-cased sort key of listings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kova::python::files {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view text) noexcept;

// The whole file; a link at the path is followed.
std::expected<std::string, std::error_code> read_whole(const fs::path& path);

// Writes the bytes to a new temporary file beside the path, syncs it and renames it over the
// path: a failure never leaves the old file half written, and a link at the path is replaced,
// not written through.
std::expected<void, std::error_code> write_replacing(const fs::path& path, std::string_view bytes);

// Unicode lower-case of the text (full case mapping), for comparing names; past ASCII it needs
// ICU, and the error is then the loader's, as a command reports it.
std::expected<std::string, std::string> lower_key(std::string_view text);

// True when the name holds a character below U+0020, U+007F..U+009F or one of the nine marks
// no file name on any desktop may carry (" * / : < > ? \ |).
bool has_forbidden_name_char(std::string_view name) noexcept;

// Seconds since 1970 of the system clock; 0 before it.
std::int64_t now_unix_seconds();

enum class Entry : std::uint8_t { Missing, File, Directory, Link, Other };
// What is at the path, without following a link at its end; ec set on errors other than
// "missing".
Entry entry_at(const fs::path& path, std::error_code& ec);

// True when `inside` equals `folder` or lies below it, compared part by part.
bool lies_within(const fs::path& inside, const fs::path& folder);

}  // namespace kova::python::files
