// Display labels of product members.
#include "kova/domain/sec_facts.hpp"

#include <vector>

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::domain {

namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool drop_suffix(std::string_view& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) return false;
  text.remove_suffix(suffix.size());
  return true;
}

}  // namespace

std::string member_display_name(std::string_view name) {
  std::string_view text = name;
  drop_suffix(text, "Member");
  while (drop_suffix(text, "Revenue")) {
  }
  while (drop_suffix(text, "Segment")) {
  }
  if (text.empty()) text = name;

  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool begins = false;
    if (i > 0) {
      const char p = text[i - 1];
      const bool has_next = i + 1 < text.size();
      const char n = has_next ? text[i + 1] : '\0';
      begins = (upper(c) && lower(p)) || (upper(c) && upper(p) && has_next && lower(n)) || (digit(p) != digit(c)) ||
               (word.size() >= 4 && text.substr(i, 3) == "and" && lower(p) && i + 3 < text.size() && upper(text[i + 3]));
    }
    if (begins) words.push_back(std::move(word)), word.clear();
    word.push_back(c);
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::string out;
  for (auto& w : words) {
    if (kova::text::equals_ignoring_ascii_case(w, "and")) w = "and";
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  const auto trimmed = kova::text::trim(out);
  if (trimmed.empty()) return std::string(name);
  return std::string(trimmed);
}

}  // namespace kova::domain
