// Shared helpers of the command wrappers.
#include "core/wrapper_support.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "kova/atomic_file/replace_file.hpp"
#include "kova/json/writer.hpp"

namespace kova::app {

// Small independent helpers that turn bytes, texts and states into the short strings other
// commands use. The names and the fingerprint all come from SipHash13 fed in a fixed order, so
// changing what is written, or its order, changes every later result for the same input. Saving a
// download goes through a temporary file, so the final name appears only with complete content.
std::string_view image_extension_for_mime(std::string_view mime) {
  if (mime == "image/webp") return "webp";
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  // The comparison is exact, so "IMAGE/PNG" or a type followed by parameters also ends here.
  return "jpg";
}

namespace journal_attachment {

std::optional<std::string_view> sniff_image_type(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  auto eq = [&](std::size_t at, std::string_view sig) {
    return std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  // eq does not check bounds, so a length test has to come before each use of it or of an index.
  if (n < 3) return std::nullopt;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (n >= 8 && eq(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (n < 6) return std::nullopt;
  if (eq(0, "GIF87a") || eq(0, "GIF89a")) return "image/gif";
  if (n >= 13 && eq(0, "RIFF") && eq(8, "WEBP")) return "image/webp";
  return std::nullopt;
}

std::string file_name(std::span<const std::uint8_t> bytes, std::uint64_t now_ns) {
  SipHash13 h;
  std::uint8_t le[16] = {};
  std::uint64_t len = bytes.size();
  // The length goes in as eight bytes, lowest first: 300 is 0x012c and is written as 2c 01 and six
  // zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(len >> (8 * i));
  h.write(std::span<const std::uint8_t>(le, 8));
  h.write(bytes);
  // The time as an unsigned 128-bit little-endian number.
  std::uint8_t t[16] = {};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(now_ns >> (8 * i));
  h.write(std::span<const std::uint8_t>(t, 16));
  // Sixteen digits and the terminating zero; the zero padding keeps the name's length constant.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  return std::string("journal-") + hex;
}

std::string file_name(std::span<const std::uint8_t> bytes) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return file_name(bytes, ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

}  // namespace journal_attachment

// The extension is not hashed and is appended as given, dot included, so one text gets the same
// digits under any extension.
std::string hashed_file_name(std::string_view text, std::string_view extension) {
  SipHash13 h;
  const std::uint8_t ff = 0xFF;
  h.write(text);
  h.write(std::span<const std::uint8_t>(&ff, 1));
  std::string out = fmt::format("{:016x}", h.finish());
  out.append(extension);
  return out;
}

// Writes the bytes under a name of this download's own, synced, then renames it over the final
// name; the temporary file is removed on any failure. False when the document could not be saved.
bool save_download(const std::filesystem::path& final_path, const std::string& bytes) {
  const atomic_file::ReplaceOptions options{
      .mode = 0600, .prefix = final_path.stem().string() + ".", .suffix = ".partial", .owner_marked = true};
  (void)atomic_file::remove_leftover_temporaries(final_path, options);
  return atomic_file::replace_file(final_path, bytes, options).has_value();
}


namespace speech {
// The 0xFF after each text marks where it ends, so "ab" with "c" and "a" with "bc" feed different
// bytes. That byte never occurs in valid UTF-8.
std::uint64_t credential_fingerprint(std::string_view first, std::string_view second) {
  SipHash13 h;
  const std::uint8_t ff = 0xFF;
  h.write(first);
  h.write(std::span<const std::uint8_t>(&ff, 1));
  h.write(second);
  h.write(std::span<const std::uint8_t>(&ff, 1));
  return h.finish();
}
}  // namespace speech

namespace python_runtime {
std::string default_spec_json(InstallationCheck check) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (std::holds_alternative<NothingInstalled>(check)) {
    w.key("state").string("absent");
    w.key("pythonVersion").string(bundled_python_version);
    w.key("downloadBytes").integer(runtime_download_bytes);
  } else if (auto* i = std::get_if<Installed>(&check)) {
    w.key("state").string("ready");
    w.key("pythonVersion").string(i->python_version);
  } else {
    w.key("state").string("damaged");
    // Damaged is the one alternative left here; with a fourth one in the variant, std::get would
    // throw for it.
    w.key("reason").string(std::get<Damaged>(check).reason);
  }
  w.end_object();
  return out;
}
}  // namespace python_runtime

}  // namespace kova::app
