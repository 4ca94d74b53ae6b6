/*
 * Turns option chains into dealer exposure figures per strike and the summaries drawn from them.
 * gamma_inputs flattens the chains into plain doubles first; exposure_greeks then values each
 * input at a given spot, and gamma_strike_rows merges the results into one row per strike. Totals,
 * levels, profiles and walls read such rows, whereas gamma_flip goes back to the inputs because it
 * must revalue them at other spots, and expected_move works from a single chain's last prices.
 * Nothing is kept between calls. Sums run in double and are rounded to Decimal only when a result
 * is filled in.
 */
#include "options/option_gamma_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "options/option_pricing.hpp"
#include "options/option_strike_flow.hpp"

namespace kova::app::option_visuals {

namespace {

using domain::OptionDealerConvention;

constexpr double kMultiplier = 100;
// Strike rows are divided by this, so their exposures are in millions; gamma_total_at leaves it
// out, so the two are not on the same scale.
constexpr double kMillion = 1'000'000;
constexpr double kMinDays = 0.0833;  // a contract expiring today counts this much of a day
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Keeps a quoted greek without a finite double value from spreading NaN or infinity into the sums
// it enters.
double finite_or_zero(const Decimal& d) {
  const double v = d.to_f64();
  return std::isfinite(v) ? v : 0;
}

// Calls count positive under "longCalls"; "flipped" reverses both sides.
double gamma_sign(const GammaInput& input, OptionDealerConvention convention) {
  const double h = convention == OptionDealerConvention::Flipped ? -1 : 1;
  return input.side == 0 ? h : -h;
}

// Signed gamma exposure of the inputs for a 1 % move (the 0.01), as if the underlying stood at
// price. Gamma is worked out anew for that price with the contract's volatility held fixed; an
// input without a volatility keeps its quoted gamma, so only the squared price changes its share.
double gamma_total_at(std::span<const GammaInput> inputs, double price, OptionDealerConvention convention) {
  double total = 0;
  for (const GammaInput& input : inputs) {
    // The negated comparison skips a NaN open interest as well as zero.
    if (!(input.open_interest > 0)) continue;
    total += input.open_interest * exposure_greeks(input, price).gamma * price * price * 0.01 * kMultiplier *
             gamma_sign(input, convention);
  }
  return total;
}

std::optional<Decimal> strike_of(const GammaStrikeRow* row) {
  if (!row) return std::nullopt;
  return decimal6_or_zero(row->strike);
}

// Largest score among rows that qualify; a later row wins ties.
template <class Score>
const GammaStrikeRow* last_largest(std::span<const GammaStrikeRow> rows, Score score) {
  const GammaStrikeRow* best = nullptr;
  double best_score = 0;
  for (const GammaStrikeRow& row : rows) {
    const auto s = score(row);
    if (!s) continue;
    // The null test admits the first qualifying row whatever its score. The result points into
    // rows, so it is valid only as long as the caller's storage.
    if (!best || *s >= best_score) best = &row, best_score = *s;
  }
  return best;
}

double round_cents(double v) { return std::round(v * 100) / 100; }

// Weights each row 1/2 and its two neighbours 1/4; a missing neighbour at either end is replaced
// by the row's own value. Values 4, 8, 0 become 5, 5, 2. Neighbours are taken by position, so the
// rows must be in strike order.
std::vector<domain::ExposurePoint> smoothed(std::span<const GammaStrikeRow> rows, double GammaStrikeRow::*column) {
  std::vector<domain::ExposurePoint> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double v = rows[i].*column;
    const double before = i == 0 ? v : rows[i - 1].*column;
    const double after = i + 1 == rows.size() ? v : rows[i + 1].*column;
    out.push_back({decimal6_or_zero(rows[i].strike), decimal6_or_zero((0.5 * v + 0.25 * before) + 0.25 * after)});
  }
  return out;
}

// Largest magnitude among the points, but not below floor before rounding.
Decimal scale_of(const std::vector<domain::ExposurePoint>& points, double floor) {
  double largest = floor;
  for (const auto& p : points) largest = std::max(largest, std::fabs(p.value.to_f64()));
  return decimal6_or_zero(largest);
}

}  // namespace

std::vector<GammaInput> gamma_inputs(std::span<const domain::OptionChain> chains) {
  std::vector<GammaInput> inputs;
  const auto add = [&](const domain::OptionContract& c, const domain::OptionChain& chain) {
    GammaInput in;
    in.strike = c.strike.to_f64();
    // A zero, negative or NaN strike drops the contract here, since the later logarithm of price
    // over strike needs a positive one.
    if (!(in.strike > 0)) return;
    in.open_interest = std::max(c.open_interest.to_f64(), 0.0);
    // A missing or non-positive volatility stays 0, which is the signal for exposure_greeks to use
    // the quoted greeks.
    if (c.implied_volatility && c.implied_volatility->to_f64() > 0) in.implied_volatility = c.implied_volatility->to_f64();
    // A contract whose own day count is 0 takes the chain's.
    in.days = c.dte != 0 ? c.dte : chain.dte;
    if (c.greeks) {
      in.gamma = finite_or_zero(c.greeks->gamma);
      in.delta = finite_or_zero(c.greeks->delta);
    }
    in.side = c.side == domain::OptionContractSide::Call ? 0 : 1;
    inputs.push_back(in);
  };
  for (const auto& chain : chains) {
    for (const auto& c : chain.calls) add(c, chain);
    for (const auto& c : chain.puts) add(c, chain);
  }
  return inputs;
}

// Black-Scholes greeks at price, without a dividend yield. Without a usable volatility or price it
// returns the quoted gamma and delta with zero charm and vanna, so such a contract still counts
// towards gamma and delta exposure.
ExposureGreeks exposure_greeks(const GammaInput& input, double price) {
  // The floor keeps t above zero on expiry day; otherwise the divisions by root_t below would blow
  // up.
  const double t = std::max(input.days, kMinDays) / 365.0;
  const double sigma = input.implied_volatility;
  if (!(sigma > 0 && price > 0 && input.strike > 0 && t > 0)) return {input.gamma, input.delta, 0, 0};
  const double root_t = std::sqrt(t);
  const double d1 = (std::log(price / input.strike) + (0.5 * sigma * sigma + kRiskFreeRate) * t) / (sigma * root_t);
  const double d2 = d1 - sigma * root_t;
  const double density = normal_density(d1);
  ExposureGreeks g;
  g.gamma = density / (price * sigma * root_t);
  g.delta = input.side == 0 ? normal_cdf(d1) : normal_cdf(d1) - 1;
  // Charm and vanna need no call or put case, because the two deltas differ by the constant 1.
  // Dividing by 365 makes charm a daily figure, and 0.01 makes vanna a figure per volatility
  // point.
  g.charm = density * (2 * kRiskFreeRate * t - d2 * sigma * root_t) / (2 * t * sigma * root_t) / 365.0;
  g.vanna = -0.01 * density * d2 / sigma;
  return g;
}

// Adds contracts of equal strike into one row, across calls, puts and expiries. The map hands the
// rows back in ascending strike order. Strikes with no open interest get no row.
std::vector<GammaStrikeRow> gamma_strike_rows(std::span<const GammaInput> inputs, double spot,
                                              OptionDealerConvention convention) {
  std::map<double, GammaStrikeRow> by_strike;
  for (const GammaInput& input : inputs) {
    if (!(input.open_interest > 0)) continue;
    const ExposureGreeks g = exposure_greeks(input, spot);
    auto [it, fresh] = by_strike.try_emplace(input.strike);
    GammaStrikeRow& row = it->second;
    if (fresh) row.strike = input.strike;
    const double oi = input.open_interest;
    // With gamma 0.02, open interest 1,000 and spot 100 this is 0.02 * 1,000 * 10,000 * 0.01 * 100
    // / 1,000,000 = 0.2, positive for a call under the unflipped convention.
    const double gex = g.gamma * oi * spot * spot * 0.01 * kMultiplier * gamma_sign(input, convention) / kMillion;
    if (input.side == 0) {
      row.call_gex += gex;
      row.call_open_interest += oi;
    } else {
      row.put_gex += gex;
      row.put_open_interest += oi;
    }
    // Delta, charm and vanna exposure do not pass through gamma_sign, so the dealer convention
    // leaves them unchanged.
    row.dex += g.delta * oi * spot * kMultiplier / kMillion;
    row.charm += g.charm * oi * spot * kMultiplier / kMillion;
    row.vanna += g.vanna * oi * spot * kMultiplier / kMillion;
  }
  std::vector<GammaStrikeRow> rows;
  rows.reserve(by_strike.size());
  for (auto& [strike, row] : by_strike) {
    // Taken only after the loop above, when both sides of the strike are complete.
    row.net_gex = row.call_gex + row.put_gex;
    rows.push_back(row);
  }
  return rows;
}

domain::GammaExposureTotals gamma_totals(std::span<const GammaStrikeRow> rows) {
  double net = 0, positive = 0, negative = 0, call = 0, put = 0, dex = 0, charm = 0, vanna = 0, coi = 0, poi = 0;
  for (const GammaStrikeRow& r : rows) {
    // Positive and negative split the net per strike, not per contract: a strike with call 3 and
    // put -5 adds -2 to negative and nothing to positive.
    net += r.net_gex;
    positive += std::max(r.net_gex, 0.0);
    negative += std::min(r.net_gex, 0.0);
    call += r.call_gex;
    put += r.put_gex;
    dex += r.dex;
    charm += r.charm;
    vanna += r.vanna;
    coi += r.call_open_interest;
    poi += r.put_open_interest;
  }
  domain::GammaExposureTotals t;
  t.net_gex = decimal6_or_zero(net);
  t.positive_gex = decimal6_or_zero(positive);
  t.negative_gex = decimal6_or_zero(negative);
  t.call_gex = decimal6_or_zero(call);
  t.put_gex = decimal6_or_zero(put);
  t.net_dex = decimal6_or_zero(dex);
  t.net_charm = decimal6_or_zero(charm);
  t.net_vanna = decimal6_or_zero(vanna);
  t.call_open_interest = decimal6_or_zero(coi);
  t.put_open_interest = decimal6_or_zero(poi);
  // Without call open interest the ratio keeps its default instead of dividing by zero.
  if (coi > 0) t.open_interest_put_call = decimal6_or_zero(poi / coi);
  return t;
}

// Picks the strikes with the strongest call side above spot, put side below it and net exposure
// anywhere. A level stays none when no row has the required sign. Since last_largest prefers later
// rows, ascending input resolves ties to the higher strike.
domain::GammaLevels gamma_levels(std::span<const GammaStrikeRow> rows, double spot) {
  const auto [above, below] = around_spot(rows, spot);
  domain::GammaLevels levels;
  levels.call_resistance = strike_of(last_largest(above, [](const GammaStrikeRow& r) -> std::optional<double> {
    if (r.call_gex > 0) return r.call_gex;
    return std::nullopt;
  }));
  levels.put_support = strike_of(last_largest(below, [](const GammaStrikeRow& r) -> std::optional<double> {
    // Negated so that the most negative put exposure scores highest.
    if (r.put_gex < 0) return -r.put_gex;
    return std::nullopt;
  }));
  levels.max_absolute_gex = strike_of(last_largest(rows, [](const GammaStrikeRow& r) -> std::optional<double> {
    if (r.net_gex != 0 && !std::isnan(r.net_gex)) return std::fabs(r.net_gex);
    return std::nullopt;
  }));
  return levels;
}

domain::GammaExposureProfiles gamma_profiles(std::span<const GammaStrikeRow> window) {
  domain::GammaExposureProfiles p;
  p.net_gex = smoothed(window, &GammaStrikeRow::net_gex);
  p.dex = smoothed(window, &GammaStrikeRow::dex);
  p.charm = smoothed(window, &GammaStrikeRow::charm);
  p.vanna = smoothed(window, &GammaStrikeRow::vanna);
  // The running sum uses the raw net exposure, not the smoothed one, and starts at zero on the
  // window's first row: nets 2, -3, 4 give 2, -1, 3.
  double running = 0;
  for (const GammaStrikeRow& row : window) {
    running += row.net_gex;
    p.cumulative.push_back({decimal6_or_zero(row.strike), decimal6_or_zero(running)});
  }
  p.dex_scale = scale_of(p.dex, 1.0);
  p.charm_scale = scale_of(p.charm, kEpsilon);
  p.vanna_scale = scale_of(p.vanna, kEpsilon);
  p.cumulative_scale = scale_of(p.cumulative, kEpsilon);
  return p;
}

// Scans from 80 % to 120 % of spot in 80 equal steps for a sign change of the total and returns
// the crossing nearest to spot. It revalues the inputs at 81 prices, so the cost grows with the
// input count times that.
std::optional<double> gamma_flip(std::span<const GammaInput> inputs, double spot, OptionDealerConvention convention) {
  if (inputs.empty() || !(spot > 0)) return std::nullopt;
  const double p0 = 0.8 * spot;
  const double step = (1.2 * spot - p0) / kFlipSteps;
  std::optional<double> flip;
  double previous_price = p0;
  double previous = gamma_total_at(inputs, p0, convention);
  for (int k = 1; k <= kFlipSteps; ++k) {
    const double price = p0 + k * step;
    const double current = gamma_total_at(inputs, price, convention);
    if ((previous <= 0 && current >= 0) || (previous >= 0 && current <= 0)) {
      double crossing = price;
      // Linear interpolation between the two prices; a total of -3 at 99.5 and 1 at 100 gives 99.5
      // + 0.5 * 3/4 = 99.875. Nearly equal totals take price itself, which avoids 0/0 when both
      // are zero.
      if (!(std::fabs(previous - current) < kEpsilon))
        crossing = previous_price + (price - previous_price) * std::fabs(previous) / (std::fabs(current) + std::fabs(previous));
      if (!flip || std::fabs(crossing - spot) < std::fabs(*flip - spot)) flip = crossing;
    }
    previous_price = price;
    previous = current;
  }
  return flip;
}

std::optional<domain::ExpectedMove> expected_move(const domain::OptionChain& chain, double spot) {
  if (!(spot > 0)) return std::nullopt;
  std::optional<double> nearest;
  const auto consider = [&](const domain::OptionContract& c) {
    const double k = c.strike.to_f64();
    if (!nearest || std::fabs(k - spot) < std::fabs(*nearest - spot)) nearest = k;
  };
  for (const auto& c : chain.calls) consider(c);
  for (const auto& c : chain.puts) consider(c);
  if (!nearest) return std::nullopt;
  const auto at_strike = [&](const std::vector<domain::OptionContract>& side) -> const domain::OptionContract* {
    // Exact equality works because nearest came from the same to_f64 conversion.
    for (const auto& c : side)
      if (c.strike.to_f64() == *nearest) return &c;
    return nullptr;
  };
  const auto* call = at_strike(chain.calls);
  const auto* put = at_strike(chain.puts);
  if (!call || !put || !call->last_price || !put->last_price) return std::nullopt;
  const double h = call->last_price->to_f64() + put->last_price->to_f64();
  if (!(h > 0)) return std::nullopt;
  return domain::ExpectedMove{decimal6_or_zero(round_cents(h)), decimal6_or_zero(round_cents(h / spot * 100)),
                              decimal6_or_zero(round_cents(spot + h)), decimal6_or_zero(round_cents(spot - h))};
}

std::vector<GammaStrikeRow> gamma_walls(std::span<const GammaStrikeRow> rows) {
  std::vector<GammaStrikeRow> out;
  for (const auto& r : rows)
    if (r.net_gex != 0 && !std::isnan(r.net_gex)) out.push_back(r);
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return std::fabs(a.net_gex) > std::fabs(b.net_gex); });
  if (out.size() > kWallCount) out.resize(kWallCount);
  return out;
}

double max_absolute_exposure(std::span<const GammaStrikeRow> rows) {
  double largest = 1;
  for (const auto& r : rows)
    for (double v : {r.call_gex, r.put_gex, r.net_gex})
      if (std::fabs(v) > largest) largest = std::fabs(v);
  return largest;
}

std::optional<double> percent_open_interest_expiring(std::span<const GammaInput> inputs) {
  if (inputs.empty()) return std::nullopt;
  double nearest = inputs.front().days;
  for (const auto& in : inputs) nearest = std::min(nearest, in.days);
  double total = 0, expiring = 0;
  for (const auto& in : inputs) {
    total += in.open_interest;
    // Days less than one above the smallest count as the nearest expiry. Days 3, 3, 10 with open
    // interest 200, 100, 700 give 300 / 1,000, so 30 %.
    if (in.days < nearest + 1) expiring += in.open_interest;
  }
  if (!(total > 0)) return std::nullopt;
  return expiring / total * 100;
}

domain::GammaExposureRow gamma_row_decimals(const GammaStrikeRow& r) {
  // Filled by position: the order must follow the fields of GammaExposureRow, and a swap would
  // still compile because the values share one type.
  return {decimal6_or_zero(r.strike), decimal6_or_zero(r.call_gex), decimal6_or_zero(r.put_gex),
          decimal6_or_zero(r.net_gex), decimal6_or_zero(r.dex),     decimal6_or_zero(r.charm),
          decimal6_or_zero(r.vanna),  decimal6_or_zero(r.call_open_interest), decimal6_or_zero(r.put_open_interest)};
}

std::vector<domain::GammaExposureRow> gamma_rows_decimals(std::span<const GammaStrikeRow> rows) {
  std::vector<domain::GammaExposureRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(gamma_row_decimals(r));
  return out;
}

}  // namespace kova::app::option_visuals
