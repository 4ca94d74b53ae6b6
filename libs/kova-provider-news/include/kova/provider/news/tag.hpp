// Headline rating and symbol tagging: the keyword impact of a headline, the company-name terms
// built from (ticker, company title) pairs, and the tagger that finds those terms in a story.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/enums/news.hpp"

namespace kova::provider::news::tag {

using domain::NewsImpact;

// "breaking" for a whole-word breaking keyword of the lower-cased text, else "high" for a
// central-bank, data-release, corporate-event or conflict keyword, else "normal".
NewsImpact headline_impact(std::string_view text);

// Appends each ASCII letter or digit unchanged and one space for any other character.
void blank_non_alphanumeric(std::string_view text, std::string& out);

// Term text -> symbol, ordered by the term's bytes.
using TermMap = std::map<std::string, std::string, std::less<>>;

// Where a term occurs as a whole word in the ASCII-lower-cased text.
struct SymbolMatch {
  std::size_t position = 0;
  std::size_t term_length = 0;
  const std::string* symbol = nullptr;  // into the term map
};

// Rule of the order: earlier position first, then the longer term; a stable sort keeps the rest.
bool match_order(const SymbolMatch& a, const SymbolMatch& b) noexcept;

// The plain pass: one whole-word search per term, in term order.
std::vector<SymbolMatch> collect_symbol_matches(std::string_view text, const TermMap& terms);

class TermAutomaton;

// The company-name terms of the tagger, with a search structure built once over them. Shared
// and immutable once built; copies share the structure.
class TagLexicon {
 public:
  TagLexicon();
  explicit TagLexicon(TermMap terms);

  const TermMap& terms() const noexcept;
  bool empty() const noexcept;
  std::size_t size() const noexcept;

  // Equal in result to collect_symbol_matches over terms(), found in one pass over the text.
  std::vector<SymbolMatch> matches(std::string_view text) const;

 private:
  std::shared_ptr<const TermAutomaton> automaton_;
};

// (ticker, company title) pairs to terms: the title's words (leading "the" and trailing legal
// words dropped) as one term when it is not a lone generic word of 4+ bytes, its first word
// when that is 5+ bytes and not generic, and "$ticker" and "(ticker)"; the first pair keeps a term.
TagLexicon company_name_terms(std::span<const std::pair<std::string, std::string>> pairs);

// Up to six symbols named by the headline and the summary, earliest and longest match first.
std::vector<std::string> tag_symbols(const TagLexicon& lexicon, std::string_view headline, std::string_view summary);

// The text tag_symbols searches: both texts ASCII-lower-cased, joined by a line feed.
std::string tagging_text(std::string_view headline, std::string_view summary);

// Up to six distinct symbols of the matches after ordering them.
std::vector<std::string> symbols_of(std::vector<SymbolMatch> matches);

}  // namespace kova::provider::news::tag
