// The small text rules every news source shares: the headline fingerprint that dedupes stories,
// the whole-word search, and the address helpers that name a feed's host and domain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::provider::news {

// Keeps the characters that are alphanumeric (Unicode Alphabetic, Nd, Nl, No) or U+0020, in
// order, up to `limit` of them.
std::string fingerprint_chars(std::string_view text, std::size_t limit);

// The dedupe id of a story: the headline's words joined by single spaces, lower-cased, its first
// 80 kept characters hashed with 64-bit FNV-1a, written as 16 lower-case hex digits. A headline
// that keeps no letter or digit (symbols only, or text an undeclared charset turned into U+FFFD)
// says nothing that tells such stories apart: its id hashes the whole lower-cased headline and
// the story's link instead.
std::string headline_fingerprint(std::string_view headline, std::string_view link = {});

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// Byte position of the first occurrence of `word` with no ASCII letter or digit right before or
// after it. A rejected occurrence moves the search past its end. Empty or longer words: none.
std::optional<std::size_t> find_word(std::string_view text, std::string_view word) noexcept;

// True for A-Z, a-z and 0-9.
constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The text after the first "://" (all of it without one) up to the first "/", "?" or "#",
// ASCII capitals lower-cased; user information and port stay in it.
std::string url_authority(std::string_view url);

// The host without leading "www." labels, lower-cased, cut to its last two labels (three when
// the last two are a known second-level suffix such as "co.uk").
std::string registrable_domain(std::string_view host);

// Unicode white space runs become one space; the ends are trimmed.
std::string collapse_white_space(std::string_view text);

// What the application keeps of a text a page or a feed gives (a title, a byline, a name) and of
// an address (a longer one is none: a cut address leads elsewhere).
inline constexpr std::size_t kTextBytesKept = 2'048;
inline constexpr std::size_t kAddressBytesKept = 2'048;

// The text as kept: well-formed UTF-8 (each ill-formed sequence one U+FFFD, its maximal subpart
// replaced as browsers decode it), cut to at most `max_bytes` at a character boundary.
std::string kept_text(std::string_view text, std::size_t max_bytes);
// The longest start of well-formed UTF-8 text of at most `max_bytes` that ends on a character.
std::string_view cut_at_char(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace kova::provider::news
