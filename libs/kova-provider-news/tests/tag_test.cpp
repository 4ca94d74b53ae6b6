// Headline rating, company-name terms and the symbol tagger.
#include "kova/provider/news/tag.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kova::provider::news::tag {
namespace {

// These tests pin down how news text becomes an impact rating and a short list of symbols. The
// rating is checked on its own; the other cases follow a term from punctuation blanking, through
// the terms derived from company names and tickers, to the ranked symbols of a headline and
// summary. Two searches are held to the same answers: collect_symbol_matches, the plain pass over
// a TermMap, and TagLexicon::matches, the one-pass form. Fixed cases set the boundary rules, and
// random ones then compare the two searches match by match.
TEST(HeadlineImpact, KeywordTables) {
  for (const char* breaking : {"BREAKING: markets fall", "Just in - oil jumps", "Flash: yen", "Urgent update on",
                               "Alert: halt"}) {
    SCOPED_TRACE(breaking);
    EXPECT_EQ(headline_impact(breaking), NewsImpact::Breaking);
  }
  const char* high[] = {"fed", "FOMC", "federal reserve", "central bank", "ECB", "BoJ", "Bank of England", "Powell",
                        "Lagarde", "rate cut", "rate hike", "rate decision", "interest rates", "CPI", "inflation",
                        "PPI", "payrolls", "nonfarm", "jobs report", "unemployment", "GDP", "retail sales", "PMI",
                        "recession", "earnings", "guidance", "profit warning", "merger", "acquisition", "takeover",
                        "buyout", "bankruptcy", "IPO", "downgrade", "upgrade", "layoffs", "recall", "SEC",
                        "antitrust", "war", "invasion", "missile", "sanctions", "attack", "ceasefire", "tariff",
                        "tariffs", "default"};
  // The words around the keyword carry no rating themselves, so High has to come from the word
  // under test. The list mixes cases on purpose, as in "fed" and "FOMC".
  for (const char* word : high) {
    SCOPED_TRACE(word);
    EXPECT_EQ(headline_impact(std::string("Stocks and ") + word + " today"), NewsImpact::High);
  }
  EXPECT_EQ(headline_impact("Breaking: Fed cuts rates"), NewsImpact::Breaking);  // breaking wins
  EXPECT_EQ(headline_impact("Fedex ships more parcels"), NewsImpact::Normal);    // whole words only
  // "Warehouse" begins with "war" and "software" contains it, yet neither counts. "update" alone
  // is not breaking either, although "Urgent update on" is.
  EXPECT_EQ(headline_impact("Warehouse software update"), NewsImpact::Normal);
  EXPECT_EQ(headline_impact(""), NewsImpact::Normal);
}

TEST(BlankNonAlphanumeric, OneSpacePerCharacter) {
  std::string out = ">";
  // The result is appended, so the ">" already in the buffer stays. The accented letter takes two
  // bytes in UTF-8 but leaves a single space.
  blank_non_alphanumeric("at&t caf\u00e9", out);
  EXPECT_EQ(out, ">at t caf ");
}

TEST(CompanyNameTerms, TermsFromTitlesAndTickers) {
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"AAPL", "Apple Inc."},
      {"JPM", "JPMorgan Chase & Co"},
      {"F", "Ford Motor Co"},
      {"KO", "The Coca-Cola Company"},
      {"GS", "Goldman Sachs Group Inc /DE/"},
      {"UAL", "United Airlines Holdings, Inc."},
      {"XAPL", "Apple Inc"},  // a later pair does not take a term over
      {"", "Nameless Corp"},
      {"GNRL", "General"},
  };
  const TagLexicon lexicon = company_name_terms(pairs);
  // "jpmorgan" and "goldman" also stand alone, while "ford" and "united" do not. "General" yields
  // just its two ticker forms, and the pair with an empty ticker yields nothing. Endings such as
  // "Inc" and "/DE/", and the leading "The", are gone.
  const TermMap expected{
      {"apple", "AAPL"},          {"$aapl", "AAPL"},           {"(aapl)", "AAPL"},
      {"jpmorgan chase", "JPM"},  {"jpmorgan", "JPM"},         {"$jpm", "JPM"},
      {"(jpm)", "JPM"},           {"ford motor", "F"},         {"$f", "F"},
      {"(f)", "F"},               {"coca cola", "KO"},         {"$ko", "KO"},
      {"(ko)", "KO"},             {"goldman sachs group", "GS"}, {"goldman", "GS"},
      {"$gs", "GS"},              {"(gs)", "GS"},              {"united airlines holdings", "UAL"},
      {"$ual", "UAL"},            {"(ual)", "UAL"},            {"$xapl", "XAPL"},
      {"(xapl)", "XAPL"},         {"$gnrl", "GNRL"},           {"(gnrl)", "GNRL"},
  };
  // Comparing whole maps makes an unwanted extra term fail as well as a missing one.
  EXPECT_EQ(lexicon.terms(), expected);
}

TEST(CollectSymbolMatches, EdgeCases) {
  const TermMap terms{{"apple", "AAPL"}, {"apple inc", "AAPL"}, {"Micro", "MSFT"}, {"", "X"},
                      {"a very long term that never fits", "L"}};
  struct Case {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> matches;  // position, length in term order
  };
  // Positions and lengths are in bytes: the accented letter before "apple" fills bytes 0 and 1, so
  // the match is at 2. In "pineapple, then apple-led" the first "apple" follows a letter and is
  // rejected, and the search goes on to the one at 16.
  const Case cases[] = {
      {"apples fall", {}},
      {"1apple", {}},
      {"apple's rally", {{0, 5}}},
      {"pineapple, then apple-led", {{16, 5}}},
      {"\u00e9apple", {{2, 5}}},
      {"micro", {}},  // upper-case terms never match lower-cased text
      {"apple inc rises", {{0, 5}, {0, 9}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = collect_symbol_matches(c.text, terms);
    // The sizes must agree before the loop indexes both lists, hence ASSERT instead of EXPECT.
    ASSERT_EQ(found.size(), c.matches.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].position, c.matches[i].first);
      EXPECT_EQ(found[i].term_length, c.matches[i].second);
    }
    EXPECT_EQ(TagLexicon(terms).matches(c.text).size(), found.size());
  }
  EXPECT_TRUE(collect_symbol_matches("apple", TermMap{}).empty());
}

TEST(TagSymbols, OrderDedupeAndLimit) {
  const TagLexicon lexicon(TermMap{{"apple", "AAPL"},
                                   {"apple bank", "APBK"},
                                   {"$aapl", "AAPL"},
                                   {"tesla", "TSLA"},
                                   {"a1", "A1"},
                                   {"b1", "B1"},
                                   {"c1", "C1"},
                                   {"d1", "D1"},
                                   {"e1", "E1"}});
  // The longer term at the same place comes first; a symbol found twice is taken once.
  EXPECT_EQ(tag_symbols(lexicon, "Apple Bank and $AAPL", "apple again"), (std::vector<std::string>{"APBK", "AAPL"}));
  EXPECT_EQ(tag_symbols(lexicon, "Tesla", "then Apple"), (std::vector<std::string>{"TSLA", "AAPL"}));
  // Seven terms occur but six symbols come back, so the last one, AAPL, is cut. The order is that
  // of the text, not that of the map, where "a1" would come first.
  EXPECT_EQ(tag_symbols(lexicon, "e1 d1 c1 b1 a1 tesla apple", ""),
            (std::vector<std::string>{"E1", "D1", "C1", "B1", "A1", "TSLA"}));
  EXPECT_TRUE(tag_symbols(lexicon, "Nothing here", "").empty());
  EXPECT_TRUE(tag_symbols(TagLexicon{}, "Apple", "").empty());
  // Headline and summary do not run together into one word.
  EXPECT_EQ(tag_symbols(lexicon, "tes", "la"), std::vector<std::string>{});
}

// The one-pass search gives what the plain per-term pass gives, on texts and terms drawn from a
// small alphabet so that overlaps, repeats and rejected occurrences are common.
TEST(TagSymbols, OnePassEqualsThePlainPass) {
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(20261218);
  const std::string alphabet = "ab .1-$(";
  auto draw = [&](std::size_t min_len, std::size_t max_len) {
    std::uniform_int_distribution<std::size_t> len(min_len, max_len);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string s(len(rng), ' ');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    TermMap terms;
    const int count = 1 + round % 40;
    // Short draws repeat, and try_emplace then keeps the first symbol, so count is an upper bound
    // on the terms. Length 0 lets the empty term in, and i % 7 makes several terms share a symbol.
    for (int i = 0; i < count; ++i) terms.try_emplace(draw(0, 5), "S" + std::to_string(i % 7));
    const TagLexicon lexicon(terms);
    for (int t = 0; t < 10; ++t) {
      const std::string text = draw(0, 60);
      const auto plain = collect_symbol_matches(text, lexicon.terms());
      const auto fast = lexicon.matches(text);
      ASSERT_EQ(fast.size(), plain.size()) << text;
      for (std::size_t i = 0; i < plain.size(); ++i) {
        // Matches are compared index by index, so the two searches must agree on order too, not
        // just on the set found.
        ASSERT_EQ(fast[i].position, plain[i].position) << text;
        ASSERT_EQ(fast[i].term_length, plain[i].term_length) << text;
        ASSERT_EQ(fast[i].symbol, plain[i].symbol) << text;
      }
    }
  }
}

}  // namespace
}  // namespace kova::provider::news::tag
