// The journal score card: six statistics mapped linearly onto 0 to 100 and averaged into a
// composite once the record holds enough closed trades.
#pragma once

#include <cstdint>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/journal_score.hpp"

namespace kova::app::journal_score {

using kova::domain::JournalMeasure;

// The measures of the journal statistics that the score card reads.
struct ScoreInputs {
  JournalMeasure win_rate;
  JournalMeasure profit_factor;
  JournalMeasure average_win_loss_ratio;
  JournalMeasure max_drawdown;
  JournalMeasure recovery_factor;
  JournalMeasure day_win_rate;
  std::uint32_t closed_trades = 0;
};

inline constexpr std::uint32_t kCompositeThreshold = 20;

kova::domain::JournalScore journal_score(const ScoreInputs& statistics);

// `zero` scores 0 and `full` scores 100 (the drawdown axis has zero > full); clamped to 0..100
// and rounded to 6 places, halves to even.
kova::domain::JournalScoreAxis score_axis(std::string_view key, std::string_view label, const JournalMeasure& raw,
                                          kova::Decimal zero, kova::Decimal full);

}  // namespace kova::app::journal_score
