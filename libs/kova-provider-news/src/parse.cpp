// Feed documents to entries with pugixml: no DTD is processed (no outside entities, no entity
// expansion), references are left to the HTML decoder so that an undeclared "&nbsp;" or a stray
// "&" does not stop the read, and what was read before a syntax error is kept.
#include <unicode/ucnv.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kova/provider/html.hpp"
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

void collect_text(const pugi::xml_node& node, std::string& out) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out.append(c.value());
    } else if (c.type() == pugi::node_element) {
      // Inline markup of xhtml content: keep its text, words apart.
      out.push_back(' ');
      collect_text(c, out);
      out.push_back(' ');
    }
  }
}

// Entities decoded once, tags stripped, white space collapsed.
std::string clean_text(std::string_view raw) {
  return collapse_white_space(html::strip_tags(html::decode_entities(raw)));
}

std::string text_of(const pugi::xml_node& node) {
  if (!node) return {};
  std::string raw;
  collect_text(node, raw);
  return clean_text(raw);
}

// Attribute values keep their references (no escapes are processed); decode them once.
std::string attribute(const pugi::xml_node& node, const char* name) {
  const auto a = node.attribute(name);
  if (!a) return {};
  return std::string(kova::text::trim(html::decode_entities(a.value())));
}

std::string first_text(const pugi::xml_node& parent, std::initializer_list<std::string_view> locals) {
  for (auto local : locals) {
    for (auto c = parent.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && named(c, local)) {
        std::string t = text_of(c);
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
      const std::string url = attribute(c, "url");
      const std::string medium = attribute(c, "medium");
      const std::string type = attribute(c, "type");
      const bool image = local == "thumbnail" || medium == "image" || is_image_type(type) ||
                         (medium.empty() && type.empty());
      if (image && !url.empty()) return url;
    }
    if (local == "enclosure" && is_image_type(attribute(c, "type"))) {
      if (auto url = attribute(c, "url"); !url.empty()) return url;
    }
    if (local == "link" && attribute(c, "rel") == "enclosure" && is_image_type(attribute(c, "type"))) {
      if (auto href = attribute(c, "href"); !href.empty()) return href;
    }
  }
  return {};
}

FeedEntry rss_item(const pugi::xml_node& item, std::string_view base) {
  FeedEntry e;
  std::string link;
  if (auto l = child_exact(item, "link")) link = text_of(l);
  if (link.empty()) {
    if (auto guid = child_exact(item, "guid"); guid && attribute(guid, "isPermaLink") != "false") {
      const std::string g = text_of(guid);
      if (g.starts_with("http://") || g.starts_with("https://")) link = g;
    }
  }
  if (link.empty()) {
    for (auto c = item.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && named(c, "link")) {
        const std::string rel = attribute(c, "rel");
        if (rel.empty() || rel == "alternate") {
          link = attribute(c, "href");
          if (!link.empty()) break;
        }
      }
    }
  }
  e.link = link.empty() ? std::string() : resolve_url(base, link);
  e.summary = first_text(item, {"description", "summary", "encoded"});
  if (auto img = image_of(item); !img.empty()) e.image_url = resolve_url(base, img);
  return e;
}

FeedEntry atom_entry(const pugi::xml_node& entry, std::string_view base) {
  FeedEntry e;
  std::string alternate;
  std::string any;
  for (auto c = entry.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || !named(c, "link")) continue;
    const std::string href = attribute(c, "href");
    if (href.empty()) continue;
    const std::string rel = attribute(c, "rel");
    if ((rel.empty() || rel == "alternate") && alternate.empty()) alternate = href;
    if (any.empty()) any = href;
  }
  const std::string link = alternate.empty() ? any : alternate;
  e.link = link.empty() ? std::string() : resolve_url(base, link);
  e.summary = first_text(entry, {"summary", "content"});
  if (auto img = image_of(entry); !img.empty()) e.image_url = resolve_url(base, img);
  return e;
}

FeedEntry sitemap_url(const pugi::xml_node& url, std::string_view base) {
  FeedEntry e;
  const std::string loc = text_of(child_named(url, "loc"));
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
      const std::string img = text_of(child_named(c, "loc"));
      if (!img.empty()) e.image_url = resolve_url(base, img);
    }
  }
  return e;
}

enum class Root : unsigned char { Rss, Atom, Sitemap };

// What decides whether an entry is kept and where it sorts: its title and its date text. The
// rest of an entry is read only for the entries kept.
struct Heading {
  pugi::xml_node node;
  std::string title;
  std::string published_at;
};

Heading heading_of(const pugi::xml_node& node, Root root) {
  Heading h{node, {}, {}};
  std::string date;
  switch (root) {
    case Root::Rss:
      h.title = text_of(child_named(node, "title"));
      date = first_text(node, {"pubDate", "date", "published", "updated", "issued", "modified"});
      break;
    case Root::Atom:
      h.title = text_of(child_named(node, "title"));
      date = first_text(node, {"published", "updated", "issued", "date", "modified"});
      break;
    case Root::Sitemap:
      if (auto news = child_named(node, "news")) {
        h.title = text_of(child_named(news, "title"));
        date = text_of(child_named(news, "publication_date"));
      }
      if (date.empty()) date = text_of(child_named(node, "lastmod"));
      break;
  }
  if (!h.title.empty()) h.published_at = parse_entry_date(date).value_or(std::string());
  return h;
}

// The encoding named by the XML declaration, when the bytes start with one and no byte-order mark.
std::string declared_encoding(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return {};
  if (bytes.size() >= 2 && (bytes[0] == '\0' || bytes[1] == '\0' ||
                            static_cast<unsigned char>(bytes[0]) >= 0xFE)) {
    return {};  // UTF-16 or UTF-32: pugixml reads those itself
  }
  const std::string_view head = kova::text::trim_start(bytes.substr(0, 512));
  if (!head.starts_with("<?xml")) return {};
  const std::string_view decl = head.substr(0, head.find("?>"));
  const auto at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  std::size_t i = decl.find_first_of("\"'", at);
  if (i == std::string_view::npos) return {};
  const char quote = decl[i];
  const std::size_t end = decl.find(quote, i + 1);
  if (end == std::string_view::npos) return {};
  return std::string(decl.substr(i + 1, end - i - 1));
}

// Bytes of another charset as UTF-8 through ICU's converter; none when ICU does not know it.
std::optional<std::string> to_utf8(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  const auto needed = ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, bytes.data(),
                                   static_cast<std::int32_t>(bytes.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  status = U_ZERO_ERROR;
  const auto written = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<std::int32_t>(out.size()),
                                    bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool is_utf8_name(const std::string& charset) {
  const std::string lower = kova::text::to_ascii_lower(charset);
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

bool entry_order(const FeedEntry& a, const FeedEntry& b) noexcept { return a.published_at > b.published_at; }

std::string resolve_url(std::string_view base, std::string_view reference) {
  const std::string_view ref = kova::text::trim(reference);
  if (ref.empty()) return std::string(base);
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (kova::text::ascii_lower(ref[0]) >= 'a' && kova::text::ascii_lower(ref[0]) <= 'z') {
    const auto colon = ref.find(':');
    const auto stop = ref.find_first_of("/?#");
    if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
      bool scheme = true;
      for (char c : ref.substr(0, colon)) scheme = scheme && (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.');
      if (scheme) return std::string(ref);
    }
  }
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(ref);
  if (ref.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(ref);
  const std::size_t authority_end = std::min(base.size(), base.find_first_of("/?#", scheme_end + 3));
  const std::string_view origin = base.substr(0, authority_end);
  const std::size_t path_end = std::min(base.size(), base.find_first_of("?#", authority_end));
  const std::string_view path = base.substr(authority_end, path_end - authority_end);
  if (ref[0] == '#') return std::string(base.substr(0, std::min(base.size(), base.find('#')))) + std::string(ref);
  if (ref[0] == '?') return std::string(origin) + std::string(path.empty() ? "/" : path) + std::string(ref);
  std::string merged;
  if (ref[0] == '/') {
    merged = std::string(ref);
  } else {
    const auto slash = path.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash + 1))) +
             std::string(ref);
  }
  // Remove dot segments of the path (the query and fragment stay as they are).
  const std::size_t tail_at = std::min(merged.size(), merged.find_first_of("?#"));
  const std::string tail = merged.substr(tail_at);
  std::vector<std::string> segments;
  std::string_view rest = std::string_view(merged).substr(1, tail_at - 1);
  bool trailing_slash = false;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    trailing_slash = false;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = true;
    } else if (seg == ".") {
      trailing_slash = true;
    } else {
      segments.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out(origin);
  for (const auto& s : segments) out += "/" + s;
  if (trailing_slash || segments.empty()) out.push_back('/');
  return out + tail;
}

std::vector<FeedEntry> parse_feed(std::string_view bytes, std::string_view url) {
  std::string converted;
  pugi::xml_encoding encoding = pugi::encoding_auto;
  if (const std::string charset = declared_encoding(bytes); !charset.empty() && !is_utf8_name(charset)) {
    if (auto utf8 = to_utf8(bytes, charset)) {
      converted = std::move(*utf8);
      bytes = converted;
      encoding = pugi::encoding_utf8;
    }
  }
  pugi::xml_document doc;
  // No parse_escapes (references reach the HTML decoder once), no parse_doctype.
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute;
  (void)doc.load_buffer(bytes.data(), bytes.size(), options, encoding);  // a partial tree is still read
  pugi::xml_node root = doc.document_element();
  std::vector<FeedEntry> entries;
  if (!root) return entries;
  const std::string_view kind = local_name(root);
  std::vector<Heading> headings;
  auto take = [&](const pugi::xml_node& parent, std::string_view element, Root r) {
    for (auto c = parent.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || !named(c, element)) continue;
      Heading h = heading_of(c, r);
      if (!h.title.empty()) headings.push_back(std::move(h));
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
  }
  std::stable_sort(headings.begin(), headings.end(),
                   [](const Heading& a, const Heading& b) { return a.published_at > b.published_at; });
  if (headings.size() > kEntriesKept) headings.resize(kEntriesKept);
  entries.reserve(headings.size());
  for (auto& h : headings) {
    FeedEntry e = r == Root::Atom ? atom_entry(h.node, url) : r == Root::Sitemap ? sitemap_url(h.node, url)
                                                                                  : rss_item(h.node, url);
    e.title = std::move(h.title);
    e.published_at = std::move(h.published_at);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace kova::provider::news::parse
