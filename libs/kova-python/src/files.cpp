// File helpers of the stores.
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "kova/atomic_file/replace_file.hpp"
#include "kova/libicu/library.hpp"
#include "kova/text/ascii.hpp"

namespace kova::python::files {

// Checks names, reads and replaces files, and classifies and compares paths. Reads use POSIX
// descriptors and hand errno back as an error code, while writes go through the atomic replace
// library. The name checks work on raw bytes, and lower-casing turns to ICU only for text past
// ASCII. No function depends on an earlier call to another.
bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2; a lead
    // above F4 would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid. The test also keeps the loop below
    // inside the view.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  struct stat st {};
  // The size only sets the reservation. The loop below reads to the end, so a file that grows, or
  // one in /proc that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // open succeeds on a directory and the failure would come later from read; this reports it
  // first.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close can overwrite it.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::error_code> write_replacing(const fs::path& path, std::string_view bytes) {
  // Both calls get the same options; mode 0600 lets only the owner read and write the file.
  const kova::atomic_file::ReplaceOptions options{.mode = 0600, .owner_marked = true};
  (void)kova::atomic_file::remove_leftover_temporaries(path, options);
  return kova::atomic_file::replace_file(path, bytes, options);
}

std::expected<std::string, std::string> lower_key(std::string_view text) {
  // ASCII text skips ICU, so such names can be lower-cased even where the library cannot be
  // loaded.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return kova::text::to_ascii_lower(text);
  auto icu = libicu::needed();
  if (!icu) return std::unexpected(std::move(icu.error()));
  return libicu::to_lower(**icu, text);
}

std::int64_t now_unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

Entry entry_at(const fs::path& path, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent is no folder, so nothing can be at the path. Other errors return
    // Missing too, so a caller must look at ec to tell them apart.
    if (errno != ENOENT && errno != ENOTDIR) ec = std::error_code(errno, std::generic_category());
    return Entry::Missing;
  }
  if (S_ISLNK(st.st_mode)) return Entry::Link;
  if (S_ISDIR(st.st_mode)) return Entry::Directory;
  if (S_ISREG(st.st_mode)) return Entry::File;
  return Entry::Other;
}

bool lies_within(const fs::path& inside, const fs::path& folder) {
  auto a = inside.begin();
  for (auto b = folder.begin(); b != folder.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    // Whole parts are compared, so "/a/bc" is not within "/a/b" although its text starts the same.
    if (a == inside.end() || *a != *b) return false;
  }
  return true;
}

bool has_forbidden_name_char(std::string_view name) noexcept {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // UTF-8 writes U+0080..U+009F as C2 followed by 80..9F, so the two bytes are looked at
    // together.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
      default: break;
    }
  }
  return false;
}

}  // namespace kova::python::files
