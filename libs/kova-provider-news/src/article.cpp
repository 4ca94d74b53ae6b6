// Reader views from pages (gumbo builds the tree as browsers do) and from wire HTML: written
// here as this process renders them, or as data (the blocks that fit the view's cap) for kova to
// write when the read runs in the reader process. Every text is kept as the application keeps it.
#include "kova/provider/news/article.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/html.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "page.hpp"
#include "page_reader.hpp"
#include "view_html.hpp"

namespace kova::provider::news::article {

namespace {

using page::attr;
using page::children_of;
using page::for_each_element;
using page::is_element;
using page::StopCheck;
using page::tag_of;

// Each walk of the tree looks at the read's clock as it goes (`clock` may be null: no clock); a
// walk stopped by it goes no further down.
bool stopped(StopCheck* clock) { return clock && clock->reached(); }
// Asked once a walk is over: a walk cut short leaves partial results that look like a small page,
// so they are thrown away. A null clock answers false, so a read without a clock never counts as
// stopped.
bool was_stopped(const StopCheck* clock) { return clock && clock->was_reached(); }

// White space is collapsed after the pieces are joined, so a run that spans several child nodes is
// handled as one.
std::string text_content(const GumboNode* n) {
  std::string raw;
  page::append_text(n, raw, true);
  return collapse_white_space(raw);
}

// Joins only the element's own text children and leaves white space as it stands. read_facts takes
// JSON-LD scripts this way, for the JSON parser to read.
std::string raw_text(const GumboNode* n) {
  std::string out;
  if (!is_element(n)) return out;
  const auto& kids = children_of(n);
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* c = static_cast<const GumboNode*>(kids.data[i]);
    // A comment node keeps its text in the same gumbo member, so without this test comments would
    // end up in the result.
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_CDATA || c->type == GUMBO_NODE_WHITESPACE) {
      out.append(c->v.text.text);
    }
  }
  return out;
}

// Text as the view keeps it: well-formed UTF-8 (the parser writes a reference past the code
// points as one byte that is none).
std::string valid(std::string t) { return kova::text::is_valid_utf8(t) ? t : kova::text::to_valid_utf8(t); }

// ---- blocks ----

using Block = ViewBlock;

// The block an element is, if any.
std::optional<Block> block_of(GumboTag t) {
  // The number is the heading level, 0 for what is no heading. Any other tag, h1 and the list
  // elements included, is no block itself: collect_blocks goes on into its children, and text
  // directly inside it is not kept.
  switch (t) {
    case GUMBO_TAG_P: return Block{BlockKind::Paragraph, 0, {}};
    case GUMBO_TAG_H2: return Block{BlockKind::Heading, 2, {}};
    case GUMBO_TAG_H3: return Block{BlockKind::Heading, 3, {}};
    case GUMBO_TAG_H4: return Block{BlockKind::Heading, 4, {}};
    case GUMBO_TAG_BLOCKQUOTE: return Block{BlockKind::Quotation, 0, {}};
    case GUMBO_TAG_LI: return Block{BlockKind::ListItem, 0, {}};
    default: return std::nullopt;
  }
}

Block paragraph(std::string text) { return Block{BlockKind::Paragraph, 0, std::move(text)}; }

// A keyword at the start of a class or id word ("share-bar", "related_links", "navbar").
bool marks_box(std::string_view names) {
  static constexpr std::array<std::string_view, 9> kBoxWords{"nav",        "share",     "social",
                                                             "related",    "promo",     "newsletter",
                                                             "recommend",  "advert",    "breadcrumb"};
  // The words in kBoxWords are lower case, so the names have to be lowered before the search.
  const std::string lower = text::to_ascii_lower(names);
  for (auto word : kBoxWords) {
    // Each occurrence is tried, not just the first: in "canav nav" the match at 2 follows a letter
    // and is passed over, the one at 6 counts.
    for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      // Only the start of the word is checked. "related" in "unrelated" follows an n and does not
      // count, while after a hyphen, an underscore, a digit or a space it does; what follows the
      // keyword is free.
      if (at == 0 || !(lower[at - 1] >= 'a' && lower[at - 1] <= 'z')) return true;
    }
  }
  return false;
}

// A true answer makes collect_blocks and densest_container leave out the element with everything
// below it, so a new tag or keyword here removes whole subtrees from the view.
bool skipped_box(const GumboNode* n) {
  switch (tag_of(n)) {
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_TEMPLATE: return true;
    default: break;
  }
  return marks_box(attr(n, "class")) || marks_box(attr(n, "id")) || attr(n, "role") == "navigation";
}

// The visitor answers whether the walk goes down into the element. A block takes all the text
// below it and is not entered, so a paragraph inside a quotation or a list item is not collected a
// second time.
void collect_blocks(const GumboNode* n, std::vector<Block>& out, StopCheck* clock) {
  for_each_element(n, [&](const GumboNode* e) {
    if (stopped(clock) || skipped_box(e)) return false;
    auto block = block_of(e->v.element.tag);
    if (!block) return true;
    block->text = valid(text_content(e));
    if (!block->text.empty()) out.push_back(std::move(*block));
    return false;
  });
}

// Counts characters, not bytes, since the sum is held against kMinArticleChars; the HTML cap is
// counted in bytes of escaped text instead.
std::size_t chars_of(const std::vector<Block>& blocks) {
  std::size_t n = 0;
  for (const auto& b : blocks) n += text::char_count(b.text);
  return n;
}

// The result of block_tags is used without a test, so a block must have a kind and level that
// block_tags knows. A kind added to block_of needs its tags there as well.
std::string_view open_tag(const Block& b) { return block_tags(b)->first; }
std::string_view close_tag(const Block& b) { return block_tags(b)->second; }

// A prefix of escaped text that ends on a character boundary and outside any reference.
std::string_view cut_escaped(std::string_view escaped, std::size_t max_bytes) {
  if (escaped.size() <= max_bytes) return escaped;
  // `end` is the first byte left out. While that byte continues a character the cut moves back to
  // the character's first byte: three bytes "aé" with room for 2 give "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(escaped[end]) & 0xC0U) == 0x80U) --end;
  // Looks for the last reference begun before the cut; if its semicolon is not before the cut too,
  // the text ends ahead of the ampersand. For "a&lt;b" with room for 3, the ampersand is at 1 and
  // the semicolon at 4, so only "a" stays.
  const std::size_t amp = escaped.rfind('&', end == 0 ? 0 : end - 1);
  if (amp != std::string_view::npos && amp < end && escaped.find(';', amp) >= end) end = amp;
  return escaped.substr(0, end);
}

// `cut` says that text was left out, which `rendered` turns into the note for the user.
struct Rendered {
  std::string html;
  bool cut = false;
};

// Whole blocks while they fit the cap; a first block longer than the cap alone is cut outside
// markup and closed, so the reader HTML never ends inside a tag or a reference.
Rendered render(const std::vector<std::string>& pieces, const std::vector<Block>& blocks, std::size_t cap) {
  // `pieces` and `blocks` run in parallel: piece i is block i with its text escaped and its tags
  // around it.
  Rendered r;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (r.html.size() + pieces[i].size() <= cap) {
      r.html += pieces[i];
      continue;
    }
    // The first piece that does not fit ends the view, even if a later one is short enough, so
    // what is shown is the start of the article without gaps.
    r.cut = true;
    if (r.html.empty()) {
      const std::string_view open = open_tag(blocks[i]);
      const std::string_view close = close_tag(blocks[i]);
      const std::string escaped = html::escape_text(blocks[i].text);
      // The sizes are unsigned, so a cap smaller than the tags has to be caught before
      // subtracting. With tags of 7 bytes, a cap of 100 leaves 93 for the text and a cap of 5
      // leaves 0.
      const std::size_t room = cap > open.size() + close.size() ? cap - open.size() - close.size() : 0;
      r.html = std::string(open) + std::string(cut_escaped(escaped, room)) + std::string(close);
    }
    break;
  }
  return r;
}

Rendered render_blocks(const std::vector<Block>& blocks, std::size_t cap) {
  std::vector<std::string> pieces;
  pieces.reserve(blocks.size());
  for (const auto& b : blocks) {
    pieces.push_back(std::string(open_tag(b)) + html::escape_text(b.text) + std::string(close_tag(b)));
  }
  return render(pieces, blocks, cap);
}

// Bytes one byte of text takes once escaped; "a<b" counts 1 + 4 + 1 = 6. The sizes must agree with
// what html::escape_text writes, because fit_blocks adds them up instead of escaping, and its cap
// would otherwise differ from the one in render.
std::size_t escaped_size(char c) {
  switch (c) {
    case '"': return 6;
    case '&': return 5;
    case '\'': return 5;
    case '<':
    case '>': return 4;
    default: return 1;
  }
}

// The counterpart of Rendered for a view sent as data: the text in the blocks is not escaped yet.
struct Fitted {
  std::vector<Block> blocks;
  bool cut = false;
};

// The blocks render_blocks writes, as data: whole blocks while they fit the cap, or the first cut
// to the characters whose escaped text fits in its tags.
Fitted fit_blocks(std::vector<Block> blocks, std::size_t cap) {
  Fitted f;
  std::size_t total = 0;
  for (auto& b : blocks) {
    const std::size_t tags = open_tag(b).size() + close_tag(b).size();
    std::size_t size = tags;
    // Counting byte by byte is enough: in UTF-8 the bytes of a longer character are never equal to
    // one of the escaped ASCII characters, so each counts 1.
    for (const char c : b.text) size += escaped_size(c);
    // `total` stands for the length of the HTML these blocks will become, the same sum that render
    // compares with the cap.
    if (total + size <= cap) {
      total += size;
      f.blocks.push_back(std::move(b));
      continue;
    }
    f.cut = true;
    if (f.blocks.empty()) {
      const std::size_t room = cap > tags ? cap - tags : 0;
      std::size_t used = 0;
      std::size_t end = 0;
      // `pos` moves on only when a whole character fits. With room for 6, "a<é" uses 1, then 5,
      // and the 2 bytes of é would make 7, so the text ends after "a<".
      for (std::size_t pos = 0; pos < b.text.size();) {
        std::size_t next = pos;
        (void)kova::text::next_char(b.text, next);
        std::size_t char_size = 0;
        for (std::size_t k = pos; k < next; ++k) char_size += escaped_size(b.text[k]);
        if (used + char_size > room) break;
        used += char_size;
        end = pos = next;
      }
      // With no room at all the text becomes empty, but the block is still passed on, as render
      // still writes its pair of tags.
      b.text.resize(end);
      f.blocks.push_back(std::move(b));
    }
    break;
  }
  return f;
}

// ---- page facts ----

struct PageFacts {
  // An empty string means the page did not give the fact; read_view relies on this when it picks
  // between sources.
  std::string title_element;
  std::string og_title, og_site, meta_author, meta_published;
  std::string time_datetime;
  std::string byline_element;
  std::vector<std::string> json_ld;
  bool bot_check = false;
  // Points into the parsed tree, so these facts must not be used after the tree is gone.
  const GumboNode* first_article = nullptr;
};

// Unlike marks_box this accepts the word anywhere in the name, also after a letter.
bool marks_byline(std::string_view names) {
  const std::string lower = text::to_ascii_lower(names);
  return lower.find("byline") != std::string::npos || lower.find("author-name") != std::string::npos;
}

bool bot_title(std::string_view title) {
  static constexpr std::array<std::string_view, 7> kMarks{"just a moment",       "attention required",
                                                          "are you a robot",     "verify you are human",
                                                          "access denied",       "security check",
                                                          "captcha"};
  // The marks are lower case and may stand anywhere in the title, so "Just a moment..." is
  // recognised.
  const std::string lower = text::to_ascii_lower(title);
  for (auto m : kMarks) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// The id has to equal a mark exactly, case included; for src it is enough that it contains the
// host name.
bool bot_element(const GumboNode* n) {
  static constexpr std::array<std::string_view, 5> kIds{"challenge-form", "challenge-running", "cf-challenge-running",
                                                        "px-captcha", "captcha-container"};
  const auto id = attr(n, "id");
  for (auto m : kIds) {
    if (id == m) return true;
  }
  return attr(n, "src").find("captcha-delivery.com") != std::string_view::npos;
}

// Collects everything in one walk. A field is filled only while it is empty, so the first usable
// value on the page wins. No boxes are skipped here, so a byline in an aside or a footer is found
// too. When the clock stops the walk the facts are partial, and read_view drops them.
PageFacts read_facts(const GumboNode* root, StopCheck* clock) {
  PageFacts f;
  for_each_element(root, [&](const GumboNode* n) {
    if (stopped(clock)) return false;
    const GumboTag t = n->v.element.tag;
    if (bot_element(n)) f.bot_check = true;
    switch (t) {
      case GUMBO_TAG_TITLE:
        if (f.title_element.empty()) f.title_element = text_content(n);
        break;
      case GUMBO_TAG_META: {
        // `property` comes before `name`, as a meta element may carry its key in either. The key
        // is lowered, which is why "datePublished" is compared as "datepublished".
        const std::string key = text::to_ascii_lower(!attr(n, "property").empty() ? attr(n, "property") : attr(n, "name"));
        const std::string content = collapse_white_space(attr(n, "content"));
        // An element without content does not take the place of a later one that has some. The
        // break leaves only the switch, so the byline test below still runs.
        if (content.empty()) break;
        if (key == "og:title" && f.og_title.empty()) f.og_title = content;
        if (key == "og:site_name" && f.og_site.empty()) f.og_site = content;
        if ((key == "author" || key == "article:author") && f.meta_author.empty()) f.meta_author = content;
        if ((key == "article:published_time" || key == "datepublished") && f.meta_published.empty()) {
          f.meta_published = content;
        }
        break;
      }
      case GUMBO_TAG_SCRIPT:
        if (text::to_ascii_lower(attr(n, "type")) == "application/ld+json") f.json_ld.push_back(raw_text(n));
        // Nothing in a script is page text, and leaving here also passes over the byline test.
        return false;
      case GUMBO_TAG_TIME:
        if (f.time_datetime.empty() && !attr(n, "datetime").empty()) f.time_datetime = std::string(attr(n, "datetime"));
        break;
      case GUMBO_TAG_ARTICLE:
        if (!f.first_article) f.first_article = n;
        break;
      default: break;
    }
    if (f.byline_element.empty() && (attr(n, "rel") == "author" || marks_byline(attr(n, "class")))) {
      f.byline_element = text_content(n);
    }
    return true;
  });
  // Judged after the walk, when the title element has been read; a mark found in an element stands
  // whatever the title says.
  f.bot_check = f.bot_check || bot_title(f.title_element);
  return f;
}

// The element whose own p children hold the most text.
const GumboNode* densest_container(const GumboNode* root, StopCheck* clock) {
  // A container has to beat 0 characters, so a page without paragraph text gives null. On a tie
  // the element met first is kept.
  const GumboNode* best = nullptr;
  std::size_t best_chars = 0;
  for_each_element(root, [&](const GumboNode* n) {
    if (stopped(clock) || skipped_box(n)) return false;
    std::size_t chars = 0;
    const auto& kids = children_of(n);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids.data[i]);
      // Only direct children count, so an outer element does not win by adding up its sections:
      // with three paragraphs of 200 characters in a div, the div has 600 and the body around it
      // 0.
      if (tag_of(c) == GUMBO_TAG_P) chars += text::char_count(text_content(c));
    }
    if (chars > best_chars) {
      best_chars = chars;
      best = n;
    }
    return true;
  });
  return best;
}

// Falls back to the root when no body was met or the clock ran out, so the answer is not null for
// a root that is not null. Once the body is found the walk enters nothing more.
const GumboNode* body_of(const GumboNode* root, StopCheck* clock) {
  const GumboNode* body = nullptr;
  for_each_element(root, [&](const GumboNode* n) {
    if (body || stopped(clock)) return false;
    if (n->v.element.tag == GUMBO_TAG_BODY) {
      body = n;
      return false;
    }
    return true;
  });
  return body ? body : root;
}

// ---- JSON-LD ----

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  // References are decoded before white space is collapsed, so that white space written as a
  // reference is collapsed as well. A member left empty counts as absent, which lets the next
  // source be used.
  std::string t = collapse_white_space(html::decode_entities(v->as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> author_names(const json::Value& object) {
  const json::Value* a = object.find("author");
  if (!a) return std::nullopt;
  // An author may be a plain string, an object with a name, or a list of both; this reads one of
  // them.
  auto name_of = [](const json::Value& v) -> std::optional<std::string> {
    if (v.is_string()) {
      std::string t = collapse_white_space(v.as_string());
      return t.empty() ? std::nullopt : std::optional<std::string>(t);
    }
    if (v.is_object()) return text_member(v, "name");
    return std::nullopt;
  };
  if (a->is_array()) {
    std::string joined;
    for (const auto& one : a->as_array()) {
      // Entries without a name are left out along with their separator: "Ann", an empty object and
      // an object named "Bo" give "Ann, Bo".
      if (auto n = name_of(one)) {
        if (!joined.empty()) joined += ", ";
        joined += *n;
      }
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  return name_of(*a);
}

// The type may be one string or a list in which one match is enough. The comparison is exact, case
// included.
bool is_article_kind(const json::Value& object) {
  static constexpr std::array<std::string_view, 12> kKinds{
      "Article",          "NewsArticle",          "ReportageNewsArticle", "AnalysisNewsArticle",
      "OpinionNewsArticle", "BackgroundNewsArticle", "ReviewNewsArticle",   "BlogPosting",
      "LiveBlogPosting",  "TechArticle",          "ScholarlyArticle",      "Report"};
  const json::Value* type = object.find("@type");
  if (!type) return false;
  auto matches = [](const json::Value& v) {
    return v.is_string() && std::find(kKinds.begin(), kKinds.end(), v.as_string()) != kKinds.end();
  };
  if (type->is_array()) return std::any_of(type->as_array().begin(), type->as_array().end(), matches);
  return matches(*type);
}

// Finds the first article with a usable body, going through lists and "@graph" only; objects under
// other members are not searched.
std::optional<JsonLdArticle> walk_json_ld(const json::Value& v, int depth) {
  // The data comes from the page, so the depth bounds the recursion: json_ld_article starts at 0,
  // and a value at depth 17 is not read.
  if (depth > 16) return std::nullopt;
  if (v.is_array()) {
    for (const auto& one : v.as_array()) {
      if (auto found = walk_json_ld(one, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  if (is_article_kind(v)) {
    if (const json::Value* body = v.find("articleBody"); body && body->is_string()) {
      const std::string& text = body->as_string();
      const std::size_t chars = kova::text::char_count(text);
      // A short body, often just a teaser, is not taken as the article. The search then goes on to
      // "@graph", and if nothing is found read_view uses the page's elements.
      if (chars >= kMinArticleChars) {
        std::string rendered = body_paragraphs(text);
        // A body of nothing but blank lines can be long enough and still give no paragraph; it is
        // passed over here.
        if (!rendered.empty()) {
          return JsonLdArticle{std::move(rendered), chars, text_member(v, "headline"), author_names(v),
                               text_member(v, "datePublished"), text};
        }
      }
    }
  }
  if (const json::Value* graph = v.find("@graph")) return walk_json_ld(*graph, depth + 1);
  return std::nullopt;
}

// ---- the view ----

std::optional<std::string> first_present(std::initializer_list<std::optional<std::string>> options) {
  // The order of the options is their priority. The answer is a copy, since the list lives only as
  // long as the call.
  for (const auto& o : options) {
    if (o && !o->empty()) return o;
  }
  return std::nullopt;
}
std::optional<std::string> non_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Clamps instead of wrapping: 4294967296 characters would become 0 in 32 bits, and here become
// 4294967295.
std::uint32_t saturate(std::size_t n) { return n > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(n); }

// A view as read: its fields, and its blocks as the page gives them (neither written nor cut
// to the cap yet). A blocked view has none.
struct Read {
  NewsArticleView view;
  std::vector<Block> blocks;
};

// The view this process shows: its HTML written as the blocks are rendered.
NewsArticleView rendered(Read read) {
  // A blocked view has no blocks, so it goes out without HTML and without the note about a cut.
  if (read.view.blocked) return std::move(read.view);
  const Rendered r = render_blocks(read.blocks, kReaderHtmlCap);
  read.view.html = r.html;
  if (r.cut) read.view.notes.emplace_back(kCutShortNote);
  return std::move(read.view);
}

// The view as data, for kova to write: the blocks that fit.
ViewData as_data(Read read) {
  // Only the view is moved out here; the blocks stay in `read` and are moved further down.
  ViewData data{std::move(read.view), {}};
  if (data.view.blocked) return data;
  Fitted f = fit_blocks(std::move(read.blocks), kReaderHtmlCap);
  data.blocks = std::move(f.blocks);
  // The same note as in `rendered`, so a view reads alike whichever process writes its HTML.
  if (f.cut) data.view.notes.emplace_back(kCutShortNote);
  return data;
}

// Shortens a text that is there to what the application keeps; an absent one stays absent.
std::optional<std::string> kept(std::optional<std::string> text) {
  if (text) *text = kept_text(*text, kTextBytesKept);
  return text;
}

// The reader view of a parsed page; none when `clock` ran out.
std::optional<Read> read_view(const GumboNode* root, std::string_view url, std::string_view resolved_url,
                              StopCheck* clock) {
  Read read;
  NewsArticleView& view = read.view;
  view.url = std::string(url);
  view.resolved_url = std::string(resolved_url);
  // Without a root the facts are all empty, and the view ends up blocked with the note that there
  // is no text.
  const PageFacts facts = root ? read_facts(root, clock) : PageFacts{};
  if (was_stopped(clock)) return std::nullopt;
  view.site = kept_text(facts.og_site.empty() ? site_of(resolved_url) : facts.og_site, kTextBytesKept);

  std::optional<JsonLdArticle> structured;
  // A page that is a bot check is not searched for an article, so its title, byline and date come
  // from its elements alone.
  if (!facts.bot_check) {
    for (const auto& script : facts.json_ld) {
      if ((structured = json_ld_article(script))) break;
    }
  }
  // Order of trust for each field: the page's meta element, then the JSON-LD article, then the
  // visible element.
  view.title = kept(first_present({non_empty(facts.og_title), structured ? structured->headline : std::nullopt,
                                   non_empty(facts.title_element)}));
  view.byline = kept(first_present({non_empty(facts.meta_author), structured ? structured->byline : std::nullopt,
                                    non_empty(facts.byline_element)}));
  view.published_at = kept(first_present({non_empty(facts.meta_published),
                                          structured ? structured->published_at : std::nullopt,
                                          non_empty(facts.time_datetime)}));
  // Set only after title, byline and date, so a blocked view still carries them.
  if (facts.bot_check) {
    view.blocked = true;
    view.notes.emplace_back(kBotCheckNote);
    return read;
  }
  if (structured) {
    // The body's lines are the blocks (rendered as body_paragraphs renders them), so that a long
    // body is cut between them.
    const std::string_view body = structured->body;
    // The loop runs while start is at most the size, so a last line without a newline is read too.
    // For "a", an empty line and "b" (4 bytes) it starts at 0, 2 and 3, and ends at 5.
    std::size_t start = 0;
    while (start <= body.size()) {
      const std::size_t end = std::min(body.find('\n', start), body.size());
      const std::string_view line = kova::text::trim(body.substr(start, end - start));
      if (!line.empty()) read.blocks.push_back(paragraph(valid(std::string(line))));
      start = end + 1;
    }
    // The length of the whole body, newlines included, even when the cap cuts what is shown.
    view.text_length = saturate(structured->text_chars);
    return read;
  }
  std::vector<Block> blocks;
  if (root) {
    if (facts.first_article) collect_blocks(facts.first_article, blocks, clock);
    // Too little text in the first article element may mean that it is a teaser, so the densest
    // container is tried as well. It replaces the first result only if it has more text.
    if (chars_of(blocks) < kMinArticleChars) {
      std::vector<Block> dense;
      if (const GumboNode* container = densest_container(body_of(root, clock), clock)) {
        collect_blocks(container, dense, clock);
      }
      if (chars_of(dense) > chars_of(blocks)) blocks = std::move(dense);
    }
  }
  // Has to come before the length is judged: a walk that was stopped leaves few blocks, and the
  // page would be reported as having no text.
  if (was_stopped(clock)) return std::nullopt;
  const std::size_t chars = chars_of(blocks);
  if (chars < kMinArticleChars) {
    view.blocked = true;
    view.notes.emplace_back(kNoTextNote);
    return read;
  }
  read.blocks = std::move(blocks);
  view.text_length = saturate(chars);
  return read;
}

// The view of a page without elements (one that could not be parsed): its site, and no text.
NewsArticleView view_without_text(std::string_view url, std::string_view resolved_url) {
  NewsArticleView view;
  view.url = std::string(url);
  view.resolved_url = std::string(resolved_url);
  view.site = kept_text(site_of(resolved_url), kTextBytesKept);
  view.blocked = true;
  view.notes.emplace_back(kNoTextNote);
  return view;
}

// None here means that the parse gave no tree, the time ran out, or the text is too short to be an
// article; unlike read_view it makes no blocked view.
std::optional<Read> wire_view(std::string_view wire_html, std::string_view url, const page::StopWhen& stop) {
  const auto tree = page::Tree::parse(wire_html, stop);
  if (!tree) return std::nullopt;
  StopCheck clock(stop, 64);
  std::vector<Block> blocks;
  if (const GumboNode* root = tree->root()) collect_blocks(body_of(root, &clock), blocks, &clock);
  // Checked before the plain text path, because a stopped walk can leave no blocks although the
  // HTML has some.
  if (clock.was_reached()) return std::nullopt;
  if (blocks.empty()) {
    // Plain text without block markup: its lines are the paragraphs.
    const std::string plain = html::strip_tags(wire_html);
    std::size_t start = 0;
    while (start <= plain.size()) {
      const std::size_t end = std::min(plain.find('\n', start), plain.size());
      // Decoded only after the tags were stripped, so an escaped "<" in the text is not taken for
      // the start of a tag.
      std::string line = collapse_white_space(html::decode_entities(std::string_view(plain).substr(start, end - start)));
      if (!line.empty()) blocks.push_back(paragraph(valid(std::move(line))));
      start = end + 1;
    }
  }
  const std::size_t chars = chars_of(blocks);
  if (chars < kMinArticleChars) return std::nullopt;
  Read read;
  read.view.url = std::string(url);
  read.view.resolved_url = std::string(url);
  read.view.site = kept_text(site_of(url), kTextBytesKept);
  read.view.text_length = saturate(chars);
  read.view.blocked = false;
  read.blocks = std::move(blocks);
  return read;
}

}  // namespace

// Splits and trims lines as read_view does, so both must change together. Blank lines give
// nothing, and the answer is empty when there is no other line, which walk_json_ld tests for.
std::string body_paragraphs(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = kova::text::trim(text.substr(start, end - start));
    if (!line.empty()) out += "<p>" + html::escape_text(line) + "</p>";
    start = end + 1;
  }
  return out;
}

// Text that is not JSON gives none, so read_view goes on to the page's next script.
std::optional<JsonLdArticle> json_ld_article(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) return std::nullopt;
  return walk_json_ld(*value, 0);
}

std::string site_of(std::string_view url) {
  std::string host = url_authority(url);
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  // An IPv6 address holds colons of its own, so it is cut after its bracket and not at the first
  // colon. If the bracket is never closed, npos + 1 is 0 and the host is empty.
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    host.erase(colon);
  }
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

NewsArticleView extract_article(std::string_view html, std::string_view url, std::string_view resolved_url) {
  std::optional<page::Tree> tree;
  try {
    tree = page::Tree::parse(html);
  } catch (...) {
    // No clock to be made: no tree either.
  }
  // `tree` is declared outside the try block because the root points into it and must stay valid
  // through this call.
  return extract_article(tree ? tree->root() : nullptr, url, resolved_url);
}

// Without a clock read_view has no reason to answer none, so the last line is reached only when
// something was thrown.
NewsArticleView extract_article(const GumboNode* root, std::string_view url, std::string_view resolved_url) {
  try {
    if (auto read = read_view(root, url, resolved_url, nullptr)) return rendered(std::move(*read));
  } catch (...) {
    // Out of memory in the extraction: read as a page without elements.
  }
  return view_without_text(url, resolved_url);
}

// None stands for both a clock that ran out and an exception; the caller cannot tell them apart.
std::optional<NewsArticleView> extract_article(const GumboNode* root, std::string_view url,
                                               std::string_view resolved_url, const page::StopWhen& stop) noexcept {
  try {
    StopCheck clock(stop, 64);
    auto read = read_view(root, url, resolved_url, &clock);
    if (!read) return std::nullopt;
    return rendered(std::move(*read));
  } catch (...) {
    return std::nullopt;
  }
}

// The same reading as the timed extract_article, but the blocks are handed on unwritten. Being
// noexcept, it has to turn exceptions into none here, or they would end the process.
std::optional<ViewData> extract_article_data(const GumboNode* root, std::string_view url,
                                             std::string_view resolved_url, const page::StopWhen& stop) noexcept {
  try {
    StopCheck clock(stop, 64);
    auto read = read_view(root, url, resolved_url, &clock);
    if (!read) return std::nullopt;
    return as_data(std::move(*read));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<NewsArticleView> truncate_text(std::string_view wire_html, std::string_view url) {
  // Wire HTML comes from outside too: its read has the page read's time limit.
  try {
    return truncate_text(wire_html, url,
                         page::StopWhen{.deadline = std::chrono::steady_clock::now() + kArticleReadLimit});
  } catch (...) {
    return std::nullopt;
  }
}

// One `stop` covers both the parse and the walks after it, so a slow parse leaves less time for
// collecting the blocks.
std::optional<NewsArticleView> truncate_text(std::string_view wire_html, std::string_view url,
                                             const page::StopWhen& stop) noexcept {
  try {
    auto read = wire_view(wire_html, url, stop);
    if (!read) return std::nullopt;
    return rendered(std::move(*read));
  } catch (...) {
    return std::nullopt;
  }
}

// serve() in the reader process answers wire text with this; the escaping and the tags are left to
// kova.
std::optional<ViewData> truncate_text_data(std::string_view wire_html, std::string_view url,
                                           const page::StopWhen& stop) noexcept {
  try {
    auto read = wire_view(wire_html, url, stop);
    if (!read) return std::nullopt;
    return as_data(std::move(*read));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kova::provider::news::article
