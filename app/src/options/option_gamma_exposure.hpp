// The numeric core of the gamma exposure view: dealer gamma, delta, charm and vanna exposure per
// strike, their totals, levels, smoothed profiles, the gamma flip and the straddle's expected move.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kova/domain/option_chain.hpp"
#include "kova/domain/option_visuals.hpp"
#include "options/option_strike_rows.hpp"

namespace kova::app::option_visuals {

inline constexpr std::size_t kWallCount = 3;
inline constexpr int kFlipSteps = 80;

// One contract prepared for the exposure figures; quoted greeks are the fallback without an IV.
struct GammaInput {
  double strike = 0;
  double open_interest = 0;
  double implied_volatility = 0;
  double days = 0;
  double gamma = 0;
  double delta = 0;
  std::uint8_t side = 0;  // 0 call, 1 put
};

struct ExposureGreeks {
  double gamma = 0;
  double delta = 0;
  double charm = 0;
  double vanna = 0;
};

std::vector<GammaInput> gamma_inputs(std::span<const domain::OptionChain> chains);
ExposureGreeks exposure_greeks(const GammaInput& input, double price);
std::vector<GammaStrikeRow> gamma_strike_rows(std::span<const GammaInput> inputs, double spot,
                                              domain::OptionDealerConvention convention);
domain::GammaExposureTotals gamma_totals(std::span<const GammaStrikeRow> rows);
domain::GammaLevels gamma_levels(std::span<const GammaStrikeRow> rows, double spot);
domain::GammaExposureProfiles gamma_profiles(std::span<const GammaStrikeRow> window);
std::optional<double> gamma_flip(std::span<const GammaInput> inputs, double spot,
                                 domain::OptionDealerConvention convention);
std::optional<domain::ExpectedMove> expected_move(const domain::OptionChain& chain, double spot);
// Rows of largest |netGex| (not zero, not NaN), at most three; ties keep strike order.
std::vector<GammaStrikeRow> gamma_walls(std::span<const GammaStrikeRow> rows);
// Largest |callGex|, |putGex| or |netGex| of the rows, at least 1.
double max_absolute_exposure(std::span<const GammaStrikeRow> rows);
// Share (percent) of open interest in the nearest expiry; none without open interest.
std::optional<double> percent_open_interest_expiring(std::span<const GammaInput> inputs);

domain::GammaExposureRow gamma_row_decimals(const GammaStrikeRow& row);
std::vector<domain::GammaExposureRow> gamma_rows_decimals(std::span<const GammaStrikeRow> rows);

}  // namespace kova::app::option_visuals
