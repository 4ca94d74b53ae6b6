// Small functions several command areas share: picture types and file names of journal
// attachments, the speech credential fingerprint, the Python runtime state shown to the UI.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kova/hash/siphash.hpp"

namespace kova::app {

// "webp", "png", "gif" for exactly those media types, else "jpg".
std::string_view image_extension_for_mime(std::string_view mime);

// SipHash-1-3 with both key halves zero.
using SipHash13 = hash::SipHash13;

// 16 lower-case hex digits of SipHash-1-3 (zero keys) over the text's bytes and one 0xFF, then
// `extension` (".img"): the file name of a cached download, from its address alone.
std::string hashed_file_name(std::string_view text, std::string_view extension);

// Writes the bytes under a temporary name of this call's own beside `final_path` (two downloads of
// one file never share it), synced, then renames it over the final name; the temporary file is
// removed on any failure. False when the file could not be saved. Blocking.
bool save_download(const std::filesystem::path& final_path, const std::string& bytes);

namespace journal_attachment {
// "image/jpeg", "image/png", "image/gif" or "image/webp" by the file's signature.
std::optional<std::string_view> sniff_image_type(std::span<const std::uint8_t> bytes);
// "journal-" and sixteen hex digits of a hash over the length, the bytes and the time.
std::string file_name(std::span<const std::uint8_t> bytes, std::uint64_t now_ns_since_epoch);
std::string file_name(std::span<const std::uint8_t> bytes);
}  // namespace journal_attachment

namespace speech {
// SipHash-1-3 over the first text, 0xFF, the second text, 0xFF.
std::uint64_t credential_fingerprint(std::string_view first, std::string_view second);
}  // namespace speech

namespace python_runtime {
struct NothingInstalled {};
struct Installed {
  std::string python_version;
};
struct Damaged {
  std::string reason;
};
using InstallationCheck = std::variant<NothingInstalled, Installed, Damaged>;

inline constexpr std::string_view bundled_python_version = "3.12.14";
inline constexpr std::uint64_t runtime_download_bytes = 21980002;

// {"state":"absent","pythonVersion","downloadBytes"} | {"state":"ready","pythonVersion"} |
// {"state":"damaged","reason"}
std::string default_spec_json(InstallationCheck check);
}  // namespace python_runtime

}  // namespace kova::app
