// The line-delimited transcript: words grouped into paragraphs by speaker, key and section.
#include <cmath>

#include "kova/json/number.hpp"
#include "kova/json/parse.hpp"
#include "kova/libicu/library.hpp"
#include "kova/provider/marketbeat/parse.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::marketbeat {

namespace {

// Reads a transcript one JSON line at a time and gathers its words into paragraphs. Section lines
// set a label that applies to the words after them, and a word joins the last paragraph only if
// speaker, key and section all match it. Once the lines are used up, join_words turns each word
// list into text with natural spacing. Lines that are blank, unparsable or without a word are
// skipped, so one bad line does not lose the rest.
struct Building {
  std::optional<double> start, end;
  std::vector<std::string> words;
  // Together these three decide whether the next word continues the paragraph. Two absent values
  // compare equal, so words without a speaker can still share one.
  std::optional<std::string> speaker, key, section;
};

std::optional<std::string> string_of(const kova::json::Value& line, std::string_view key) {
  const auto* v = line.is_object() ? line.find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::optional<double> number_of(const kova::json::Value& line, std::string_view key) {
  const auto* v = line.is_object() ? line.find(key) : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  // The JSON engine's reader: the C library's would read the point through the process locale.
  const double number = kova::json::parse_double(v->number_text());
  if (!std::isfinite(number)) return std::nullopt;  // out of double's range
  return number;
}

// The full upper-case mapping of one character (it may give more than one). Past ASCII it needs
// ICU (the transcript's reader asks for it first); without, the character stays as it is.
std::string upper_first(std::string_view word) {
  // After next_char, pos is the byte length of the first character, and the bytes from there on
  // are copied unchanged.
  std::size_t pos = 0;
  const char32_t c = kova::text::next_char(word, pos);
  const libicu::Library* icu = c < 0x80 ? nullptr : libicu::loaded();
  if (icu == nullptr) {
    std::string out(word);
    if (c >= U'a' && c <= U'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  UChar source[2];
  int32_t length = 0;
  UBool error = false;
  // A character beyond U+FFFF takes two UTF-16 units, hence the buffer of two.
  U16_APPEND(source, length, 2, static_cast<UChar32>(c), error);
  UChar mapped[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, so the result does not follow the process locale.
  // The mapping can lengthen the text: "ß" gives "SS".
  const int32_t n = icu->str_to_upper(mapped, 8, source, length, "", &status);
  std::string out;
  // If the mapping failed or did not fit, the original character is kept.
  if (error || U_FAILURE(status) || n > 8) {
    out.append(word.substr(0, pos));
  } else {
    for (int32_t i = 0; i < n;) {
      UChar32 m;
      U16_NEXT(mapped, i, n, m);
      kova::text::append_utf8(out, static_cast<char32_t>(m));
    }
  }
  out.append(word.substr(pos));
  return out;
}

// An empty word would pass this test, so join_words drops empty words first.
bool all_closing_marks(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) {
    return std::string_view("!%),.:;?]}").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string section_label(std::string_view name) {
  std::string lower = kova::text::to_ascii_lower(kova::text::trim(name));
  // This check has to come before hyphens are replaced, or "q-and-a" would no longer be found.
  if (lower.find("qna") != std::string::npos || lower.find("q-and-a") != std::string::npos) return "Q&A";
  // The name is already in lower case here, so "prepared-remarks" becomes "Prepared Remarks" and
  // "CEO_update" becomes "Ceo Update".
  for (char& c : lower) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string out;
  std::size_t pos = 0;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += upper_first(word);
    word.clear();
  };
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const char32_t c = kova::text::next_char(lower, pos);
    if (kova::text::is_white_space(c)) {
      flush();
    } else {
      word.append(lower, start, pos - start);
    }
  }
  // The last word has no white space after it to trigger a flush.
  flush();
  return out;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& raw : words) {
    const std::string_view word = kova::text::trim(raw);
    if (word.empty()) continue;
    // No space goes before an apostrophe or closing marks, nor after an opening mark or a sign
    // such as $. The words It, 's, up, $, 5, . give "It's up $5."
    const bool glued = !text.empty() && (word.front() == '\'' || all_closing_marks(word) ||
                                         std::string_view("([{/#$@").find(text.back()) != std::string_view::npos);
    if (!text.empty() && !glued) text.push_back(' ');
    text.append(word);
  }
  return text;
}

domain::EarningsCallTranscript parse_transcript(std::string_view text, Instant fetched_at) {
  std::vector<Building> paragraphs;
  std::optional<std::string> section;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto newline = text.find('\n', at);
    std::string_view line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
    // Stepping one past the end is what stops the loop after the last line, which may lack a
    // newline. A text ending in a newline yields one more empty line, which is skipped.
    at = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kova::text::trim(line);
    if (line.empty()) continue;
    const auto parsed = kova::json::parse(line);
    if (!parsed) continue;
    const auto& value = *parsed;
    const auto type = string_of(value, "type");
    if (type == "start") continue;
    if (type == "section") {
      const auto name = string_of(value, "name");
      // A section line without a name clears the label, so the words that follow belong to no
      // section.
      section = name ? std::optional<std::string>(section_label(*name)) : std::nullopt;
      continue;
    }
    const auto t = string_of(value, "t");
    if (!t) continue;
    const std::string word(kova::text::trim(*t));
    if (word.empty()) continue;
    auto speaker = string_of(value, "S");
    auto key = string_of(value, "p");
    const auto start = number_of(value, "s");
    const auto end = number_of(value, "e");
    if (!paragraphs.empty() && paragraphs.back().speaker == speaker && paragraphs.back().key == key &&
        paragraphs.back().section == section) {
      auto& last = paragraphs.back();
      last.words.push_back(word);
      // The end moves forward with each timed word, while a word without an end keeps the previous
      // one. The start stays that of the first word, even if it was absent.
      if (end) last.end = end;
      continue;
    }
    Building fresh;
    fresh.start = start;
    fresh.end = end;
    fresh.words.push_back(word);
    fresh.speaker = std::move(speaker);
    fresh.key = std::move(key);
    fresh.section = section;
    paragraphs.push_back(std::move(fresh));
  }
  domain::EarningsCallTranscript transcript;
  transcript.fetched_at = fetched_at;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    std::string joined = join_words(paragraphs[i].words);
    if (joined.empty()) continue;
    // The number is the paragraph's position in reading order, starting at "p-0", so the same text
    // yields the same ids each time.
    transcript.paragraphs.push_back(domain::TranscriptParagraph{"p-" + std::to_string(i), paragraphs[i].speaker,
                                                                paragraphs[i].section, paragraphs[i].start,
                                                                paragraphs[i].end, std::move(joined)});
  }
  return transcript;
}

}  // namespace kova::provider::marketbeat
