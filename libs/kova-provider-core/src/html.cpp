// HTML text helpers; the sanitiser parses with gumbo and writes back only what it allows.
#include "kova/provider/html.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "kova/libgumbo/library.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::html {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Named {
  std::string_view name;
  std::uint32_t cp;
};

constexpr std::array<Named, 26> kNamed = {{
    {"lt", 0x3C},     {"gt", 0x3E},      {"amp", 0x26},    {"quot", 0x22},   {"apos", 0x27},
    {"nbsp", 0x20},   {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bull", 0x2022},  {"middot", 0xB7},
    {"deg", 0xB0},    {"laquo", 0xAB},   {"raquo", 0xBB},  {"reg", 0xAE},    {"copy", 0xA9},
    {"pound", 0xA3},  {"yen", 0xA5},     {"euro", 0x20AC}, {"cent", 0xA2},   {"times", 0xD7},
    {"trade", 0x2122},
}};

// Digits in the radix after an optional "+"; none when empty, a bad digit or over 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view digits, unsigned radix) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> reference(std::string_view name) {
  for (const auto& n : kNamed) {
    if (n.name == name) return n.cp;
  }
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  std::optional<std::uint32_t> cp;
  if (name[1] == 'x' || name[1] == 'X') {
    cp = parse_number(name.substr(2), 16);
  } else {
    cp = parse_number(name.substr(1), 10);
  }
  if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// --- sanitiser ---------------------------------------------------------------------------

bool drops_with_content(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_APPLET: case GUMBO_TAG_PARAM: case GUMBO_TAG_FORM: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_BUTTON: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE: case GUMBO_TAG_META: case GUMBO_TAG_TITLE: case GUMBO_TAG_HEAD:
    case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_KEYGEN:
      return true;
    default:
      return false;
  }
}

bool allowed(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_A: case GUMBO_TAG_ABBR: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_B:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BR: case GUMBO_TAG_CAPTION: case GUMBO_TAG_CITE:
    case GUMBO_TAG_CODE: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_DD: case GUMBO_TAG_DEL:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_DFN: case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_EM: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_HR: case GUMBO_TAG_I: case GUMBO_TAG_IMG:
    case GUMBO_TAG_INS: case GUMBO_TAG_KBD: case GUMBO_TAG_LI: case GUMBO_TAG_MAIN: case GUMBO_TAG_MARK:
    case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_Q:
    case GUMBO_TAG_S: case GUMBO_TAG_SAMP: case GUMBO_TAG_SECTION: case GUMBO_TAG_SMALL: case GUMBO_TAG_SPAN:
    case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG: case GUMBO_TAG_SUB: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_SUP: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TH: case GUMBO_TAG_THEAD: case GUMBO_TAG_TIME: case GUMBO_TAG_TR: case GUMBO_TAG_U:
    case GUMBO_TAG_UL: case GUMBO_TAG_VAR: case GUMBO_TAG_CENTER: case GUMBO_TAG_FONT:
      return true;
    default:
      return false;
  }
}

bool is_void(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_COL;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An address is kept when it is relative or uses an allowed scheme. Browsers ignore blanks
// and control characters inside a scheme, so those are removed before looking.
bool safe_url(std::string_view value, bool image) {
  std::string compact;
  for (char c : value) {
    if (static_cast<unsigned char>(c) > 0x20) compact.push_back(c);
  }
  const auto stop = compact.find_first_of(":/?#");
  if (stop == std::string::npos || compact[stop] != ':') return true;  // relative
  const std::string scheme = lower(std::string_view(compact).substr(0, stop));
  if (scheme == "http" || scheme == "https") return true;
  if (!image) return scheme == "mailto";
  if (scheme != "data") return false;
  const std::string rest = lower(std::string_view(compact).substr(stop + 1));
  for (std::string_view kind : {"image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp"}) {
    if (rest.starts_with(kind) && rest.size() > kind.size() && (rest[kind.size()] == ';' || rest[kind.size()] == ','))
      return true;
  }
  return false;
}

bool allowed_attribute(GumboTag tag, std::string_view name) {
  if (name == "title" || name == "lang" || name == "dir") return true;
  switch (tag) {
    case GUMBO_TAG_A: return name == "href" || name == "name";
    case GUMBO_TAG_IMG: return name == "src" || name == "alt" || name == "width" || name == "height";
    case GUMBO_TAG_TD: case GUMBO_TAG_TH: return name == "colspan" || name == "rowspan" || name == "align";
    case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: return name == "span";
    case GUMBO_TAG_OL: return name == "start";
    case GUMBO_TAG_TIME: return name == "datetime";
    case GUMBO_TAG_TABLE: return name == "border" || name == "cellpadding" || name == "cellspacing";
    default: return false;
  }
}

// An inline style that can reach for nothing and run nothing: no url(), expression(), @import,
// script address, escape or markup.
bool inert_style(std::string_view value) {
  const std::string lowered = lower(value);
  for (std::string_view banned : {"url(", "expression", "@import", "javascript:", "\\", "<"})
    if (lowered.find(banned) != std::string::npos) return false;
  return true;
}

bool filing_attribute(GumboTag tag, std::string_view name, std::string_view value) {
  if (name == "id") return true;
  if (name == "style") return inert_style(value);
  return name == "data-kova-filing-part" && tag == GUMBO_TAG_DIV;
}

// What a rebuild reads: the parser's tag names and the options asked for.
struct Writing {
  const libgumbo::Library& gumbo;
  const SanitizeOptions& options;
};

void write_node(const GumboNode* node, std::string& out, const Writing& w);

void write_children(const GumboVector& children, std::string& out, const Writing& w) {
  for (unsigned i = 0; i < children.length; ++i) write_node(static_cast<const GumboNode*>(children.data[i]), out, w);
}

void write_node(const GumboNode* node, std::string& out, const Writing& w) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += escape_text(node->v.text.text);
      return;
    case GUMBO_NODE_COMMENT:
      return;
    case GUMBO_NODE_DOCUMENT:
      write_children(node->v.document.children, out, w);
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
  }
  const GumboElement& el = node->v.element;
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML || drops_with_content(el.tag)) return;
  if (!allowed(el.tag)) {
    write_children(el.children, out, w);
    return;
  }
  const std::string name = w.gumbo.normalized_tagname(el.tag);
  out += '<';
  out += name;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    const std::string attr_name = lower(attr->name);
    const bool kept = allowed_attribute(el.tag, attr_name) ||
                      (w.options.filing_page && filing_attribute(el.tag, attr_name, attr->value));
    if (!kept) continue;
    if ((attr_name == "href" || attr_name == "src") && !safe_url(attr->value, el.tag == GUMBO_TAG_IMG)) continue;
    out += ' ';
    out += attr_name;
    out += "=\"";
    out += escape_text(attr->value);
    out += '"';
  }
  out += '>';
  if (is_void(el.tag)) return;
  write_children(el.children, out, w);
  out += "</";
  out += name;
  out += '>';
}

const GumboNode* find_body(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return nullptr;
  if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) return node;
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    if (const auto* body = find_body(static_cast<const GumboNode*>(children.data[i]))) return body;
  }
  return nullptr;
}

// ---- removing active content from the text ----

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == ':' || c == '_';
}

bool removed_with_content(std::string_view name) {
  for (std::string_view n : {"script", "iframe", "object", "embed", "form", "style", "svg", "math", "frame",
                             "frameset", "applet"})
    if (name == n) return true;
  return false;
}

bool removed_tag(std::string_view name) { return name == "link" || name == "base" || name == "meta"; }

// Attributes holding an address that the page would follow or load.
bool address_attribute(std::string_view name) {
  for (std::string_view n : {"href", "src", "action", "formaction", "data", "background", "poster", "xlink:href",
                             "srcset", "lowsrc", "dynsrc", "codebase", "cite", "longdesc", "usemap", "manifest"})
    if (name == n) return true;
  return false;
}

// One attribute of a start tag: where it starts (its leading blanks included) and ends, its
// lower-case name and its value as written (without quotes).
struct TagAttribute {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string name;
  std::string_view value;
};

// Reads the attributes of the start tag whose name ends at `pos`; answers the position of its
// closing '>' (npos when there is none).
std::size_t read_attributes(std::string_view html, std::size_t pos, std::vector<TagAttribute>& out) {
  const std::size_t n = html.size();
  for (;;) {
    const std::size_t begin = pos;
    while (pos < n && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= n) return std::string_view::npos;
    if (html[pos] == '>') return pos;
    const std::size_t name_start = pos;
    while (pos < n && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>' && html[pos] != '=') ++pos;
    if (pos == name_start) ++pos;  // a stray '=' counts as a name of its own
    TagAttribute attr{begin, pos, lower(html.substr(name_start, pos - name_start)), {}};
    std::size_t look = pos;
    while (look < n && is_space(html[look])) ++look;
    if (look < n && html[look] == '=') {
      ++look;
      while (look < n && is_space(html[look])) ++look;
      if (look >= n) return std::string_view::npos;
      if (html[look] == '"' || html[look] == '\'') {
        const auto close = html.find(html[look], look + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        attr.value = html.substr(look + 1, close - look - 1);
        pos = close + 1;
      } else {
        const std::size_t value_start = look;
        while (look < n && !is_space(html[look]) && html[look] != '>') ++look;
        attr.value = html.substr(value_start, look - value_start);
        pos = look;
      }
      attr.end = pos;
    }
    out.push_back(std::move(attr));
  }
}

bool attribute_kept(const TagAttribute& attr) {
  if (attr.name.starts_with("on")) return false;
  if (attr.name == "style") return inert_style(attr.value);
  if (attr.name == "srcset") return false;  // many addresses in one; the src stays
  if (address_attribute(attr.name)) return safe_url(attr.value, attr.name == "src");
  return true;
}

// The end of the element whose start tag closed at `gt`: after its matching end tag, or the
// end of the page when it has none. Script and style content is raw text: its first end tag ends it.
std::size_t element_end(std::string_view html, const std::string& lowered, std::size_t gt, std::string_view name) {
  const bool raw = name == "script" || name == "style" || name == "iframe";
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name);
  std::size_t depth = 1;
  std::size_t pos = gt + 1;
  for (;;) {
    const auto next_close = lowered.find(close, pos);
    if (next_close == std::string::npos) return html.size();
    if (!raw) {
      for (auto next_open = lowered.find(open, pos); next_open != std::string::npos && next_open < next_close;
           next_open = lowered.find(open, next_open + 1)) {
        const std::size_t after = next_open + open.size();
        if (after < lowered.size() && !name_char(lowered[after])) ++depth;
      }
    }
    const std::size_t after = next_close + close.size();
    pos = after;
    if (after < lowered.size() && name_char(lowered[after])) continue;  // a longer name
    if (--depth > 0) continue;
    const auto end_gt = lowered.find('>', after);
    return end_gt == std::string::npos ? html.size() : end_gt + 1;
  }
}

}  // namespace

std::string remove_active_content(std::string_view html) {
  const std::string lowered = lower(html);
  std::string out;
  out.reserve(html.size());
  std::vector<TagAttribute> attributes;
  std::size_t pos = 0;
  const std::size_t n = html.size();
  while (pos < n) {
    const auto lt = html.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, lt - pos));
    pos = lt;
    if (lowered.compare(lt, 4, "<!--") == 0) {
      // A comment stays as written; one left open takes the rest of the page with it.
      const auto end = lowered.find("-->", lt + 4);
      if (end == std::string::npos) break;
      out.append(html.substr(lt, end + 3 - lt));
      pos = end + 3;
      continue;
    }
    if (lt + 1 < n && (html[lt + 1] == '!' || html[lt + 1] == '?')) {
      const auto gt = html.find('>', lt);
      if (gt == std::string_view::npos) break;
      out.append(html.substr(lt, gt + 1 - lt));
      pos = gt + 1;
      continue;
    }
    const bool end_tag = lt + 1 < n && html[lt + 1] == '/';
    const std::size_t name_start = lt + (end_tag ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < n && name_char(html[name_end])) ++name_end;
    if (name_end == name_start || !std::isalpha(static_cast<unsigned char>(html[name_start]))) {
      out.push_back('<');  // text, not a tag
      pos = lt + 1;
      continue;
    }
    const std::string name = lowered.substr(name_start, name_end - name_start);
    if (end_tag) {
      const auto gt = html.find('>', name_end);
      if (gt == std::string_view::npos) break;
      if (!removed_with_content(name) && !removed_tag(name)) out.append(html.substr(lt, gt + 1 - lt));
      pos = gt + 1;
      continue;
    }
    attributes.clear();
    const auto gt = read_attributes(html, name_end, attributes);
    if (gt == std::string_view::npos) break;  // a tag left open: nothing after it is shown
    if (removed_with_content(name)) {
      const bool self_closed = gt > lt && html[gt - 1] == '/' && (name == "svg" || name == "math");
      pos = self_closed ? gt + 1 : element_end(html, lowered, gt, name);
      continue;
    }
    if (removed_tag(name)) {
      pos = gt + 1;
      continue;
    }
    // Copy the tag as written, leaving out the attributes that are not kept.
    std::size_t copied = lt;
    for (const auto& attr : attributes) {
      if (attribute_kept(attr)) continue;
      out.append(html.substr(copied, attr.begin - copied));
      copied = attr.end;
    }
    out.append(html.substr(copied, gt + 1 - copied));
    pos = gt + 1;
  }
  return out;
}

std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (char c : text) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      inside = false;
    } else if (!inside) {
      out.push_back(c);
    }
  }
  const auto first = std::find_if_not(out.begin(), out.end(), is_space);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), is_space).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // The ";" must lie among the 11 bytes after the "&".
    const std::size_t semi = text.substr(amp + 1, 11).find(';');
    if (semi == std::string_view::npos) {
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    const std::string_view name = text.substr(amp + 1, semi);
    if (const auto cp = reference(name)) {
      // A control character other than tab, line feed and carriage return (NUL above all)
      // must not flow on into JSON and logs: it becomes the replacement character.
      const bool control = *cp < 0x20 && *cp != '\t' && *cp != '\n' && *cp != '\r';
      text::append_utf8(out, control ? char32_t{0xFFFD} : static_cast<char32_t>(*cp));
    } else {
      out.append(text.substr(amp, semi + 2));
    }
    i = amp + semi + 2;
  }
  return out;
}

std::expected<std::string, std::string> sanitize_html(std::string_view html) {
  return sanitize_html(html, SanitizeOptions{});
}

std::expected<std::string, std::string> sanitize_html(std::string_view html, const SanitizeOptions& sanitize) {
  const auto& loaded = libgumbo::load();
  if (!loaded) return std::unexpected(libgumbo::unavailable_text(loaded.error()));
  const libgumbo::Library& gumbo = **loaded;
  GumboOptions options = *gumbo.default_options;
  GumboOutput* parsed = gumbo.parse_with_options(&options, html.data(), html.size());
  std::string out;
  out.reserve(html.size());
  if (parsed) {
    if (const GumboNode* body = find_body(parsed->root)) {
      write_children(body->v.element.children, out, Writing{gumbo, sanitize});
    }
    gumbo.destroy_output(&options, parsed);
  }
  return out;
}

}  // namespace kova::provider::html
