// The drawn corpus: a document is a sequence of fragments drawn by weight, with an optional run of
// openers put in at a drawn place.
#include "news/news_corpus.hpp"

#include <array>
#include <random>
#include <span>

namespace kova::app::news_corpus {

namespace {

using Rng = std::mt19937_64;

// Every document follows from this value and its index. Changing it, or the length, order or
// entries of a list below, makes the same index give another document, so an index noted from a
// failure no longer finds its markup.
constexpr std::uint64_t kSeed = 0x6e65'7773'636f'7270ULL;

// The engine's own output only (the standard distributions may differ between libraries), so a
// document is the same wherever it is drawn; the slight bias of the modulo does not matter here.
std::size_t below(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }
// The shift leaves 53 random bits, which a double holds exactly. With p = 0.25 the draw succeeds
// for values below 2^51, a quarter of the range; p = 0 never succeeds and p = 1 always does.
bool chance(Rng& rng, double p) { return static_cast<double>(rng() >> 11) < p * 9007199254740992.0; }  // 2^53
// The list must not be empty, since its size is the divisor in below(). An entry that stands twice
// in a list is drawn twice as often.
std::string_view pick(Rng& rng, std::span<const std::string_view> list) { return list[below(rng, list.size())]; }

// Every kind of element the tree builder handles in a way of its own, and a few it does not know.
constexpr std::string_view kElements[] = {
    "html", "head", "body", "frameset", "frame", "table", "caption", "colgroup", "col", "tbody", "thead", "tfoot",
    "tr", "td", "th", "select", "option", "optgroup", "template", "form", "input", "textarea", "button", "a", "b",
    "i", "u", "s", "em", "strong", "font", "big", "small", "tt", "code", "nobr", "p", "div", "span", "li", "ul",
    "ol", "dl", "dd", "dt", "h1", "h3", "pre", "listing", "hr", "br", "img", "image", "isindex", "keygen", "meta",
    "link", "base", "object", "applet", "marquee", "embed", "param", "area", "ruby", "rb", "rt", "rp", "address",
    "center", "menu", "nav", "aside", "main", "figure", "legend", "fieldset", "label", "search", "dialog",
    "details", "summary", "wbr", "sarcasm", "svg", "math", "foreignObject", "desc", "title", "mi", "mo", "mn",
    "ms", "mtext", "annotation-xml", "malignmark", "mglyph", "plaintext",
};

// The elements whose modes and scopes the tree builder keeps: drawn more often.
constexpr std::string_view kStructural[] = {
    "table", "td", "tr", "th", "tbody", "tfoot", "thead", "caption", "colgroup", "col", "select", "option",
    "optgroup", "template", "frameset", "html", "body", "form", "math", "svg", "mtext", "mi", "foreignObject", "desc",
    "title", "annotation-xml encoding=\"text/html\"", "a", "b", "nobr", "textarea", "input type=hidden",
};

// The formatting names a, b and nobr stand twice, so each has 2 chances in 46. Nothing ties an end
// tag to an element that is open, which is how misnested markup comes about.
constexpr std::string_view kEndTags[] = {
    "a", "b", "nobr", "a", "b", "nobr", "i", "p", "br", "table", "td", "tr", "tbody", "caption", "body", "html",
    "form", "template", "select", "option", "svg", "math", "foreignObject", "desc", "title", "annotation-xml",
    "mi", "mtext", "div", "span", "li", "h1", "font", "frameset", "head", "colgroup", "th", "sarcasm", "textarea",
    "script", "style", "em", "marquee", "object", "button", "dd",
};

constexpr std::string_view kAttributes[] = {
    "id=x", "class=\"c\"", "type=hidden", "encoding=\"text/html\"", "encoding=\"application/xhtml+xml\"",
    "xlink:href=\"#a\"", "definitionURL=\"u\"", "color=red", "face=x", "size=3", "href=\"/x\"", "name=n", "id=y",
    "a", "b=''", "xmlns=\"http://www.w3.org/1999/xhtml\"", "xmlns:xlink=\"http://www.w3.org/1999/xlink\"",
    "viewBox=\"0 0 1 1\"", "type=\"text/html\"", "selected", "action=\"/f\"",
};

// What svg and math hold: elements named like the other modes' elements, and the integration
// points through which HTML comes back.
constexpr std::string_view kForeignNamed[] = {
    "td", "tr", "table", "tbody", "thead", "tfoot", "caption", "col", "colgroup", "th", "select", "option",
    "optgroup", "template", "frameset", "html", "body", "head", "p", "b", "a", "nobr", "div", "font", "font color=red",
    "td/", "table/", "select/", "frame", "li", "br", "input", "textarea", "style", "script",
};
constexpr std::string_view kSvgPoints[] = {"foreignObject", "desc", "title", "foreignobject"};
// Some entries carry an attribute after the name; foreign() cuts it off when it writes the end
// tag.
constexpr std::string_view kMathPoints[] = {
    "mi", "mo", "mn", "ms", "mtext", "annotation-xml encoding=\"text/html\"",
    "annotation-xml encoding=\"application/xhtml+xml\"", "annotation-xml", "malignmark", "mglyph", "svg",
};

// The last entry opens a comment without closing it, so it swallows the fragments after it until
// one of them closes it or the document ends.
constexpr std::string_view kComments[] = {
    "<!-- c -->", "<!---->", "<!-->", "<!--->", "<!-- a -- b -->", "<!--!>", "<!x>", "<?pi?>", "</ x>",
    "<!--<td>-->", "<!--",
};
// The NUL entry needs its explicit length: built from the pointer alone, the view would stop at
// the NUL and be empty.
constexpr std::string_view kTexts[] = {
    "x", "foo", "FOO", "ZOO", "how", " ", "\n", "\t", "a b", std::string_view("\0", 1), "\xc3\xa9", "&", "<", "< ",
    "a<b", "\r\n", "</", "<>", "=",
};
// An HTML parser takes these as CDATA sections only inside svg or math and as comments elsewhere.
// They are drawn both in foreign() and as fragments of their own, so both readings occur.
constexpr std::string_view kCdata[] = {
    "<![CDATA[x]]>", "<![CDATA[]]>", "<![CDATA[<td>]]>", "<![CDATA[x", "<![cdata[x]]>", "<![CDATA[]]]>",
};
constexpr std::string_view kReferences[] = {
    "&amp;", "&#x008B;", "&#0;", "&#x110000;", "&#55296;", "&notin;", "&not", "&notit;", "&AMP", "&#x80;",
    "&lt;td&gt;", "&;", "&#", "&#x;", "&nbsp;", "&#X41;", "&#128512;",
};
constexpr std::string_view kDoctypes[] = {
    "<!DOCTYPE html>", "<!doctype html public \"-//W3C//DTD HTML 4.01//EN\">", "<!DOCTYPE>",
};
constexpr std::string_view kRawText[] = {
    "<script>x</script>", "<style>a</style>", "<textarea>t</textarea>", "<title>t</title>", "<xmp><td></xmp>",
    "<noscript><td>", "<iframe><b></iframe>", "<noembed>", "<noframes>x</noframes>",
    "<script><!--<script></script>", "<select><script>x</script></select>", "<template><td></template>",
    "<form><input type=hidden></form>", "<table><form><tr><td>", "<template><template><tr>",
};

constexpr std::string_view kTableContexts[] = {
    "<table>", "<table><td>", "<table><tr>", "<table><caption>", "<table><colgroup>", "<table><tbody>",
    "<template>", "<select>", "<table><select>", "<td>", "<tfoot>",
};

// What a run of openers repeats.
constexpr std::string_view kOpeners[] = {
    "div", "b", "i", "a", "nobr", "span", "table", "td", "tr", "select", "option", "svg", "math", "mi", "mtext",
    "template", "p", "li", "font", "button", "object", "marquee", "frameset", "foreignObject", "desc", "em",
    "sub", "dl", "dd", "ul", "tbody", "caption", "colgroup", "figure", "ruby", "b id=x", "a href=\"/x\"",
};

// Three tags in four get no attributes, the others one to three. Draws are independent, so a tag
// can repeat a name, as with id=x and id=y.
void attributes(Rng& rng, std::string& out) {
  if (!chance(rng, 0.25)) return;
  for (std::size_t n = 1 + below(rng, 3); n > 0; --n) {
    out += ' ';
    out += pick(rng, kAttributes);
  }
}

void start_tag(Rng& rng, std::string& out, std::string_view name) {
  out += '<';
  out += name;
  attributes(rng, out);
  out += chance(rng, 0.05) ? "/>" : ">";
}

void end_tag(std::string& out, std::string_view name) {
  out += "</";
  out += name;
  out += '>';
}

// svg or math, then what it holds: elements named like the other modes' elements, integration
// points, text and CDATA, some closed.
void foreign(Rng& rng, std::string& out) {
  const bool svg = chance(rng, 0.5);
  out += svg ? "<svg>" : "<math>";
  for (std::size_t n = 1 + below(rng, 8); n > 0; --n) {
    // Of 20 values, 0 to 2 give text or CDATA, 3 to 11 an element from kForeignNamed, and 12 to 19
    // an integration point of the root chosen above.
    const std::size_t roll = below(rng, 20);
    if (roll < 3) {
      out += chance(rng, 0.5) ? pick(rng, kTexts) : pick(rng, kCdata);
      continue;
    }
    const std::string_view name =
        roll < 12 ? pick(rng, kForeignNamed) : (svg ? pick(rng, kSvgPoints) : pick(rng, kMathPoints));
    out += '<';
    out += name;
    out += '>';
    // An end tag takes the name only: "font color=red" is closed by "</font>". Without a space
    // find() gives npos and substr() keeps the whole entry.
    if (chance(rng, 0.3)) end_tag(out, name.substr(0, name.find(' ')));
  }
  // Seven times in ten the root stays open, so the fragments that follow can land inside it.
  if (chance(rng, 0.3)) out += svg ? "</svg>" : "</math>";
}

void fragment(Rng& rng, std::string& out) {
  // The weights stand in the order of the cases below: the first is for start tags, the last for
  // the default branch.
  static constexpr std::array<unsigned, 9> kWeights = {22, 12, 18, 10, 4, 4, 6, 4, 10};
  // The loop below has no bound of its own. It ends inside the array because the roll is less than
  // the sum of the weights, so a changed weight must keep this sum equal to the number given to
  // below().
  static_assert(kWeights[0] + kWeights[1] + kWeights[2] + kWeights[3] + kWeights[4] + kWeights[5] + kWeights[6] +
                    kWeights[7] + kWeights[8] == 90);
  // A roll of 40 loses 22, then 12, and the 6 left is under 18, so kind is 2 and foreign() runs.
  std::size_t roll = below(rng, 90);
  std::size_t kind = 0;
  while (roll >= kWeights[kind]) roll -= kWeights[kind++];
  switch (kind) {
    case 0: start_tag(rng, out, chance(rng, 0.5) ? pick(rng, kStructural) : pick(rng, kElements)); break;
    case 1: end_tag(out, pick(rng, kEndTags)); break;
    case 2: foreign(rng, out); break;
    case 3: out += pick(rng, kTexts); break;
    case 4: out += pick(rng, kComments); break;
    case 5: out += pick(rng, kCdata); break;
    case 6: out += pick(rng, kReferences); break;
    case 7: out += pick(rng, kRawText); break;
    default:
      // Foreign content where a table's modes hold.
      out += pick(rng, kTableContexts);
      foreign(rng, out);
      break;
  }
}

// Two kinds, div and b, with a length of 5 give "<div><b><div><b><div>". Nothing is closed, so the
// run builds depth.
std::string opener_run(Rng& rng, std::size_t length) {
  std::array<std::string_view, 3> cycle{};
  const std::size_t kinds = 1 + below(rng, 3);
  // Only the first `kinds` slots are filled; the modulo below keeps the others, which are empty,
  // from being read.
  for (std::size_t k = 0; k < kinds; ++k) cycle[k] = pick(rng, kOpeners);
  std::string run;
  for (std::size_t i = 0; i < length; ++i) {
    run += '<';
    run += cycle[i % kinds];
    run += '>';
  }
  return run;
}

}  // namespace

Drawn draw(std::uint64_t index) {
  // A fresh engine for each index makes documents independent of the order in which they are
  // drawn. Within one, each draw shifts all later ones, so adding, removing or reordering a draw
  // changes the corpus.
  Rng rng(kSeed + index);
  Drawn drawn;
  std::string& out = drawn.html;
  if (chance(rng, 0.15)) out += pick(rng, kDoctypes);
  const std::size_t fragments = 1 + below(rng, 40);
  // One past the last value of i in the loop below, so without a run the position never matches.
  std::size_t run_at = fragments + 1;
  if (chance(rng, 0.45)) {
    drawn.opener_run = 520 + below(rng, 981);
    // The position can equal `fragments`, which puts the run after the last fragment; the loop
    // makes one extra pass for that.
    run_at = below(rng, fragments + 1);
  }
  for (std::size_t i = 0; i <= fragments; ++i) {
    if (i == run_at) out += opener_run(rng, drawn.opener_run);
    if (i < fragments) fragment(rng, out);
  }
  return drawn;
}

// Quotes are left as they are, so the result suits element text and not an attribute value.
std::string xml_escaped(std::string_view html) {
  std::string out;
  out.reserve(html.size() + html.size() / 4);
  for (const char c : html) {
    switch (c) {
      case '<': out += "&lt;"; break;
      // Escaping this too keeps "]]>", which the CDATA entries hold, out of the text, where XML
      // forbids it.
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\t':
      case '\n':
      case '\r': out += c; break;
      default:
        // Where char is signed, the bytes of UTF-8 text such as 0xC3 are negative and would pass
        // as control characters without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          // The ampersand is itself escaped, so the XML reader yields the characters "&#xFFFD;"
          // and leaves the reference for the HTML reader.
          out += "&amp;#xFFFD;";
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace kova::app::news_corpus
