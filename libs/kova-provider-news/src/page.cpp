// Page trees: the nesting pre-pass, the stoppable parse and the walks.
#include "page.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

namespace kova::provider::news::page {

// ---- the nesting pre-pass ----
//
// gumbo's work grows with the square of the nesting and it has no depth limit of its own, so the
// cap is applied to the bytes. The pass keeps the stack of open elements the way the tree builder
// would, closely enough that it never counts fewer open elements than gumbo holds: where the two
// could differ (implicit closes it does not model, formatting elements) it counts more.

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lookups of a tag in a set, once per tag of the page: a table rather than a scan.
using TagSet = std::bitset<GUMBO_TAG_LAST + 1>;
TagSet tag_set(std::initializer_list<GumboTag> tags) {
  TagSet set;
  for (GumboTag t : tags) set.set(t);
  return set;
}

bool one_of(GumboTag t, std::initializer_list<GumboTag> set) {
  for (GumboTag s : set) {
    if (s == t) return true;
  }
  return false;
}

bool is_void(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR, GUMBO_TAG_COL,
      GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE, GUMBO_TAG_IMG, GUMBO_TAG_INPUT,
      GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK,
      GUMBO_TAG_WBR, GUMBO_TAG_MENUITEM, GUMBO_TAG_ISINDEX});
  return set.test(t);
}

// Elements whose content is text up to their own end tag (in HTML, not inside svg or math).
bool is_raw_text(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
      GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE});
  return set.test(t);
}

// The tree builder's "special" elements: an end tag of another element does not close past them.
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

// The svg and math elements where HTML starts again.
bool is_integration_point(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT, GUMBO_TAG_ANNOTATION_XML,
      GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE});
  return set.test(t);
}

// HTML start tags that end svg or math content.
bool breaks_out_of_foreign(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_CENTER,
      GUMBO_TAG_CODE, GUMBO_TAG_DD, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM, GUMBO_TAG_EMBED,
      GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEAD,
      GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_LI, GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META,
      GUMBO_TAG_NOBR, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SMALL,
      GUMBO_TAG_SPAN, GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TT,
      GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR, GUMBO_TAG_FONT});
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
      GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_TABLE, GUMBO_TAG_XMP, GUMBO_TAG_MAIN, GUMBO_TAG_PLAINTEXT});
  return set.test(t);
}

bool is_heading(GumboTag t) {
  static const TagSet set = tag_set({
      GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
  return set.test(t);
}

// The groups of open elements the tree builder's scope checks stop at.
enum Group : unsigned char {
  kSpecial,         // special elements
  kSpecialNotAdp,   // special elements but address, div and p (where li, dd and dt stop looking)
  kScope,           // the default scope's boundaries
  kButton,          // button (with kScope: button scope)
  kList,            // ol, ul (with kScope: list item scope)
  kTableScope,      // html, table, template
  kGroups
};

struct Open {
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::string name;  // for GUMBO_TAG_UNKNOWN only
  bool foreign = false;
  std::array<bool, kGroups> in{};
};

constexpr std::ptrdiff_t kNone = -1;

class Bounder {
 public:
  Bounder(std::string_view in, std::size_t max_depth)
      : in_(in), room_(max_depth > 2 ? max_depth - 2 : 0) {  // <html> and <body> are not written here
    out_.reserve(in.size());
  }

  std::string run() {
    std::size_t i = 0;
    const std::size_t n = in_.size();
    while (i < n) {
      const std::size_t lt = in_.find('<', i);
      if (lt == std::string_view::npos) break;
      i = lt + 1;
      if (i >= n) break;
      const char c = in_[i];
      if (c == '!') {
        i = skip_markup_declaration(lt);
      } else if (c == '?') {
        i = after_gt(i);
      } else if (c == '/') {
        if (i + 1 < n && is_alpha(in_[i + 1])) {
          i = end_tag(lt);
        } else {
          i = after_gt(i);  // "</>" and bogus comments
        }
      } else if (is_alpha(c)) {
        i = start_tag(lt);
      }
    }
    out_.append(in_.substr(kept_from_));
    return std::move(out_);
  }

 private:
  struct Tag {
    std::string name;
    std::size_t end = 0;  // one past its ">"; 0 when the input ends inside the tag
    bool self_closing = false;
  };

  std::size_t end_or_all(std::size_t end) const { return end == 0 ? in_.size() : end; }

  std::size_t after_gt(std::size_t from) const {
    const std::size_t gt = in_.find('>', from);
    return gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  std::size_t skip_markup_declaration(std::size_t lt) const {
    if (!open_.empty() && open_.back().foreign && in_.substr(lt, 9) == "<![CDATA[") {
      // Text in svg and math, "<" and ">" included.
      const std::size_t close = in_.find("]]>", lt + 9);
      return close == std::string_view::npos ? in_.size() : close + 3;
    }
    if (in_.substr(lt, 4) != "<!--") return after_gt(lt + 2);
    if (in_.substr(lt + 4, 1) == ">") return lt + 5;
    if (in_.substr(lt + 4, 2) == "->") return lt + 6;
    for (std::size_t at = in_.find("--", lt + 4); at != std::string_view::npos; at = in_.find("--", at + 1)) {
      if (in_.substr(at + 2, 1) == ">") return at + 3;
      if (in_.substr(at + 2, 2) == "!>") return at + 4;
    }
    return in_.size();
  }

  // The tag whose name starts at `from`, its attributes read as the tokenizer reads them.
  Tag read_tag(std::size_t from) const {
    Tag t;
    const std::size_t n = in_.size();
    std::size_t p = from;
    while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>') t.name.push_back(lower(in_[p++]));
    for (;;) {
      while (p < n && is_space(in_[p])) ++p;
      if (p >= n) return t;
      if (in_[p] == '>') {
        t.end = p + 1;
        return t;
      }
      if (in_[p] == '/') {
        ++p;
        if (p < n && in_[p] == '>') {
          t.self_closing = true;
          t.end = p + 1;
          return t;
        }
        continue;
      }
      ++p;  // an attribute name's first character may be "="
      while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      while (p < n && is_space(in_[p])) ++p;
      if (p < n && in_[p] == '=') {
        ++p;
        while (p < n && is_space(in_[p])) ++p;
        if (p < n && (in_[p] == '"' || in_[p] == '\'')) {
          const std::size_t close = in_.find(in_[p], p + 1);
          if (close == std::string_view::npos) return t;
          p = close + 1;
        } else {
          while (p < n && !is_space(in_[p]) && in_[p] != '>') ++p;
        }
      }
    }
  }

  void drop(std::size_t from, std::size_t to) {
    out_.append(in_.substr(kept_from_, from - kept_from_));
    kept_from_ = to;
  }

  static GumboTag tag_named(const std::string& name) {
    return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
  }

  std::ptrdiff_t top_of(GumboTag tag, const std::string& name) const {
    if (tag == GUMBO_TAG_UNKNOWN) {
      const auto found = unknown_.find(name);
      return found == unknown_.end() || found->second.empty() ? kNone : found->second.back();
    }
    const auto& at = positions_[tag];
    return at.empty() ? kNone : at.back();
  }
  std::ptrdiff_t top_of(Group g) const { return groups_[g].empty() ? kNone : groups_[g].back(); }

  void push(GumboTag tag, std::string name, bool foreign) {
    Open o;
    o.tag = tag;
    o.foreign = foreign;
    if (foreign) {
      o.in[kSpecial] = o.in[kSpecialNotAdp] = o.in[kScope] = is_integration_point(tag);
    } else {
      o.in[kSpecial] = is_special_html(tag);
      o.in[kSpecialNotAdp] =
          o.in[kSpecial] && tag != GUMBO_TAG_ADDRESS && tag != GUMBO_TAG_DIV && tag != GUMBO_TAG_P;
      o.in[kScope] = one_of(tag, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE,
                                  GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,
                                  GUMBO_TAG_TEMPLATE});
      o.in[kButton] = tag == GUMBO_TAG_BUTTON;
      o.in[kList] = tag == GUMBO_TAG_OL || tag == GUMBO_TAG_UL;
      o.in[kTableScope] = one_of(tag, {GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE});
    }
    const auto pos = static_cast<std::ptrdiff_t>(open_.size());
    for (int g = 0; g < kGroups; ++g) {
      if (o.in[g]) groups_[g].push_back(pos);
    }
    if (tag == GUMBO_TAG_UNKNOWN) {
      unknown_[name].push_back(pos);
      o.name = std::move(name);
    } else {
      positions_[tag].push_back(pos);
    }
    open_.push_back(std::move(o));
  }

  void pop() {
    Open& o = open_.back();
    for (int g = 0; g < kGroups; ++g) {
      if (o.in[g]) groups_[g].pop_back();
    }
    if (o.tag == GUMBO_TAG_UNKNOWN) {
      unknown_[o.name].pop_back();
    } else {
      positions_[o.tag].pop_back();
    }
    open_.pop_back();
  }

  // Pops every element from the top down to the one at `pos`; what was left out inside them ends
  // with them.
  void pop_to(std::ptrdiff_t pos) {
    while (static_cast<std::ptrdiff_t>(open_.size()) > pos) pop();
    dropped_.clear();
    dropped_total_ = 0;
  }

  // The open element `tag` when it is in the scope bounded by `a` and `b`.
  std::ptrdiff_t in_scope(GumboTag tag, Group a, Group b = kScope) const {
    const std::ptrdiff_t at = top_of(tag, {});
    return at != kNone && at >= std::max(top_of(a), top_of(b)) ? at : kNone;
  }
  std::ptrdiff_t in_table_scope(GumboTag tag) const {
    const std::ptrdiff_t at = top_of(tag, {});
    return at != kNone && at >= top_of(kTableScope) ? at : kNone;
  }
  bool top_is(GumboTag tag) const { return !open_.empty() && open_.back().tag == tag && !open_.back().foreign; }

  // The elements a start tag closes before it opens, as the tree builder closes them.
  void close_before(GumboTag tag) {
    if (tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) {
      std::ptrdiff_t at = kNone;
      if (tag == GUMBO_TAG_LI) {
        at = top_of(GUMBO_TAG_LI, {});
      } else {
        at = std::max(top_of(GUMBO_TAG_DD, {}), top_of(GUMBO_TAG_DT, {}));
      }
      if (at != kNone && at >= top_of(kSpecialNotAdp)) pop_to(at);
    }
    if (closes_p(tag)) {
      if (const auto at = in_scope(GUMBO_TAG_P, kButton); at != kNone) pop_to(at);
    }
    if (is_heading(tag) && !open_.empty() && is_heading(open_.back().tag) && !open_.back().foreign) pop();
    if (tag == GUMBO_TAG_A || tag == GUMBO_TAG_NOBR) {
      if (const auto at = top_of(tag, {}); at != kNone && at > top_of(kSpecial)) pop_to(at);
    }
    if (tag == GUMBO_TAG_BUTTON) {
      if (const auto at = in_scope(GUMBO_TAG_BUTTON, kScope); at != kNone) pop_to(at);
    }
    if (tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_OPTGROUP) {
      if (top_is(GUMBO_TAG_OPTION)) pop();
      if (tag == GUMBO_TAG_OPTGROUP && top_is(GUMBO_TAG_OPTGROUP)) pop();
    }
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
      const auto at = std::max(in_table_scope(GUMBO_TAG_TD), in_table_scope(GUMBO_TAG_TH));
      if (at != kNone) pop_to(at);
    }
    if (tag == GUMBO_TAG_TR) {
      if (const auto at = in_table_scope(GUMBO_TAG_TR); at != kNone) pop_to(at);
    }
    if (tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT) {
      const auto at = std::max({in_table_scope(GUMBO_TAG_TBODY), in_table_scope(GUMBO_TAG_THEAD),
                                in_table_scope(GUMBO_TAG_TFOOT)});
      if (at != kNone) pop_to(at);
    }
  }

  // The elements the tree builder adds around a row or a cell written straight into a table.
  std::size_t implied_before(GumboTag tag) const {
    if (open_.empty() || open_.back().foreign) return 0;
    const GumboTag top = open_.back().tag;
    if (tag == GUMBO_TAG_TR) return top == GUMBO_TAG_TABLE ? 1 : 0;
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
      if (top == GUMBO_TAG_TABLE) return 2;
      if (top == GUMBO_TAG_TBODY || top == GUMBO_TAG_THEAD || top == GUMBO_TAG_TFOOT) return 1;
    }
    return 0;
  }

  // One past the end tag of the raw text element `name` whose content starts at `from`.
  std::size_t raw_text_end(const std::string& name, std::size_t from) const {
    const std::size_t n = in_.size();
    const bool script = name == "script";
    bool escaped = false, double_escaped = false;
    for (std::size_t p = from; p < n; ++p) {
      if (in_[p] == '-' && script && escaped && in_.substr(p, 3) == "-->") {
        escaped = double_escaped = false;
        p += 2;
        continue;
      }
      if (in_[p] != '<') continue;
      if (script && !escaped && in_.substr(p, 4) == "<!--") {
        escaped = true;
        p += 3;
        continue;
      }
      const bool closing = p + 1 < n && in_[p + 1] == '/';
      const std::size_t name_at = p + (closing ? 2 : 1);
      if (name_at + name.size() > n) continue;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(in_[name_at + k]) == name[k];
      if (!same) continue;
      const std::size_t after = name_at + name.size();
      if (after < n && !is_space(in_[after]) && in_[after] != '/' && in_[after] != '>') continue;
      if (script && escaped) {
        if (!closing && !double_escaped) double_escaped = true;
        else if (closing && double_escaped) double_escaped = false;
        else if (closing) return end_or_all(read_tag(after).end);
        continue;
      }
      if (!closing) continue;
      return end_or_all(read_tag(after).end);
    }
    return n;
  }

  std::size_t start_tag(std::size_t lt) {
    Tag t = read_tag(lt + 1);
    if (t.end == 0) return in_.size();  // the input ends inside the tag: the tokenizer drops it
    const GumboTag tag = tag_named(t.name);
    if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY) return t.end;
    const bool in_foreign = !open_.empty() && open_.back().foreign && !is_integration_point(open_.back().tag);
    const bool foreign = tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH || (in_foreign && !breaks_out_of_foreign(tag));
    if (foreign ? t.self_closing : is_void(tag)) return t.end;
    const bool raw = !foreign && is_raw_text(tag);
    // A row or a cell may bring a tbody and a tr of the tree builder's own with it.
    const bool row_or_cell = tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
    const bool fits = dropped_total_ == 0 && open_.size() + (row_or_cell && !foreign ? 2 : 0) < room_;
    if (!fits) {
      if (raw) {
        // Past the cap a script or style goes whole: its text would otherwise be read as markup.
        const std::size_t end = raw_text_end(t.name, t.end);
        drop(lt, end);
        return end;
      }
      drop(lt, t.end);
      ++dropped_[t.name];
      ++dropped_total_;
      return t.end;
    }
    if (!foreign) close_before(tag);
    for (std::size_t k = implied_before(tag); k > 0; --k) {
      push(k == 2 || tag == GUMBO_TAG_TR ? GUMBO_TAG_TBODY : GUMBO_TAG_TR, {}, false);
    }
    if (raw) return raw_text_end(t.name, t.end);
    if (tag == GUMBO_TAG_PLAINTEXT && !foreign) return in_.size();  // everything after it is text
    push(tag, std::move(t.name), foreign);
    return t.end;
  }

  std::size_t end_tag(std::size_t lt) {
    Tag t = read_tag(lt + 2);
    if (t.end == 0) return in_.size();
    if (auto d = dropped_total_ > 0 ? dropped_.find(t.name) : dropped_.end(); d != dropped_.end() && d->second > 0) {
      drop(lt, t.end);
      --d->second;
      --dropped_total_;
      return t.end;
    }
    const GumboTag tag = tag_named(t.name);
    if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_BR) return t.end;
    const std::ptrdiff_t at = top_of(tag, t.name);
    if (at == kNone) return t.end;
    std::ptrdiff_t bound = kNone;
    if (open_[static_cast<std::size_t>(at)].foreign || tag == GUMBO_TAG_UNKNOWN ||
        !is_special_html(tag)) {
      // Any other end tag closes up to its element unless a special element stands between.
      if (at <= top_of(kSpecial) && !open_[static_cast<std::size_t>(at)].in[kSpecial]) return t.end;
      bound = at;
    } else if (one_of(tag, {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR,
                            GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP})) {
      bound = in_table_scope(tag);
    } else if (tag == GUMBO_TAG_P) {
      bound = in_scope(tag, kButton);
    } else if (tag == GUMBO_TAG_LI) {
      bound = in_scope(tag, kList);
    } else {
      bound = in_scope(tag, kScope);
    }
    if (bound != kNone) pop_to(bound);
    return t.end;
  }

  std::string_view in_;
  std::string out_;
  std::size_t kept_from_ = 0;
  std::size_t room_;
  std::vector<Open> open_;
  std::array<std::vector<std::ptrdiff_t>, GUMBO_TAG_LAST + 1> positions_;
  std::unordered_map<std::string, std::vector<std::ptrdiff_t>> unknown_;
  std::array<std::vector<std::ptrdiff_t>, kGroups> groups_;
  std::unordered_map<std::string, std::size_t> dropped_;
  std::size_t dropped_total_ = 0;
};

}  // namespace

std::string bound_nesting(std::string_view html, std::size_t max_depth) { return Bounder(html, max_depth).run(); }

// ---- the parse ----

bool StopWhen::reached() const {
  return token.is_cancelled() || std::chrono::steady_clock::now() >= deadline;
}

// Every block gumbo holds, in a list, so that a parse left midway and a finished tree are freed
// alike, in one pass and without walking the tree.
struct Tree::Allocations {
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
  };
  Header head{&head, &head};
  const StopWhen* stop = nullptr;
  unsigned countdown = kCheckEvery;
  std::jmp_buf jump{};

  // The clock is read once per this many blocks: every token allocates, so a stop is seen soon.
  static constexpr unsigned kCheckEvery = 256;

  Allocations() = default;
  Allocations(const Allocations&) = delete;
  Allocations& operator=(const Allocations&) = delete;
  ~Allocations() {
    for (Header* h = head.next; h != &head;) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }

  void* take(std::size_t size) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) return nullptr;
    h->prev = &head;
    h->next = head.next;
    head.next->prev = h;
    head.next = h;
    return h + 1;
  }
  static void give(void* block) {
    if (!block) return;
    Header* h = static_cast<Header*>(block) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }
};

namespace {

void* allocate(void* userdata, std::size_t size) {
  auto* a = static_cast<Tree::Allocations*>(userdata);
  if (a->stop && --a->countdown == 0) {
    a->countdown = Tree::Allocations::kCheckEvery;
    if (a->stop->reached()) std::longjmp(a->jump, 1);
  }
  void* block = a->take(size);
  // gumbo does not check for a failed allocation: the parse ends here instead.
  if (!block) std::longjmp(a->jump, 1);
  return block;
}

void deallocate(void*, void* block) { Tree::Allocations::give(block); }

// A stop jumps back here from the allocator over gumbo's own frames, which hold nothing to
// unwind; this frame holds no object with a destructor either. Every block gumbo had is in
// `a` and goes with it.
GumboOutput* parse_until_stopped(Tree::Allocations& a, const GumboOptions& options, const std::string& bytes) {
  if (setjmp(a.jump) != 0) return nullptr;
  return gumbo_parse_with_options(&options, bytes.data(), bytes.size());
}

// Elements gumbo itself nests past the cap (reopened formatting elements the pre-pass does not
// follow) are attached at the cap: the element just above it takes all its descendants as
// children, in document order.
void flatten_past(Tree::Allocations& a, GumboNode* root, std::size_t max_depth) {
  std::vector<std::pair<GumboNode*, std::size_t>> stack{{root, 1}};
  std::vector<GumboNode*> below;
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    GumboVector& kids = n->v.element.children;
    if (depth + 1 < max_depth) {
      for (unsigned i = kids.length; i > 0; --i) {
        auto* c = static_cast<GumboNode*>(kids.data[i - 1]);
        if (holds_children(c)) stack.emplace_back(c, depth + 1);
      }
      continue;
    }
    bool deeper = false;
    for (unsigned i = 0; i < kids.length && !deeper; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids.data[i]);
      if (!holds_children(c)) continue;
      for (unsigned k = 0; k < c->v.element.children.length && !deeper; ++k) {
        deeper = holds_children(static_cast<const GumboNode*>(c->v.element.children.data[k]));
      }
    }
    if (!deeper) continue;
    below.clear();
    std::vector<GumboNode*> walk;
    for (unsigned i = kids.length; i > 0; --i) walk.push_back(static_cast<GumboNode*>(kids.data[i - 1]));
    while (!walk.empty()) {
      GumboNode* d = walk.back();
      walk.pop_back();
      below.push_back(d);
      if (!holds_children(d)) continue;
      GumboVector& sub = d->v.element.children;
      for (unsigned i = sub.length; i > 0; --i) walk.push_back(static_cast<GumboNode*>(sub.data[i - 1]));
      sub.length = 0;  // the array stays with the allocations
    }
    void* data = a.take(below.size() * sizeof(void*));
    if (!data) continue;
    auto** slots = static_cast<void**>(data);
    for (std::size_t i = 0; i < below.size(); ++i) {
      slots[i] = below[i];
      below[i]->parent = n;
      below[i]->index_within_parent = i;
    }
    kids.data = slots;
    kids.length = static_cast<unsigned>(below.size());
    kids.capacity = kids.length;
  }
}

}  // namespace

std::optional<Tree> Tree::parse(std::string_view html, const StopWhen& stop) {
  const std::string bounded = bound_nesting(html);
  auto a = std::make_unique<Allocations>();
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &allocate;
  options.deallocator = &deallocate;
  options.userdata = a.get();
  options.max_errors = 0;  // nothing here reads the parse errors
  a->stop = &stop;
  GumboOutput* output = parse_until_stopped(*a, options, bounded);
  a->stop = nullptr;
  if (!output) return std::nullopt;
  if (holds_children(output->root)) flatten_past(*a, output->root, kMaxDepth);
  return Tree(std::move(a), output);
}

Tree::Tree(std::unique_ptr<Allocations> allocations, GumboOutput* output)
    : allocations_(std::move(allocations)), output_(output) {}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

const GumboNode* Tree::root() const { return output_ ? output_->root : nullptr; }

std::size_t Tree::depth() const {
  std::size_t deepest = 0;
  if (!holds_children(root())) return 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root(), 1}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    const auto& kids = children_of(n);
    for (unsigned i = 0; i < kids.length; ++i) {
      if (holds_children(child(n, i))) stack.emplace_back(child(n, i), depth + 1);
    }
  }
  return deepest;
}

// ---- walks ----

std::string_view attr(const GumboNode* n, const char* name) {
  if (!is_element(n)) return {};
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? std::string_view(a->value) : std::string_view{};
}

void append_text(const GumboNode* n, std::string& out, bool breaks) {
  // A null entry stands for the space after a breaking element's children.
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* at = stack.back();
    stack.pop_back();
    if (!at) {
      out.push_back(' ');
      continue;
    }
    if (at->type == GUMBO_NODE_TEXT || at->type == GUMBO_NODE_WHITESPACE || at->type == GUMBO_NODE_CDATA) {
      out.append(at->v.text.text);
      continue;
    }
    if (!is_element(at)) continue;
    const GumboTag t = at->v.element.tag;
    if (t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_NOSCRIPT || t == GUMBO_TAG_TEMPLATE) continue;
    const bool spaced =
        breaks && (t == GUMBO_TAG_BR || t == GUMBO_TAG_P || t == GUMBO_TAG_DIV || t == GUMBO_TAG_LI);
    if (spaced) {
      out.push_back(' ');
      stack.push_back(nullptr);
    }
    const auto& kids = children_of(at);
    for (unsigned i = kids.length; i > 0; --i) stack.push_back(child(at, i - 1));
  }
}

}  // namespace kova::provider::news::page
