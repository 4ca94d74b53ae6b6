// Journal score card.
#include <gtest/gtest.h>

#include <string>

#include "journal/journal_score.hpp"

namespace {

using namespace kova::app::journal_score;
using kova::Decimal;

// The text must be a valid decimal, since the parse result is dereferenced directly.
Decimal dec(const char* text) { return *Decimal::parse(text); }

// Builds an input measure under the rule that 20 samples suffice; the default of 25 clears it. A
// null value stands for a figure that could not be worked out and brings the refusal text with it,
// independently of the sample.
JournalMeasure measure(const char* value, std::uint32_t sample = 25) {
  JournalMeasure m;
  if (value) m.value = dec(value);
  m.sample = sample;
  m.sufficient = sample >= 20;
  if (!value) m.refusal = "No closed trades in this window.";
  return m;
}

// Gives the text as scored, without normalizing, so trailing zeros would show up in a comparison.
std::string score(const kova::domain::JournalScoreAxis& axis) {
  return axis.score.value ? axis.score.value->to_string() : "none";
}

TEST(JournalScore, AxisScores) {
  struct Case {
    const char* measure;
    const char* zero;
    const char* full;
    const char* expected;
  };
  // The score is the position between the zero and full marks, times 100 and held to 0..100: 0.45
  // between 0.30 and 0.60 is 0.15 / 0.30 = 50. Marks may run downwards, for figures where less is
  // better: 0.1 from 0.50 to 0 is 0.4 / 0.5 = 80. Equal marks leave no span to divide by and score
  // 0, as in the last row.
  const Case cases[] = {
      {"0.45", "0.30", "0.60", "50"},      {"0.75", "0.30", "0.60", "100"},   {"0.2", "0.30", "0.60", "0"},
      {"0.4", "0.30", "0.60", "33.333333"}, {"0.1", "0.50", "0", "80"},       {"0.6", "0.50", "0", "0"},
      {"0", "0.50", "0", "100"},           {"4.5", "0", "3", "100"},         {"1.5", "0", "3", "50"},
      {"7", "2", "2", "0"},
  };
  for (const auto& c : cases) {
    // Names the row's input in a failure, as all rows share the same assertions.
    SCOPED_TRACE(c.measure);
    const auto axis = score_axis("k", "Label", measure(c.measure), dec(c.zero), dec(c.full));
    ASSERT_TRUE(axis.score.value);
    // Normalizing drops trailing zeros, so "50" matches whatever scale the division left.
    EXPECT_EQ(axis.score.value->normalized().to_string(), c.expected);
  }
  // 0.35 of 0.3 to 0.6 is 16.666666..., rounded half to even at 6 places.
  EXPECT_EQ(score(score_axis("k", "L", measure("0.35"), dec("0.3"), dec("0.6"))), "16.666667");
}

TEST(JournalScore, UnscoredAxisKeepsItsSample) {
  ScoreInputs in;
  in.win_rate = measure("0.45");
  // The one axis without a value; its sample of 3 differs from the default 25, so the checks below
  // can tell that it was carried over.
  in.profit_factor = measure(nullptr, 3);
  in.average_win_loss_ratio = measure("2");
  in.max_drawdown = measure("0.5");
  in.recovery_factor = measure("1.5");
  in.day_win_rate = measure("0.5");
  in.closed_trades = 20;
  const auto s = journal_score(in);
  ASSERT_EQ(s.axes.size(), 6U);
  const auto& pf = s.axes[1];
  EXPECT_EQ(pf.key, "profitFactor");
  EXPECT_EQ(pf.label, "Profit factor");
  EXPECT_FALSE(pf.score.value);
  EXPECT_EQ(pf.score.sample, 3U);
  EXPECT_FALSE(pf.score.sufficient);
  EXPECT_EQ(pf.score.refusal, "No closed trades in this window.");
  // The raw measure is passed through whole, so the refusal and sample can still be shown beside
  // the missing score.
  EXPECT_EQ(pf.raw, in.profit_factor);
  // An axis without a value is left out of the mean's divisor and not counted as 0: 250 / 5 = 50,
  // where dividing by 6 would give 41.67.
  EXPECT_EQ(s.axes_measured, 5U);
  EXPECT_EQ(s.axes_total, 6U);
  // 50, 100, 0, 50, 50: mean 50.
  ASSERT_TRUE(s.composite.value);
  EXPECT_EQ(s.composite.value->normalized().to_string(), "50");
  EXPECT_FALSE(s.composite.refusal);
  EXPECT_TRUE(s.composite.sufficient);
  // The composite's sample is the number of closed trades, not the 25 of the single measures.
  EXPECT_EQ(s.composite.sample, 20U);
  // Axis order, keys and labels are all pinned, since the axes are addressed by position.
  const char* keys[] = {"winRate", "profitFactor", "winLoss", "drawdown", "recovery", "consistency"};
  const char* labels[] = {"Win %", "Profit factor", "Avg win/loss", "Max drawdown", "Recovery factor", "Consistency"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s.axes[i].key, keys[i]);
    EXPECT_EQ(s.axes[i].label, labels[i]);
  }
}

TEST(JournalScore, Composite) {
  // Half of the axes are enough for a composite: (50 + 100 + 0) / 3 = 50.
  ScoreInputs three;
  three.win_rate = measure("0.45");        // 50
  three.profit_factor = measure("2.5");    // 100
  three.average_win_loss_ratio = measure("0.5");  // 0
  three.max_drawdown = measure(nullptr);
  three.recovery_factor = measure(nullptr);
  three.day_win_rate = measure(nullptr);
  three.closed_trades = 20;
  auto s = journal_score(three);
  EXPECT_EQ(s.axes_measured, 3U);
  EXPECT_EQ(s.composite.value->normalized().to_string(), "50");

  // Same axes, one trade under the limit of 20: the composite is withheld although its mean could
  // be worked out.
  three.closed_trades = 19;
  s = journal_score(three);
  EXPECT_FALSE(s.composite.value);
  EXPECT_FALSE(s.composite.sufficient);
  EXPECT_EQ(s.composite.sample, 19U);
  EXPECT_EQ(s.composite.refusal,
            "A score over 19 trades is a confident number about very little. The axes are drawn; the composite waits "
            "for 20.");
  // One trade takes the singular "trade" in the message.
  three.closed_trades = 1;
  EXPECT_EQ(journal_score(three).composite.refusal,
            "A score over 1 trade is a confident number about very little. The axes are drawn; the composite waits for "
            "20.");

  ScoreInputs none;
  // Enough trades but no axis with a value. The trade count alone decides sufficiency, so it stays
  // true while the value is refused with a different message.
  none.closed_trades = 40;
  s = journal_score(none);
  EXPECT_EQ(s.axes_measured, 0U);
  EXPECT_FALSE(s.composite.value);
  EXPECT_TRUE(s.composite.sufficient);
  EXPECT_EQ(s.composite.refusal, "No figure on the record can be scored yet.");
}

TEST(JournalScore, JsonForm) {
  kova::domain::JournalScore s;
  // A sample of 10 is marked insufficient yet the axis is still scored: (0.4 - 0.3) / 0.3 gives
  // 33.333333. The limit of 20 trades withholds the composite, not the axes.
  s.axes = {score_axis("winRate", "Win %", measure("0.4", 10), dec("0.3"), dec("0.6"))};
  s.axes_measured = 1;
  s.composite.refusal = "r";
  // Decimals are written as strings and absent values as explicit nulls. The axesTotal of 6 is the
  // struct's default, as the test does not set it.
  EXPECT_EQ(kova::json::to_json(s),
            R"({"axes":[{"key":"winRate","label":"Win %","raw":{"value":"0.4","sample":10,"sufficient":false,)"
            R"("refusal":null},"score":{"value":"33.333333","sample":10,"sufficient":false,"refusal":null}}],)"
            R"("composite":{"value":null,"sample":0,"sufficient":false,"refusal":"r"},"axesMeasured":1,"axesTotal":6})");
}

}  // namespace
