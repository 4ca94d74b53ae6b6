// The nesting pass: the page's markup read as the tokenizer and the tree builder read it, with a
// model of the stack of open elements and of the active formatting elements, so that an element
// the parser would open past the cap is left out before gumbo sees it.
//
// gumbo's work grows with the square of the nesting and it has no depth limit of its own, so the
// cap is applied to the bytes. The model processes exactly the tokens it writes; where it cannot
// follow the tree builder exactly (the adoption agency in tables or foreign content, a form
// removed from the middle of the stack) it keeps more elements open than gumbo does, never fewer,
// and it never takes for text what the tokenizer reads as markup.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "kova/libgumbo/library.hpp"
#include "page.hpp"

namespace kova::provider::news::page {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

// Lookups of a tag in a set, once per tag of the page: a table rather than a scan.
using TagSet = std::bitset<GUMBO_TAG_LAST + 1>;
TagSet tag_set(std::initializer_list<GumboTag> tags) {
  TagSet set;
  for (GumboTag t : tags) set.set(t);
  return set;
}

bool one_of(GumboTag t, std::initializer_list<GumboTag> set) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

bool is_void(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR, GUMBO_TAG_COL,
      GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE, GUMBO_TAG_IMG, GUMBO_TAG_INPUT,
      GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK,
      GUMBO_TAG_WBR, GUMBO_TAG_MENUITEM, GUMBO_TAG_ISINDEX});
  return set.test(t);
}

// Elements whose content the tokenizer reads as text up to their own end tag.
bool is_raw_text(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
      GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE});
  return set.test(t);
}

// The tree builder's "special" HTML elements: an end tag of another element does not close past them.
bool is_special_html(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_ADDRESS, GUMBO_TAG_APPLET, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BASE,
      GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_BUTTON,
      GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_MENUITEM, GUMBO_TAG_DD,
      GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EMBED,
      GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_FORM, GUMBO_TAG_FRAME,
      GUMBO_TAG_FRAMESET, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
      GUMBO_TAG_HEAD, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML, GUMBO_TAG_IFRAME,
      GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_LI, GUMBO_TAG_LINK, GUMBO_TAG_LISTING,
      GUMBO_TAG_MAIN, GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NAV, GUMBO_TAG_NOEMBED,
      GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PARAM,
      GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE, GUMBO_TAG_SCRIPT, GUMBO_TAG_SECTION, GUMBO_TAG_SELECT, GUMBO_TAG_SOURCE,
      GUMBO_TAG_STYLE, GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TEMPLATE,
      GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TITLE, GUMBO_TAG_TR,
      GUMBO_TAG_TRACK, GUMBO_TAG_UL, GUMBO_TAG_WBR, GUMBO_TAG_XMP});
  return set.test(t);
}

// HTML start tags that end svg or math content (font only with color, face or size).
bool breaks_out_of_foreign(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_CENTER,
      GUMBO_TAG_CODE, GUMBO_TAG_DD, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM, GUMBO_TAG_EMBED,
      GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEAD,
      GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_LI, GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META,
      GUMBO_TAG_NOBR, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SMALL,
      GUMBO_TAG_SPAN, GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TT,
      GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR});
  return set.test(t);
}

// Start tags that close an open p first.
bool closes_p(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
      GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION,
      GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MENU, GUMBO_TAG_NAV,
      GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_H1, GUMBO_TAG_H2,
      GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_FORM,
      GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_XMP, GUMBO_TAG_MAIN, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_HR});
  return set.test(t);
}

bool is_heading(GumboTag t) {
  return t == GUMBO_TAG_H1 || t == GUMBO_TAG_H2 || t == GUMBO_TAG_H3 || t == GUMBO_TAG_H4 || t == GUMBO_TAG_H5 ||
         t == GUMBO_TAG_H6;
}

// The elements whose closed copies the parser opens again: the active formatting elements.
bool is_formatting(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I,
      GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
  return set.test(t);
}

// Start tags in body that the parser opens the closed formatting elements again for.
bool reconstructs(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I,
      GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U,
      GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_AREA, GUMBO_TAG_BR, GUMBO_TAG_EMBED,
      GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_KEYGEN, GUMBO_TAG_WBR, GUMBO_TAG_INPUT, GUMBO_TAG_XMP,
      GUMBO_TAG_SELECT, GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION, GUMBO_TAG_MATH, GUMBO_TAG_SVG, GUMBO_TAG_BUTTON,
      GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_ISINDEX});
  return set.test(t);
}

enum Ns : unsigned char { kHtml, kSvg, kMath, kNamespaces };

// The groups of open elements the tree builder's checks stop at or look for.
enum Group : unsigned char {
  kSpecial,        // special elements of every namespace
  kSpecialNotAdp,  // special elements but address, div and p (where li, dd and dt stop looking)
  kScope,          // the default scope's boundaries
  kButton,         // button (with kScope: button scope)
  kList,           // ol, ul (with kScope: list item scope)
  kTableScope,     // html, table, template
  kModal,          // the elements the insertion mode is read from
  kHtmlElement,    // every HTML element
  kGroups
};

// Tags the parser reads its insertion mode from; gumbo reads them off svg and math elements too.
bool is_modal_name(GumboTag t) {
  return one_of(t, {GUMBO_TAG_SELECT, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_TR, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD,
                    GUMBO_TAG_TFOOT, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE,
                    GUMBO_TAG_FRAMESET, GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY});
}

enum class Mode : unsigned char {
  kBody,
  kTable,      // table, tbody, thead, tfoot or tr is the nearest
  kCaption,
  kColumnGroup,
  kCell,
  kSelect,
  kSelectInTable,
  kTemplate,
  kFrameset,
};

constexpr std::ptrdiff_t kNone = -1;

struct Open {
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  Ns ns = kHtml;
  bool html_ip = false;  // an HTML integration point
  bool text_ip = false;  // a MathML text integration point
  bool in_table = false; // a select opened in a table, its cell or its caption
  // For a template, the part of a table (or the body) its first start tag made its content:
  // GUMBO_TAG_UNKNOWN until then.
  GumboTag template_context = GUMBO_TAG_UNKNOWN;
  std::uint16_t groups = 0;
  std::ptrdiff_t entry = kNone;  // its entry on that list
  std::string name;              // lower-cased, for tags gumbo does not know
  // For an svg or math html element, the body elements the parser may have opened inside it.
  std::size_t bodies = 0;
  bool in(Group g) const { return (groups >> g) & 1U; }
};

// An entry of the list of active formatting elements.
struct Entry {
  bool marker = false;
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::string attributes;       // for the parser's rule of at most three alike
  std::ptrdiff_t at = kNone;    // its open element; kNone once closed
};

struct AttributeSpan {
  std::size_t name_from = 0, name_to = 0, value_from = 0, value_to = 0;
  std::size_t end = 0;  // one past its value (its closing quote), or past its name without one
};

// A tag's name and attribute spans come from the parse's memory: a tag may be as long as the page.
struct Tag {
  explicit Tag(std::pmr::memory_resource* memory) : name(memory), attributes(memory) {}
  std::pmr::string name;
  std::size_t end = 0;  // one past its ">"; 0 when the input ends inside the tag
  bool self_closing = false;
  bool keep_attributes = true;
  std::pmr::vector<AttributeSpan> attributes;
  // Read whether kept or not.
  std::size_t attribute_count = 0;
  std::size_t first_attribute = 0;
};

// The tag whose name starts at `from`, its attributes read as the tokenizer reads them.
void read_tag_at(std::string_view in_, std::size_t from, Tag& t) {
  t.name.clear();
  t.end = 0;
  t.self_closing = false;
  t.attributes.clear();
  t.attribute_count = 0;
  const std::size_t n = in_.size();
  std::size_t p = from;
  while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>') t.name.push_back(lower(in_[p++]));
  for (;;) {
    while (p < n && is_space(in_[p])) ++p;
    if (p >= n) return;
    if (in_[p] == '>') {
      t.end = p + 1;
      return;
    }
    if (in_[p] == '/') {
      ++p;
      if (p < n && in_[p] == '>') {
        t.self_closing = true;
        t.end = p + 1;
        return;
      }
      continue;
    }
    AttributeSpan a;
    a.name_from = p;
    if (t.attribute_count++ == 0) t.first_attribute = p;
    ++p;  // an attribute name's first character may be "="
    while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
    a.name_to = a.end = p;
    while (p < n && is_space(in_[p])) ++p;
    a.value_from = a.value_to = p;
    if (p < n && in_[p] == '=') {
      ++p;
      while (p < n && is_space(in_[p])) ++p;
      if (p < n && (in_[p] == '"' || in_[p] == '\'')) {
        const std::size_t close = in_.find(in_[p], p + 1);
        if (close == std::string_view::npos) return;
        a.value_from = p + 1;
        a.value_to = close;
        p = a.end = close + 1;
      } else {
        a.value_from = p;
        while (p < n && !is_space(in_[p]) && in_[p] != '>') ++p;
        a.value_to = a.end = p;
      }
    }
    if (t.keep_attributes) t.attributes.push_back(a);
  }
}

// The attribute names of one tag, alike as the tokenizer compares them (ASCII case aside).
struct NameHash {
  std::size_t operator()(std::string_view name) const noexcept {
    std::size_t h = 14695981039346656037ULL;
    for (char c : name) h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211ULL;
    return h;
  }
};
struct NameEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
};

// Takes out of `t.attributes` each one whose name an earlier one has, as the tokenizer drops it,
// and calls `dropped` with each. gumbo would compare each name with every kept one, and with
// parse errors not recorded it appends a duplicate's name to the next one's.
template <class Dropped>
void drop_duplicates(std::string_view in, Tag& t, std::pmr::memory_resource* memory, Dropped&& dropped) {
  auto& list = t.attributes;
  if (list.size() < 2) return;
  auto name = [&](const AttributeSpan& a) { return in.substr(a.name_from, a.name_to - a.name_from); };
  constexpr std::size_t kFewAttributes = 8;
  std::size_t kept = 0;
  if (list.size() <= kFewAttributes) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      bool seen = false;
      for (std::size_t k = 0; k < kept && !seen; ++k) seen = NameEqual{}(name(list[k]), name(list[i]));
      if (seen) {
        dropped(list[i]);
      } else {
        list[kept++] = list[i];
      }
    }
  } else {
    std::pmr::unordered_set<std::string_view, NameHash, NameEqual> names(memory);
    names.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!names.insert(name(list[i])).second) {
        dropped(list[i]);
      } else {
        list[kept++] = list[i];
      }
    }
  }
  list.resize(kept);
}


class Bounder {
 public:
  Bounder(const libgumbo::Library& gumbo, std::string_view in, std::size_t max_depth,
          std::pmr::memory_resource* memory, const StopWhen& stop)
      : gumbo_(gumbo),
        in_(in),
        stop_(stop),
        limit_(max_depth > 3 ? max_depth - 3 : 0),  // <html>, <body>, and a level for what is left out
        memory_(memory),
        out_(memory),
        tag_(memory),
        cuts_(memory),
        left_out_names_(memory) {
    out_.text.reserve(in.size() + 64);
  }

  Bounded run() {
    std::size_t i = 0;
    const std::size_t n = in_.size();
    while (i < n) {
      if (stop_.reached()) {
        out_.stopped = true;
        return std::move(out_);
      }
      std::size_t lt = in_.find('<', i);
      if (lt == std::string_view::npos) lt = n;
      if (lt > i) text(i, lt);
      if (lt + 1 >= n) break;
      i = lt + 1;
      const char c = in_[i];
      if (c == '!') {
        i = markup_declaration(lt);
      } else if (c == '?') {
        i = after_gt(i);
      } else if (c == '/') {
        if (i + 1 < n && is_alpha(in_[i + 1])) {
          i = end_tag(lt);
        } else if (i + 1 < n && in_[i + 1] == '>') {
          i += 2;  // "</>" is nothing
        } else if (i + 1 < n) {
          i = after_gt(i);  // a bogus comment
        }
      } else if (is_alpha(c)) {
        i = start_tag(lt);
      } else {
        text(lt, i);
      }
    }
    write_up_to(n);
    return std::move(out_);
  }

 private:
  // ---- the tokenizer ----

  std::size_t after_gt(std::size_t from) const {
    const std::size_t gt = in_.find('>', from);
    return gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  bool foreign_top() const { return !open_.empty() && open_.back().ns != kHtml; }

  std::size_t markup_declaration(std::size_t lt) {
    if (foreign_top() && in_.substr(lt, 9) == "<![CDATA[") {
      // Text in svg and math, "<" and ">" included.
      const std::size_t close = in_.find("]]>", lt + 9);
      if (close > lt + 9) text(lt + 9, std::min(close, in_.size()));
      return close == std::string_view::npos ? in_.size() : close + 3;
    }
    if (in_.substr(lt, 4) != "<!--") return after_gt(lt + 2);  // doctypes and bogus comments
    if (in_.substr(lt + 4, 1) == ">") return lt + 5;
    if (in_.substr(lt + 4, 2) == "->") return lt + 6;
    for (std::size_t at = in_.find("--", lt + 4); at != std::string_view::npos; at = in_.find("--", at + 1)) {
      if (in_.substr(at + 2, 1) == ">") return at + 3;
      if (in_.substr(at + 2, 2) == "!>") return at + 4;
    }
    return in_.size();
  }

  void read_tag(std::size_t from, Tag& t) const { read_tag_at(in_, from, t); }

  std::string_view attribute_name(const AttributeSpan& a) const { return in_.substr(a.name_from, a.name_to - a.name_from); }
  std::string_view attribute_value(const AttributeSpan& a) const {
    return in_.substr(a.value_from, a.value_to - a.value_from);
  }
  const AttributeSpan* find_attribute(const Tag& t, std::string_view lower_name) const {
    for (const auto& a : t.attributes) {
      if (equals_lower(attribute_name(a), lower_name)) return &a;
    }
    return nullptr;
  }

  // Whether the text from `p` on starts with `</name` and a character that ends a tag name.
  bool end_tag_at(std::size_t p, std::string_view name) const {
    const std::size_t n = in_.size();
    if (p + 2 + name.size() > n || in_[p] != '<' || in_[p + 1] != '/') return false;
    if (!equals_lower(in_.substr(p + 2, name.size()), name)) return false;
    const std::size_t after = p + 2 + name.size();
    return after < n && (is_space(in_[after]) || in_[after] == '/' || in_[after] == '>');
  }

  std::size_t end_of_end_tag(std::size_t p, std::size_t name_size) {
    Tag t(memory_);
    t.keep_attributes = false;
    read_tag(p + 2 + name_size, t);
    cut_end_tag_attributes(p, t);
    return t.end == 0 ? in_.size() : t.end;
  }

  // One past the end tag of the raw text or RCDATA element `name` whose content starts at `from`.
  std::size_t raw_text_end(std::string_view name, std::size_t from) {
    for (std::size_t p = in_.find('<', from); p != std::string_view::npos; p = in_.find('<', p + 1)) {
      if (end_tag_at(p, name)) return end_of_end_tag(p, name.size());
    }
    return in_.size();
  }

  // The script data states: "<!--" escapes the text, "<script" inside the escape escapes it twice,
  // "-->" ends either; "</script" ends the element outside the double escape.
  std::size_t script_end(std::size_t from) {
    enum State { kData, kEscaped, kEscapedDash, kEscapedDashDash, kDouble, kDoubleDash, kDoubleDashDash };
    const std::size_t n = in_.size();
    State s = kData;
    std::size_t p = from;
    while (p < n) {
      const char c = in_[p];
      switch (s) {
        case kData:
          if (c == '<') {
            if (end_tag_at(p, "script")) return end_of_end_tag(p, 6);
            if (in_.substr(p, 4) == "<!--") {
              s = kEscapedDashDash;
              p += 4;
              continue;
            }
          }
          ++p;
          continue;
        case kEscaped:
        case kEscapedDash:
        case kEscapedDashDash:
          if (c == '-') {
            s = s == kEscaped ? kEscapedDash : kEscapedDashDash;
            ++p;
            continue;
          }
          if (c == '>' && s == kEscapedDashDash) {
            s = kData;
            ++p;
            continue;
          }
          if (c == '<') {
            if (end_tag_at(p, "script")) return end_of_end_tag(p, 6);
            s = kEscaped;
            if (p + 1 < n && is_alpha(in_[p + 1])) {
              // The double escape start: a tag name that is "script" and a character that ends it.
              std::size_t q = p + 1;
              while (q < n && is_alpha(in_[q])) ++q;
              if (q < n && (is_space(in_[q]) || in_[q] == '/' || in_[q] == '>') &&
                  equals_lower(in_.substr(p + 1, q - p - 1), "script")) {
                s = kDouble;
              }
              p = q;  // the name's letters are text of the escape
              continue;
            }
            ++p;
            continue;
          }
          s = kEscaped;
          ++p;
          continue;
        case kDouble:
        case kDoubleDash:
        case kDoubleDashDash:
          if (c == '-') {
            s = s == kDouble ? kDoubleDash : kDoubleDashDash;
            ++p;
            continue;
          }
          if (c == '>' && s == kDoubleDashDash) {
            s = kData;
            ++p;
            continue;
          }
          if (c == '<') {
            s = kDouble;
            if (p + 1 < n && in_[p + 1] == '/') {
              std::size_t q = p + 2;
              while (q < n && is_alpha(in_[q])) ++q;
              if (q < n && (is_space(in_[q]) || in_[q] == '/' || in_[q] == '>') &&
                  equals_lower(in_.substr(p + 2, q - p - 2), "script")) {
                s = kEscaped;
              }
              p = q;
              continue;
            }
            ++p;
            continue;
          }
          s = kDouble;
          ++p;
          continue;
      }
    }
    return n;
  }

  // ---- writing ----

  void write_up_to(std::size_t at) {
    for (; next_cut_ < cuts_.size() && cuts_[next_cut_].from < at; ++next_cut_) {
      const Cut& c = cuts_[next_cut_];
      if (c.from < kept_from_) continue;
      out_.text.append(in_.substr(kept_from_, c.from - kept_from_));
      if (c.space) out_.text.push_back(' ');
      kept_from_ = c.to;
    }
    if (next_cut_ == cuts_.size()) {
      cuts_.clear();
      next_cut_ = 0;
    }
    if (at > kept_from_) out_.text.append(in_.substr(kept_from_, at - kept_from_));
    kept_from_ = std::max(kept_from_, at);
  }

  // The input up to `at` is not written: a tag left out or dropped, with what was to be cut of it.
  void skip_to(std::size_t at) {
    kept_from_ = at;
    while (next_cut_ < cuts_.size() && cuts_[next_cut_].from < at) ++next_cut_;
  }

  void cut(std::size_t from, std::size_t to, bool space) {
    // Duplicates one after another, white space between, are one stretch.
    if (space && next_cut_ < cuts_.size() && cuts_.back().space && cuts_.back().to <= from &&
        std::all_of(in_.begin() + static_cast<std::ptrdiff_t>(cuts_.back().to),
                    in_.begin() + static_cast<std::ptrdiff_t>(from), is_space)) {
      cuts_.back().to = to;
      return;
    }
    cuts_.push_back({from, to, space});
  }

  // Attributes the tokenizer reads only to drop (of an end tag, of a tag the input ends in) cost
  // gumbo the square of their number in one tag: past this many they are cut.
  static constexpr std::size_t kManyAttributes = 64;

  // A start tag's duplicate attributes are cut, each for a space; a start tag the input ends in
  // is cut whole when it has many.
  void cut_duplicates(std::size_t lt, Tag& t) {
    if (t.end == 0) {
      if (t.attribute_count > kManyAttributes) cut(lt, in_.size(), false);
      return;
    }
    drop_duplicates(in_, t, memory_, [&](const AttributeSpan& a) { cut(a.name_from, a.end, true); });
  }

  // Many attributes of an end tag are cut for a space, the whole tag when the input ends in it.
  void cut_end_tag_attributes(std::size_t lt, const Tag& t) {
    if (t.attribute_count <= kManyAttributes) return;
    if (t.end == 0) {
      cut(lt, in_.size(), false);
    } else {
      cut(t.first_attribute, t.end - 1, true);
    }
  }

  // Tags left out one after another share one comment.
  void marker(std::size_t element, bool end) {
    if (out_.markers.empty() || last_marker_end_ != out_.text.size()) {
      marker_at_ = out_.text.size();
      out_.text.append("<!---->");
      last_marker_end_ = out_.text.size();
    }
    out_.markers.push_back({.offset = marker_at_, .element = element, .end = end});
  }

  // The start tag at [lt, t.end) is written as a comment; its end tag will be too.
  void leave_out(std::size_t lt, const Tag& t, GumboTag tag, Ns ns, bool region = true) {
    write_up_to(lt);
    skip_to(t.end);
    const LeftOut e{.tag = tag,
                    .ns = ns == kSvg    ? GUMBO_NAMESPACE_SVG
                          : ns == kMath ? GUMBO_NAMESPACE_MATHML
                                        : GUMBO_NAMESPACE_HTML,
                    .start_tag = in_.substr(lt, t.end - lt)};
    const std::size_t index = out_.left_out.size();
    out_.left_out.push_back(e);
    marker(index, false);
    left_out_names_[t.name].push_back(index);
    ++left_out_open_;
    if (region) region_ = 1;
  }

  // ---- the stack of open elements ----

  std::size_t depth_held() const { return open_.size() + closed_entries_ + stray_bodies_; }
  bool fits(std::size_t need) const { return region_ == 0 && depth_held() + need <= limit_; }

  static std::uint16_t groups_of(GumboTag tag, Ns ns, bool html_ip, bool text_ip) {
    std::uint16_t g = 0;
    auto set = [&](Group x) { g = static_cast<std::uint16_t>(g | (1U << x)); };
    if (ns == kHtml) {
      set(kHtmlElement);
      if (tag != GUMBO_TAG_UNKNOWN && is_special_html(tag)) {
        set(kSpecial);
        if (tag != GUMBO_TAG_ADDRESS && tag != GUMBO_TAG_DIV && tag != GUMBO_TAG_P) set(kSpecialNotAdp);
      }
      if (one_of(tag, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
                       GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE})) {
        set(kScope);
      }
      if (tag == GUMBO_TAG_BUTTON) set(kButton);
      if (tag == GUMBO_TAG_OL || tag == GUMBO_TAG_UL) set(kList);
      if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_TABLE || tag == GUMBO_TAG_TEMPLATE) set(kTableScope);
      if (one_of(tag, {GUMBO_TAG_SELECT, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_TR, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD,
                       GUMBO_TAG_TFOOT, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE,
                       GUMBO_TAG_FRAMESET})) {
        set(kModal);
      }
    } else {
      // mi, mo, mn, ms, mtext, annotation-xml; foreignObject, desc, title.
      const bool special =
          ns == kMath ? (text_ip || tag == GUMBO_TAG_ANNOTATION_XML)
                      : one_of(tag, {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE});
      if (special) {
        set(kSpecial);
        set(kSpecialNotAdp);
        set(kScope);
      }
      (void)html_ip;
    }
    return g;
  }

  std::vector<std::ptrdiff_t>& positions(GumboTag tag, Ns ns, const std::string& name) {
    if (tag == GUMBO_TAG_UNKNOWN) return unknown_[std::string(1, static_cast<char>('0' + ns)) + name];
    return positions_[ns][tag];
  }

  void push(GumboTag tag, Ns ns, std::string_view name = {}, bool html_ip = false) {
    Open o;
    o.tag = tag;
    o.ns = ns;
    o.html_ip = html_ip;
    o.text_ip = ns == kMath && one_of(tag, {GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT});
    if (ns == kSvg && one_of(tag, {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE})) o.html_ip = true;
    o.groups = groups_of(tag, ns, o.html_ip, o.text_ip);
    if (tag == GUMBO_TAG_UNKNOWN) o.name = std::string(name);
    const auto pos = static_cast<std::ptrdiff_t>(open_.size());
    for (int g = 0; g < kGroups; ++g) {
      if (o.in(static_cast<Group>(g))) groups_[g].push_back(pos);
    }
    positions(tag, ns, o.name).push_back(pos);
    if (ns != kHtml && is_modal_name(tag)) ++foreign_modal_;
    // Opening a table part, a select, a template or a frameset sets the parser's mode.
    if (o.in(kModal)) read_off_ = GUMBO_TAG_UNKNOWN;
    open_.push_back(std::move(o));
  }

  void pop() {
    Open& o = open_.back();
    for (int g = 0; g < kGroups; ++g) {
      if (o.in(static_cast<Group>(g))) groups_[g].pop_back();
    }
    if (o.tag == GUMBO_TAG_UNKNOWN) {
      const std::string key = std::string(1, static_cast<char>('0' + o.ns)) + o.name;
      auto found = unknown_.find(key);
      found->second.pop_back();
      if (found->second.empty()) unknown_.erase(found);
    } else {
      positions_[o.ns][o.tag].pop_back();
    }
    if (o.entry != kNone) {
      active_[static_cast<std::size_t>(o.entry)].at = kNone;
      ++closed_entries_;
    }
    if (form_at_ == static_cast<std::ptrdiff_t>(open_.size() - 1)) form_at_ = kNone;
    if (o.ns != kHtml && is_modal_name(o.tag)) --foreign_modal_;
    stray_bodies_ -= o.bodies;
    const bool resets = o.ns == kHtml && o.in(kModal);
    open_.pop_back();
    if (resets) read_mode_as_gumbo();
  }

  // Closes the element at `pos` that put a marker on the list of active formatting elements (a
  // cell, a caption, a template, an object), and the formatting elements since the last marker.
  // Elements that leave otherwise take no entries with them, as in the parser.
  void close_marked(std::ptrdiff_t pos) {
    if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(open_.size())) return;
    pop_to(pos);
    clear_to_last_marker();
  }

  // Pops every element from the top down to the one at `pos`; what was left out inside them ends
  // with them.
  void pop_to(std::ptrdiff_t pos) {
    if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(open_.size())) return;
    while (static_cast<std::ptrdiff_t>(open_.size()) > pos) pop();
    region_ = 0;
    if (left_out_open_ > 0) {
      left_out_names_.clear();
      left_out_open_ = 0;
    }
  }

  std::ptrdiff_t top_of(GumboTag tag, Ns ns = kHtml) const {
    const auto& at = positions_[ns][tag];
    return at.empty() ? kNone : at.back();
  }
  std::ptrdiff_t top_of_unknown(Ns ns, std::string_view name) const {
    const auto found = unknown_.find(std::string(1, static_cast<char>('0' + ns)).append(name));
    return found == unknown_.end() || found->second.empty() ? kNone : found->second.back();
  }
  std::ptrdiff_t top_of(Group g) const { return groups_[g].empty() ? kNone : groups_[g].back(); }

  // The open HTML element `tag` when it is in the scope bounded by `a` and `b`.
  std::ptrdiff_t in_scope(GumboTag tag, Group a = kScope, Group b = kScope) const {
    const std::ptrdiff_t at = top_of(tag);
    return at != kNone && at >= std::max(top_of(a), top_of(b)) ? at : kNone;
  }
  std::ptrdiff_t in_table_scope(GumboTag tag) const {
    const std::ptrdiff_t at = top_of(tag);
    return at != kNone && at >= top_of(kTableScope) ? at : kNone;
  }
  std::ptrdiff_t in_select_scope() const {
    const std::ptrdiff_t at = top_of(GUMBO_TAG_SELECT);
    if (at == kNone) return kNone;
    for (auto p = static_cast<std::ptrdiff_t>(open_.size()) - 1; p > at; --p) {
      const Open& o = open_[static_cast<std::size_t>(p)];
      if (o.ns != kHtml || (o.tag != GUMBO_TAG_OPTION && o.tag != GUMBO_TAG_OPTGROUP)) return kNone;
    }
    return at;
  }
  const Open* top() const { return open_.empty() ? nullptr : &open_.back(); }
  bool top_is(GumboTag tag) const { return top() && top()->tag == tag && top()->ns == kHtml; }
  bool table_top() const {
    const Open* t = top();
    return t && t->ns == kHtml &&
           one_of(t->tag, {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR});
  }

  // The insertion mode as the parser resets it from the stack.
  Mode mode() const {
    if (after_frameset_) return Mode::kFrameset;
    switch (read_off_) {
      case GUMBO_TAG_UNKNOWN: break;
      case GUMBO_TAG_BODY: return Mode::kBody;
      case GUMBO_TAG_FRAMESET: return Mode::kFrameset;
      case GUMBO_TAG_SELECT: return read_off_in_table_ ? Mode::kSelectInTable : Mode::kSelect;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH: return Mode::kCell;
      case GUMBO_TAG_CAPTION: return Mode::kCaption;
      case GUMBO_TAG_COLGROUP: return Mode::kColumnGroup;
      default: return Mode::kTable;
    }
    const std::ptrdiff_t at = top_of(kModal);
    if (at == kNone) return Mode::kBody;
    switch (open_[static_cast<std::size_t>(at)].tag) {
      case GUMBO_TAG_SELECT:
        // As the mode was when it opened.
        return open_[static_cast<std::size_t>(at)].in_table ? Mode::kSelectInTable : Mode::kSelect;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH: return Mode::kCell;
      case GUMBO_TAG_CAPTION: return Mode::kCaption;
      case GUMBO_TAG_COLGROUP: return Mode::kColumnGroup;
      case GUMBO_TAG_TEMPLATE:
        switch (open_[static_cast<std::size_t>(at)].template_context) {
          case GUMBO_TAG_UNKNOWN: return Mode::kTemplate;
          case GUMBO_TAG_BODY: return Mode::kBody;
          case GUMBO_TAG_COLGROUP: return Mode::kColumnGroup;
          default: return Mode::kTable;
        }
      case GUMBO_TAG_FRAMESET: return Mode::kFrameset;
      default: return Mode::kTable;
    }
  }

  // Pops until the top is one of `tags`, html or template (a table, body or row context).
  void clear_back_to(std::initializer_list<GumboTag> tags) {
    while (!open_.empty()) {
      const Open& o = open_.back();
      if (o.ns == kHtml && (o.tag == GUMBO_TAG_TEMPLATE || o.tag == GUMBO_TAG_HTML || one_of(o.tag, tags))) break;
      pop();
    }
  }

  // Where an HTML table part or select closes, gumbo reads its mode off the stack by the tag names
  // alone, svg and math elements' included (but for a template), and keeps it until it next sets
  // one; its checks of scope and its clearing of the stack still look for HTML elements only. A
  // mode taken from a table part or a select is followed here. Past such a reading table parts are
  // opened besides (and, for a select, what would start raw text is read as markup, which such a
  // select ignores), for the modes this model does not follow (a head, a body, a frameset).
  void read_mode_as_gumbo() {
    read_off_ = GUMBO_TAG_UNKNOWN;
    if (foreign_modal_ == 0) return;
    for (std::size_t p = open_.size(); p > 0; --p) {
      const Open& o = open_[p - 1];
      if (!is_modal_name(o.tag) || (o.ns != kHtml && o.tag == GUMBO_TAG_TEMPLATE)) continue;
      if (o.ns == kHtml) return;
      unsure_ = true;
      if (o.tag == GUMBO_TAG_SELECT) {
        unsure_select_ = true;
        read_off_in_table_ = select_in_table(static_cast<std::ptrdiff_t>(p - 1));
      }
      if (!one_of(o.tag, {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY})) {
        read_off_ = o.tag;
      }
      // Read off an html element the mode is the one after the head, where the next token opens
      // a body element inside it and reads on in the body.
      if (o.tag == GUMBO_TAG_HTML) {
        read_off_ = GUMBO_TAG_BODY;
        ++open_[p - 1].bodies;
        ++stray_bodies_;
      }
      return;
    }
  }

  // Whether a select at `at` puts the parser in the select's mode in a table: when the nearest
  // table or template below it, by name, is a table.
  bool select_in_table(std::ptrdiff_t at) const {
    for (std::ptrdiff_t q = at; q > 0; --q) {
      const GumboTag below = open_[static_cast<std::size_t>(q - 1)].tag;
      if (below == GUMBO_TAG_TEMPLATE) return false;
      if (below == GUMBO_TAG_TABLE) return true;
    }
    return false;
  }

  // The topmost open element below `below` named as one the parser reads its mode off; kNone when
  // none.
  std::ptrdiff_t modal_name_below(std::ptrdiff_t below) const {
    for (std::ptrdiff_t p = below; p > 0; --p) {
      const Open& o = open_[static_cast<std::size_t>(p - 1)];
      if (is_modal_name(o.tag) && (o.ns == kHtml || o.tag != GUMBO_TAG_TEMPLATE)) return p - 1;
    }
    return kNone;
  }

  // The open HTML element `tag` below `below`, when no html, table or template stands between.
  std::ptrdiff_t in_table_scope_below(GumboTag tag, std::ptrdiff_t below) const {
    auto last_below = [below](const std::vector<std::ptrdiff_t>& at) {
      const auto found = std::lower_bound(at.begin(), at.end(), below);
      return found == at.begin() ? kNone : *(found - 1);
    };
    const std::ptrdiff_t at = last_below(positions_[kHtml][tag]);
    return at != kNone && at >= last_below(groups_[kTableScope]) ? at : kNone;
  }

  // gumbo gives up (its assertion stops the process) where a mode read off svg or math has it pop
  // to an HTML select or cell that is not open: a table's tag in a select read off an svg select,
  // an end tag of a table's part that closes the cell of an svg td. A select in a table that such
  // a tag closes has the parser read its mode again below it, and take the tag once more.
  bool parser_gives_up(GumboTag tag, bool end) const {
    if (foreign_modal_ == 0 && read_off_ == GUMBO_TAG_UNKNOWN) return false;
    if (!one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD,
                      GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH})) {
      return false;
    }
    // The stack the tag is taken on, and the name and (for a select) the table of the mode.
    auto below = static_cast<std::ptrdiff_t>(open_.size());
    GumboTag read = read_off_;
    bool in_table = read_off_in_table_;
    if (read == GUMBO_TAG_UNKNOWN) {
      if (mode() != Mode::kSelectInTable || (end && in_table_scope(tag) == kNone)) return false;
      below = top_of(GUMBO_TAG_SELECT);
      const std::ptrdiff_t at = modal_name_below(below);
      if (at == kNone || open_[static_cast<std::size_t>(at)].ns == kHtml) return false;
      read = open_[static_cast<std::size_t>(at)].tag;
      in_table = read == GUMBO_TAG_SELECT && select_in_table(at);
    }
    if (read == GUMBO_TAG_SELECT) {
      const auto& selects = positions_[kHtml][GUMBO_TAG_SELECT];
      if (!in_table || std::lower_bound(selects.begin(), selects.end(), below) != selects.begin()) return false;
      return !end || in_table_scope_below(tag, below) != kNone;
    }
    if ((read == GUMBO_TAG_TD || read == GUMBO_TAG_TH) && end) {
      if (in_table_scope_below(GUMBO_TAG_TD, below) != kNone || in_table_scope_below(GUMBO_TAG_TH, below) != kNone) {
        return false;
      }
      return tag != GUMBO_TAG_TD && tag != GUMBO_TAG_TH && tag != GUMBO_TAG_CAPTION &&
             in_table_scope_below(tag, below) != kNone;
    }
    return false;
  }

  // A tag gumbo would not survive is written as an empty comment.
  void drop(std::size_t lt, std::size_t end) {
    write_up_to(lt);
    out_.text.append("<!---->");
    skip_to(end);
    ++out_.dropped;
  }

  // ---- the active formatting elements ----

  std::size_t entries_since_marker() const {
    std::size_t n = 0;
    for (auto e = active_.rbegin(); e != active_.rend() && !e->marker; ++e) ++n;
    return n;
  }

  void remove_entry(std::size_t i) {
    if (active_[i].at == kNone && !active_[i].marker) {
      --closed_entries_;
    } else if (active_[i].at != kNone) {
      open_[static_cast<std::size_t>(active_[i].at)].entry = kNone;
    }
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
    for (std::size_t k = i; k < active_.size(); ++k) {
      if (active_[k].at != kNone) open_[static_cast<std::size_t>(active_[k].at)].entry = static_cast<std::ptrdiff_t>(k);
    }
  }

  void clear_to_last_marker() {
    while (!active_.empty()) {
      const bool was_marker = active_.back().marker;
      remove_entry(active_.size() - 1);
      if (was_marker) break;
    }
  }

  void push_marker() {
    active_.push_back({.marker = true});
  }

  std::string attributes_key(const Tag& t) const {
    std::vector<std::pair<std::string, std::string_view>> list;
    for (const auto& a : t.attributes) {
      std::string name(attribute_name(a));
      for (char& c : name) c = lower(c);
      list.emplace_back(std::move(name), attribute_value(a));
    }
    std::sort(list.begin(), list.end());
    std::string key;
    for (const auto& [name, value] : list) {
      key.append(name).push_back('\0');
      key.append(value).push_back('\0');
    }
    return key;
  }

  // The formatting element just pushed goes on the list; of four alike the earliest leaves it.
  void push_formatting(GumboTag tag, const Tag& t) {
    std::string key = attributes_key(t);
    std::size_t alike = 0, earliest = 0;
    for (std::size_t i = active_.size(); i > 0 && !active_[i - 1].marker; --i) {
      if (active_[i - 1].tag == tag && active_[i - 1].attributes == key) {
        ++alike;
        earliest = i - 1;
      }
    }
    if (alike >= 3) remove_entry(earliest);
    active_.push_back({.tag = tag, .attributes = std::move(key), .at = static_cast<std::ptrdiff_t>(open_.size() - 1)});
    open_.back().entry = static_cast<std::ptrdiff_t>(active_.size() - 1);
  }

  // The parser opens every closed entry since the last marker or open one again.
  void reconstruct() {
    if (active_.empty() || active_.back().marker || active_.back().at != kNone) return;
    std::size_t from = active_.size() - 1;
    while (from > 0 && !active_[from - 1].marker && active_[from - 1].at == kNone) --from;
    for (std::size_t i = from; i < active_.size(); ++i) {
      push(active_[i].tag, kHtml);
      active_[i].at = static_cast<std::ptrdiff_t>(open_.size() - 1);
      open_.back().entry = static_cast<std::ptrdiff_t>(i);
      --closed_entries_;
    }
  }

  // The entry of formatting element `tag` since the last marker, kNone when none.
  std::ptrdiff_t entry_of(GumboTag tag) const {
    for (std::size_t i = active_.size(); i > 0 && !active_[i - 1].marker; --i) {
      if (active_[i - 1].tag == tag) return static_cast<std::ptrdiff_t>(i - 1);
    }
    return kNone;
  }

  // The adoption agency, as far as the stack of open elements needs it: its rounds followed
  // exactly over plain HTML, the rough reading below elsewhere.
  void adopt(GumboTag tag, std::ptrdiff_t entry) {
    for (int round = 0; round < 8; ++round) {
      if (round > 0) {
        entry = entry_of(tag);
        if (entry == kNone) return;
      }
      const std::ptrdiff_t at = active_[static_cast<std::size_t>(entry)].at;
      if (at == kNone) {
        remove_entry(static_cast<std::size_t>(entry));
        return;
      }
      if (in_scope(tag) != at) return;
      if (top_of(kSpecial) < at) {
        pop_to(at);
        remove_entry(static_cast<std::size_t>(entry));
        return;
      }
      if (!adoption_round(entry, at)) {
        adopt_roughly(at);
        return;
      }
    }
  }

  // Whether the stack from `at` up is plain HTML outside tables, where a round of the adoption
  // agency is followed exactly. Elsewhere the rough reading below counts more than the parser.
  bool plainly_adoptable(std::ptrdiff_t at) const {
    if (at < 0 || region_ != 0 || left_out_open_ > 0) return false;
    if (form_at_ != kNone && form_at_ >= at) return false;
    // Below a table's part the block would be fostered out of the table.
    if (at > 0 && one_of(open_[static_cast<std::size_t>(at - 1)].tag,
                         {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD, GUMBO_TAG_TR})) {
      return false;
    }
    for (auto i = static_cast<std::size_t>(at); i < open_.size(); ++i) {
      const Open& o = open_[i];
      if (o.ns != kHtml || o.in(kModal) || o.tag == GUMBO_TAG_TEMPLATE || o.tag == GUMBO_TAG_UNKNOWN) return false;
    }
    return true;
  }

  // One round with a furthest block: the elements between the formatting element and the
  // furthest block that are not on the list leave the stack (past the third, those on it leave
  // both), the furthest block moves up to the common ancestor, and a copy of the formatting
  // element opens inside it, holding what the block held.
  bool adoption_round(std::ptrdiff_t entry, std::ptrdiff_t at) {
    if (!plainly_adoptable(at)) return false;
    const auto from = static_cast<std::size_t>(at);
    std::size_t block = from + 1;
    while (!open_[block].in(kSpecial)) ++block;
    std::vector<Open> saved(open_.begin() + static_cast<std::ptrdiff_t>(from), open_.end());
    while (open_.size() > from) pop();
    // Entries of the elements between, nearest the block first.
    std::vector<bool> drop_entry(active_.size(), false);
    std::vector<bool> keep(saved.size(), true);
    std::ptrdiff_t bookmark = kNone;
    int counter = 0;
    for (std::size_t i = block - from - 1; i >= 1; --i) {
      ++counter;
      Open& node = saved[i];
      if (counter > 3 && node.entry != kNone) {
        drop_entry[static_cast<std::size_t>(node.entry)] = true;
        node.entry = kNone;
      }
      if (node.entry == kNone) {
        keep[i] = false;
        continue;
      }
      if (bookmark == kNone) bookmark = node.entry;
    }
    auto reopen = [&](const Open& o) {
      push(o.tag, o.ns, o.name, o.html_ip);
      open_.back().in_table = o.in_table;
      open_.back().template_context = o.template_context;
      if (o.entry != kNone) {
        active_[static_cast<std::size_t>(o.entry)].at = static_cast<std::ptrdiff_t>(open_.size() - 1);
        --closed_entries_;
      }
    };
    for (std::size_t i = 1; i < block - from; ++i) {
      if (keep[i]) reopen(saved[i]);
    }
    reopen(saved[block - from]);
    reopen(saved[0]);
    for (std::size_t i = block - from + 1; i < saved.size(); ++i) reopen(saved[i]);
    // The list: the dropped entries leave it, the formatting element's moves to the bookmark.
    std::vector<Entry> list;
    list.reserve(active_.size());
    const auto moved = static_cast<std::size_t>(entry);
    for (std::size_t k = 0; k < active_.size(); ++k) {
      if (drop_entry[k]) {
        --closed_entries_;
        continue;
      }
      if (k == moved && bookmark != kNone) continue;
      list.push_back(std::move(active_[k]));
      if (bookmark != kNone && k == static_cast<std::size_t>(bookmark)) list.push_back(active_[moved]);
    }
    active_ = std::move(list);
    for (auto& o : open_) o.entry = kNone;
    for (std::size_t k = 0; k < active_.size(); ++k) {
      if (!active_[k].marker && active_[k].at != kNone) open_[static_cast<std::size_t>(active_[k].at)].entry = static_cast<std::ptrdiff_t>(k);
    }
    return true;
  }

  // Where special elements stand above the formatting one, the parser moves them and their
  // formatting elements and, by its eighth round, closes what stands above the last of them; here
  // the formatting element and what stands between are kept open, which counts more than the
  // parser keeps.
  void adopt_roughly(std::ptrdiff_t at) {
    const std::ptrdiff_t last_special = top_of(kSpecial);
    {
      const auto& specials = groups_[kSpecial];
      const auto above = specials.end() - std::upper_bound(specials.begin(), specials.end(), at);
      if (above < 8) pop_to(last_special + 1);
    }
  }

  // Whether a formatting start tag would put one entry too many on the list.
  bool formatting_full(GumboTag tag, const Tag& t) const {
    if (entries_since_marker() < kMaxReopened) return false;
    const std::string key = attributes_key(t);
    std::size_t alike = 0;
    for (std::size_t i = active_.size(); i > 0 && !active_[i - 1].marker; --i) {
      if (active_[i - 1].tag == tag && active_[i - 1].attributes == key) ++alike;
    }
    return alike < 3;
  }

  // ---- tokens ----

  // Whether the text is only white space and NUL, character references to white space included.
  bool is_blank(std::size_t from, std::size_t to) const {
    for (std::size_t p = from; p < to; ++p) {
      const char c = in_[p];
      if (is_space(c) || c == '\0') continue;
      if (c != '&') return false;
      const std::string_view rest = in_.substr(p, std::min<std::size_t>(to - p, 12));
      std::size_t q = 1;
      unsigned value = 0;
      if (rest.starts_with("&Tab;") || rest.starts_with("&NewLine;")) {
        p += rest[1] == 'T' ? 4 : 8;
        continue;
      }
      if (rest.size() < 3 || rest[1] != '#') return false;
      q = 2;
      const bool hex = rest[q] == 'x' || rest[q] == 'X';
      if (hex) ++q;
      const std::size_t digits_from = q;
      while (q < rest.size() && value < 0x110000) {
        const char d = rest[q];
        if (d >= '0' && d <= '9') {
          value = value * (hex ? 16 : 10) + static_cast<unsigned>(d - '0');
        } else if (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))) {
          value = value * 16 + static_cast<unsigned>(lower(d) - 'a' + 10);
        } else {
          break;
        }
        ++q;
      }
      if (q == digits_from || q == rest.size() || !(value == 9 || value == 10 || value == 12 || value == 13 || value == 32)) {
        return false;
      }
      if (rest[q] == ';') ++q;
      p += q - 1;
    }
    return true;
  }

  void text(std::size_t from, std::size_t to) {
    const bool blank = is_blank(from, to);
    // A table at the cap takes the left-out elements' text into a cell, so that it is not moved
    // out of the table away from them.
    if (!blank && region_ > 0 && table_top() && fits_cell()) synthetic_cell(from);
    const Mode m = mode();
    if (m == Mode::kSelect || m == Mode::kSelectInTable || m == Mode::kFrameset) return;
    if (!blank) {
      frameset_ok_ = false;
      body_started_ = true;
    }
    const Open* t = top();
    if (t && t->ns != kHtml && !t->text_ip && !t->html_ip) return;
    if ((m == Mode::kTable && table_top()) || (m == Mode::kColumnGroup && top_is(GUMBO_TAG_COLGROUP))) {
      if (blank) return;
      if (top_is(GUMBO_TAG_COLGROUP)) pop();
    }
    reconstruct();
  }

  // Whether a cell at the cap fits; not where the parser's mode was read off svg or math, where it
  // may not take a cell.
  bool fits_cell() const {
    if (read_off_ != GUMBO_TAG_UNKNOWN) return false;
    const Open* t = top();
    const std::size_t need = t->tag == GUMBO_TAG_TABLE ? 3 : t->tag == GUMBO_TAG_TR ? 1 : 2;
    return depth_held() + need <= limit_;
  }

  void synthetic_cell(std::size_t at) {
    write_up_to(at);
    out_.text.append("<td>");
    if (top_is(GUMBO_TAG_TABLE)) push(GUMBO_TAG_TBODY, kHtml);
    if (!top_is(GUMBO_TAG_TR)) push(GUMBO_TAG_TR, kHtml);
    push(GUMBO_TAG_TD, kHtml);
    push_marker();
  }

  // Whether the start tag goes by the rules of HTML content rather than those of svg and math.
  bool html_rules_for_start(GumboTag tag) const {
    const Open* t = top();
    if (!t || t->ns == kHtml) return true;
    if (t->text_ip && tag != GUMBO_TAG_MGLYPH && tag != GUMBO_TAG_MALIGNMARK) return true;
    if (t->ns == kMath && t->tag == GUMBO_TAG_ANNOTATION_XML && tag == GUMBO_TAG_SVG) return true;
    return t->html_ip;
  }

  bool html_ip_annotation(const Tag& t) const {
    const AttributeSpan* a = find_attribute(t, "encoding");
    if (!a) return false;
    const std::string_view v = attribute_value(*a);
    return equals_lower(v, "text/html") || equals_lower(v, "application/xhtml+xml");
  }

  std::size_t start_tag(std::size_t lt) {
    read_tag(lt + 1, tag_);
    Tag& t = tag_;
    cut_duplicates(lt, t);
    if (t.end == 0) return in_.size();  // the input ends inside the tag: the tokenizer drops it
    const GumboTag tag = gumbo_.tagn_enum(t.name.data(), static_cast<unsigned>(t.name.size()));
    if (!html_rules_for_start(tag)) {
      const bool breaks = breaks_out_of_foreign(tag) ||
                          (tag == GUMBO_TAG_FONT && (find_attribute(t, "color") || find_attribute(t, "face") ||
                                                     find_attribute(t, "size")));
      if (!breaks) return foreign_start(lt, t, tag, top()->ns);
      // Only where the tag will be read does the breaking out happen; past the cap it is left out.
      if (const std::size_t need = need_of(tag, t, mode()); need > 0 && !fits(need)) {
        if (table_top() && fits_cell()) synthetic_cell(lt);
        leave_out(lt, t, tag, kHtml);
        return t.end;
      }
      while (!open_.empty() && open_.back().ns != kHtml && !open_.back().text_ip && !open_.back().html_ip) pop();
    }
    return html_start(lt, t, tag);
  }

  std::size_t foreign_start(std::size_t lt, const Tag& t, GumboTag tag, Ns ns) {
    if (t.self_closing) return t.end;
    if (!fits(1)) {
      leave_out(lt, t, tag, ns);
      return t.end;
    }
    push(tag, ns, t.name, ns == kMath && tag == GUMBO_TAG_ANNOTATION_XML && html_ip_annotation(t));
    return t.end;
  }

  // The levels a start tag may open in HTML content (the implied row of a cell, the room a table
  // keeps for its cell); 0 when it opens none that stays open.
  std::size_t need_of(GumboTag tag, const Tag& t, Mode m) const {
    switch (m) {
      case Mode::kFrameset: return tag == GUMBO_TAG_FRAMESET && !after_frameset_ ? 1 : 0;
      case Mode::kSelect:
      case Mode::kSelectInTable:
        if (m == Mode::kSelectInTable &&
            one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD,
                         GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH})) {
          return 4;
        }
        return one_of(tag, {GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_TEMPLATE}) ? 1 : 0;
      case Mode::kColumnGroup:
        if (tag == GUMBO_TAG_COL || tag == GUMBO_TAG_HTML) return 0;
        if (tag == GUMBO_TAG_TEMPLATE) return 1;
        return 4;
      case Mode::kTable:
      case Mode::kCaption:
      case Mode::kCell:
        switch (tag) {
          case GUMBO_TAG_CAPTION:
          case GUMBO_TAG_COLGROUP:
          case GUMBO_TAG_COL: return 1;
          case GUMBO_TAG_TBODY:
          case GUMBO_TAG_THEAD:
          case GUMBO_TAG_TFOOT:
          case GUMBO_TAG_TR:
          case GUMBO_TAG_TD:
          case GUMBO_TAG_TH: return 3;
          case GUMBO_TAG_TABLE: return 4;
          default: break;
        }
        if (m == Mode::kTable && (tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_FORM)) return 0;
        if (m == Mode::kTable && tag == GUMBO_TAG_INPUT) return 0;
        break;
      case Mode::kTemplate:
        if (one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT,
                         GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH})) {
          return 3;
        }
        break;
      case Mode::kBody: break;
    }
    if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY) return 0;
    if (tag == GUMBO_TAG_ISINDEX) return form_open_ ? 0 : 2;  // a form around a label around an input
    if (unsure_ && !is_void(tag)) return tag == GUMBO_TAG_TABLE ? 4 : 3;
    if (is_void(tag) || is_raw_text(tag)) return 0;
    if (m != Mode::kTemplate && one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_FRAME,
                                             GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TFOOT, GUMBO_TAG_TH,
                                             GUMBO_TAG_THEAD, GUMBO_TAG_TR})) {
      return 0;
    }
    if (tag == GUMBO_TAG_FORM && form_open_ && top_of(GUMBO_TAG_TEMPLATE) == kNone) return 0;
    if (tag == GUMBO_TAG_TABLE) return 4;
    if ((tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH) && t.self_closing) return 0;
    return 1;
  }

  std::size_t raw(std::size_t end, GumboTag tag, std::string_view name) {
    if (unsure_select_ && tag != GUMBO_TAG_SCRIPT) {
      push(tag, kHtml, name);
      return end;
    }
    if (tag == GUMBO_TAG_SCRIPT) return script_end(end);
    return raw_text_end(name, end);
  }

  std::size_t html_start(std::size_t lt, const Tag& t, GumboTag tag) {
    if (parser_gives_up(tag, false)) {
      drop(lt, t.end);
      return t.end;
    }
    const Mode m = mode();
    const std::size_t need = need_of(tag, t, m);
    if (need > 0 && !fits(need)) {
      if (table_top() && fits_cell()) synthetic_cell(lt);
      leave_out(lt, t, tag, tag == GUMBO_TAG_SVG ? kSvg : tag == GUMBO_TAG_MATH ? kMath : kHtml);
      return t.end;
    }
    if (need > 0 && is_formatting(tag) && formatting_full(tag, t)) {
      leave_out(lt, t, tag, kHtml, false);
      return t.end;
    }
    return apply_start(lt, t, tag, m);
  }

  std::size_t apply_start(std::size_t lt, const Tag& t, GumboTag tag, Mode m) {
    switch (m) {
      case Mode::kFrameset:
        if (tag == GUMBO_TAG_FRAMESET && !after_frameset_) push(tag, kHtml);
        if (tag == GUMBO_TAG_NOFRAMES) return raw(t.end, tag, t.name);
        return t.end;
      case Mode::kSelect:
      case Mode::kSelectInTable:
        if (m == Mode::kSelectInTable &&
            one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD,
                         GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH})) {
          if (top_of(GUMBO_TAG_SELECT) == kNone) {
            drop(lt, t.end);
            return t.end;
          }
          pop_to(top_of(GUMBO_TAG_SELECT));
          return apply_start(lt, t, tag, mode());
        }
        switch (tag) {
          case GUMBO_TAG_OPTION:
          case GUMBO_TAG_OPTGROUP:
            if (top_is(GUMBO_TAG_OPTION)) pop();
            if (tag == GUMBO_TAG_OPTGROUP && top_is(GUMBO_TAG_OPTGROUP)) pop();
            push(tag, kHtml);
            return t.end;
          case GUMBO_TAG_HR:
            if (top_is(GUMBO_TAG_OPTION)) pop();
            if (top_is(GUMBO_TAG_OPTGROUP)) pop();
            return t.end;
          case GUMBO_TAG_SELECT: pop_to(in_select_scope()); return t.end;
          case GUMBO_TAG_INPUT:
          case GUMBO_TAG_KEYGEN:
          case GUMBO_TAG_TEXTAREA:
            if (in_select_scope() == kNone) return t.end;
            pop_to(top_of(GUMBO_TAG_SELECT));
            return apply_start(lt, t, tag, mode());
          case GUMBO_TAG_SCRIPT: return raw(t.end, tag, t.name);
          case GUMBO_TAG_TEMPLATE:
            push(tag, kHtml);
            push_marker();
            return t.end;
          default: return t.end;
        }
      case Mode::kColumnGroup:
        // An html start tag goes by the body's rules, which add its attributes and open nothing.
        if (tag == GUMBO_TAG_COL || tag == GUMBO_TAG_HTML) return t.end;
        if (tag == GUMBO_TAG_TEMPLATE) {
          push(tag, kHtml);
          push_marker();
          return t.end;
        }
        if (top_is(GUMBO_TAG_COLGROUP)) {
          pop();
          return apply_start(lt, t, tag, mode());
        }
        return t.end;
      case Mode::kTable:
      case Mode::kCaption:
      case Mode::kCell:
      case Mode::kTemplate:
        if (auto end = table_start(lt, t, tag, m)) return *end;
        break;
      case Mode::kBody: break;
    }
    const bool in_table = m == Mode::kTable || m == Mode::kCaption || m == Mode::kCell;
    const std::size_t end = body_start(t, tag);
    if (tag == GUMBO_TAG_SELECT && top_is(GUMBO_TAG_SELECT)) open_.back().in_table = in_table;
    return end;
  }

  // The table's own start tags; none when the tag goes by the rules of the body.
  std::optional<std::size_t> table_start(std::size_t lt, const Tag& t, GumboTag tag, Mode m) {
    const bool structure = one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY,
                                        GUMBO_TAG_TD, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR});
    if (m == Mode::kTemplate) {
      // The first start tag in a template makes its content a part of a table or a body; the
      // head's own elements leave that open.
      if (one_of(tag, {GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_LINK, GUMBO_TAG_META,
                       GUMBO_TAG_NOFRAMES, GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_TITLE})) {
        return body_start(t, tag);
      }
      Open& at = open_[static_cast<std::size_t>(top_of(kModal))];
      switch (tag) {
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_COLGROUP:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_THEAD: at.template_context = GUMBO_TAG_TABLE; break;
        case GUMBO_TAG_COL: at.template_context = GUMBO_TAG_COLGROUP; break;
        case GUMBO_TAG_TR: at.template_context = GUMBO_TAG_TBODY; break;
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH: at.template_context = GUMBO_TAG_TR; break;
        default: at.template_context = GUMBO_TAG_BODY; break;
      }
      return apply_start(lt, t, tag, mode());
    }
    if (m == Mode::kCaption || m == Mode::kCell) {
      if (!structure) return std::nullopt;
      const std::ptrdiff_t at =
          m == Mode::kCaption ? in_table_scope(GUMBO_TAG_CAPTION)
                              : std::max(in_table_scope(GUMBO_TAG_TD), in_table_scope(GUMBO_TAG_TH));
      if (at == kNone) return t.end;
      close_marked(at);
      return apply_start(lt, t, tag, mode());
    }
    const GumboTag context = table_context();
    switch (tag) {
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_COL:
        if (context != GUMBO_TAG_TABLE) {
          if (!close_table_part()) return t.end;
          return apply_start(lt, t, tag, mode());
        }
        clear_back_to({GUMBO_TAG_TABLE});
        push(tag == GUMBO_TAG_COL ? GUMBO_TAG_COLGROUP : tag, kHtml);
        if (tag == GUMBO_TAG_CAPTION) push_marker();
        return t.end;
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT:
        if (context != GUMBO_TAG_TABLE) {
          if (!close_table_part()) return t.end;
          return apply_start(lt, t, tag, mode());
        }
        clear_back_to({GUMBO_TAG_TABLE});
        push(tag, kHtml);
        return t.end;
      case GUMBO_TAG_TR:
        if (context == GUMBO_TAG_TR) {
          if (in_table_scope(GUMBO_TAG_TR) == kNone) return t.end;
          clear_back_to({GUMBO_TAG_TR});
          pop();
          return apply_start(lt, t, tag, mode());
        }
        if (context == GUMBO_TAG_TABLE) {
          clear_back_to({GUMBO_TAG_TABLE});
          push(GUMBO_TAG_TBODY, kHtml);
        } else {
          clear_back_to({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
        }
        push(tag, kHtml);
        return t.end;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (context == GUMBO_TAG_TABLE) {
          clear_back_to({GUMBO_TAG_TABLE});
          push(GUMBO_TAG_TBODY, kHtml);
        }
        if (context != GUMBO_TAG_TR) {
          clear_back_to({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
          push(GUMBO_TAG_TR, kHtml);
        } else {
          clear_back_to({GUMBO_TAG_TR});
        }
        push(tag, kHtml);
        push_marker();
        return t.end;
      case GUMBO_TAG_TABLE:
        if (in_table_scope(GUMBO_TAG_TABLE) == kNone) return t.end;
        pop_to(top_of(GUMBO_TAG_TABLE));
        return apply_start(lt, t, tag, mode());
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_SCRIPT: return raw(t.end, tag, t.name);
      case GUMBO_TAG_TEMPLATE:
        push(tag, kHtml);
        push_marker();
        return t.end;
      case GUMBO_TAG_INPUT: {
        const AttributeSpan* type = find_attribute(t, "type");
        if (type && equals_lower(attribute_value(*type), "hidden")) return t.end;
        return std::nullopt;
      }
      case GUMBO_TAG_FORM:
        if (form_open_ || top_of(GUMBO_TAG_TEMPLATE) != kNone) return t.end;
        form_open_ = true;  // and closed at once
        return t.end;
      default: return std::nullopt;
    }
  }

  // The nearest open element named `tag`, in any namespace, from the HTML one at `at` up: gumbo
  // pops to a table's part, a cell, a caption or a template by the name alone.
  std::ptrdiff_t by_name_from(GumboTag tag, std::ptrdiff_t at) const {
    if (at == kNone) return kNone;
    std::ptrdiff_t nearest = at;
    for (Ns ns : {kSvg, kMath}) {
      if (!positions_[ns][tag].empty()) nearest = std::max(nearest, positions_[ns][tag].back());
    }
    return nearest;
  }

  // In the table's own mode, the part the parser is in: the table, its body or its row.
  GumboTag table_context() const {
    if (read_off_ != GUMBO_TAG_UNKNOWN) return read_off_;
    const std::ptrdiff_t at = top_of(kModal);
    if (at == kNone) return GUMBO_TAG_TABLE;
    const Open& modal = open_[static_cast<std::size_t>(at)];
    return modal.tag == GUMBO_TAG_TEMPLATE ? modal.template_context : modal.tag;
  }

  // The end tags of a table's parts that the mode ignores whatever is open. Only a mode read off
  // svg or math, or a template's content, can have such a part open there.
  bool ignores_table_end(GumboTag tag, Mode m) const {
    switch (m) {
      case Mode::kCaption:
        return (tag != GUMBO_TAG_CAPTION && tag != GUMBO_TAG_TABLE) || in_table_scope(GUMBO_TAG_CAPTION) == kNone;
      case Mode::kCell: return tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COLGROUP;
      case Mode::kTable: break;
      default: return false;
    }
    if (one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TD, GUMBO_TAG_TH})) return true;
    switch (table_context()) {
      case GUMBO_TAG_TR: return in_table_scope(GUMBO_TAG_TR) == kNone;
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT:
        if (tag == GUMBO_TAG_TR) return true;
        return tag == GUMBO_TAG_TABLE && in_table_scope(GUMBO_TAG_TBODY) == kNone &&
               in_table_scope(GUMBO_TAG_THEAD) == kNone && in_table_scope(GUMBO_TAG_TFOOT) == kNone;
      default: return tag != GUMBO_TAG_TABLE;
    }
  }

  // Closes the row or the table body that a table part starts after; false when there is none.
  bool close_table_part() {
    const std::ptrdiff_t at = std::max({in_table_scope(GUMBO_TAG_TR), in_table_scope(GUMBO_TAG_TBODY),
                                        in_table_scope(GUMBO_TAG_THEAD), in_table_scope(GUMBO_TAG_TFOOT)});
    if (at == kNone) return false;
    pop_to(at);
    return true;
  }

  void close_p() {
    if (const auto at = in_scope(GUMBO_TAG_P, kButton); at != kNone) pop_to(at);
  }

  // The start tags after which the parser no longer takes a frameset in place of the body.
  bool ends_frameset_ok(GumboTag tag, const Tag& t) const {
    if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_TEMPLATE) return true;
    if (tag == GUMBO_TAG_INPUT) {
      const AttributeSpan* type = find_attribute(t, "type");
      return !type || !equals_lower(attribute_value(*type), "hidden");
    }
    return one_of(tag, {GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_BUTTON,
                        GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TABLE, GUMBO_TAG_AREA,
                        GUMBO_TAG_BR, GUMBO_TAG_EMBED, GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_KEYGEN, GUMBO_TAG_WBR,
                        GUMBO_TAG_HR, GUMBO_TAG_TEXTAREA, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME, GUMBO_TAG_SELECT});
  }

  // The start tags the parser reads before the body without starting it.
  static bool belongs_to_head(GumboTag tag) {
    return one_of(tag, {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
                        GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_NOFRAMES, GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,
                        GUMBO_TAG_TEMPLATE, GUMBO_TAG_TITLE, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_FRAMESET});
  }

  std::size_t body_start(const Tag& t, GumboTag tag) {
    if (ends_frameset_ok(tag, t)) frameset_ok_ = false;
    const bool before_body = !body_started_;
    if (!belongs_to_head(tag)) body_started_ = true;
    switch (tag) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COL:
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_FRAME:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_TH:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TR:
        if (unsure_ && tag != GUMBO_TAG_HTML && tag != GUMBO_TAG_HEAD && tag != GUMBO_TAG_BODY && tag != GUMBO_TAG_COL &&
            tag != GUMBO_TAG_FRAME) {
          // Counted, but under no name the model reads its mode or a scope off.
          push(GUMBO_TAG_UNKNOWN, kHtml, t.name);
        }
        return t.end;
      case GUMBO_TAG_FRAMESET:
        // Before the body it replaces the body whatever came; in the body only while nothing
        // that shows has.
        if ((before_body || frameset_ok_) && top_of(GUMBO_TAG_TEMPLATE) == kNone) {
          pop_to(0);
          push(tag, kHtml);
        }
        return t.end;
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_TITLE: return raw(t.end, tag, t.name);
      case GUMBO_TAG_TEXTAREA:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_NOEMBED:
      case GUMBO_TAG_XMP:
        if (tag == GUMBO_TAG_XMP) close_p();
        if (tag == GUMBO_TAG_XMP) reconstruct();
        return raw(t.end, tag, t.name);
      case GUMBO_TAG_TEMPLATE:
        push(tag, kHtml);
        push_marker();
        return t.end;
      case GUMBO_TAG_PLAINTEXT:
        close_p();
        push(tag, kHtml);
        return unsure_select_ ? t.end : in_.size();  // everything after it is text
      case GUMBO_TAG_FORM:
        if (form_open_ && top_of(GUMBO_TAG_TEMPLATE) == kNone) return t.end;
        close_p();
        push(tag, kHtml);
        if (top_of(GUMBO_TAG_TEMPLATE) == kNone) {
          form_open_ = true;
          form_at_ = static_cast<std::ptrdiff_t>(open_.size() - 1);
        }
        return t.end;
      case GUMBO_TAG_LI:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT: {
        for (auto p = static_cast<std::ptrdiff_t>(open_.size()) - 1; p >= 0; --p) {
          const Open& o = open_[static_cast<std::size_t>(p)];
          const bool same = o.ns == kHtml && (tag == GUMBO_TAG_LI ? o.tag == GUMBO_TAG_LI
                                                                  : (o.tag == GUMBO_TAG_DD || o.tag == GUMBO_TAG_DT));
          if (same) {
            pop_to(p);
            break;
          }
          if (o.in(kSpecialNotAdp)) break;
        }
        close_p();
        push(tag, kHtml);
        return t.end;
      }
      case GUMBO_TAG_A:
      case GUMBO_TAG_NOBR:
        if (tag == GUMBO_TAG_NOBR) reconstruct();
        if (const auto e = entry_of(tag); e != kNone && (tag == GUMBO_TAG_A || in_scope(tag) != kNone)) {
          const std::ptrdiff_t at = active_[static_cast<std::size_t>(e)].at;
          const bool kept = at == kNone || in_scope(tag) == at;
          adopt(tag, e);
          // Out of scope the parser takes the element off the list (and the stack, where it stays
          // counted here).
          if (!kept) remove_entry(static_cast<std::size_t>(e));
        }
        reconstruct();
        push(tag, kHtml);
        push_formatting(tag, t);
        return t.end;
      default: break;
    }
    if (is_formatting(tag)) {
      reconstruct();
      push(tag, kHtml);
      push_formatting(tag, t);
      return t.end;
    }
    if (closes_p(tag)) {
      close_p();
      if (is_heading(tag) && top() && top()->ns == kHtml && is_heading(top()->tag)) pop();
      if (tag == GUMBO_TAG_HR) return t.end;
      push(tag, kHtml, t.name);
      return t.end;
    }
    if (tag == GUMBO_TAG_TABLE) {
      // gumbo closes the paragraph only outside quirks mode; keeping it open here counts more.
      push(tag, kHtml);
      return t.end;
    }
    if (tag == GUMBO_TAG_BUTTON) {
      if (const auto at = in_scope(GUMBO_TAG_BUTTON); at != kNone) pop_to(at);
    }
    if (tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_OPTGROUP) {
      if (top_is(GUMBO_TAG_OPTION)) pop();
    }
    if (tag == GUMBO_TAG_UNKNOWN || reconstructs(tag) || !is_special_html(tag)) reconstruct();
    if (is_void(tag)) return t.end;
    if (tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH) {
      if (!t.self_closing) push(tag, tag == GUMBO_TAG_SVG ? kSvg : kMath);
      return t.end;
    }
    push(tag, kHtml, t.name);
    if (one_of(tag, {GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT})) push_marker();
    return t.end;
  }

  std::size_t end_tag(std::size_t lt) {
    tag_.keep_attributes = false;
    read_tag(lt + 2, tag_);
    tag_.keep_attributes = true;
    Tag& t = tag_;
    cut_end_tag_attributes(lt, t);
    if (t.end == 0) return in_.size();
    if (left_out_open_ > 0) {
      if (auto found = left_out_names_.find(t.name);
          found != left_out_names_.end() && !found->second.empty()) {
        write_up_to(lt);
        skip_to(t.end);
        marker(found->second.back(), true);
        found->second.pop_back();
        if (found->second.empty()) left_out_names_.erase(found);
        if (--left_out_open_ == 0) region_ = 0;
        return t.end;
      }
    }
    const GumboTag tag = gumbo_.tagn_enum(t.name.data(), static_cast<unsigned>(t.name.size()));
    if (foreign_top()) {
      // An end tag in svg or math closes the nearest element of its name above every HTML element.
      const std::ptrdiff_t html = top_of(kHtmlElement);
      std::ptrdiff_t at = kNone;
      for (Ns ns : {kSvg, kMath}) {
        at = std::max(at, tag == GUMBO_TAG_UNKNOWN ? top_of_unknown(ns, t.name) : top_of(tag, ns));
      }
      if (at != kNone && at > html) {
        pop_to(at);
        return t.end;
      }
    }
    if (parser_gives_up(tag, true)) {
      drop(lt, t.end);
      return t.end;
    }
    html_end(tag, t);
    return t.end;
  }

  void html_end(GumboTag tag, const Tag& t) {
    const Mode m = mode();
    if (m == Mode::kFrameset) {
      if (tag == GUMBO_TAG_FRAMESET && top_is(GUMBO_TAG_FRAMESET)) {
        pop();
        if (top_of(GUMBO_TAG_FRAMESET) == kNone) after_frameset_ = true;
      }
      return;
    }
    if (m == Mode::kSelect || m == Mode::kSelectInTable) {
      if (m == Mode::kSelectInTable &&
          one_of(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD,
                       GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH})) {
        if (in_table_scope(tag) == kNone || top_of(GUMBO_TAG_SELECT) == kNone) return;
        pop_to(top_of(GUMBO_TAG_SELECT));
        html_end(tag, t);
        return;
      }
      if (tag == GUMBO_TAG_OPTGROUP) {
        if (top_is(GUMBO_TAG_OPTION) && open_.size() > 1 && open_[open_.size() - 2].tag == GUMBO_TAG_OPTGROUP) pop();
        if (top_is(GUMBO_TAG_OPTGROUP)) pop();
      } else if (tag == GUMBO_TAG_OPTION) {
        if (top_is(GUMBO_TAG_OPTION)) pop();
      } else if (tag == GUMBO_TAG_SELECT) {
        pop_to(in_select_scope());
      } else if (tag == GUMBO_TAG_TEMPLATE) {
        close_marked(by_name_from(GUMBO_TAG_TEMPLATE, top_of(GUMBO_TAG_TEMPLATE)));
      }
      return;
    }
    if (m == Mode::kColumnGroup && !top_is(GUMBO_TAG_COLGROUP) && read_off_ != GUMBO_TAG_UNKNOWN) {
      // Read off an svg colgroup: an end tag closes nothing but a template.
      if (tag == GUMBO_TAG_TEMPLATE) close_marked(by_name_from(GUMBO_TAG_TEMPLATE, top_of(GUMBO_TAG_TEMPLATE)));
      return;
    }
    if (m == Mode::kColumnGroup && top_is(GUMBO_TAG_COLGROUP)) {
      if (tag == GUMBO_TAG_COL) return;
      pop();
      if (tag == GUMBO_TAG_COLGROUP) return;
      html_end(tag, t);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_BODY:
        body_started_ = true;
        return;
      case GUMBO_TAG_HEAD: return;
      case GUMBO_TAG_BR:
        reconstruct();
        frameset_ok_ = false;
        body_started_ = true;
        return;
      case GUMBO_TAG_P: {
        const auto at = in_scope(tag, kButton);
        if (at != kNone) pop_to(at);
        return;
      }
      case GUMBO_TAG_LI: pop_to(in_scope(tag, kList)); return;
      case GUMBO_TAG_FORM: {
        // The form the parser points at, when in scope: what it leaves open closes without end
        // tags, and the form leaves the middle of the stack (it stays counted here).
        const std::ptrdiff_t at = form_at_;
        form_open_ = false;
        form_at_ = kNone;
        if (at == kNone || at < top_of(kScope)) return;
        while (const Open* o = top()) {
          if (o->ns != kHtml ||
              !one_of(o->tag, {GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_LI, GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION,
                               GUMBO_TAG_P, GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC})) {
            break;
          }
          pop();
        }
        return;
      }
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COLGROUP: {
        if (m == Mode::kBody || ignores_table_end(tag, m)) return;
        const std::ptrdiff_t at = in_table_scope(tag);
        if (tag == GUMBO_TAG_TABLE && at == kNone && m == Mode::kTable) {
          // A template's rows and table bodies close at it all the same.
          if (close_table_part()) html_end(tag, t);
          return;
        }
        // The part the mode is in closes at the nearest element of its name, whatever its namespace.
        const bool own = (m == Mode::kCell && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)) ||
                         (m == Mode::kCaption && tag == GUMBO_TAG_CAPTION) || (m == Mode::kTable && tag != GUMBO_TAG_TABLE);
        const std::ptrdiff_t to = own ? by_name_from(tag, at) : at;
        // Closing a cell or a caption, or a table or row from inside one, closes its marker too.
        if (m == Mode::kCell || m == Mode::kCaption || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH ||
            tag == GUMBO_TAG_CAPTION) {
          close_marked(to);
        } else {
          pop_to(to);
        }
        return;
      }
      case GUMBO_TAG_TEMPLATE: close_marked(by_name_from(GUMBO_TAG_TEMPLATE, top_of(GUMBO_TAG_TEMPLATE))); return;
      case GUMBO_TAG_APPLET:
      case GUMBO_TAG_MARQUEE:
      case GUMBO_TAG_OBJECT:
        // gumbo looks for these past every boundary but a table's and a template's.
        close_marked(in_table_scope(tag));
        return;
      default: break;
    }
    if (is_heading(tag)) {
      std::ptrdiff_t at = kNone;
      for (GumboTag h : {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6}) {
        at = std::max(at, in_scope(h));
      }
      pop_to(at);
      return;
    }
    if (is_formatting(tag)) {
      if (const auto e = entry_of(tag); e != kNone) {
        adopt(tag, e);
        return;
      }
    }
    if (tag != GUMBO_TAG_UNKNOWN && is_special_html(tag)) {
      pop_to(in_scope(tag));
      return;
    }
    // Any other end tag closes up to its element unless a special element stands between.
    const std::ptrdiff_t at = tag == GUMBO_TAG_UNKNOWN ? top_of_unknown(kHtml, t.name) : top_of(tag);
    if (at == kNone || top_of(kSpecial) > at) return;
    pop_to(at);
  }

  const libgumbo::Library& gumbo_;
  std::string_view in_;
  StopCheck stop_;
  std::size_t kept_from_ = 0;
  std::size_t limit_;
  std::pmr::memory_resource* memory_;
  Bounded out_;
  Tag tag_;
  // Stretches of the input not written, in its order; from next_cut_ on still ahead.
  struct Cut {
    std::size_t from = 0, to = 0;
    bool space = false;  // written as one space
  };
  std::pmr::vector<Cut> cuts_;
  std::size_t next_cut_ = 0;
  std::vector<Open> open_;
  std::array<std::array<std::vector<std::ptrdiff_t>, GUMBO_TAG_LAST + 1>, kNamespaces> positions_;
  std::unordered_map<std::string, std::vector<std::ptrdiff_t>> unknown_;
  std::array<std::vector<std::ptrdiff_t>, kGroups> groups_;
  std::vector<Entry> active_;
  std::size_t closed_entries_ = 0;
  std::size_t stray_bodies_ = 0;    // body elements opened inside svg or math html elements  // entries whose element the parser would open again
  // The left-out elements whose end tags are still to come, by name.
  std::pmr::unordered_map<std::pmr::string, std::pmr::vector<std::size_t>> left_out_names_;
  std::size_t left_out_open_ = 0;
  std::size_t region_ = 0;
  std::size_t marker_at_ = 0, last_marker_end_ = 0;  // while an element past the cap is open, everything else is left out too
  bool form_open_ = false;            // the parser's form pointer is set
  std::ptrdiff_t form_at_ = kNone;    // and the form it points at is open there
  std::size_t foreign_modal_ = 0;  // open svg and math elements with the name of a table part or a select
  bool unsure_ = false;
  bool unsure_select_ = false;
  // The svg or math element's name gumbo read its mode off, until it next sets one; for a select,
  // whether that mode is the select's in a table.
  GumboTag read_off_ = GUMBO_TAG_UNKNOWN;
  bool read_off_in_table_ = false;
  bool frameset_ok_ = true;
  bool body_started_ = false;
  bool after_frameset_ = false;
};

}  // namespace

Bounded bound_page(std::string_view html, std::size_t max_depth, std::pmr::memory_resource* memory,
                   const StopWhen& stop) {
  // The tags are named by the parser's own table: without the parser, no page is read.
  const auto& gumbo = libgumbo::load();
  if (!gumbo) {
    Bounded none(memory);
    none.stopped = true;
    return none;
  }
  return Bounder(**gumbo, html, max_depth, memory, stop).run();
}

std::pmr::vector<std::pair<std::string_view, std::string_view>> start_tag_attributes(std::string_view start_tag,
                                                                                   std::pmr::memory_resource* memory) {
  Tag t(memory);
  read_tag_at(start_tag, 1, t);
  drop_duplicates(start_tag, t, memory, [](const AttributeSpan&) {});
  std::pmr::vector<std::pair<std::string_view, std::string_view>> out(memory);
  out.reserve(t.attributes.size());
  for (const auto& a : t.attributes) {
    out.emplace_back(start_tag.substr(a.name_from, a.name_to - a.name_from),
                     start_tag.substr(a.value_from, a.value_to - a.value_from));
  }
  return out;
}

std::string bound_nesting(std::string_view html, std::size_t max_depth) {
  return std::string(bound_page(html, max_depth, std::pmr::get_default_resource()).text);
}

}  // namespace kova::provider::news::page
