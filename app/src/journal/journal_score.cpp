// Journal score card.
#include "journal/journal_score.hpp"

#include <string>

#include <fmt/format.h>

namespace kova::app::journal_score {

namespace {

using kova::Decimal;

// Scores journal statistics on a scale of 0 to 100 and combines them. journal_score hands six
// measures to score_axis with the two values that stand for 0 and 100; score_axis copies the
// measure's sample and refusal and lets axis_score do the arithmetic. An axis without a value
// stays in the list but is left out of the average. The composite then needs at least one scored
// axis and enough closed trades, and otherwise carries a refusal text in place of a value.
Decimal hundredths(std::int64_t n) { return *Decimal::from_scaled(n, 2); }

// Computes (v - zero) / (full - zero) * 100. A win rate of 0.45 between 0.30 and 0.60 gives 50.
// With the ends reversed both differences turn negative, so a drawdown of 0.10 between 0.50 and 0
// gives -0.40 / -0.50, or 80.
std::optional<Decimal> axis_score(Decimal v, Decimal zero, Decimal full) {
  const auto span = full.checked_sub(zero);
  if (!span) return std::nullopt;
  // Equal ends leave no scale to measure on; returning 0 here also keeps the division below from
  // dividing by zero.
  if (span->is_zero()) return Decimal();
  const auto offset = v.checked_sub(zero);
  if (!offset) return std::nullopt;
  auto q = offset->checked_div(*span);
  auto s = q ? q->checked_mul(Decimal(100)) : q;
  if (!s) {
    // Beyond the decimal range the score can only sit at one end of the scale.
    const bool high = (v > zero) == (full > zero);
    return Decimal(high ? 100 : 0);
  }
  Decimal clamped = *s;
  // Clamping comes before rounding, so figures beyond either end land exactly on 0 or 100.
  if (clamped < Decimal()) clamped = Decimal();
  if (clamped > Decimal(100)) clamped = Decimal(100);
  return clamped.round_dp(6);
}

}  // namespace

kova::domain::JournalScoreAxis score_axis(std::string_view key, std::string_view label, const JournalMeasure& raw,
                                          Decimal zero, Decimal full) {
  kova::domain::JournalScoreAxis axis;
  axis.key = std::string(key);
  axis.label = std::string(label);
  axis.raw = raw;
  axis.score.sample = raw.sample;
  axis.score.sufficient = raw.sufficient;
  axis.score.refusal = raw.refusal;
  // Without a raw value the score stays absent, which journal_score tells apart from a score of 0.
  if (raw.value) axis.score.value = axis_score(*raw.value, zero, full);
  return axis;
}

kova::domain::JournalScore journal_score(const ScoreInputs& statistics) {
  using namespace kova::bounded_decimal;  // six scores of at most 100 each
  kova::domain::JournalScore out;
  out.axes = {
      score_axis("winRate", "Win %", statistics.win_rate, hundredths(30), hundredths(60)),
      score_axis("profitFactor", "Profit factor", statistics.profit_factor, Decimal(1), Decimal(2)),
      score_axis("winLoss", "Avg win/loss", statistics.average_win_loss_ratio, Decimal(1), Decimal(2)),
      score_axis("drawdown", "Max drawdown", statistics.max_drawdown, hundredths(50), Decimal(0)),
      score_axis("recovery", "Recovery factor", statistics.recovery_factor, Decimal(0), Decimal(3)),
      score_axis("consistency", "Consistency", statistics.day_win_rate, hundredths(30), hundredths(70)),
  };
  out.axes_total = static_cast<std::uint32_t>(out.axes.size());

  Decimal sum;
  std::uint32_t measured = 0;
  for (const auto& axis : out.axes) {
    // A missing axis must not count as 0, which would drag the average down.
    if (!axis.score.value) continue;
    sum += *axis.score.value;  // six scores of at most 100 each
    ++measured;
  }
  out.axes_measured = measured;

  auto& composite = out.composite;
  composite.sample = statistics.closed_trades;
  // Depends on the number of trades alone, not on how many axes could be scored.
  composite.sufficient = statistics.closed_trades >= kCompositeThreshold;
  // Tested first so that the division in the last branch never sees a zero count.
  if (measured == 0) {
    composite.refusal = "No figure on the record can be scored yet.";
  } else if (statistics.closed_trades < kCompositeThreshold) {
    composite.refusal = fmt::format(
        "A score over {} {} is a confident number about very little. The axes are drawn; the composite waits for {}.",
        statistics.closed_trades, statistics.closed_trades == 1 ? "trade" : "trades", kCompositeThreshold);
  } else {
    // Divides by the axes measured, not by six: scores of 50, 80 and 100 with three axes missing
    // give 230 / 3, or 76.666667.
    composite.value = (sum / Decimal(measured)).round_dp(6);
  }
  return out;
}

}  // namespace kova::app::journal_score
