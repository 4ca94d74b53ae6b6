// The study functions, one per registry id.
#pragma once

#include <optional>
#include <span>

#include "kova/indicators/engine.hpp"

namespace kova::indicators {

std::optional<StudyOutput> study_sma20(std::span<const BarRow> rows);
std::optional<StudyOutput> study_sma50(std::span<const BarRow> rows);
std::optional<StudyOutput> study_sma200(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ema20(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ema50(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ema200(std::span<const BarRow> rows);
std::optional<StudyOutput> study_dema(std::span<const BarRow> rows);
std::optional<StudyOutput> study_tema(std::span<const BarRow> rows);
std::optional<StudyOutput> study_wma(std::span<const BarRow> rows);
std::optional<StudyOutput> study_hma(std::span<const BarRow> rows);
std::optional<StudyOutput> study_alma(std::span<const BarRow> rows);
std::optional<StudyOutput> study_smma(std::span<const BarRow> rows);
std::optional<StudyOutput> study_lsma(std::span<const BarRow> rows);
std::optional<StudyOutput> study_kama(std::span<const BarRow> rows);
std::optional<StudyOutput> study_mcgd(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vwma(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vwap(std::span<const BarRow> rows);
std::optional<StudyOutput> study_gmma(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ma_cross(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ema_cross(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ma_ema_cross(std::span<const BarRow> rows);
std::optional<StudyOutput> study_rsi(std::span<const BarRow> rows);
std::optional<StudyOutput> study_macd(std::span<const BarRow> rows);
std::optional<StudyOutput> study_stochastic(std::span<const BarRow> rows);
std::optional<StudyOutput> study_stoch_rsi(std::span<const BarRow> rows);
std::optional<StudyOutput> study_momentum(std::span<const BarRow> rows);
std::optional<StudyOutput> study_roc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_williams_r(std::span<const BarRow> rows);
std::optional<StudyOutput> study_awesome(std::span<const BarRow> rows);
std::optional<StudyOutput> study_cci(std::span<const BarRow> rows);
std::optional<StudyOutput> study_cmo(std::span<const BarRow> rows);
std::optional<StudyOutput> study_connors_rsi(std::span<const BarRow> rows);
std::optional<StudyOutput> study_fisher(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ultimate(std::span<const BarRow> rows);
std::optional<StudyOutput> study_tsi(std::span<const BarRow> rows);
std::optional<StudyOutput> study_smi_ergodic(std::span<const BarRow> rows);
std::optional<StudyOutput> study_rvi(std::span<const BarRow> rows);
std::optional<StudyOutput> study_price_osc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_acc_osc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_majority_rule(std::span<const BarRow> rows);
std::optional<StudyOutput> study_rank_corr(std::span<const BarRow> rows);
std::optional<StudyOutput> study_adx(std::span<const BarRow> rows);
std::optional<StudyOutput> study_dm(std::span<const BarRow> rows);
std::optional<StudyOutput> study_aroon(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vortex(std::span<const BarRow> rows);
std::optional<StudyOutput> study_trix(std::span<const BarRow> rows);
std::optional<StudyOutput> study_kst(std::span<const BarRow> rows);
std::optional<StudyOutput> study_dpo(std::span<const BarRow> rows);
std::optional<StudyOutput> study_coppock(std::span<const BarRow> rows);
std::optional<StudyOutput> study_mass_index(std::span<const BarRow> rows);
std::optional<StudyOutput> study_chop(std::span<const BarRow> rows);
std::optional<StudyOutput> study_chop_zone(std::span<const BarRow> rows);
std::optional<StudyOutput> study_trend_strength(std::span<const BarRow> rows);
std::optional<StudyOutput> study_linreg_slope(std::span<const BarRow> rows);
std::optional<StudyOutput> study_atr(std::span<const BarRow> rows);
std::optional<StudyOutput> study_bb_pctb(std::span<const BarRow> rows);
std::optional<StudyOutput> study_bb_width(std::span<const BarRow> rows);
std::optional<StudyOutput> study_std_dev(std::span<const BarRow> rows);
std::optional<StudyOutput> study_std_error(std::span<const BarRow> rows);
std::optional<StudyOutput> study_hist_vol(std::span<const BarRow> rows);
std::optional<StudyOutput> study_chaikin_vol(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vol_cc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vol_ohlc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vol_zt_cc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_rel_vol_idx(std::span<const BarRow> rows);
std::optional<StudyOutput> study_obv(std::span<const BarRow> rows);
std::optional<StudyOutput> study_acc_dist(std::span<const BarRow> rows);
std::optional<StudyOutput> study_cmf(std::span<const BarRow> rows);
std::optional<StudyOutput> study_chaikin_osc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_mfi(std::span<const BarRow> rows);
std::optional<StudyOutput> study_eom(std::span<const BarRow> rows);
std::optional<StudyOutput> study_force_index(std::span<const BarRow> rows);
std::optional<StudyOutput> study_pvt(std::span<const BarRow> rows);
std::optional<StudyOutput> study_klinger(std::span<const BarRow> rows);
std::optional<StudyOutput> study_net_volume(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vol_osc(std::span<const BarRow> rows);
std::optional<StudyOutput> study_acc_swing(std::span<const BarRow> rows);
std::optional<StudyOutput> study_bb(std::span<const BarRow> rows);
std::optional<StudyOutput> study_donchian(std::span<const BarRow> rows);
std::optional<StudyOutput> study_keltner(std::span<const BarRow> rows);
std::optional<StudyOutput> study_env(std::span<const BarRow> rows);
std::optional<StudyOutput> study_price_channel(std::span<const BarRow> rows);
std::optional<StudyOutput> study_std_error_bands(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ma_channel(std::span<const BarRow> rows);
std::optional<StudyOutput> study_ichimoku(std::span<const BarRow> rows);
std::optional<StudyOutput> study_psar(std::span<const BarRow> rows);
std::optional<StudyOutput> study_supertrend(std::span<const BarRow> rows);
std::optional<StudyOutput> study_alligator(std::span<const BarRow> rows);
std::optional<StudyOutput> study_pivot(std::span<const BarRow> rows);
std::optional<StudyOutput> study_52wk(std::span<const BarRow> rows);
std::optional<StudyOutput> study_chande_kroll(std::span<const BarRow> rows);
std::optional<StudyOutput> study_zigzag(std::span<const BarRow> rows);
std::optional<StudyOutput> study_williams_fractal(std::span<const BarRow> rows);
std::optional<StudyOutput> study_avg_price(std::span<const BarRow> rows);
std::optional<StudyOutput> study_median_price(std::span<const BarRow> rows);
std::optional<StudyOutput> study_typical_price(std::span<const BarRow> rows);
std::optional<StudyOutput> study_vol_profile(std::span<const BarRow> rows);

}  // namespace kova::indicators
