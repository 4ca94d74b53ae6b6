// UTF-8 text helpers.
#include "kova/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kova::text {

namespace {

// Reads UTF-8 along two separate paths. Counting, cutting and trimming step through decode, which
// takes one byte of a malformed sequence at a time, so a final E2 82 counts as two characters.
// Validation and repair use valid_sequence_length, which measures the whole ill-formed subpart, so
// the same two bytes become one U+FFFD. Neither path keeps state between calls or checks the start
// position: the loops test pos < text.size() before they read.
bool is_continuation(unsigned char b) noexcept { return (b & 0xC0U) == 0x80U; }

// Byte length of the character starting at text[pos], and its value; 1 and U+FFFD for a
// malformed sequence.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // Each branch below tests left before it calls at(i), and short-circuiting keeps those reads
  // inside the text.
  const std::size_t left = text.size() - pos;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (b0 < 0x80U) {
    out = b0;
    return 1;
  }
  // C0 and C1 are left out because they could only spell values below 0x80. C3 A9 gives (0x03 <<
  // 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2U && b0 <= 0xDFU && left >= 2 && is_continuation(at(1))) {
    out = (static_cast<char32_t>(b0 & 0x1FU) << 6) | (at(1) & 0x3FU);
    return 2;
  }
  if (b0 >= 0xE0U && b0 <= 0xEFU && left >= 3 && is_continuation(at(1)) && is_continuation(at(2))) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x0FU) << 12) | (static_cast<char32_t>(at(1) & 0x3FU) << 6) |
                       (at(2) & 0x3FU);
    // Lead and continuation bits alone do not rule out overlong forms or surrogates: E0 80 AF
    // assembles to 0x2F and ED A0 80 to 0xD800, and both fall through to the one-byte result.
    if (c >= 0x800U && (c < 0xD800U || c > 0xDFFFU)) {
      out = c;
      return 3;
    }
  }
  if (b0 >= 0xF0U && b0 <= 0xF4U && left >= 4 && is_continuation(at(1)) && is_continuation(at(2)) &&
      is_continuation(at(3))) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07U) << 18) | (static_cast<char32_t>(at(1) & 0x3FU) << 12) |
                       (static_cast<char32_t>(at(2) & 0x3FU) << 6) | (at(3) & 0x3FU);
    if (c >= 0x10000U && c <= 0x10FFFFU) {
      out = c;
      return 4;
    }
  }
  out = 0xFFFD;
  return 1;
}

// Start of the last character of text (text not empty).
std::size_t last_char_start(std::string_view text) noexcept {
  std::size_t start = text.size() - 1;
  // Step back over at most three continuation bytes, then check that the sequence found
  // really spans to the end; otherwise the last byte stands alone.
  std::size_t back = 0;
  while (start > 0 && back < 3 && is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
    ++back;
  }
  char32_t c;
  // For "a" followed by 80, the step back reaches the "a", whose length 1 is not the 2 bytes up to
  // the end, so the stray 80 is the last character.
  if (decode(text, start, c) == text.size() - start) return start;
  return text.size() - 1;
}

}  // namespace

// The lead byte fixes how many bytes must follow and which range the second may have. The loop
// stops at the first byte that is absent or does not fit, and that byte's index is the subpart
// length.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos, std::size_t& subpart) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  subpart = 1;
  if (b0 < 0x80U) return 1;
  std::size_t need = 0;
  unsigned char low = 0x80U, high = 0xBFU;  // the range of the second byte
  if (b0 >= 0xC2U && b0 <= 0xDFU) {
    need = 1;
  } else if (b0 >= 0xE0U && b0 <= 0xEFU) {
    need = 2;
    if (b0 == 0xE0U) low = 0xA0U;   // below: overlong
    if (b0 == 0xEDU) high = 0x9FU;  // above: surrogates
  } else if (b0 >= 0xF0U && b0 <= 0xF4U) {
    need = 3;
    if (b0 == 0xF0U) low = 0x90U;   // below: overlong
    if (b0 == 0xF4U) high = 0x8FU;  // above: beyond U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF never starts a sequence
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) {
      subpart = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[pos + i]);
    // Narrowing the second byte here, before anything is assembled, keeps the subpart exact: E0 80
    // AF fails at i = 1, so only E0 is replaced and 80 and AF are then judged on their own.
    const bool fits = i == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!fits) {
      subpart = i;
      return 0;
    }
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs, eight bytes at a time where they can be.
    while (pos + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + pos, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. On a hit pos
      // stays at the start of the block, and the loop below takes its ASCII bytes singly.
      if ((w & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    // The block loop can stop exactly at the end, where text[pos] must not be read.
    if (pos >= text.size()) break;
    std::size_t subpart;
    const std::size_t n = valid_sequence_length(text, pos, subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Well-formed bytes are not copied as they are met: run marks where the pending stretch starts,
// and it is copied in one piece before a replacement or at the end. The text must not view out's
// own bytes, since an append may move them.
bool append_valid_utf8(std::string& out, std::string_view text) {
  bool replaced = false;
  std::size_t run = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t subpart;
    const std::size_t n = valid_sequence_length(text, pos, subpart);
    if (n != 0) {
      pos += n;
      continue;
    }
    out.append(text.substr(run, pos - run));
    out.append("\xEF\xBF\xBD");
    replaced = true;
    pos += subpart;
    run = pos;
  }
  out.append(text.substr(run));
  return replaced;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_valid_utf8(out, text);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// decode returns at least 1, so pos moves on at each call and the loops built on this end.
char32_t next_char(std::string_view text, std::size_t& pos) noexcept {
  char32_t c;
  pos += decode(text, pos, c);
  return c;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09U && c <= 0x0DU) || c == 0x20U || c == 0x85U || c == 0xA0U || c == 0x1680U ||
         (c >= 0x2000U && c <= 0x200AU) || c == 0x2028U || c == 0x2029U || c == 0x202FU || c == 0x205FU ||
         c == 0x3000U;
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decoding advances the copy, so pos still marks the start of the first character to keep.
    if (!is_white_space(next_char(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t start = last_char_start(text);
    std::size_t pos = start;
    if (!is_white_space(next_char(text, pos))) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_char(text, pos);
  return count;
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_char(text, pos);
  return std::string(text.substr(0, pos));
}

std::string skip_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_char(text, pos);
  return std::string(text.substr(pos));
}

std::string collect_printable_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t pos = 0; pos < text.size() && taken < n;) {
    const std::size_t start = pos;
    const char32_t c = next_char(text, pos);
    if (c <= 0x1FU || (c >= 0x7FU && c <= 0x9FU)) continue;
    // The original bytes are copied, not c re-encoded, so a malformed byte is kept as it stands
    // although c is U+FFFD.
    out.append(text.substr(start, pos - start));
    ++taken;
  }
  return out;
}

}  // namespace kova::text
