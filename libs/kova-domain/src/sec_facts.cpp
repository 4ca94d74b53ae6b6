// Display labels of product members.
#include "kova/domain/sec_facts.hpp"

#include <vector>

#include "kova/libicu/library.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::domain {

namespace {

// Case by the ASCII ranges and, beyond ASCII, by the Unicode Uppercase and Lowercase properties
// (none without ICU: for a caller that did not ask libicu::needed() first).
bool is_upper(const libicu::Library* icu, char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return icu != nullptr && icu->has_binary_property(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}
bool is_lower(const libicu::Library* icu, char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z';
  return icu != nullptr && icu->has_binary_property(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}
bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Shortens the caller's view in place and reports whether it did, which lets the loops below
// repeat it. The match is case-sensitive, and a text equal to the suffix becomes empty.
bool drop_suffix(std::string_view& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) return false;
  text.remove_suffix(suffix.size());
  return true;
}

}  // namespace

// Turns a joined member name into spaced words: "WearablesHomeandAccessoriesMember" becomes
// "Wearables Home and Accessories".
std::string member_display_name(std::string_view name) {
  std::string_view text = name;
  drop_suffix(text, "Member");
  while (drop_suffix(text, "Revenue")) {
  }
  while (drop_suffix(text, "Segment")) {
  }
  // A name such as "SegmentMember" is cut down to nothing, so the whole name is used instead.
  if (text.empty()) text = name;

  // The rules look at characters, not bytes: walk the code points.
  std::vector<char32_t> chars;
  bool ascii = true;
  for (std::size_t pos = 0; pos < text.size();) {
    chars.push_back(kova::text::next_char(text, pos));
    ascii = ascii && chars.back() < 0x80;
  }
  // ICU is consulted just for text beyond ASCII, and a null pointer is accepted by is_upper and
  // is_lower.
  const libicu::Library* icu = ascii ? nullptr : libicu::loaded();
  const auto upper = [icu](char32_t c) { return is_upper(icu, c); };
  const auto lower = [icu](char32_t c) { return is_lower(icu, c); };
  const auto is_and_at = [&](std::size_t i) {
    return i + 2 < chars.size() && chars[i] == U'a' && chars[i + 1] == U'n' && chars[i + 2] == U'd';
  };
  std::vector<std::string> words;
  std::string word;
  std::size_t word_chars = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    bool begins = false;
    if (i > 0) {
      const char32_t p = chars[i - 1];
      const bool has_next = i + 1 < chars.size();
      const char32_t n = has_next ? chars[i + 1] : U'\0';
      // The second test gives the last capital of a run to the next word: "USGovernment" splits
      // into "US" and "Government". The minimum of four characters before a joined "and" keeps
      // "LandUse" and "IslandAir" from being cut inside "Land" and "Island".
      begins = (upper(c) && lower(p)) || (upper(c) && upper(p) && has_next && lower(n)) || (digit(p) != digit(c)) ||
               (word_chars >= 4 && is_and_at(i) && lower(p) && i + 3 < chars.size() && upper(chars[i + 3]));
    }
    if (begins) {
      words.push_back(std::move(word));
      word.clear();
      word_chars = 0;
    }
    kova::text::append_utf8(word, c);
    ++word_chars;
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::string out;
  for (auto& w : words) {
    // A capitalised "And" split off by the case rule is lowered here: "ResearchAndDevelopment"
    // gives "Research and Development".
    if (kova::text::equals_ignoring_ascii_case(w, "and")) w = "and";
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  const auto trimmed = kova::text::trim(out);
  if (trimmed.empty()) return std::string(name);
  return std::string(trimmed);
}

}  // namespace kova::domain
