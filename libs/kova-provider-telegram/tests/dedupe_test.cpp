// Near-duplicate removal: normalisation, tokens, the thresholds, the memory, and the indexed
// pass against the plain pairwise pass.
#include <gtest/gtest.h>

#include <random>

#include "kova/provider/telegram/dedupe.hpp"

namespace kova::provider::telegram::dedupe {
namespace {

using namespace std::chrono_literals;

// Sets just the three fields these tests vary; the rest of the item keeps its defaults.
domain::NewsItem item(std::string id, std::string headline, std::string published_at) {
  domain::NewsItem n;
  n.id = std::move(id);
  n.headline = std::move(headline);
  n.published_at = std::move(published_at);
  return n;
}

// Keeps the order of the items, so comparisons through it check the sorting as well as the
// selection.
std::vector<std::string> ids(const std::vector<domain::NewsItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// A fixed starting instant: the tests pass the time in explicitly and move it by adding seconds,
// so they never wait.
const async::Instant t0{std::chrono::hours(1000)};

TEST(NormalizeHeadline, Table) {
  struct Case {
    std::string in, out;
  };
  // The rows pin which tails after a spaced dash go: "Example Wire" and "here's why" are removed,
  // while "2024 outlook" and a tail of six words stay. "World-class" shows that a hyphen without
  // spaces is no separator, and "Straße" that upper-casing may lengthen a word.
  const Case cases[] = {
      {"#FED Fed holds rates steady again", "FED HOLDS RATES STEADY AGAIN"},
      {"Fed holds rates steady again - Example Wire", "FED HOLDS RATES STEADY AGAIN"},
      {"#MARKETS | #FX | Dollar falls against the yen - Example Wire", "DOLLAR FALLS AGAINST THE YEN"},
      {"Stocks rally - here's why", "STOCKS RALLY"},
      {"Stocks rally - 2024 outlook", "STOCKS RALLY - 2024 OUTLOOK"},
      {"World-class results", "WORLD-CLASS RESULTS"},
      {"#BREAKING", ""},
      {"# lonely", "# LONELY"},
      {"A - B - One Two Three Four Five Six", "A - B - ONE TWO THREE FOUR FIVE SIX"},
      {"Straße news \u2014 Wire", "STRASSE NEWS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_headline(c.in), c.out);
  }
}

TEST(HeadlineTokens, StopWordsAndStems) {
  EXPECT_EQ(headline_tokens("DOLLAR FALLS AGAINST THE YEN"),
            (std::vector<std::string>{"DOLLAR", "FALL", "AGAINST", "YEN"}));
  // A final S goes from STOCKS and NEWS but stays on GAS and BOSS. A bare 'S leaves an empty
  // token, which is still listed.
  EXPECT_EQ(headline_tokens("STOCKS NEWS GAS BOSS APPLE'S IT'S 'S"),
            (std::vector<std::string>{"STOCK", "NEW", "GAS", "BOSS", "APPLE", "IT", ""}));
  // A is a stop word and the second B a repeat, so one token remains; repeats do not count towards
  // the sizes the thresholds use.
  EXPECT_EQ(headline_tokens("B A B"), (std::vector<std::string>{"B"}));
}

TEST(DropNearDuplicates, PartExamples) {
  auto memory = empty_memory();
  // The later item is listed first on purpose: the earlier publication time decides which twin
  // survives, not the place in the input.
  auto kept = drop_near_duplicates(memory,
                                   {item("b", "Fed holds rates steady again - Example Wire", "2026-03-05T10:10:00Z"),
                                    item("a", "#FED Fed holds rates steady again", "2026-03-05T10:00:00Z")},
                                   t0);
  EXPECT_EQ(ids(kept), std::vector<std::string>{"a"});
  EXPECT_TRUE(memory.dropped_ids.contains("b"));
  // Sent again without its twin: dropped by its id.
  kept = drop_near_duplicates(memory, {item("b", "Entirely other words here now", "2026-03-05T10:10:00Z")}, t0 + 1s);
  EXPECT_TRUE(kept.empty());
  // 31 minutes apart: both kept.
  auto fresh = empty_memory();
  kept = drop_near_duplicates(fresh,
                              {item("a", "#FED Fed holds rates steady again", "2026-03-05T10:00:00Z"),
                               item("b", "Fed holds rates steady again - Example Wire", "2026-03-05T10:31:00Z")},
                              t0);
  // Results come newest first, so b at 10:31 stands before a at 10:00.
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"b", "a"}));
}

TEST(DropNearDuplicates, Thresholds) {
  struct Case {
    std::string a, b;
    bool duplicate;
  };
  // In the first row the shared part is 4 of 10 distinct tokens, only 0.4, so the overlap of 4 out
  // of 4 alone makes it a duplicate. The last row gives no flag, which leaves it false.
  const Case cases[] = {
      // 4 and 10 tokens sharing 4: overlap 1.0.
      {"alpha beta gamma delta", "alpha beta gamma delta one two three four five six", true},
      // 10 and 10 sharing 8: 0.667 and 0.8.
      {"a1 a2 a3 a4 a5 a6 a7 a8 x1 x2", "a1 a2 a3 a4 a5 a6 a7 a8 y1 y2", false},
      // 10 and 10 sharing 9: 0.818.
      {"a1 a2 a3 a4 a5 a6 a7 a8 a9 x1", "a1 a2 a3 a4 a5 a6 a7 a8 a9 y1", true},
      // 3 tokens each: never compared.
      {"gold hits record", "gold hits record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    // Each row needs its own memory: the rows share the ids "1" and "2", and an id dropped in one
    // would be dropped unseen in the next.
    auto memory = empty_memory();
    const auto kept = drop_near_duplicates(
        memory, {item("1", c.a, "2026-03-05T10:00:00Z"), item("2", c.b, "2026-03-05T10:01:00Z")}, t0);
    EXPECT_EQ(kept.size(), c.duplicate ? 1u : 2u);
  }
}

TEST(DropNearDuplicates, UnknownTimesAndOrder) {
  auto memory = empty_memory();
  // The unparsable time is visited first, so it is kept and the dated twin is dropped.
  const auto kept = drop_near_duplicates(
      memory,
      {item("dated", "Oil prices jump on supply cut", "2026-03-05T10:00:00Z"),
       item("undated", "Oil prices jump on supply cut", "yesterday"),
       item("later", "Completely different story about chips", "2026-03-05T10:00:00Z"),
       item("same", "Another unrelated line about banks", "2026-03-05T09:59:59Z")},
      t0);
  // The undated item leads because the final order compares the time strings, and "yesterday"
  // sorts after any text that starts with "2026".
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"undated", "later", "same"}));
}

TEST(DropNearDuplicates, SharedIdIsRememberedForBoth) {
  auto memory = empty_memory();
  auto kept = drop_near_duplicates(memory,
                                   {item("x", "Copper climbs to two year high", "2026-03-05T10:00:00Z"),
                                    item("x", "Copper climbs to two year high today", "2026-03-05T10:05:00Z")},
                                   t0);
  // One of the two is kept, yet the id they share is remembered as dropped, so the next call
  // refuses even the headline that was kept.
  EXPECT_EQ(kept.size(), 1u);
  kept = drop_near_duplicates(memory, {item("x", "Copper climbs to two year high", "2026-03-05T10:00:00Z")}, t0);
  EXPECT_TRUE(kept.empty());
}

TEST(DropNearDuplicates, MemoryForgetsByAgeAndCount) {
  auto memory = empty_memory();
  // Each call yields one dropped id, the one passed in, since its item is a minute later than its
  // twin.
  const auto twins = [](std::string id) {
    return std::vector{item("keep-" + id, "Miners rally as metals surge again", "2026-03-05T10:00:00Z"),
                       item(id, "Miners rally as metals surge again", "2026-03-05T10:01:00Z")};
  };
  drop_near_duplicates(memory, twins("old"), t0);
  EXPECT_TRUE(memory.dropped_ids.contains("old"));
  // An empty batch still ages the memory, so the two calls pin the limit: an entry lives at 7199
  // seconds and is gone at 7200.
  drop_near_duplicates(memory, {}, t0 + 7199s);
  EXPECT_TRUE(memory.dropped_ids.contains("old"));
  drop_near_duplicates(memory, {}, t0 + 7200s);
  EXPECT_FALSE(memory.dropped_ids.contains("old"));

  auto counted = empty_memory();
  // This makes 4001 drops at the same instant, one more than the memory holds, so id0 leaves by
  // count and not by age. The "keep-" twins must not be remembered: they would fill half the
  // places and push id1 out as well.
  for (int i = 0; i <= 4000; ++i) drop_near_duplicates(counted, twins("id" + std::to_string(i)), t0);
  EXPECT_EQ(counted.dropped_queue.size(), 4000u);
  EXPECT_EQ(counted.dropped_ids.size(), 4000u);
  EXPECT_FALSE(counted.dropped_ids.contains("id0"));
  EXPECT_TRUE(counted.dropped_ids.contains("id1"));
  // The forgotten id is judged afresh.
  const auto kept = drop_near_duplicates(counted, {item("id0", "Fresh words never seen before today", "2026-03-05T12:00:00Z")}, t0);
  EXPECT_EQ(kept.size(), 1u);
}

// The plain pairwise pass of the rule, as a reference for the indexed one.
std::vector<std::string> reference_pass(std::vector<domain::NewsItem> items) {
  // The sort is stable because among equal times the first in the input survives, and that choice
  // shows in the result.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return published_secs(a.published_at) < published_secs(b.published_at);
  });
  struct Sig {
    std::vector<std::string> tokens;
    std::int64_t secs;
  };
  // Holds the signatures of kept items only, so a chain of similar headlines is measured against
  // its survivors and not against dropped members.
  std::vector<Sig> sigs;
  std::vector<domain::NewsItem> kept;
  std::unordered_set<std::string> dropped;
  for (const auto& it : items) {
    if (dropped.contains(it.id)) continue;
    Sig s{headline_tokens(normalize_headline(it.headline)), published_secs(it.published_at)};
    bool dup = false;
    if (s.tokens.size() >= MIN_TOKENS) {
      for (const auto& k : sigs) {
        // A time of 0 seconds counts as unknown and is compared with every other item, however far
        // apart.
        if (!(s.secs == 0 || k.secs == 0 || std::llabs(s.secs - k.secs) <= COMPARE_WINDOW_SECS)) continue;
        if (k.tokens.size() < MIN_TOKENS) continue;
        std::size_t inter = 0;
        // Counting matches gives the size of the intersection only because headline_tokens removes
        // repeats.
        for (const auto& t : s.tokens) inter += std::find(k.tokens.begin(), k.tokens.end(), t) != k.tokens.end();
        const double u = static_cast<double>(s.tokens.size() + k.tokens.size() - inter);
        const double m = static_cast<double>(std::min(s.tokens.size(), k.tokens.size()));
        // Either measure is enough. Both divisors are above zero, since the two token lists have
        // passed the MIN_TOKENS checks.
        if (inter / u >= JACCARD_THRESHOLD || inter / m >= OVERLAP_THRESHOLD) {
          dup = true;
          break;
        }
      }
    }
    if (dup) {
      dropped.insert(it.id);
      continue;
    }
    // Headlines with too few tokens are stored too; the length check in the loop passes over them
    // later.
    sigs.push_back(std::move(s));
    kept.push_back(it);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.published_at > b.published_at; });
  return ids(kept);
}

TEST(DropNearDuplicates, SameResultAsThePairwisePass) {
  // The fixed seed gives the same items on each run, so a mismatch can be repeated.
  std::mt19937 rng(7);
  // So small a vocabulary makes near-duplicates frequent among 600 headlines.
  const std::vector<std::string> words{"fed", "rates", "oil", "jumps", "falls", "stocks", "dollar", "yen", "gold",
                                       "record", "china", "tariffs", "earnings", "beat", "miss", "bank", "the", "of"};
  std::vector<domain::NewsItem> items;
  for (int i = 0; i < 600; ++i) {
    std::string headline;
    // Three to seven words, so some headlines fall below MIN_TOKENS and must be kept without
    // comparison.
    const int n = 3 + static_cast<int>(rng() % 5);
    for (int w = 0; w < n; ++w) headline += (w ? " " : "") + words[rng() % words.size()];
    const int minute = static_cast<int>(rng() % 180);
    // About one item in twenty gets a time that cannot be parsed, mixed with times from 10:00 to
    // 12:59.
    const std::string when = (rng() % 20 == 0) ? std::string("bad")
                                                : "2026-03-05T" + std::to_string(10 + minute / 60) + ":" +
                                                      (minute % 60 < 10 ? "0" : "") + std::to_string(minute % 60) +
                                                      ":00Z";
    // The last 50 items reuse id0 to id49, which brings in the rule that an id already dropped is
    // dropped again.
    items.push_back(item("id" + std::to_string(i % 550), headline, when));
  }
  auto memory = empty_memory();
  EXPECT_EQ(ids(drop_near_duplicates(memory, items, t0)), reference_pass(items));
}

}  // namespace
}  // namespace kova::provider::telegram::dedupe
