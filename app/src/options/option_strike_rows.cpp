#include "options/option_strike_rows.hpp"

namespace kova::app::option_visuals {

bool strike_in_range(double strike, double spot, unsigned window_pct) noexcept {
  if (!(spot > 0)) return true;
  const double pct = static_cast<double>(window_pct) / 100.0;
  return (1.0 - pct) * spot <= strike && strike <= spot * (1.0 + pct);
}

std::vector<GammaStrikeRow> gamma_rows_in_window(std::span<const GammaStrikeRow> rows, double spot,
                                                 unsigned window_pct) {
  std::vector<GammaStrikeRow> out;
  for (const GammaStrikeRow& row : rows) {
    if (!strike_in_range(row.strike, spot, window_pct)) continue;
    if (!std::isfinite(row.call_gex) || !std::isfinite(row.put_gex) || !std::isfinite(row.net_gex)) continue;
    const bool no_exposure = row.call_gex == 0 && row.put_gex == 0 && row.net_gex == 0;
    if (no_exposure && !(row.call_open_interest > 0) && !(row.put_open_interest > 0)) continue;
    out.push_back(row);
  }
  return out;
}

}  // namespace kova::app::option_visuals
