// Feed documents to entries with pugixml: no DTD is processed (no outside entities, no entity
// expansion), references are left to the feed's own decoder so that an undeclared "&nbsp;" or a
// stray "&" does not stop the read, and what was read before a syntax error is kept.
//
// The text of an entry is read by its kind. Plain text (Atom type="text", dates, links, sitemap
// titles) has its references decoded and nothing else: what looks like a tag is text. HTML (RSS
// and RDF titles and descriptions, content:encoded, Atom type="html") is escaped once by the
// XML: its references are decoded, then it is parsed as HTML and its text taken. XHTML (Atom
// type="xhtml") is markup already and is parsed as HTML as written.
//
// Only the reader process reads feeds: this parser is part of its library, never of kova.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "charset.hpp"
#include "feed_text.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::parse {

namespace {

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  if (const auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

std::string_view prefix_of(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

bool named(const pugi::xml_node& node, std::string_view local) { return local_name(node) == local; }

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view local) {
  for (auto c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && named(c, local)) return c;
  }
  return {};
}

pugi::xml_node child_exact(const pugi::xml_node& parent, std::string_view name) {
  for (auto c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && std::string_view(c.name()) == name) return c;
  }
  return {};
}

enum class TextKind : unsigned char { Plain, Html, Xhtml };

using Decoder = std::string (*)(std::string_view);

std::string decode_as_html_text(std::string_view text) { return detail::decode_references(text); }

// The text of the element and of any markup in it, references decoded, words of the markup
// kept apart. Depth first without recursion: markup may nest as deep as the bytes allow.
void collect_plain(const pugi::xml_node& root, std::string& out, Decoder decode) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata) {
      out.append(decode(node.value()));
    } else if (node.type() == pugi::node_cdata) {
      out.append(node.value());
    } else if (node.type() == pugi::node_element) {
      out.push_back(' ');
      if (auto first = node.first_child()) {
        node = first;
        continue;
      }
      out.push_back(' ');
    }
    while (!node.next_sibling()) {
      node = node.parent();
      if (!node || node == root) return;
      out.push_back(' ');  // the end of the element climbed out of
    }
    node = node.next_sibling();
  }
}

struct StringWriter final : pugi::xml_writer {
  std::string& out;
  explicit StringWriter(std::string& o) : out(o) {}
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The HTML the element holds: its escaped text unescaped once, CDATA as it is, and markup
// written straight into the feed printed as it was written.
std::string html_source(const pugi::xml_node& node, bool escaped) {
  std::string out;
  StringWriter writer(out);
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata) {
      if (escaped) {
        out.append(detail::decode_references(c.value()));
      } else {
        out.append(c.value());
      }
    } else if (c.type() == pugi::node_cdata) {
      out.append(c.value());
    } else if (c.type() == pugi::node_element) {
      c.print(writer, "", pugi::format_raw | pugi::format_no_escapes, pugi::encoding_utf8);
    }
  }
  return out;
}

// How an item's HTML is read: by the HTML parser, or without it.
using HtmlReader = std::string (*)(std::string_view) noexcept;

std::string text_of(const pugi::xml_node& node, TextKind kind = TextKind::Plain,
                    HtmlReader html = detail::html_text) {
  if (!node) return {};
  switch (kind) {
    case TextKind::Plain: {
      std::string raw;
      collect_plain(node, raw, decode_as_html_text);
      return collapse_white_space(raw);
    }
    case TextKind::Html: return html(html_source(node, true));
    case TextKind::Xhtml: return html(html_source(node, false));
  }
  return {};
}

// An Atom text construct says what it holds; an element without a type has the document's
// default (HTML in RSS, text in Atom).
TextKind kind_of(const pugi::xml_node& node, TextKind fallback) {
  const auto a = node.attribute("type");
  if (!a) return fallback;
  const std::string type = kova::text::to_ascii_lower(kova::text::trim(a.value()));
  if (type == "html" || type == "text/html") return TextKind::Html;
  if (type == "xhtml" || type == "application/xhtml+xml") return TextKind::Xhtml;
  return TextKind::Plain;
}

// Attribute values keep their references (no escapes are processed); decode them once.
std::string attribute(const pugi::xml_node& node, const char* name) {
  const auto a = node.attribute(name);
  if (!a) return {};
  return std::string(kova::text::trim(detail::decode_references(a.value(), true)));
}

// An address (a link, a guid, a location) is decoded as XML says and by nothing after: an HTML
// decoding would read a query's "&region=" or "&copy=" as the legacy names "&reg" and "&copy".
// Only the white space around it goes: inside, a tab or a line break is what a URL parser drops
// and any other control or space is the address's own, for the web-address rule to judge (a
// space made of a line break or of U+0085 would turn "jav&#x09;ascript:" into a path).
std::string address_text(const pugi::xml_node& node) {
  if (!node) return {};
  std::string raw;
  collect_plain(node, raw, detail::decode_xml_references);
  return std::string(kova::text::trim(raw));
}

std::string address_attribute(const pugi::xml_node& node, const char* name) {
  const auto a = node.attribute(name);
  if (!a) return {};
  return std::string(kova::text::trim(detail::decode_xml_references(a.value())));
}

// The first non-empty text among the children of those local names, in the order given; with a
// content default the children are read by their kind, else as plain text.
std::string first_text(const pugi::xml_node& parent, std::initializer_list<std::string_view> locals,
                       std::optional<TextKind> content = std::nullopt, HtmlReader html = detail::html_text) {
  for (auto local : locals) {
    for (auto c = parent.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && named(c, local)) {
        std::string t = text_of(c, content ? kind_of(c, *content) : TextKind::Plain, html);
        if (!t.empty()) return t;
      }
    }
  }
  return {};
}

bool is_image_type(std::string_view type) { return type.starts_with("image/"); }

// media:content / media:thumbnail (also inside media:group), an image enclosure.
std::string image_of(const pugi::xml_node& item) {
  for (auto c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const auto local = local_name(c);
    const auto prefix = prefix_of(c);
    if (prefix == "media" && local == "group") {
      if (auto inner = image_of(c); !inner.empty()) return inner;
    }
    if (prefix == "media" && (local == "content" || local == "thumbnail")) {
      const std::string url = address_attribute(c, "url");
      const std::string medium = attribute(c, "medium");
      const std::string type = attribute(c, "type");
      const bool image = local == "thumbnail" || medium == "image" || is_image_type(type) ||
                         (medium.empty() && type.empty());
      if (image && !url.empty()) return url;
    }
    if (local == "enclosure" && is_image_type(attribute(c, "type"))) {
      if (auto url = address_attribute(c, "url"); !url.empty()) return url;
    }
    if (local == "link" && attribute(c, "rel") == "enclosure" && is_image_type(attribute(c, "type"))) {
      if (auto href = address_attribute(c, "href"); !href.empty()) return href;
    }
  }
  return {};
}

FeedEntry rss_item(const pugi::xml_node& item, std::string_view base, HtmlReader html) {
  FeedEntry e;
  std::string link;
  if (auto l = child_exact(item, "link")) link = address_text(l);
  if (link.empty()) {
    if (auto guid = child_exact(item, "guid"); guid && attribute(guid, "isPermaLink") != "false") {
      const std::string g = address_text(guid);
      // A permalink is a web address, its scheme in any letter case.
      if (kova::text::equals_ignoring_ascii_case(std::string_view(g).substr(0, 7), "http://") ||
          kova::text::equals_ignoring_ascii_case(std::string_view(g).substr(0, 8), "https://"))
        link = g;
    }
  }
  if (link.empty()) {
    for (auto c = item.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && named(c, "link")) {
        const std::string rel = attribute(c, "rel");
        if (rel.empty() || rel == "alternate") {
          link = address_attribute(c, "href");
          if (!link.empty()) break;
        }
      }
    }
  }
  e.link = link.empty() ? std::string() : resolve_url(base, link);
  e.summary = first_text(item, {"description", "summary", "encoded"}, TextKind::Html, html);
  if (auto img = image_of(item); !img.empty()) e.image_url = resolve_url(base, img);
  return e;
}

FeedEntry atom_entry(const pugi::xml_node& entry, std::string_view base, HtmlReader html) {
  FeedEntry e;
  std::string alternate;
  std::string any;
  for (auto c = entry.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || !named(c, "link")) continue;
    const std::string href = address_attribute(c, "href");
    if (href.empty()) continue;
    const std::string rel = attribute(c, "rel");
    if ((rel.empty() || rel == "alternate") && alternate.empty()) alternate = href;
    if (any.empty()) any = href;
  }
  const std::string link = alternate.empty() ? any : alternate;
  e.link = link.empty() ? std::string() : resolve_url(base, link);
  e.summary = first_text(entry, {"summary", "content"}, TextKind::Plain, html);
  if (auto img = image_of(entry); !img.empty()) e.image_url = resolve_url(base, img);
  return e;
}

FeedEntry sitemap_url(const pugi::xml_node& url, std::string_view base) {
  FeedEntry e;
  const std::string loc = address_text(child_named(url, "loc"));
  e.link = loc.empty() ? std::string() : resolve_url(base, loc);
  for (auto c = url.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const auto local = local_name(c);
    if (local == "news") {
      const std::string tickers = text_of(child_named(c, "stock_tickers"));
      std::size_t start = 0;
      while (start <= tickers.size()) {
        const std::size_t comma = std::min(tickers.find(',', start), tickers.size());
        std::string_view one = kova::text::trim(std::string_view(tickers).substr(start, comma - start));
        if (const auto colon = one.rfind(':'); colon != std::string_view::npos) one.remove_prefix(colon + 1);
        one = kova::text::trim(one);
        if (!one.empty()) e.symbols.push_back(kova::text::to_ascii_upper(one));
        start = comma + 1;
      }
    } else if (local == "image" && e.image_url.empty()) {
      const std::string img = address_text(child_named(c, "loc"));
      if (!img.empty()) e.image_url = resolve_url(base, img);
    }
  }
  return e;
}

std::string valid(std::string_view text) {
  return kova::text::is_valid_utf8(text) ? std::string(text) : kova::text::to_valid_utf8(text);
}

// Only a web address becomes a story's link or picture; any other is left out.
std::string kept_address(std::string_view address) {
  std::string v = kova::domain::web_address_or_empty(address);
  if (v.size() > kAddressBytesKept) v.clear();
  return v;
}

// The entry as the application keeps it (parse.hpp), its title read.
void keep(FeedEntry& e, const std::string& title) {
  e.title = kept_text(title, kTextBytesKept);
  // A summary that is the title stays the title (the item then has none).
  e.summary = e.summary == title ? e.title : kova::text::take_chars(valid(e.summary), kSummaryChars);
  e.link = kept_address(e.link);
  e.image_url = kept_address(e.image_url);
  std::vector<std::string> symbols;
  for (auto& s : e.symbols) {
    if (symbols.size() == kSymbolsKept) break;
    std::string one = valid(s);
    if (one.size() <= kSymbolBytesKept) symbols.push_back(std::move(one));
  }
  e.symbols = std::move(symbols);
}

enum class Root : unsigned char { Rss, Atom, Sitemap };

// Where an entry sorts: its date text. Its title (HTML to read) and the rest of it are read only
// for the entries that come first.
struct Heading {
  pugi::xml_node node;
  std::string published_at;
  std::uint32_t place = 0;  // among the document's items
};

Heading heading_of(const pugi::xml_node& node, Root root, std::uint32_t place) {
  std::string date;
  switch (root) {
    case Root::Rss: date = first_text(node, {"pubDate", "date", "published", "updated", "issued", "modified"}); break;
    case Root::Atom: date = first_text(node, {"published", "updated", "issued", "date", "modified"}); break;
    case Root::Sitemap:
      if (auto news = child_named(node, "news")) date = text_of(child_named(news, "publication_date"));
      if (date.empty()) date = text_of(child_named(node, "lastmod"));
      break;
  }
  return Heading{node, parse_entry_date(date).value_or(std::string()), place};
}

std::string title_of(const pugi::xml_node& node, Root root, HtmlReader html) {
  switch (root) {
    case Root::Rss: {
      const auto title = child_named(node, "title");
      return text_of(title, kind_of(title, TextKind::Html), html);
    }
    case Root::Atom: {
      const auto title = child_named(node, "title");
      return text_of(title, kind_of(title, TextKind::Plain), html);
    }
    case Root::Sitemap: return text_of(child_named(child_named(node, "news"), "title"));
  }
  return {};
}

}  // namespace

namespace {

std::optional<std::vector<FeedEntry>> read_feed(std::string_view bytes, std::string_view url,
                                                std::string_view http_charset, const ItemHtml& items) {
  auto decoded = detail::feed_to_utf8(bytes, http_charset);
  if (!decoded) {  // an encoding that reads no text: no feed
    if (items.undecoded) *items.undecoded = true;
    return std::nullopt;
  }
  std::string utf8 = std::move(*decoded);  // outlives the tree read in place
  // The parse in place ends the buffer on its last byte: a zero there keeps the document's own
  // last byte (a feed that breaks off inside its last text).
  utf8.push_back('\0');
  pugi::xml_document doc;
  // No parse_escapes (references reach the feed's decoder once), no parse_doctype.
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute;
  const auto read = doc.load_buffer_inplace(utf8.data(), utf8.size(), options, pugi::encoding_utf8);
  // What was read before a syntax error is still read.
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  const std::string_view kind = local_name(root);
  std::vector<Heading> headings;
  auto take = [&](const pugi::xml_node& parent, std::string_view element, Root r) {
    for (auto c = parent.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && named(c, element)) {
        headings.push_back(heading_of(c, r, static_cast<std::uint32_t>(headings.size())));
      }
    }
  };
  Root r = Root::Rss;
  if (kind == "rss") {
    for (auto channel = root.first_child(); channel; channel = channel.next_sibling()) {
      if (channel.type() == pugi::node_element && named(channel, "channel")) take(channel, "item", Root::Rss);
    }
  } else if (kind == "RDF") {
    take(root, "item", Root::Rss);
  } else if (kind == "feed") {
    r = Root::Atom;
    take(root, "entry", Root::Atom);
  } else if (kind == "urlset") {
    r = Root::Sitemap;
    take(root, "url", Root::Sitemap);
  } else {
    return std::nullopt;  // not a feed
  }
  // Latest first, then the first titled entries (the same as ordering the titled ones alone).
  std::stable_sort(headings.begin(), headings.end(),
                   [](const Heading& a, const Heading& b) { return a.published_at > b.published_at; });
  std::vector<FeedEntry> entries;
  for (auto& h : headings) {
    if (entries.size() == kEntriesKept) break;
    const bool by_parser = !items.none_by_parser && std::find(items.without_parser.begin(), items.without_parser.end(),
                                                              h.place) == items.without_parser.end();
    const HtmlReader html = by_parser ? detail::html_text : detail::html_text_without_parser;
    if (items.reading && by_parser) *items.reading = static_cast<std::sig_atomic_t>(h.place);
    std::string title = title_of(h.node, r, html);
    FeedEntry e;
    if (!title.empty()) {
      e = r == Root::Atom ? atom_entry(h.node, url, html) : r == Root::Sitemap ? sitemap_url(h.node, url)
                                                                                : rss_item(h.node, url, html);
    }
    if (items.reading) *items.reading = -1;
    if (title.empty()) continue;
    keep(e, title);
    e.published_at = std::move(h.published_at);
    entries.push_back(std::move(e));
  }
  // A document broken before its first entry says nothing: it cannot be read. A well-formed
  // feed without entries is a quiet one.
  if (!read && entries.empty()) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<std::vector<FeedEntry>> parse_feed(std::string_view bytes, std::string_view url,
                                                 std::string_view http_charset) noexcept {
  return parse_feed(bytes, url, http_charset, ItemHtml{});
}

std::optional<std::vector<FeedEntry>> parse_feed(std::string_view bytes, std::string_view url,
                                                 std::string_view http_charset, const ItemHtml& items) noexcept {
  try {
    return read_feed(bytes, url, http_charset, items);
  } catch (...) {
    if (items.reading) *items.reading = -1;
    return std::nullopt;  // out of memory: not read
  }
}

}  // namespace kova::provider::news::parse
