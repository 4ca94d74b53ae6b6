// The XBRL segment readers: elements with two spellings, attributes, contexts, revenue facts,
// units, presentation links and label linkbases, all by substring search.
#include "kova/provider/edgar/segments.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "kova/provider/edgar/values.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::edgar::segments {

namespace {

// A fixed list keeps the test independent of the locale and well defined for negative char values,
// which std::isspace does not accept.
bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// The texts are matched as prefixes. Where close leaves out the '>', an end tag with white space
// before its '>' still matches, and the leftover '>' is passed over by the next search.
struct Spelling {
  std::string_view open;
  std::string_view close;
};

// Both views point into the searched text and are valid only as long as it is.
struct Element {
  std::string_view tag;      // from the opening text to its '>' inclusive
  std::string_view content;  // between the '>' and the closing text
};

// The next element under either spelling from `pos`; `bounded` asks for white space or '>'
// right after the opening text. `pos` moves past the closing text.
std::optional<Element> next_element(std::string_view text, std::size_t& pos, const std::array<Spelling, 2>& spellings,
                                    bool bounded) {
  // Both spellings are searched from the same position and the nearer hit wins, so elements come
  // back in document order even when a text mixes them. A miss is npos, the largest value, and so
  // never beats a hit.
  std::size_t best = std::string_view::npos;
  std::size_t which = 0;
  for (std::size_t s = 0; s < spellings.size(); ++s) {
    std::size_t at = text.find(spellings[s].open, pos);
    while (at != std::string_view::npos && bounded) {
      const auto after = at + spellings[s].open.size();
      // Without this test "<unit" would also match "<unitNumerator>". A rejected hit moves the
      // search on by one character.
      if (after < text.size() && (ascii_space(text[after]) || text[after] == '>')) break;
      at = text.find(spellings[s].open, at + 1);
    }
    if (at < best) {
      best = at;
      which = s;
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  const auto gt = text.find('>', best + spellings[which].open.size());
  if (gt == std::string_view::npos) return std::nullopt;
  // The closing text must have the same spelling as the opening one. Nesting is not counted: the
  // first closing text after the tag ends the element.
  const auto close = text.find(spellings[which].close, gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // The position changes only on success. After an empty result it stays where it was, so callers
  // must leave their loop then.
  pos = close + spellings[which].close.size();
  return Element{text.substr(best, gt + 1 - best), text.substr(gt + 1, close - gt - 1)};
}

constexpr std::array<Spelling, 2> kContexts{{{"<context", "</context>"}, {"<xbrli:context", "</xbrli:context>"}}};
constexpr std::array<Spelling, 2> kUnits{{{"<unit", "</unit"}, {"<xbrli:unit", "</xbrli:unit"}}};
constexpr std::array<Spelling, 2> kMembers{
    {{"<xbrldi:explicitMember", "</xbrldi:explicitMember"}, {"<explicitMember", "</explicitMember"}}};

struct InstanceContext {
  std::vector<std::pair<std::string, std::string>> members;  // (dimension, member) local names
  // Set only when both a start and an end date were read. A context for a single instant therefore
  // has no period, and parse_revenue_facts skips its facts.
  std::optional<std::pair<domain::Date, domain::Date>> period;
};

// Folds a missing element and an unreadable date into the same empty result, so the caller has one
// case to check.
std::optional<domain::Date> iso_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto date = timetext::parse_date(*text);
  if (!date) return std::nullopt;
  return *date;
}

// Builds the table that parse_revenue_facts uses to resolve each contextRef. The keys and names
// are owned strings, so the map does not depend on the text after it returns.
std::map<std::string, InstanceContext, std::less<>> read_contexts(std::string_view text) {
  std::map<std::string, InstanceContext, std::less<>> contexts;
  std::size_t pos = 0;
  while (auto context = next_element(text, pos, kContexts, true)) {
    auto id = attribute(context->tag, "id");
    if (!id) continue;
    InstanceContext ctx;
    auto start = iso_date(element_text(context->content, "startDate"));
    auto end = iso_date(element_text(context->content, "endDate"));
    if (start && end) ctx.period = std::pair{*start, *end};
    // This position counts within the context's content, separately from pos, which already stands
    // past the whole context.
    std::size_t member_pos = 0;
    while (auto member = next_element(context->content, member_pos, kMembers, false)) {
      auto dimension = attribute(member->tag, "dimension");
      const auto value = text::trim(member->content);
      if (!dimension || value.empty()) continue;
      // Prefixes are dropped on both sides: dimension "us-gaap:ProductOrServiceAxis" with content
      // "abc:WidgetMember" is stored as ("ProductOrServiceAxis", "WidgetMember").
      ctx.members.emplace_back(local_name(*dimension), local_name(value));
    }
    // When an id appears twice, the later context replaces the earlier one.
    contexts.insert_or_assign(std::move(*id), std::move(ctx));
  }
  return contexts;
}

// A scale of 1 to 11 (digits, one leading '+'); anything else is no scale.
std::optional<unsigned> scale_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  // At most three digits are let through, so the sum below cannot exceed 999 and cannot overflow.
  // "+6" gives 6, while "0", "12" and "-3" give no scale, and the caller then uses the value as
  // written.
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned n = 0;
  for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n < 1 || n > 11) return std::nullopt;
  return n;
}

// Orders are kept as whole thousandths so that fractional ones compare exactly: "1.5" becomes 1500
// and "10" becomes 10000. Missing or unreadable text counts as 0.
std::int64_t order_of(const std::optional<std::string>& text) {
  if (!text) return 0;
  const auto trimmed = text::trim(*text);
  double value = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The number must fill the whole text, so "2nd" yields 0 rather than 2.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || std::isnan(value)) return 0;
  const double scaled = std::round(value * 1000.0);
  // Converting a double outside the integer's range is undefined behaviour, so both ends are
  // clamped before the cast.
  if (scaled >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// "x.xsd#abc_WidgetMember" gives "abc_WidgetMember". An href without '#' is returned whole, and
// one that ends in '#' gives an empty string, which callers skip.
std::string fragment_of(std::string_view href) {
  const auto hash = href.rfind('#');
  return std::string(hash == std::string_view::npos ? href : href.substr(hash + 1));
}

}  // namespace

// Cuts after the last ':' or '_', because instances write "abc:WidgetMember" and linkbase
// fragments "abc_WidgetMember". Both become "WidgetMember", which lets names from the two sources
// be compared.
std::string local_name(std::string_view qualified) {
  const auto cut = qualified.find_last_of(":_");
  return std::string(text::trim(cut == std::string_view::npos ? qualified : qualified.substr(cut + 1)));
}

// Works in one pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// '<'. References outside the table are copied unchanged.
std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  static constexpr std::array<std::pair<std::string_view, char>, 6> kRefs{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      bool decoded = false;
      for (const auto& [ref, c] : kRefs) {
        if (text.substr(i).starts_with(ref)) {
          out.push_back(c);
          i += ref.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Returns views into text, in document order. A search for "link:loc" needs white space after the
// name, which keeps out longer names with the same beginning and also tags without attributes.
std::vector<std::string_view> start_tags(std::string_view text, std::string_view qualified_name) {
  const std::string open = "<" + std::string(qualified_name);
  std::vector<std::string_view> tags;
  std::size_t pos = 0;
  for (;;) {
    const auto at = text.find(open, pos);
    if (at == std::string_view::npos) break;
    const auto after = at + open.size();
    if (after >= text.size()) break;
    const auto gt = text.find('>', after);
    if (gt == std::string_view::npos) break;
    if (ascii_space(text[after])) tags.push_back(text.substr(at, gt + 1 - at));
    // The search resumes after the '>' whether or not the tag was accepted.
    pos = gt + 1;
  }
  return tags;
}

// Tries each occurrence of the name until one is really an attribute with a quoted value. The
// result is decoded and owned, and it is empty when no occurrence qualifies or the value has no
// closing quote.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  std::size_t pos = 0;
  for (;;) {
    const auto at = tag.find(name, pos);
    if (at == std::string_view::npos) return std::nullopt;
    // Advancing before the checks ensures that each continue below makes progress.
    pos = at + 1;
    // The name must stand at the start of a word. A search for "label" thus passes over
    // "xlink:label", where a ':' comes before it.
    if (at != 0 && !ascii_space(tag[at - 1]) && tag[at - 1] != '<') continue;
    std::size_t i = at + name.size();
    while (i < tag.size() && ascii_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && ascii_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so it may contain the other kind.
    const auto close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return decode_entities(tag.substr(i + 1, close - i - 1));
  }
}

// Tries the plain spelling in the whole text before the xbrli one, and matches only tags without
// attributes. The text runs to the next '<', so a child element cuts it short. An empty element
// gives an empty string, not a missing value, and entities are left undecoded.
std::optional<std::string> element_text(std::string_view text, std::string_view name) {
  for (const std::string& open : {"<" + std::string(name) + ">", "<xbrli:" + std::string(name) + ">"}) {
    const auto at = text.find(open);
    if (at == std::string_view::npos) continue;
    const auto start = at + open.size();
    const auto lt = text.find('<', start);
    if (lt == std::string_view::npos) continue;
    return std::string(text::trim(text.substr(start, lt - start)));
  }
  return std::nullopt;
}

// Contexts are read first because a fact only names its context by id. Facts are grouped by
// concept, then by prefix, and follow document order only within such a group.
std::vector<domain::RevenueFact> parse_revenue_facts(std::string_view instance) {
  const auto contexts = read_contexts(instance);
  std::vector<domain::RevenueFact> facts;
  for (std::string_view concept_name :
       {"RevenueFromContractWithCustomerExcludingAssessedTax", "RevenueFromContractWithCustomerIncludingAssessedTax",
        "Revenues", "SalesRevenueNet", "SalesRevenueGoodsNet"}) {
    for (std::string_view prefix : {"us-gaap", "ifrs-full"}) {
      const std::string open = "<" + std::string(prefix) + ":" + std::string(concept_name);
      const std::string close = "</" + std::string(prefix) + ":" + std::string(concept_name);
      std::size_t pos = 0;
      for (;;) {
        const auto at = instance.find(open, pos);
        if (at == std::string_view::npos) break;
        const auto after = at + open.size();
        // A longer element name can begin with the same text, so white space must follow the name.
        // The contextRef needed below has to be an attribute anyway.
        if (after >= instance.size() || !ascii_space(instance[after])) {
          pos = at + 1;
          continue;
        }
        const auto gt = instance.find('>', after);
        if (gt == std::string_view::npos) break;
        // Set before the remaining checks, so any of the skips below goes on with the next start
        // tag.
        pos = gt + 1;
        const auto end = instance.find(close, gt + 1);
        if (end == std::string_view::npos) continue;
        const auto tag = instance.substr(at, gt + 1 - at);
        auto context_ref = attribute(tag, "contextRef");
        if (!context_ref) continue;
        const auto ctx = contexts.find(*context_ref);
        // A fact whose context is unknown or has no start and end date is skipped.
        if (ctx == contexts.end() || !ctx->second.period) continue;
        const auto& members = ctx->second.members;
        const auto product = std::find_if(members.begin(), members.end(),
                                          [](const auto& m) { return m.first.ends_with("ProductOrServiceAxis"); });
        // Only facts broken down by product or service are wanted, so a total without that axis is
        // left out.
        if (product == members.end()) continue;
        auto value = parse_decimal_text(text::trim(instance.substr(gt + 1, end - gt - 1)));
        if (!value) continue;
        if (auto scale = scale_of(attribute(tag, "scale"))) {
          using namespace kova::bounded_decimal;  // the scale is at most 11: the factor fits
          // Built by repeated multiplication: a scale of 6 gives 1000000, so a text of 12.5
          // becomes 12500000.
          Decimal factor = Decimal::one();
          for (unsigned i = 0; i < *scale; ++i) factor *= Decimal(10);
          // A scaled amount beyond the decimal range is skipped.
          auto scaled = value->checked_mul(factor);
          if (!scaled) continue;
          value = *scaled;
        }
        // The sign is held in an attribute apart from the number, so a text of 5 with sign "-"
        // becomes -5. An absent sign compares unequal and changes nothing.
        if (attribute(tag, "sign") == std::optional<std::string>("-")) value = -*value;
        domain::RevenueFact fact;
        fact.member = product->second;
        fact.unit_ref = attribute(tag, "unitRef").value_or("");
        fact.value = *value;
        // Counts all dimensions of the context, not just the product one. A fact split by both
        // product and region has 2, which tells it apart from a plain product figure with 1.
        fact.dimension_count = members.size();
        fact.period_start = ctx->second.period->first;
        fact.period_end = ctx->second.period->second;
        facts.push_back(std::move(fact));
      }
    }
  }
  return facts;
}

// The first unit with the wanted id decides the result, and the search does not go on if that unit
// proves unusable. "iso4217:usd" gives "USD", while "shares" is not three characters long and
// gives nothing.
std::optional<std::string> parse_unit_currency(std::string_view instance, std::string_view unit_ref) {
  std::size_t pos = 0;
  while (auto unit = next_element(instance, pos, kUnits, true)) {
    // The attribute is compared as an optional, so a unit without an id never equals the wanted
    // one.
    if (attribute(unit->tag, "id") != std::optional<std::string>(std::string(unit_ref))) continue;
    auto measure = element_text(unit->content, "measure");
    if (!measure) return std::nullopt;
    const auto colon = measure->rfind(':');
    const auto code = colon == std::string::npos ? *measure : measure->substr(colon + 1);
    if (code.size() != 3) return std::nullopt;
    return text::to_ascii_upper(code);
  }
  return std::nullopt;
}

// Rates how likely a presentation block is to be the revenue breakdown by product. A role
// containing "DisaggregationOfRevenueByProduct" earns 10 + 6 + 5 = 21; with three arcs it reaches
// 24, and with a product parent 32.
std::int64_t score_role(std::string_view role, const std::vector<PresentationArc>& arcs) {
  const auto lower = text::to_ascii_lower(role);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  std::int64_t score = 0;
  if (has("disaggregat")) score += 10;
  if (has("revenue") || has("netsales")) score += 6;
  if (has("product") || has("market")) score += 5;
  // Arc parents are compared with their case kept, unlike the role. The bonus is given once,
  // however many arcs qualify.
  const bool product_parent = std::any_of(arcs.begin(), arcs.end(), [](const PresentationArc& a) {
    return a.parent.find("ProductsAndServices") != std::string::npos || a.parent.find("Product") != std::string::npos;
  });
  if (product_parent) score += 8;
  static constexpr std::array<std::pair<std::string_view, int>, 12> kPenalties{{{"geograph", 25},
                                                                                 {"region", 20},
                                                                                 {"country", 20},
                                                                                 {"longlived", 25},
                                                                                 {"concentration", 15},
                                                                                 {"compensation", 30},
                                                                                 {"equity", 15},
                                                                                 {"unearned", 20},
                                                                                 {"deferred", 12},
                                                                                 {"remainingperformance", 20},
                                                                                 {"parenthetical", 10},
                                                                                 {"tables", 8}}};
  // Penalties add up: "DeferredRevenueByCountry" scores 6 - 12 - 20 = -26 before arcs are counted.
  for (const auto& [word, weight] : kPenalties)
    if (has(word)) score -= weight;
  // The arc count adds at most 8, so a long block cannot win by its size alone against strong
  // wording.
  return score + static_cast<std::int64_t>(std::min<std::size_t>(arcs.size(), 8));
}

// Collects the blocks that have member arcs, picks the one score_role rates highest and turns its
// arcs into a flat member list. Nothing is returned when no block scores high enough.
std::optional<RevenuePresentation> parse_presentation(std::string_view linkbase) {
  struct Block {
    std::string role;
    std::vector<PresentationArc> arcs;
  };
  std::vector<Block> blocks;
  std::size_t pos = 0;
  for (;;) {
    const auto open = linkbase.find("<link:presentationLink", pos);
    if (open == std::string_view::npos) break;
    const auto gt = linkbase.find('>', open);
    if (gt == std::string_view::npos) break;
    const auto close = linkbase.find("</link:presentationLink", gt);
    if (close == std::string_view::npos) break;
    // 23 is the length of "</link:presentationLink".
    pos = close + 23;
    auto role = attribute(linkbase.substr(open, gt + 1 - open), "xlink:role");
    if (!role || role->empty()) continue;
    const auto content = linkbase.substr(gt + 1, close - gt - 1);
    // Locators are gathered anew for each block, so a label used again in another block cannot
    // resolve to the wrong element.
    std::map<std::string, std::string> locators;
    for (auto tag : start_tags(content, "link:loc")) {
      auto label = attribute(tag, "xlink:label");
      auto href = attribute(tag, "xlink:href");
      if (!label || !href) continue;
      auto fragment = fragment_of(*href);
      if (!fragment.empty()) locators.insert_or_assign(*label, std::move(fragment));
    }
    Block block{std::move(*role), {}};
    for (auto tag : start_tags(content, "link:presentationArc")) {
      auto from = attribute(tag, "xlink:from");
      auto to = attribute(tag, "xlink:to");
      if (!from || !to) continue;
      const auto source = locators.find(*from);
      const auto target = locators.find(*to);
      // Both ends must resolve, and the child must be a member. Arcs that lead to an axis, a table
      // or a line item drop out here, while the parent may be of any kind.
      if (source == locators.end() || target == locators.end() || !target->second.ends_with("Member")) continue;
      block.arcs.push_back(PresentationArc{local_name(source->second), order_of(attribute(tag, "order")),
                                           local_name(target->second)});
    }
    // A block without member arcs is no candidate, so best->arcs is never empty below.
    if (!block.arcs.empty()) blocks.push_back(std::move(block));
  }
  const Block* best = nullptr;
  std::int64_t best_score = 0;
  for (const auto& block : blocks) {
    const auto score = score_role(block.role, block.arcs);
    // On equal scores the later block wins. The pointer stays valid because blocks is not changed
    // after this point.
    if (best == nullptr || score >= best_score) {
      best = &block;
      best_score = score;
    }
  }
  // A block with neutral wording and 4 arcs scores 4 and is refused, while one with 5 arcs just
  // passes.
  if (best == nullptr || best_score < 5) return std::nullopt;
  // All children are collected before any member is built, since a parent may first appear as a
  // child in a later arc.
  std::set<std::string, std::less<>> targets;
  for (const auto& arc : best->arcs) targets.insert(arc.child);
  RevenuePresentation out;
  out.role = best->role;
  std::set<std::string, std::less<>> listed;
  for (const auto& arc : best->arcs) {
    // A member listed several times keeps the order and parent of its first arc. The output
    // follows the arcs' sequence and is not sorted by order.
    if (!listed.insert(arc.child).second) continue;
    domain::PresentationMember member;
    member.member = arc.child;
    member.order = arc.order;
    // The parent is recorded only if it is itself a listed child. With arcs ProductsDomain to
    // HardwareMember and HardwareMember to PhoneMember, the phone gets HardwareMember as parent
    // and the hardware gets none.
    if (targets.contains(arc.parent)) member.parent = arc.parent;
    out.members.push_back(std::move(member));
  }
  return out;
}

// Strips bracketed endings one after another, then trailing commas: "Widgets, [Member]" becomes
// "Widgets". Each round shortens the text, so the loop ends. A label that is nothing but
// "[Member]" becomes empty.
std::string clean_label(std::string_view label) {
  std::string_view s = text::trim(label);
  for (;;) {
    if (!s.ends_with(']')) break;
    const auto open = s.rfind('[');
    if (open == std::string_view::npos) break;
    s = text::trim_end(s.substr(0, open));
  }
  while (s.ends_with(',')) s.remove_suffix(1);
  return std::string(text::trim(s));
}

// Joins three tables: locator label to member name, arc from locator to resource, and resource
// label to text. They are all read before the join, so the order of elements in the linkbase does
// not matter.
std::map<std::string, std::string> parse_member_labels(std::string_view linkbase) {
  std::map<std::string, std::string> locators;
  for (auto tag : start_tags(linkbase, "link:loc")) {
    auto label = attribute(tag, "xlink:label");
    auto href = attribute(tag, "xlink:href");
    if (!label || !href) continue;
    const auto fragment = fragment_of(*href);
    // The name is shortened here already, so the keys of the result match the member names that
    // parse_presentation and parse_revenue_facts produce.
    if (!fragment.empty()) locators.insert_or_assign(*label, local_name(fragment));
  }
  std::vector<std::pair<std::string, std::string>> arcs;
  for (auto tag : start_tags(linkbase, "link:labelArc")) {
    auto from = attribute(tag, "xlink:from");
    auto to = attribute(tag, "xlink:to");
    if (from && to) arcs.emplace_back(std::move(*from), std::move(*to));
  }
  std::map<std::string, std::pair<int, std::string>> resources;
  std::size_t pos = 0;
  for (;;) {
    const auto at = linkbase.find("<link:label", pos);
    if (at == std::string_view::npos) break;
    const auto after = at + 11;
    // "<link:labelArc" and "<link:labelLink" begin with the same 11 characters, so white space
    // must follow for this to be a label.
    if (after >= linkbase.size() || !ascii_space(linkbase[after])) {
      pos = at + 1;
      continue;
    }
    const auto gt = linkbase.find('>', after);
    if (gt == std::string_view::npos) break;
    const auto close = linkbase.find("</link:label", gt + 1);
    if (close == std::string_view::npos) break;
    pos = close + 12;
    const auto tag = linkbase.substr(at, gt + 1 - at);
    auto label = attribute(tag, "xlink:label");
    if (!label) continue;
    auto role = attribute(tag, "xlink:role");
    if (!role) continue;
    // The kind is the last part of the role path, so a role that ends in "/role/terseLabel" gives
    // "terseLabel".
    const auto slash = role->rfind('/');
    const std::string_view kind = slash == std::string::npos ? std::string_view(*role) : std::string_view(*role).substr(slash + 1);
    // Lower numbers are preferred: terse, then standard, then verbose. Labels in any other role
    // are ignored.
    int priority;
    if (kind == "terseLabel") priority = 0;
    else if (kind == "label") priority = 1;
    else if (kind == "verboseLabel") priority = 2;
    else continue;
    auto text = decode_entities(text::trim(linkbase.substr(gt + 1, close - gt - 1)));
    if (text.empty()) continue;
    // The text is passed as a copy, so it is still intact for the move below when the key already
    // exists. On equal priority the first text stays.
    auto [it, fresh] = resources.try_emplace(*label, priority, text);
    if (!fresh && priority < it->second.first) it->second = {priority, std::move(text)};
  }
  std::map<std::string, std::pair<int, std::string>> members;
  for (const auto& [from, to] : arcs) {
    const auto locator = locators.find(from);
    const auto resource = resources.find(to);
    if (locator == locators.end() || resource == resources.end() || !locator->second.ends_with("Member")) continue;
    auto [it, fresh] = members.try_emplace(locator->second, resource->second);
    // The same preference applies across arcs: if a member has a standard label (1) and a later
    // arc brings a terse one (0), the terse one replaces it.
    if (!fresh && resource->second.first < it->second.first) it->second = resource->second;
  }
  std::map<std::string, std::string> labels;
  // Cleaning comes last, after the choice, so it has no influence on which label wins.
  for (auto& [member, entry] : members) labels.emplace(member, clean_label(entry.second));
  return labels;
}

}  // namespace kova::provider::edgar::segments
