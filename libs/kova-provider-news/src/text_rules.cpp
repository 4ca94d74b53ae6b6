// Fingerprint, whole-word search and address helpers shared by every news source.
#include "kova/provider/news/text_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "kova/libicu/library.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news {

namespace {

// ICU is asked for at the first character past ASCII. Without it (a caller that did not ask
// libicu::needed() first) no such character is one.
bool is_alphanumeric(const libicu::Library*& icu, char32_t c) noexcept {
  // ASCII is settled without ICU, and this also keeps the cast to char within range.
  if (c < 0x80) return is_ascii_alnum(static_cast<char>(c));
  // The caller holds the pointer, so once the library is found, later characters reuse it.
  if (icu == nullptr) icu = libicu::loaded();
  if (icu == nullptr) return false;
  if (icu->has_binary_property(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  // Numbers without the alphabetic property count too, such as the one-half sign, which is of type
  // "other number".
  const auto type = icu->char_type(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Pure ASCII text does not ask for ICU. When the library is not loaded, only the ASCII letters of
// other text are lowered.
std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  const libicu::Library* icu = ascii ? nullptr : libicu::loaded();
  if (icu == nullptr) return text::to_ascii_lower(text);
  return libicu::to_lower(*icu, text);
}

}  // namespace

// `limit` counts kept characters, not bytes, and dropped ones do not use it up. Each kept
// character is copied with its original bytes.
std::string fingerprint_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  const libicu::Library* icu = nullptr;
  while (pos < text.size() && kept < limit) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    if (c == U' ' || is_alphanumeric(icu, c)) {
      out.append(text.substr(start, pos - start));
      ++kept;
    }
  }
  return out;
}

// The multiplication wraps modulo 2^64 by design of the hash. Xor comes before multiply; swapping
// them would change every fingerprint.
std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// "Fed cuts rates!" and "FED  cuts rates" both reduce to "fed cuts rates" and share an id. The
// link has a say only when the headline keeps no letter or digit.
std::string headline_fingerprint(std::string_view headline, std::string_view link) {
  // Words joined by single spaces (Unicode white space splits them), then lower-cased.
  const std::string lowered = unicode_lower(collapse_white_space(headline));
  std::string kept = fingerprint_chars(lowered, 80);
  if (kept.find_first_not_of(' ') == std::string::npos) {
    // Only spaces kept: the id of every such headline would be one and the same.
    kept = lowered;
    // The zero byte sets this form apart: an ordinary kept text holds only spaces, letters and
    // digits, so it cannot equal a headline joined to a link.
    kept.push_back('\0');
    kept.append(text::trim(link));
  }
  static constexpr std::string_view digits = "0123456789abcdef";
  std::uint64_t h = fnv1a64(kept);
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, so the result has 16 digits with leading zeros
  // kept.
  for (std::size_t i = 16; i-- > 0;) {
    out[i] = digits[h & 0xFU];
    h >>= 4;
  }
  return out;
}

// Gives the byte position of the first occurrence bounded on both sides. Case matters, and an
// empty word is never found.
std::optional<std::size_t> find_word(std::string_view text, std::string_view word) noexcept {
  if (word.empty() || word.size() > text.size()) return std::nullopt;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = at + word.size();
    const bool before_ok = at == 0 || !is_ascii_alnum(text[at - 1]);
    const bool after_ok = end == text.size() || !is_ascii_alnum(text[end]);
    if (before_ok && after_ok) return at;
    // `word` is not empty here, so `end` lies past `at` and the search moves on.
    from = end;
  }
  return std::nullopt;
}

// Without a scheme the text is read from its start. A port stays in the result.
std::string url_authority(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) rest = url.substr(scheme + 3);
  rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
  return text::to_ascii_lower(rest);
}

// "a.b.test" gives "b.test", but "a.b.co.uk" gives "b.co.uk", because the two-label suffixes
// listed below take one label more.
std::string registrable_domain(std::string_view host) {
  std::string_view h = host;
  while (h.starts_with("www.")) h.remove_prefix(4);
  const std::string lower = text::to_ascii_lower(h);
  std::string_view v = lower;
  // Label starts from the right: the last two or three labels.
  std::size_t dots = 0;
  for (char c : v) dots += c == '.' ? 1 : 0;
  if (dots < 2) return lower;
  const std::size_t last = v.rfind('.');
  // At least two dots are present, so `last` is not 0 and the subtraction cannot wrap.
  const std::size_t second = v.rfind('.', last - 1);
  const std::string_view last_two = v.substr(second + 1);
  static constexpr std::array<std::string_view, 16> kSuffixes{
      "org.uk", "gov.uk", "com.au", "com.br", "com.cn", "com.hk", "com.mx", "com.sg",
      "com.tr", "co.uk",  "ac.uk",  "co.jp",  "co.in",  "co.za",  "co.nz",  "co.kr"};
  bool known = false;
  for (auto s : kSuffixes) known = known || s == last_two;
  if (!known) return std::string(last_two);
  // A dot at the very start has no label before it, and `second - 1` would wrap around.
  if (second == 0) return std::string(v);
  const std::size_t third = v.rfind('.', second - 1);
  return std::string(third == std::string_view::npos ? v : v.substr(third + 1));
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c)) {
      // Space at the start is dropped because `out` is still empty; space at the end stays pending
      // and is not written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character that does not
// fit. The result may be empty if the first character is longer than `max_bytes`.
std::string_view cut_at_char(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end);
}

std::string kept_text(std::string_view text, std::size_t max_bytes) {
  if (text::is_valid_utf8(text)) return std::string(cut_at_char(text, max_bytes));
  // Repair comes before the cut, as it can change the length. The view into the temporary is
  // copied before that temporary ends.
  return std::string(cut_at_char(text::to_valid_utf8(text), max_bytes));
}

}  // namespace kova::provider::news
