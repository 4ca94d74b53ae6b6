// The shared text rules: fingerprint, whole-word search and the address helpers.
#include "kova/provider/news/text_rules.hpp"

#include <gtest/gtest.h>

namespace kova::provider::news {
namespace {

TEST(HeadlineFingerprint, KnownValuesAndNormalisation) {
  EXPECT_EQ(headline_fingerprint("Fed holds rates steady"), "5da8bd549e41c3a1");
  EXPECT_EQ(headline_fingerprint("Apple beats estimates \u2014 as iPhone sales jump!"), "a3cb0aec9390adaa");
  // White space of any kind and case do not change the id.
  EXPECT_EQ(headline_fingerprint("  FED\tholds \n rates\u00a0steady "), "5da8bd549e41c3a1");
  EXPECT_EQ(headline_fingerprint("").size(), 16u);
}

TEST(HeadlineFingerprint, AHeadlineWithALetterOrDigitKeepsItsIdWhateverTheLink) {
  EXPECT_EQ(headline_fingerprint("Fed holds rates steady", "https://a.example/1"), "5da8bd549e41c3a1");
  EXPECT_EQ(headline_fingerprint("Fed holds rates steady", "https://b.example/2"), "5da8bd549e41c3a1");
  EXPECT_EQ(headline_fingerprint("2.5% \u2192 3.0%", "https://a.example/1"),
            headline_fingerprint("2.5% \u2192 3.0%", "https://b.example/2"));
}

TEST(HeadlineFingerprint, HeadlinesWithoutALetterAreToldApartByTheirOtherCharactersAndLink) {
  const std::string unreadable = "\uFFFD\uFFFD\uFFFD \uFFFD\uFFFD";
  // Once every such headline had the id of nothing at all.
  EXPECT_NE(headline_fingerprint(unreadable, "https://a.example/1"), "cbf29ce484222325");
  EXPECT_NE(headline_fingerprint(unreadable, "https://a.example/1"), headline_fingerprint(unreadable, "https://a.example/2"));
  EXPECT_NE(headline_fingerprint("+++", "https://a.example/1"), headline_fingerprint("!!!", "https://a.example/1"));
  EXPECT_NE(headline_fingerprint("\u2014 \u2014", "https://a.example/1"), headline_fingerprint("\u2014\u2014", "https://a.example/1"));
  // The same story read twice keeps one id: white space as everywhere, the link trimmed.
  EXPECT_EQ(headline_fingerprint(" +++\t!!! ", "https://a.example/1"), headline_fingerprint("+++ !!!", " https://a.example/1\n"));
  EXPECT_EQ(headline_fingerprint("+++", "https://a.example/1").size(), 16u);
  EXPECT_EQ(headline_fingerprint("+++"), headline_fingerprint("+++", ""));
}

TEST(HeadlineFingerprint, OnlyTheFirstEightyKeptCharactersCount) {
  const std::string eighty(80, 'a');
  EXPECT_EQ(headline_fingerprint(eighty + " tail one"), headline_fingerprint(eighty + " tail two"));
  EXPECT_NE(headline_fingerprint(std::string(78, 'a') + " x"), headline_fingerprint(std::string(78, 'a') + " y"));
}

TEST(FingerprintChars, KeepsLettersDigitsAndSpaces) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"a - b", 80, "a  b"},                      // a lone hyphen leaves two spaces
      {"caf\u00e9 \u0663\u0664!", 80, "caf\u00e9 \u0663\u0664"},  // accented letters and other digits stay
      {"x\ty", 80, "xy"},                         // other white space is dropped
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      {"\u2160 \u00bd", 80, "\u2160 \u00bd"},     // Nl and No count as alphanumeric
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fingerprint_chars(c.in, c.limit), c.out);
  }
}

TEST(FindWord, WholeWordOccurrences) {
  struct Case {
    std::string text;
    std::string word;
    std::optional<std::size_t> at;
  };
  const Case cases[] = {
      {"apple pie", "apple", 0},
      {"pineapple apple", "apple", 10},
      {"apples and apple", "apple", 11},
      {"1apple apple", "apple", 7},
      {"apple's rally", "apple", 0},
      {"apple-led", "apple", 0},
      {"x.apple", "apple", 2},
      {"\u00e9apple\u00e9", "apple", 2},  // non-ASCII neighbours are boundaries
      {"Apple", "apple", std::nullopt},     // exact bytes
      {"apple", "", std::nullopt},
      {"app", "apple", std::nullopt},
      {"ba.a.a", "a.a", std::nullopt},  // the occurrence inside a rejected one is not considered
      {"b a.a.a", "a.a", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.word);
    EXPECT_EQ(find_word(c.text, c.word), c.at);
  }
}

TEST(UrlAuthority, CutsAndLowerCases) {
  struct Case {
    std::string url;
    std::string authority;
  };
  const Case cases[] = {
      {"https://WWW.Example.COM/path?q", "www.example.com"},
      {"http://user:pw@Host:8080/x", "user:pw@host:8080"},
      {"example.com/feed", "example.com"},
      {"https://host?x=1", "host"},
      {"https://host#frag", "host"},
      {"https://", ""},
      {"", ""},
      {"https://h\u00c9st/", "h\u00c9st"},  // only ASCII capitals change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_authority(c.url), c.authority);
  }
}

TEST(RegistrableDomain, LastLabelsAndKnownSuffixes) {
  struct Case {
    std::string host;
    std::string domain;
  };
  const Case cases[] = {
      {"www.bbc.co.uk", "bbc.co.uk"},
      {"feeds.bbci.co.uk", "bbci.co.uk"},
      {"news.example.com", "example.com"},
      {"www.www.Example.com", "example.com"},
      {"WWW.example", "www.example"},  // "www." is matched case-sensitively, before lower-casing
      {"www.example", "example"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"a.b.smh.com.au", "smh.com.au"},
      {"x.gov.uk", "x.gov.uk"},
      {"co.uk", "co.uk"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(registrable_domain(c.host), c.domain);
  }
}

TEST(CollapseWhiteSpace, OneSpaceBetweenWords) {
  EXPECT_EQ(collapse_white_space("  a \t\n b\u00a0\u2003c  "), "a b c");
  EXPECT_EQ(collapse_white_space(" \n "), "");
}

// Each ill-formed sequence one U+FFFD (its maximal subpart, as the Encoding Standard's decoder
// writes it), then the cut at a character boundary.
TEST(KeptText, WellFormedAndCutAtACharacter) {
  const struct {
    std::string_view text;
    std::size_t max_bytes;
    std::string_view kept;
  } kCases[] = {
      {"plain", 100, "plain"},
      {"a\xc7}", 100, "a\uFFFD}"},                     // the parser's byte for &#11111111111
      {"\xf0\x9f\x98!", 100, "\uFFFD!"},                // a sequence cut short is one
      {"\xe0\x80\x80", 100, "\uFFFD\uFFFD\uFFFD"},      // an overlong form is one each
      {"\xed\xa0\x80", 100, "\uFFFD\uFFFD\uFFFD"},      // a surrogate is one each
      {"\xff\xfe", 100, "\uFFFD\uFFFD"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\u20ac"},        // never half a character
      {"\xe2\x82\xac\xe2\x82\xac", 6, "\u20ac\u20ac"},
      {"ab\xc7", 4, "ab"},                              // the replacement counts as written
      {"ab\xc7", 5, "ab\uFFFD"},
      {"abc", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kept_text(c.text, c.max_bytes), c.kept);
  }
}

}  // namespace
}  // namespace kova::provider::news
