// Headline rating, company-name terms and the symbol tagger.
#include "kova/provider/news/tag.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string_view>

#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::tag {

namespace {

// Rates a headline by whole-word search in two word lists, and finds the symbols a headline and
// summary mention. For the symbols, ticker and title pairs become a map of lower-case terms, and a
// lexicon builds a search automaton over its map once, at construction. Tagging lower-cases
// headline and summary into one text, runs it through the automaton, orders the matches and copies
// out the distinct symbols. A match points to its symbol inside the term map, so that map must
// outlive it. Both symbol searches compare bytes exactly: text and terms must agree in case.
constexpr std::array<std::string_view, 5> kBreakingWords{"breaking", "just in", "flash", "urgent", "alert"};

// Central banks, scheduled data, corporate events and conflict: what moves markets at once.
constexpr std::array<std::string_view, 48> kHighWords{
    // central banks and rates
    "fed", "fomc", "federal reserve", "central bank", "ecb", "boj", "bank of england", "powell", "lagarde",
    "rate cut", "rate hike", "rate decision", "interest rates",
    // data releases
    "cpi", "inflation", "ppi", "payrolls", "nonfarm", "jobs report", "unemployment", "gdp", "retail sales", "pmi",
    "recession",
    // corporate events
    "earnings", "guidance", "profit warning", "merger", "acquisition", "takeover", "buyout", "bankruptcy", "ipo",
    "downgrade", "upgrade", "layoffs", "recall", "sec", "antitrust",
    // conflict and trade
    "war", "invasion", "missile", "sanctions", "attack", "ceasefire", "tariff", "tariffs", "default"};

// Expects `lower` in lower case, as the lists are. A phrase such as "rate cut" matches only with
// its single space in the text.
bool has_any(std::string_view lower, std::span<const std::string_view> words) {
  for (auto w : words) {
    if (find_word(lower, w)) return true;
  }
  return false;
}

// Legal forms and the domicile marks of company registers, dropped from the end of a title.
constexpr std::array<std::string_view, 30> kLegalWords{
    "inc",  "incorporated", "corp", "corporation", "co",   "company", "companies", "ltd", "limited", "plc",
    "llc",  "lp",           "llp",  "sa",          "ag",   "nv",      "se",        "spa", "ab",      "asa",
    "oyj",  "bv",           "gmbh", "kgaa",        "pte",  "bhd",     "de",        "md",  "tbk",     "cv"};

// Words too common to stand for one company on their own.
constexpr std::array<std::string_view, 72> kGenericWords{
    "american",     "united",      "first",        "general",       "national",   "international", "global",
    "capital",      "financial",   "energy",       "group",         "holdings",   "holding",       "bank",
    "trust",        "systems",     "technologies", "technology",    "pharmaceuticals", "therapeutics", "partners",
    "resources",    "industries",  "services",     "solutions",     "china",      "royal",         "realty",
    "properties",   "acquisition", "enterprises",  "communications", "brands",    "digital",       "health",
    "medical",      "bancorp",     "insurance",    "investment",    "investors",  "income",        "fund",
    "equity",       "growth",      "value",        "select",        "strategic",  "premier",       "western",
    "eastern",      "southern",    "northern",     "pacific",       "atlantic",   "central",       "great",
    "north",        "south",       "power",        "mining",        "motors",     "airlines",      "entertainment",
    "media",        "software",    "networks",     "sciences",      "biosciences", "pharma",       "semiconductor",
    "world",        "street"};

// Compares the entire word: "bank" is generic, "banks" is not.
bool is_generic(std::string_view word) {
  return std::find(kGenericWords.begin(), kGenericWords.end(), word) != kGenericWords.end();
}
bool is_legal(std::string_view word) {
  return std::find(kLegalWords.begin(), kLegalWords.end(), word) != kLegalWords.end();
}

// The views point into `text`, which must stay unchanged while they are used. Only the space
// character separates, and runs of spaces or spaces at the ends give no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

// The order of the tests is the ranking: "Flash: CPI rises" holds both "flash" and "cpi" and comes
// out as Breaking. Text with no listed word, empty text included, is Normal.
NewsImpact headline_impact(std::string_view text) {
  const std::string lower = text::to_ascii_lower(text);
  if (has_any(lower, kBreakingWords)) return NewsImpact::Breaking;
  if (has_any(lower, kHighWords)) return NewsImpact::High;
  return NewsImpact::Normal;
}

// Appends to `out` without clearing it. A character of several bytes becomes one space, so the
// result can be shorter than `text` and positions in the two need not agree.
void blank_non_alphanumeric(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    // The range test comes first because the cast to char would cut a larger code point down to
    // some unrelated byte.
    if (c < 0x80 && is_ascii_alnum(static_cast<char>(c))) {
      out.append(text.substr(start, pos - start));
    } else {
      out.push_back(' ');
    }
  }
}

// Earlier matches come first; at the same position the longer term wins, so "example widgets" (15
// bytes) goes before "example" (7 bytes).
bool match_order(const SymbolMatch& a, const SymbolMatch& b) noexcept {
  if (a.position != b.position) return a.position < b.position;
  return a.term_length > b.term_length;
}

// The plain pass: one find_word search of the whole text per term, giving at most one match for
// each, in the map's order. TermAutomaton::matches gives its results in this same order.
std::vector<SymbolMatch> collect_symbol_matches(std::string_view text, const TermMap& terms) {
  std::vector<SymbolMatch> out;
  for (const auto& [term, symbol] : terms) {
    if (auto at = find_word(text, term)) out.push_back({*at, term.size(), &symbol});
  }
  return out;
}

// ---- the one-pass search ----

// An Aho-Corasick automaton over the terms. Each node keeps its outgoing edges sorted by byte
// in one shared array; the root has a full table.
class TermAutomaton {
 public:
  explicit TermAutomaton(TermMap terms) : terms_(std::move(terms)) { build(); }

  const TermMap& terms() const noexcept { return terms_; }

  // Walks the text once, one automaton step per byte, and reports the first accepted whole-word
  // occurrence of each term. The symbol pointers in the result lead into this automaton's own map.
  std::vector<SymbolMatch> matches(std::string_view text) const {
    // Per term met: where its next occurrence may start, and whether it is settled.
    struct Seen {
      std::uint32_t term;
      std::size_t next_allowed;
      bool settled;
    };
    std::vector<Seen> seen;
    std::vector<std::pair<std::uint32_t, SymbolMatch>> found;
    std::int32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      state = step(state, c);
      // A state stands for the longest term prefix that ends at this byte. Shorter terms can end
      // here too, so the out links are followed: after "she", the term "he" is met as well.
      std::int32_t t = nodes_[static_cast<std::size_t>(state)].term >= 0 ? state : nodes_[static_cast<std::size_t>(state)].out;
      while (t >= 0) {
        const Node& n = nodes_[static_cast<std::size_t>(t)];
        const auto term = static_cast<std::uint32_t>(n.term);
        const std::size_t length = n.depth;
        // A node's depth is the byte length of the term it ends. For "cpi" in "us cpi up" the last
        // byte is at i = 5, so the start is 5 + 1 - 3 = 3.
        const std::size_t start = i + 1 - length;
        // A linear search over the terms met so far in this text, not over the entire lexicon.
        auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.term == term; });
        if (it == seen.end()) {
          seen.push_back({term, 0, false});
          it = seen.end() - 1;
        }
        if (!it->settled && start >= it->next_allowed) {
          // The same boundary rule as find_word: the neighbours on both sides must not be ASCII
          // letters or digits, and an end of the text counts as a boundary.
          const bool before_ok = start == 0 || !is_ascii_alnum(text[start - 1]);
          const bool after_ok = i + 1 == text.size() || !is_ascii_alnum(text[i + 1]);
          if (before_ok && after_ok) {
            it->settled = true;
            found.push_back({term, SymbolMatch{start, length, symbols_[term]}});
          } else {
            // Mirrors find_word, which resumes after the end of a refused occurrence. For "us" in
            // "trust us" the one at 2 is refused, the next may start at 4, and the one at 6 is
            // taken.
            it->next_allowed = start + length;
          }
        }
        t = n.out;
      }
    }
    // Term-map order, as the plain pass gives them.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SymbolMatch> out;
    out.reserve(found.size());
    for (const auto& entry : found) out.push_back(entry.second);
    return out;
  }

 private:
  // The node's edges are the `edge_count` entries of `edges_` from `first_edge` on. `fail` leads
  // to the longest proper suffix of the node's path that is also a path from the root, or to the
  // root itself.
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::int32_t fail = 0;
    std::int32_t out = -1;   // nearest node on the fail chain that ends a term
    std::int32_t term = -1;  // the term this node ends
    std::uint32_t depth = 0;
  };
  struct Edge {
    unsigned char byte;
    std::int32_t to;
  };

  // Gives the node reached by byte `c`, or -1 when there is no such edge. The binary search relies
  // on each node's edges being sorted by byte.
  std::int32_t child(std::int32_t node, unsigned char c) const noexcept {
    if (node == 0) return root_[c];
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    const Edge* begin = edges_.data() + n.first_edge;
    const Edge* end = begin + n.edge_count;
    const Edge* e = std::lower_bound(begin, end, c, [](const Edge& x, unsigned char b) { return x.byte < b; });
    return e != end && e->byte == c ? e->to : -1;
  }

  // Drops to ever shorter suffixes until one can be extended by `c`. Each fail link leads to a
  // smaller depth, so the loop ends at the root at the latest, which stays put on a byte that
  // starts no term.
  std::int32_t step(std::int32_t state, unsigned char c) const noexcept {
    for (;;) {
      const std::int32_t next = child(state, c);
      if (next >= 0) return next;
      if (state == 0) return 0;
      state = nodes_[static_cast<std::size_t>(state)].fail;
    }
  }

  // The order of the stages matters: the link stage calls child(), which reads `nodes_`, `edges_`
  // and `root_`, so all three must be filled before it.
  void build() {
    // A plain trie first, children in sorted vectors.
    struct Building {
      std::vector<std::pair<unsigned char, std::int32_t>> kids;
      std::int32_t term = -1;
      std::uint32_t depth = 0;
    };
    std::vector<Building> trie(1);
    std::uint32_t index = 0;
    for (const auto& [term, symbol] : terms_) {
      symbols_.push_back(&symbol);
      // An empty term would end at the root and match everywhere with length 0, so it gets no
      // node. Its symbol and index are still counted, which keeps `symbols_` in step with the term
      // numbers.
      if (!term.empty()) {
        std::int32_t node = 0;
        for (char ch : term) {
          const auto c = static_cast<unsigned char>(ch);
          auto& kids = trie[static_cast<std::size_t>(node)].kids;
          auto it = std::lower_bound(kids.begin(), kids.end(), c,
                                     [](const auto& k, unsigned char b) { return k.first < b; });
          if (it != kids.end() && it->first == c) {
            node = it->second;
          } else {
            const auto fresh = static_cast<std::int32_t>(trie.size());
            // The depth is read and the edge inserted before the push_back below, since growing
            // `trie` may move its elements and leave `kids` and `it` dangling.
            const std::uint32_t depth = trie[static_cast<std::size_t>(node)].depth + 1;
            kids.insert(it, {c, fresh});
            trie.push_back({});
            trie.back().depth = depth;
            node = fresh;
          }
        }
        trie[static_cast<std::size_t>(node)].term = static_cast<std::int32_t>(index);
      }
      ++index;
    }
    nodes_.resize(trie.size());
    for (std::size_t i = 0; i < trie.size(); ++i) {
      // All edges of a node are appended in one go, so they lie side by side and keep the sorted
      // order of `kids`.
      nodes_[i].first_edge = static_cast<std::uint32_t>(edges_.size());
      nodes_[i].edge_count = static_cast<std::uint32_t>(trie[i].kids.size());
      nodes_[i].term = trie[i].term;
      nodes_[i].depth = trie[i].depth;
      for (const auto& [c, to] : trie[i].kids) edges_.push_back({c, to});
    }
    // -1 marks a missing edge; the array's initial 0 would read as an edge to the root.
    root_.fill(-1);
    for (const auto& [c, to] : trie[0].kids) root_[c] = to;
    // Fail and output links, breadth first.
    std::deque<std::int32_t> queue;
    for (const auto& [c, to] : trie[0].kids) {
      nodes_[static_cast<std::size_t>(to)].fail = 0;
      queue.push_back(to);
    }
    // Breadth first, a node's fail link is set before its children are handled, and the shallower
    // node a child falls back to already has its final `out`.
    while (!queue.empty()) {
      const std::int32_t node = queue.front();
      queue.pop_front();
      for (const auto& [c, to] : trie[static_cast<std::size_t>(node)].kids) {
        // Starts from the parent's fail node and goes up its chain until some node has an edge for
        // `c`; with none, the root is the fallback.
        std::int32_t f = nodes_[static_cast<std::size_t>(node)].fail;
        for (;;) {
          const std::int32_t next = child(f, c);
          if (next >= 0 && next != to) {
            f = next;
            break;
          }
          if (f == 0) {
            f = 0;
            break;
          }
          f = nodes_[static_cast<std::size_t>(f)].fail;
        }
        Node& n = nodes_[static_cast<std::size_t>(to)];
        n.fail = f;
        const Node& fn = nodes_[static_cast<std::size_t>(f)];
        // Takes the fail node itself if it ends a term, else that node's own link. With terms
        // "she" and "he", the node for "she" gets the node for "he".
        n.out = fn.term >= 0 ? f : fn.out;
        queue.push_back(to);
      }
    }
  }

  // Must not change after build(): `symbols_` holds addresses of the strings in it.
  TermMap terms_;
  std::vector<const std::string*> symbols_;  // per term, in term order
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::array<std::int32_t, 256> root_{};
};

// Even a lexicon without terms owns an automaton, so the methods below need no null check.
TagLexicon::TagLexicon() : automaton_(std::make_shared<const TermAutomaton>(TermMap{})) {}
TagLexicon::TagLexicon(TermMap terms) : automaton_(std::make_shared<const TermAutomaton>(std::move(terms))) {}

const TermMap& TagLexicon::terms() const noexcept { return automaton_->terms(); }
bool TagLexicon::empty() const noexcept { return automaton_->terms().empty(); }
std::size_t TagLexicon::size() const noexcept { return automaton_->terms().size(); }
std::vector<SymbolMatch> TagLexicon::matches(std::string_view text) const { return automaton_->matches(text); }

// For ticker "ABC" and title "The Example Widgets, Inc." the terms are "example widgets",
// "example", "$abc" and "(abc)". try_emplace keeps the first owner of a term, so the order of
// `pairs` decides between companies that share one.
TagLexicon company_name_terms(std::span<const std::pair<std::string, std::string>> pairs) {
  TermMap terms;
  std::string blanked;
  for (const auto& [ticker_text, title] : pairs) {
    const std::string ticker = text::to_ascii_upper(text::trim(ticker_text));
    if (ticker.empty()) continue;
    // Needed because blank_non_alphanumeric appends. `words` views this buffer, so it must not be
    // touched again until the next pair.
    blanked.clear();
    blank_non_alphanumeric(text::to_ascii_lower(title), blanked);
    auto words = split_words(blanked);
    if (!words.empty() && words.front() == "the") words.erase(words.begin());
    while (!words.empty() && is_legal(words.back())) words.pop_back();
    if (!words.empty()) {
      std::string whole;
      for (auto w : words) {
        if (!whole.empty()) whole.push_back(' ');
        whole.append(w);
      }
      // A name under 4 bytes, or one generic word alone, would tag unrelated text; such a company
      // is still found by its two ticker terms.
      if (whole.size() >= 4 && !(words.size() == 1 && is_generic(whole))) terms.try_emplace(whole, ticker);
      // The first word also stands for the company, but only when it is at least 5 bytes long and
      // not generic.
      if (words.size() > 1 && words.front().size() >= 5 && !is_generic(words.front())) {
        terms.try_emplace(std::string(words.front()), ticker);
      }
    }
    const std::string lower = text::to_ascii_lower(ticker);
    terms.try_emplace("$" + lower, ticker);
    terms.try_emplace("(" + lower + ")", ticker);
  }
  return TagLexicon(std::move(terms));
}

// Punctuation stays, as the "$abc" and "(abc)" terms need it. The line break ends the headline's
// last word and keeps a name of space-joined words from matching across headline and summary;
// headline matches get the lower positions.
std::string tagging_text(std::string_view headline, std::string_view summary) {
  std::string text;
  text.reserve(headline.size() + 1 + summary.size());
  for (char c : headline) text.push_back(text::ascii_lower(c));
  text.push_back('\n');
  for (char c : summary) text.push_back(text::ascii_lower(c));
  return text;
}

// Gives at most six distinct symbols, in order of first mention. The strings are copied, so the
// result does not depend on the lexicon's lifetime.
std::vector<std::string> symbols_of(std::vector<SymbolMatch> matches) {
  std::stable_sort(matches.begin(), matches.end(), match_order);
  std::vector<std::string> symbols;
  for (const auto& m : matches) {
    if (symbols.size() == 6) break;
    if (std::find(symbols.begin(), symbols.end(), *m.symbol) == symbols.end()) symbols.push_back(*m.symbol);
  }
  return symbols;
}

std::vector<std::string> tag_symbols(const TagLexicon& lexicon, std::string_view headline, std::string_view summary) {
  if (lexicon.empty()) return {};
  return symbols_of(lexicon.matches(tagging_text(headline, summary)));
}

}  // namespace kova::provider::news::tag
