// The study registry: 97 rows in a fixed order.
#include <algorithm>

#include "kova/indicators/engine.hpp"
#include "studies.hpp"

namespace kova::indicators {
namespace {

// Ties each study id to its level values, its compute function and two further settings in one
// compile-time table. A level array comes first because its row refers to it by name, and the
// array, the function and the id share one suffix, as in kLevels_rsi, study_rsi and "rsi".
// study_registry hands out the whole table as a view, while is_known_study only searches its ids;
// neither runs a study. Everything here is constant, so there is no state to set up and no order
// in which the two must be called.
constexpr double kLevels_rsi[] = {30.0, 70.0};
// A single level at zero is not the same as no levels: this array has one element, while rows such
// as "dm" and "atr" pass {} and have none. A study without levels gets no array here, since
// standard C++ has no zero-length arrays.
constexpr double kLevels_macd[] = {0.0};
constexpr double kLevels_stochastic[] = {20.0, 80.0};
constexpr double kLevels_stoch_rsi[] = {20.0, 80.0};
constexpr double kLevels_momentum[] = {0.0};
constexpr double kLevels_roc[] = {0.0};
// The one pair listed from high to low, so code that walks the levels cannot take the first as the
// lower bound. The values are negative because Williams %R conventionally runs from -100 to 0.
constexpr double kLevels_williams_r[] = {-20.0, -80.0};
constexpr double kLevels_awesome[] = {0.0};
constexpr double kLevels_cci[] = {-100.0, 100.0};
constexpr double kLevels_cmo[] = {-50.0, 50.0};
constexpr double kLevels_connors_rsi[] = {30.0, 70.0};
constexpr double kLevels_fisher[] = {0.0};
constexpr double kLevels_ultimate[] = {30.0, 70.0};
constexpr double kLevels_tsi[] = {0.0};
constexpr double kLevels_smi_ergodic[] = {0.0};
constexpr double kLevels_rvi[] = {0.0};
constexpr double kLevels_price_osc[] = {0.0};
constexpr double kLevels_acc_osc[] = {0.0};
constexpr double kLevels_majority_rule[] = {0.0};
constexpr double kLevels_rank_corr[] = {0.0};
constexpr double kLevels_adx[] = {25.0};
constexpr double kLevels_aroon[] = {50.0};
constexpr double kLevels_vortex[] = {1.0};
constexpr double kLevels_trix[] = {0.0};
constexpr double kLevels_kst[] = {0.0};
constexpr double kLevels_dpo[] = {0.0};
constexpr double kLevels_coppock[] = {0.0};
constexpr double kLevels_mass_index[] = {27.0};
constexpr double kLevels_chop[] = {38.2, 61.8};
constexpr double kLevels_chop_zone[] = {0.0};
constexpr double kLevels_trend_strength[] = {0.0};
constexpr double kLevels_linreg_slope[] = {0.0};
// These are fractions, not percentages. In the usual %B formula, (price - lower) / (upper -
// lower), 0 is the lower band and 1 the upper: with bands at 90 and 110, a price of 105 gives 15 /
// 20 = 0.75, between the two levels.
constexpr double kLevels_bb_pctb[] = {0.0, 1.0};
constexpr double kLevels_chaikin_vol[] = {0.0};
constexpr double kLevels_rel_vol_idx[] = {40.0, 60.0};
constexpr double kLevels_cmf[] = {0.0};
constexpr double kLevels_chaikin_osc[] = {0.0};
constexpr double kLevels_mfi[] = {20.0, 80.0};
constexpr double kLevels_eom[] = {0.0};
constexpr double kLevels_force_index[] = {0.0};
constexpr double kLevels_klinger[] = {0.0};
constexpr double kLevels_net_volume[] = {0.0};
constexpr double kLevels_vol_osc[] = {0.0};
constexpr double kLevels_acc_swing[] = {0.0};

// Fields are filled by position: id, levels, compute function, an optional number and a flag. The
// last two go together in every row: the flag is true exactly where a number is given, as in
// "macd" with 100 and true, and false beside std::nullopt, as in "bb". Levels appear only in rows
// whose flag is true, though such a row may have none, as "obv" shows. Keep to this when adding a
// row, because the compiler checks none of it. As a constexpr array it is ready before any dynamic
// initialisation runs.
constexpr StudyDefinition kRegistry[] = {
    {"sma20", {}, study_sma20, std::nullopt, false},
    {"sma50", {}, study_sma50, std::nullopt, false},
    {"sma200", {}, study_sma200, std::nullopt, false},
    {"ema20", {}, study_ema20, std::nullopt, false},
    {"ema50", {}, study_ema50, std::nullopt, false},
    {"ema200", {}, study_ema200, std::nullopt, false},
    {"dema", {}, study_dema, std::nullopt, false},
    {"tema", {}, study_tema, std::nullopt, false},
    {"wma", {}, study_wma, std::nullopt, false},
    {"hma", {}, study_hma, std::nullopt, false},
    {"alma", {}, study_alma, std::nullopt, false},
    {"smma", {}, study_smma, std::nullopt, false},
    {"lsma", {}, study_lsma, std::nullopt, false},
    {"kama", {}, study_kama, std::nullopt, false},
    {"mcgd", {}, study_mcgd, std::nullopt, false},
    {"vwma", {}, study_vwma, std::nullopt, false},
    {"vwap", {}, study_vwap, std::nullopt, false},
    {"gmma", {}, study_gmma, std::nullopt, false},
    {"ma_cross", {}, study_ma_cross, std::nullopt, false},
    {"ema_cross", {}, study_ema_cross, std::nullopt, false},
    {"ma_ema_cross", {}, study_ma_ema_cross, std::nullopt, false},
    {"rsi", kLevels_rsi, study_rsi, 80, true},
    {"macd", kLevels_macd, study_macd, 100, true},
    {"stochastic", kLevels_stochastic, study_stochastic, 80, true},
    {"stoch_rsi", kLevels_stoch_rsi, study_stoch_rsi, 80, true},
    {"momentum", kLevels_momentum, study_momentum, 80, true},
    {"roc", kLevels_roc, study_roc, 80, true},
    {"williams_r", kLevels_williams_r, study_williams_r, 80, true},
    {"awesome", kLevels_awesome, study_awesome, 80, true},
    {"cci", kLevels_cci, study_cci, 80, true},
    {"cmo", kLevels_cmo, study_cmo, 80, true},
    {"connors_rsi", kLevels_connors_rsi, study_connors_rsi, 80, true},
    {"fisher", kLevels_fisher, study_fisher, 80, true},
    {"ultimate", kLevels_ultimate, study_ultimate, 80, true},
    {"tsi", kLevels_tsi, study_tsi, 80, true},
    {"smi_ergodic", kLevels_smi_ergodic, study_smi_ergodic, 80, true},
    {"rvi", kLevels_rvi, study_rvi, 80, true},
    {"price_osc", kLevels_price_osc, study_price_osc, 80, true},
    {"acc_osc", kLevels_acc_osc, study_acc_osc, 80, true},
    {"majority_rule", kLevels_majority_rule, study_majority_rule, 60, true},
    {"rank_corr", kLevels_rank_corr, study_rank_corr, 80, true},
    {"adx", kLevels_adx, study_adx, 80, true},
    {"dm", {}, study_dm, 80, true},
    {"aroon", kLevels_aroon, study_aroon, 80, true},
    {"vortex", kLevels_vortex, study_vortex, 80, true},
    {"trix", kLevels_trix, study_trix, 80, true},
    {"kst", kLevels_kst, study_kst, 80, true},
    {"dpo", kLevels_dpo, study_dpo, 80, true},
    {"coppock", kLevels_coppock, study_coppock, 80, true},
    {"mass_index", kLevels_mass_index, study_mass_index, 80, true},
    {"chop", kLevels_chop, study_chop, 80, true},
    {"chop_zone", kLevels_chop_zone, study_chop_zone, 60, true},
    {"trend_strength", kLevels_trend_strength, study_trend_strength, 80, true},
    {"linreg_slope", kLevels_linreg_slope, study_linreg_slope, 80, true},
    {"atr", {}, study_atr, 80, true},
    {"bb_pctb", kLevels_bb_pctb, study_bb_pctb, 80, true},
    {"bb_width", {}, study_bb_width, 80, true},
    {"std_dev", {}, study_std_dev, 80, true},
    {"std_error", {}, study_std_error, 80, true},
    {"hist_vol", {}, study_hist_vol, 80, true},
    {"chaikin_vol", kLevels_chaikin_vol, study_chaikin_vol, 80, true},
    {"vol_cc", {}, study_vol_cc, 80, true},
    {"vol_ohlc", {}, study_vol_ohlc, 80, true},
    {"vol_zt_cc", {}, study_vol_zt_cc, 80, true},
    {"rel_vol_idx", kLevels_rel_vol_idx, study_rel_vol_idx, 80, true},
    {"obv", {}, study_obv, 80, true},
    {"acc_dist", {}, study_acc_dist, 80, true},
    {"cmf", kLevels_cmf, study_cmf, 80, true},
    {"chaikin_osc", kLevels_chaikin_osc, study_chaikin_osc, 80, true},
    {"mfi", kLevels_mfi, study_mfi, 80, true},
    {"eom", kLevels_eom, study_eom, 80, true},
    {"force_index", kLevels_force_index, study_force_index, 80, true},
    {"pvt", {}, study_pvt, 80, true},
    {"klinger", kLevels_klinger, study_klinger, 80, true},
    {"net_volume", kLevels_net_volume, study_net_volume, 80, true},
    {"vol_osc", kLevels_vol_osc, study_vol_osc, 80, true},
    {"acc_swing", kLevels_acc_swing, study_acc_swing, 80, true},
    {"bb", {}, study_bb, std::nullopt, false},
    {"donchian", {}, study_donchian, std::nullopt, false},
    {"keltner", {}, study_keltner, std::nullopt, false},
    {"env", {}, study_env, std::nullopt, false},
    {"price_channel", {}, study_price_channel, std::nullopt, false},
    {"std_error_bands", {}, study_std_error_bands, std::nullopt, false},
    {"ma_channel", {}, study_ma_channel, std::nullopt, false},
    {"ichimoku", {}, study_ichimoku, std::nullopt, false},
    {"psar", {}, study_psar, std::nullopt, false},
    {"supertrend", {}, study_supertrend, std::nullopt, false},
    {"alligator", {}, study_alligator, std::nullopt, false},
    {"pivot", {}, study_pivot, std::nullopt, false},
    {"52wk", {}, study_52wk, std::nullopt, false},
    {"chande_kroll", {}, study_chande_kroll, std::nullopt, false},
    {"zigzag", {}, study_zigzag, std::nullopt, false},
    {"williams_fractal", {}, study_williams_fractal, std::nullopt, false},
    {"avg_price", {}, study_avg_price, std::nullopt, false},
    {"median_price", {}, study_median_price, std::nullopt, false},
    {"typical_price", {}, study_typical_price, std::nullopt, false},
    {"vol_profile", {}, study_vol_profile, std::nullopt, false},
};

// Stops the build when a row is added or dropped without changing the count here. It does not
// notice two rows swapped or an id used twice, so order and uniqueness rest on whoever edits the
// table.
static_assert(std::size(kRegistry) == 97);

}  // namespace

// The span takes its length from the array and copies nothing. It stays valid for the whole run
// because the array has static storage, and callers can read the rows but not change them.
std::span<const StudyDefinition> study_registry() { return kRegistry; }

// Says only that a row exists, not that the study will give output for some bars: "psar" is known,
// yet study_psar returns none for fewer than two rows.
bool is_known_study(std::string_view id) {
  // Compares whole ids with case, so "rsi" matches and "RSI" does not. The scan stops at the first
  // match: "sma20" takes one comparison, "vol_profile" or an unknown id takes all 97.
  return std::any_of(std::begin(kRegistry), std::end(kRegistry), [&](const StudyDefinition& row) { return row.id == id; });
}

}  // namespace kova::indicators
