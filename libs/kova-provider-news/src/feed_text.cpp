// HTML text of feed entries, read by gumbo as browsers read it.
#include "feed_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "charset.hpp"
#include "kova/libgumbo/library.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::detail {

namespace {

constexpr std::size_t kLongestName = 32;

// The characters are held in the row, not pointed at: the table needs no relocation when the
// program loads, and stays in read-only pages read only when a feed's text is.
struct NamedReference {
  char name_chars[kLongestName + 1];  // without "&"; with ";" unless a legacy form
  char text_chars[7];                 // at most two characters of UTF-8
  std::string_view name() const { return name_chars; }
  std::string_view text() const { return text_chars; }
};

constexpr NamedReference kNamedReferences[] = {
#include "../data/named_references.inc"
};

constexpr std::size_t kMostTags = 1024;
// gumbo compares each attribute's name with every one before it in its tag (and, with parse
// errors not recorded, reads a duplicate's name into the next one's): past this many in one tag
// the rest are left out. Attributes hold none of the text.
constexpr std::size_t kMostAttributes = 64;


const NamedReference* find_name(std::string_view name) {
  const auto* end = std::end(kNamedReferences);
  const auto* at = std::lower_bound(std::begin(kNamedReferences), end, name,
                                    [](const NamedReference& r, std::string_view n) { return r.name() < n; });
  return at != end && at->name() == name ? at : nullptr;
}

// The digits of a numeric reference from text[at]: where they end, and their value (capped past
// U+10FFFF, where too_large is set).
struct Digits {
  std::size_t end = 0;
  std::uint32_t value = 0;
  bool too_large = false;
};

Digits read_digits(std::string_view text, std::size_t at, bool hex) {
  Digits out;
  std::size_t i = at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    if (!out.too_large) {
      out.value = out.value * (hex ? 16U : 10U) + static_cast<std::uint32_t>(d);
      out.too_large = out.value > 0x10FFFFU;
    }
  }
  out.end = i;
  return out;
}

// The reference that starts at text[amp] ("&"): its characters and its length, or none.
bool read_reference(std::string_view text, std::size_t amp, bool attribute, std::string& out, std::size_t& length) {
  std::size_t i = amp + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const Digits digits = read_digits(text, i, hex);
    if (digits.end == i) return false;  // "&#" or "&#x" with no digit is text
    i = digits.end;
    if (i < text.size() && text[i] == ';') ++i;
    const std::uint32_t value = digits.value;
    char32_t c = value;
    if (digits.too_large || value == 0 || (value >= 0xD800U && value <= 0xDFFFU)) c = 0xFFFD;
    else if (value >= 0x80U && value <= 0x9FU) c = windows_1252_char(static_cast<unsigned char>(value));
    text::append_utf8(out, c);
    length = i - amp;
    return true;
  }
  std::size_t end = i;
  while (end < text.size() && end - i < kLongestName && is_ascii_alnum(text[end])) ++end;
  if (end == i) return false;
  if (end < text.size() && text[end] == ';') {
    if (const auto* r = find_name(text.substr(i, end + 1 - i))) {
      out.append(r->text());
      length = end + 1 - amp;
      return true;
    }
  }
  // The longest legacy name (one without ";") that the text starts with.
  for (std::size_t n = std::min<std::size_t>(end - i, 6); n >= 2; --n) {
    const auto* r = find_name(text.substr(i, n));
    if (r == nullptr) continue;
    const std::size_t after = i + n;
    if (attribute && after < text.size() && (is_ascii_alnum(text[after]) || text[after] == '=')) return false;
    out.append(r->text());
    length = after - amp;
    return true;
  }
  return false;
}

bool is_skipped(GumboTag t) {
  return t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_NOSCRIPT || t == GUMBO_TAG_TEMPLATE;
}

// A line break and the elements a browser lays out as blocks (or cells) keep the words on
// either side apart.
bool breaks_words(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_BR: case GUMBO_TAG_HR: case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_LI:
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_SECTION: case GUMBO_TAG_NAV: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_LEGEND: case GUMBO_TAG_FORM:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_CAPTION: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
    case GUMBO_TAG_OPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_MENU:
      return true;
    default: return false;
  }
}

const GumboVector& children_of(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

// Depth first without recursion: a fragment may nest as deep as its bytes allow.
void append_text(const GumboNode* document, std::string& out) {
  struct Open {
    const GumboNode* node;
    unsigned next;
    bool breaks;
  };
  std::vector<Open> open{{document, 0, false}};
  while (!open.empty()) {
    Open& top = open.back();
    const GumboVector& kids = children_of(top.node);
    if (top.next == kids.length) {
      if (top.breaks) out.push_back(' ');
      open.pop_back();
      continue;
    }
    const auto* c = static_cast<const GumboNode*>(kids.data[top.next++]);
    switch (c->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: out.append(c->v.text.text); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboTag tag = c->v.element.tag;
        if (is_skipped(tag)) break;
        const bool breaks = breaks_words(tag);
        if (breaks) out.push_back(' ');
        open.push_back(Open{c, 0, breaks});
        break;
      }
      default: break;  // comments
    }
  }
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The fragment with the attributes of each tag past the 64th left out, up to the tag's ">"; the
// tags read as the tokenizer reads a tag's name, attributes and quoted values. Only a tag with
// that many is written otherwise than as it came.
std::string_view bound_attributes(std::string_view html, std::string& storage) {
  enum class In { kText, kTagName, kBeforeName, kName, kAfterName, kBeforeValue, kQuoted, kUnquoted };
  In state = In::kText;
  char quote = 0;
  std::size_t attributes = 0;
  std::size_t left_out_from = std::string_view::npos;  // in the current tag
  std::size_t copied = 0;
  const std::size_t n = html.size();
  auto attribute_starts = [&](std::size_t at) {
    if (++attributes == kMostAttributes + 1) left_out_from = at;
  };
  auto tag_ends = [&](std::size_t gt) {
    if (left_out_from != std::string_view::npos) {
      storage.append(html.substr(copied, left_out_from - copied));
      copied = gt;
      left_out_from = std::string_view::npos;
    }
    state = In::kText;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = html[i];
    switch (state) {
      case In::kText:
        if (c != '<' || i + 1 >= n) break;
        if (is_ascii_alpha(html[i + 1])) {
          state = In::kTagName;
          attributes = 0;
        } else if (html[i + 1] == '/' && i + 2 < n && is_ascii_alpha(html[i + 2])) {
          state = In::kTagName;
          attributes = 0;
          ++i;
        }
        break;
      case In::kTagName:
        if (c == '>') tag_ends(i);
        else if (is_tag_space(c) || c == '/') state = In::kBeforeName;
        break;
      case In::kBeforeName:
        if (c == '>') {
          tag_ends(i);
        } else if (!is_tag_space(c) && c != '/') {
          attribute_starts(i);  // an attribute name's first character may be "="
          state = In::kName;
        }
        break;
      case In::kName:
        if (c == '>') tag_ends(i);
        else if (c == '=') state = In::kBeforeValue;
        else if (c == '/') state = In::kBeforeName;
        else if (is_tag_space(c)) state = In::kAfterName;
        break;
      case In::kAfterName:
        if (c == '>') {
          tag_ends(i);
        } else if (c == '=') {
          state = In::kBeforeValue;
        } else if (c == '/') {
          state = In::kBeforeName;
        } else if (!is_tag_space(c)) {
          attribute_starts(i);
          state = In::kName;
        }
        break;
      case In::kBeforeValue:
        if (c == '>') {
          tag_ends(i);
        } else if (c == '"' || c == '\'') {
          quote = c;
          state = In::kQuoted;
        } else if (!is_tag_space(c)) {
          state = In::kUnquoted;
        }
        break;
      case In::kQuoted:
        if (c == quote) state = In::kBeforeName;
        break;
      case In::kUnquoted:
        if (c == '>') tag_ends(i);
        else if (is_tag_space(c)) state = In::kBeforeName;
        break;
    }
  }
  if (state != In::kText && left_out_from != std::string_view::npos) {
    // The fragment ends inside the tag, which the tokenizer drops.
    storage.append(html.substr(copied, left_out_from - copied));
    return storage;
  }
  if (copied == 0) return html;
  storage.append(html.substr(copied));
  return storage;
}

// The character of an XML numeric reference at text[amp] ("&#"), closed by ";": its length, or 0.
std::size_t read_xml_number(std::string_view text, std::size_t amp, std::string& out) {
  std::size_t i = amp + 2;
  const bool hex = i < text.size() && text[i] == 'x';
  if (hex) ++i;
  const Digits digits = read_digits(text, i, hex);
  if (digits.end == i || digits.too_large || digits.end >= text.size() || text[digits.end] != ';') return 0;
  i = digits.end;
  const std::uint32_t value = digits.value;
  // XML's Char: tab, line feed, carriage return, and U+0020 up, less surrogates, U+FFFE and U+FFFF.
  const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                       (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
  if (!allowed) return 0;
  text::append_utf8(out, static_cast<char32_t>(value));
  return i + 1 - amp;
}

// The text with each "&" that `read` takes for a reference replaced by what it appends; `read`
// answers the reference's length, 0 for an "&" that stays as written.
template <class Read>
std::string replace_references(std::string_view text, Read read) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(copied, amp - copied));
    std::size_t length = read(text, amp, out);
    if (length == 0) {
      out.push_back('&');
      length = 1;
    }
    copied = amp + length;
    amp = text.find('&', copied);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string decode_references(std::string_view text, bool attribute) {
  return replace_references(text, [attribute](std::string_view all, std::size_t amp, std::string& out) {
    std::size_t length = 0;
    return read_reference(all, amp, attribute, out, length) ? length : 0;
  });
}

std::string decode_xml_references(std::string_view text) {
  return replace_references(text, [](std::string_view all, std::size_t amp, std::string& out) -> std::size_t {
    if (amp + 1 < all.size() && all[amp + 1] == '#') return read_xml_number(all, amp, out);
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [name, c] : kPredefined) {
      if (all.substr(amp).starts_with(name)) {
        out.push_back(c);
        return name.size();
      }
    }
    return 0;
  });
}

namespace {

std::string fragment_text(const libgumbo::Library& gumbo, std::string_view html) {
  // Without a "<" there is no markup: only references to decode.
  if (html.find('<') == std::string_view::npos) return collapse_white_space(decode_references(html));
  // The parser's time grows with the square of the nesting depth: it is given the fragment up
  // to its 1,025th "<" at most, far more than a headline or a 500-character summary needs.
  std::size_t at = 0;
  for (std::size_t tags = 0; at < html.size(); ++at) {
    if (html[at] == '<' && ++tags > kMostTags) break;
  }
  std::string bounded;
  html = bound_attributes(html.substr(0, at), bounded);
  GumboOptions options = *gumbo.default_options;
  options.max_errors = 0;  // parse errors are not read; recording each one copies the open elements
  GumboOutput* output = gumbo.parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return collapse_white_space(decode_references(html));
  auto destroy = [&](GumboOutput* o) { gumbo.destroy_output(&options, o); };
  const std::unique_ptr<GumboOutput, decltype(destroy)> tree(output, destroy);
  std::string raw;
  raw.reserve(html.size());
  append_text(tree->document, raw);
  return collapse_white_space(raw);
}

}  // namespace

std::string html_text(std::string_view html) noexcept {
  const auto& gumbo = libgumbo::load();
  if (!gumbo) return {};  // no parser: no text (the reader process does not start without it)
  try {
    return fragment_text(**gumbo, html);
  } catch (...) {
    return {};  // out of memory: no text
  }
}

namespace {

bool starts_with_lower(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - std::min(at, text.size()) < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    const char c = text[at + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower_word[i]) return false;
  }
  return true;
}

// Where the tag whose name ends before `at` ends: its ">" (a quoted value may hold one), or npos
// when the fragment ends inside it.
std::size_t tag_close(std::string_view html, std::size_t at) {
  char quote = 0;
  bool value_next = false;
  for (std::size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '>') {
      return i;
    } else if (value_next && (c == '"' || c == '\'')) {
      quote = c;
      value_next = false;
    } else if (c == '=') {
      value_next = true;
    } else if (!is_tag_space(c)) {
      value_next = false;
    }
  }
  return std::string_view::npos;
}

std::string text_without_parser(const libgumbo::Library& gumbo, std::string_view html) {
  std::string raw;
  raw.reserve(html.size());
  std::size_t text_from = 0;
  auto keep_text = [&](std::size_t until) {
    raw.append(decode_references(html.substr(text_from, until - text_from)));
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    const char next = html[lt + 1];
    const bool end_tag = next == '/' && lt + 2 < html.size() && is_ascii_alpha(html[lt + 2]);
    std::size_t resume = std::string_view::npos;  // past what is dropped
    if (is_ascii_alpha(next) || end_tag) {
      const std::size_t name_at = lt + (end_tag ? 2 : 1);
      std::size_t name_end = name_at;
      while (name_end < html.size() && !is_tag_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>') {
        ++name_end;
      }
      const std::size_t gt = tag_close(html, name_end);
      keep_text(lt);
      if (gt == std::string_view::npos) return collapse_white_space(raw);  // an unfinished tag is dropped
      const std::string_view name = html.substr(name_at, name_end - name_at);
      const GumboTag tag = gumbo.tagn_enum(name.data(), static_cast<unsigned>(name.size()));
      if (breaks_words(tag)) raw.push_back(' ');
      resume = gt + 1;
      if (!end_tag && is_skipped(tag)) {
        // Its content up to its own end tag.
        std::string closing = "</";
        for (const char c : name) closing.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        std::size_t at = resume;
        while ((at = html.find("</", at)) != std::string_view::npos && !starts_with_lower(html, at, closing)) at += 2;
        const std::size_t end_gt = at == std::string_view::npos ? at : html.find('>', at);
        if (end_gt == std::string_view::npos) return collapse_white_space(raw);
        resume = end_gt + 1;
      }
    } else if (next == '!' || next == '?' || next == '/') {
      keep_text(lt);
      if (html.substr(lt).starts_with("<!--")) {
        // "<!-->" and "<!--->" are comments already closed.
        const std::size_t body = lt + 4;
        if (html.substr(body).starts_with(">")) {
          resume = body + 1;
        } else if (html.substr(body).starts_with("->")) {
          resume = body + 2;
        } else {
          const std::size_t end = html.find("-->", body);
          resume = end == std::string_view::npos ? html.size() : end + 3;
        }
      } else {
        const std::size_t end = html.find('>', lt);
        resume = end == std::string_view::npos ? html.size() : end + 1;
      }
    } else {
      i = lt + 1;  // a "<" that starts no tag is text
      continue;
    }
    text_from = i = resume;
  }
  keep_text(html.size());
  return collapse_white_space(raw);
}

}  // namespace

std::string html_text_without_parser(std::string_view html) noexcept {
  // The parser's table of tag names is read even here.
  const auto& gumbo = libgumbo::load();
  if (!gumbo) return {};
  try {
    return text_without_parser(**gumbo, html);
  } catch (...) {
    return {};  // out of memory: no text
  }
}

}  // namespace kova::provider::news::detail
