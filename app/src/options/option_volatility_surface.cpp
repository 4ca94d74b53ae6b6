// The volatility surface figures.
#include "options/option_volatility_surface.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "kova/log/log.hpp"
#include "options/option_pricing.hpp"
#include "options/option_strike_flow.hpp"

namespace kova::app::option_visuals {

namespace {

// Smile window around the forward, the band where both sides feed a strike, and the gates.
constexpr double kWindowLow = 0.5;
constexpr double kWindowHigh = 2.0;
constexpr double kAtmLow = 0.98;
constexpr double kAtmHigh = 1.02;
constexpr double kMinMid = 0.05;
constexpr double kMaxRelativeSpread = 0.5;
// The volatility limits are fractions, 1 % to 400 %, as contracts carry them; smile points hold
// percent.
constexpr double kMinIv = 0.01;
constexpr double kMaxIv = 4.0;
constexpr double kWingDelta = 0.25;

double tenth(double x) { return std::round(x * 10) / 10; }
double hundredth(double x) { return std::round(x * 100) / 100; }

// Returns the first gate a contract fails, or nothing when it is accepted. The volatility and band
// checks apply to ungated chains too; the quote checks in between need gated.
std::optional<SurfaceLegGate> gate_of(const domain::OptionContract& contract, bool gated) {
  if (!contract.implied_volatility || contract.implied_volatility->to_f64() <= 0) return SurfaceLegGate::NoVolatility;
  if (gated) {
    if (contract.implied_volatility_source != domain::ImpliedVolatilitySource::Quote)
      return SurfaceLegGate::NotSolvedFromQuote;
    if (!contract.bid || !contract.ask) return SurfaceLegGate::OneSided;
    const double bid = contract.bid->to_f64();
    const double ask = contract.ask->to_f64();
    const double mid = (bid + ask) / 2;
    // Passing this line means mid is at least 0.05, which keeps the division below away from zero.
    if (bid <= 0 || mid < kMinMid) return SurfaceLegGate::TooCheap;
    // The spread is measured against the mid: 1.00 at 1.50 gives 0.5 / 1.25 = 0.4 and passes,
    // while 1.00 at 1.80 gives 0.8 / 1.4, about 0.57, and is dropped.
    if ((ask - bid) / mid > kMaxRelativeSpread) return SurfaceLegGate::TooWide;
  }
  const double iv = contract.implied_volatility->to_f64();
  if (iv < kMinIv || iv > kMaxIv) return SurfaceLegGate::OutOfBand;
  return std::nullopt;
}

// Running sums for one strike; the first divided by the second is its weighted mean volatility.
struct StrikeWeights {
  double iv_weighted = 0;
  double weight = 0;
};

// The first adjacent pair whose delta sizes straddle 0.25: (volatility, strike) there.
struct WingEntry {
  double d;
  double strike;
  double iv;
};
std::optional<std::pair<double, double>> wing_at_quarter_delta(const std::vector<WingEntry>& list) {
  if (list.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    const auto& a = list[i];
    const auto& b = list[i + 1];
    // Taking min and max lets delta rise or fall along the list. The 1e-9 floor rejects a pair
    // with practically equal deltas, whose difference is the divisor below.
    if (std::min(a.d, b.d) <= kWingDelta && kWingDelta <= std::max(a.d, b.d) && std::fabs(b.d - a.d) >= 1e-9) {
      // With deltas 0.20 and 0.30 at strikes 90 and 95 and volatilities 30 and 28, w is 0.5,
      // giving volatility 29 at strike 92.5.
      const double w = (kWingDelta - a.d) / (b.d - a.d);
      return std::pair{a.iv + (b.iv - a.iv) * w, a.strike + (b.strike - a.strike) * w};
    }
  }
  return std::nullopt;
}

std::optional<Decimal> greek_of(const domain::OptionGreeks& greeks, domain::OptionSurfaceMetric metric) {
  switch (metric) {
    case domain::OptionSurfaceMetric::Delta:
      return greeks.delta;
    case domain::OptionSurfaceMetric::Gamma:
      return greeks.gamma;
    case domain::OptionSurfaceMetric::Vega:
      return greeks.vega;
    case domain::OptionSurfaceMetric::Theta:
      return greeks.theta;
    // Volatility is no greek: surface_grid reads it straight from the smile and does not come here
    // for it.
    case domain::OptionSurfaceMetric::Iv:
      break;
  }
  return std::nullopt;
}

// Where the spot falls along the mesh's width, from 0 at the lowest strike to 1 at the highest, or
// nothing when it lies outside the strikes. The caller has already made sure that highest exceeds
// lowest.
std::optional<double> spot_position(double spot, double lowest, double highest, domain::OptionSurfaceAxis axis) {
  // Written as a negation so that a NaN spot is refused as well.
  if (!(spot > 0)) return std::nullopt;
  switch (axis) {
    case domain::OptionSurfaceAxis::Delta:
      return 0.5;
    case domain::OptionSurfaceAxis::Moneyness: {
      const double a = lowest / spot;
      const double b = highest / spot;
      // Strikes 80 to 120 with spot 90 give a = 0.889 and b = 1.333, so the position is 0.25, the
      // same fraction the strike axis yields.
      if (a <= 1 && 1 <= b && b > a) return (1 - a) / (b - a);
      return std::nullopt;
    }
    case domain::OptionSurfaceAxis::Strike:
      if (lowest <= spot && spot <= highest) return (spot - lowest) / (highest - lowest);
      return std::nullopt;
  }
  return std::nullopt;
}

// An expiry dated today counts as one day, so rows have no zero maturity.
std::uint16_t days_at_least_one(std::uint16_t dte) { return dte == 0 ? 1 : dte; }

}  // namespace

std::string_view gate_name(SurfaceLegGate gate) noexcept {
  switch (gate) {
    case SurfaceLegGate::NoVolatility:
      return "NoVolatility";
    case SurfaceLegGate::NotSolvedFromQuote:
      return "NotSolvedFromQuote";
    case SurfaceLegGate::OneSided:
      return "OneSided";
    case SurfaceLegGate::TooCheap:
      return "TooCheap";
    case SurfaceLegGate::TooWide:
      return "TooWide";
    case SurfaceLegGate::OutOfBand:
      return "OutOfBand";
  }
  return "";
}

std::vector<std::string> sample_evenly(std::span<const std::string> items, std::size_t n) {
  if (items.size() <= n) return {items.begin(), items.end()};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Spreads the picks over the list with both ends included: ten items and n = 4 give indices 0,
    // 3, 6 and 9.
    const auto& item = items[i * (items.size() - 1) / (n - 1)];
    // Equal neighbours among the picks collapse, so the answer can be shorter than n.
    if (out.empty() || out.back() != item) out.push_back(item);
  }
  return out;
}

// Builds one expiry's smile from out-of-the-money quotes, plus both sides near the forward.
// Nothing is returned when the spot is not positive or the expiry yields no time; a leg whose
// quotes were all dropped still comes back, with its counts and no points.
std::optional<SurfaceLeg> surface_leg(const domain::OptionChain& chain, double spot, bool gated,
                                      kova::timetext::Instant now) {
  if (!(spot > 0)) return std::nullopt;
  const auto years = years_to_expiry(chain.expiration, now);
  if (!years) return std::nullopt;
  const double t = *years;
  // A missing, negative or non-finite yield counts as no dividend.
  double q = 0;
  if (chain.dividend_yield) {
    const double y = chain.dividend_yield->to_f64();
    if (std::isfinite(y) && y >= 0) q = y;
  }
  SurfaceLeg leg;
  leg.forward = spot * std::exp((kRiskFreeRate - q) * t);
  // Kept for expiry_skew, which needs it to turn call deltas into put deltas.
  leg.dividend_discount = std::exp(-q * t);

  // Keyed by the strike's value: 150 and 150.00 are one strike, and the points come out sorted.
  std::map<Decimal, StrikeWeights> strikes;
  const auto walk = [&](const std::vector<domain::OptionContract>& contracts, bool call) {
    for (const auto& contract : contracts) {
      const double k = contract.strike.to_f64();
      if (!std::isfinite(k) || k <= 0) continue;
      const double m = k / leg.forward;
      // Contracts outside the window, or on the wrong side in the next check, are passed over
      // without counting as dropped; the count covers just those that fail a gate.
      if (m < kWindowLow || m > kWindowHigh) continue;
      // With a forward of 100, calls count from strike 98 up and puts up to 102, so strikes from
      // 98 to 102 can take both.
      if ((m < kAtmLow && call) || (m > kAtmHigh && !call)) continue;
      if (const auto gate = gate_of(contract, gated)) {
        ++leg.quotes_dropped;
        if (log::enabled(log::Level::Debug)) {
          log::debug("kova.options", "surface_leg_dropped",
                     {{"ticker", chain.ticker},
                      {"expiry", chain.expiration},
                      {"strike", fmt::format("{}", k)},
                      {"side", call ? "Call" : "Put"},
                      {"gate", gate_name(*gate)}});
        }
        continue;
      }
      // Open interest is the weight, with a floor of 1 so that a contract nobody holds still
      // counts and the weight sum cannot be zero.
      const double w = std::fmax(contract.open_interest.to_f64(), 1.0);
      // A call and a put at one strike share this entry: 0.20 with open interest 300 and 0.24 with
      // 100 average to (60 + 24) / 400 = 0.21.
      auto& entry = strikes[contract.strike];
      entry.iv_weighted += contract.implied_volatility->to_f64() * w;
      entry.weight += w;
      ++leg.quotes_used;
    }
  };
  walk(chain.calls, true);
  walk(chain.puts, false);

  for (const auto& [strike, entry] : strikes) {
    const double k = strike.to_f64();
    const double sigma = entry.iv_weighted / entry.weight;
    const auto greeks = option_greeks(PricingInputs{spot, k, t, kRiskFreeRate, q, 0}, sigma);
    // A strike that cannot be priced gives no point, though its quotes stay in quotes_used.
    if (!greeks) continue;
    // The point stores percent to one decimal, 0.2137 becoming 21.4, while its delta comes from
    // the unrounded sigma.
    leg.points.push_back(SmilePoint{k, tenth(sigma * 100), greeks->delta.to_f64()});
  }
  return leg;
}

// Reads a curve of (x, value) pairs that must ascend by x. Beyond either end the end value is held
// flat: with (90, 30) and (100, 26), x = 95 gives 28, x = 80 gives 30 and x = 110 gives 26. A
// non-positive value counts as absent.
std::optional<double> smile_value_at(std::span<const std::pair<double, double>> points, double x) {
  if (points.empty()) return std::nullopt;
  if (points.front().first >= x) {
    if (points.front().second > 0) return points.front().second;
    return std::nullopt;
  }
  if (points.back().first <= x) {
    if (points.back().second > 0) return points.back().second;
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const auto [x0, y0] = points[i];
    const auto [x1, y1] = points[i + 1];
    // Demanding x0 < x1 avoids a zero divisor, and demanding two positive values keeps a line from
    // being drawn to an absent one.
    if (x0 < x1 && y0 > 0 && y1 > 0 && x0 <= x && x <= x1) return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
  }
  return std::nullopt;
}

std::vector<std::pair<double, double>> smile_pairs(const SurfaceLeg& leg) {
  std::vector<std::pair<double, double>> out;
  out.reserve(leg.points.size());
  for (const auto& p : leg.points) out.emplace_back(p.strike, p.iv);
  return out;
}

// A row needs the at-the-money level and both quarter-delta wings; if one cannot be read, the
// expiry has no skew at all rather than a partial one.
std::optional<domain::ExpirySkew> expiry_skew(std::string_view expiry, std::uint16_t dte, const SurfaceLeg& leg) {
  if (leg.points.empty()) return std::nullopt;
  const auto pairs = smile_pairs(leg);
  const auto atm = smile_value_at(pairs, leg.forward);
  if (!atm) return std::nullopt;
  std::vector<WingEntry> puts;
  std::vector<WingEntry> calls;
  for (const auto& p : leg.points) {
    // By put-call parity the size of a put's delta is the dividend discount less the call delta at
    // that strike: with discount 1, a call delta of 0.75 means a put of 0.25. A strike exactly at
    // the forward joins neither wing.
    if (p.strike < leg.forward) puts.push_back({leg.dividend_discount - p.call_delta, p.strike, p.iv});
    if (p.strike > leg.forward) calls.push_back({p.call_delta, p.strike, p.iv});
  }
  const auto put = wing_at_quarter_delta(puts);
  if (!put) return std::nullopt;
  const auto call = wing_at_quarter_delta(calls);
  if (!call) return std::nullopt;
  const auto [put_iv, put_strike] = *put;
  const auto [call_iv, call_strike] = *call;
  domain::ExpirySkew out;
  out.expiry = std::string(expiry);
  out.dte = dte;
  out.put_wing_iv = decimal6_or_zero(tenth(put_iv));
  out.atm_iv = decimal6_or_zero(tenth(*atm));
  out.call_wing_iv = decimal6_or_zero(tenth(call_iv));
  out.put_wing_strike = decimal6_or_zero(hundredth(put_strike));
  out.call_wing_strike = decimal6_or_zero(hundredth(call_strike));
  // Positive when the put wing is dearer. Wings of 28 and 23 around 24 give a risk reversal of 5
  // and a butterfly of 25.5 - 24 = 1.5. Both use the unrounded levels, so they can differ slightly
  // from the difference of the rounded fields.
  out.risk_reversal = decimal6_or_zero(tenth(put_iv - call_iv));
  out.butterfly = decimal6_or_zero(tenth((put_iv + call_iv) / 2 - *atm));
  return out;
}

domain::ConstantMaturitySkew skew_row(std::uint16_t tenor, double atm_iv, double risk_reversal, double butterfly,
                                      bool bracketed) {
  return domain::ConstantMaturitySkew{tenor, decimal6_or_zero(tenth(atm_iv)), decimal6_or_zero(tenth(risk_reversal)),
                                      decimal6_or_zero(tenth(butterfly)), bracketed};
}

// Interpolates the skew at a fixed number of days. The rows must ascend by dte, since the first
// and last are taken as the range's ends.
std::optional<domain::ConstantMaturitySkew> constant_maturity_skew(std::span<const domain::ExpirySkew> rows,
                                                                   std::uint16_t tenor) {
  if (rows.empty()) return std::nullopt;
  const auto own = [&](const domain::ExpirySkew& row) {
    // Outside the range the end row is used unchanged, and it counts as bracketed only when its
    // days equal the tenor.
    return skew_row(tenor, row.atm_iv.to_f64(), row.risk_reversal.to_f64(), row.butterfly.to_f64(), tenor == row.dte);
  };
  if (tenor <= rows.front().dte) return own(rows.front());
  if (tenor >= rows.back().dte) return own(rows.back());
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto& a = rows[i];
    const auto& b = rows[i + 1];
    if (!(a.dte <= tenor && tenor <= b.dte && a.dte < b.dte)) continue;
    // A tenor of 30 between rows at 20 and 40 days gives w = 0.5, so levels of 22 and 24 become
    // 23. The check above rules out two rows with the same days, which would divide by zero.
    const double w = static_cast<double>(tenor - a.dte) / static_cast<double>(b.dte - a.dte);
    const auto between = [w](const Decimal& f0, const Decimal& f1) {
      return f0.to_f64() + (f1.to_f64() - f0.to_f64()) * w;
    };
    return skew_row(tenor, between(a.atm_iv, b.atm_iv), between(a.risk_reversal, b.risk_reversal),
                    between(a.butterfly, b.butterfly), true);
  }
  return std::nullopt;
}

std::vector<double> collect_positive_decimal_points(std::span<const domain::SurfaceExpiry> expiries) {
  std::vector<double> out;
  for (const auto& expiry : expiries)
    for (const auto& point : expiry.strikes)
      if (const double iv = point.iv.to_f64(); iv > 0) out.push_back(iv);
  return out;
}

// The bounds for colouring: low_p and high_p are fractions of the sorted list, so a few extreme
// values do not set the scale.
std::optional<ValueRange> value_range(std::span<const double> values, double low_p, double high_p) {
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  // Below 20 values the plain minimum and maximum are used.
  if (sorted.size() < 20) return ValueRange{sorted.front(), sorted.back()};
  const auto index = [&](double p) {
    // For 101 values, a fraction of 0.05 picks index 5. The clamp keeps fractions outside 0 to 1
    // within the list.
    const double at = std::round(p * static_cast<double>(sorted.size() - 1));
    return static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(sorted.size() - 1)));
  };
  return ValueRange{sorted[index(low_p)], sorted[index(high_p)]};
}

std::vector<MeshRow> collect_positive_decimal_pairs(std::span<const domain::SurfaceExpiry> expiries) {
  std::vector<MeshRow> rows;
  for (const auto& expiry : expiries) {
    MeshRow row;
    row.dte = days_at_least_one(expiry.dte);
    for (const auto& point : expiry.strikes) {
      const double k = point.strike.to_f64();
      const double iv = point.iv.to_f64();
      if (k > 0 && iv > 0) row.points.emplace_back(k, iv);
    }
    // Expiries without a usable point leave no row, so the mesh can have fewer rows than there are
    // expiries.
    if (!row.points.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// Resamples the smiles onto one grid: a row per usable expiry and evenly spaced strike columns
// spanning the strikes of all rows. It gives nothing with fewer than two rows or three distinct
// strikes.
std::optional<domain::SurfaceMesh> surface_grid(std::span<const domain::SurfaceExpiry> expiries, double spot,
                                                domain::OptionSurfaceMetric metric, domain::OptionSurfaceAxis axis,
                                                std::optional<ValueRange> iv_range) {
  const auto rows = collect_positive_decimal_pairs(expiries);
  if (rows.size() < 2) return std::nullopt;
  std::vector<double> strikes;
  for (const auto& row : rows)
    for (const auto& [k, iv] : row.points) strikes.push_back(k);
  std::sort(strikes.begin(), strikes.end());
  strikes.erase(std::unique(strikes.begin(), strikes.end()), strikes.end());
  if (strikes.size() < 3 || strikes.front() >= strikes.back()) return std::nullopt;
  const double lowest = strikes.front();
  const double highest = strikes.back();

  // On the delta axis a column's strike does not tell where a cell sits, so each cell also carries
  // its own call delta.
  const bool with_positions = axis == domain::OptionSurfaceAxis::Delta && spot > 0;
  domain::SurfaceMesh mesh;
  mesh.columns = kMeshColumns;
  mesh.values.reserve(rows.size() * kMeshColumns);
  if (with_positions) mesh.positions.reserve(rows.size() * kMeshColumns);
  double cell_min = 0;
  double cell_max = 0;
  bool any_cell = false;
  for (const auto& row : rows) {
    mesh.row_dte.push_back(row.dte);
    const double t = std::fmax(row.dte / 365.0, 1.0 / 365.0);
    for (std::uint16_t i = 0; i < kMeshColumns; ++i) {
      const double f = static_cast<double>(i) / (kMeshColumns - 1);
      const double column = lowest + (highest - lowest) * f;
      // A row whose strikes end before this column repeats its end volatility, so short smiles
      // still fill the full width.
      const auto u = smile_value_at(row.points, column);
      std::optional<Decimal> cell;
      std::optional<Decimal> position;
      if (u) {
        const double sigma = *u / 100;
        if (metric == domain::OptionSurfaceMetric::Iv) {
          cell = decimal6(*u);
        } else {
          // Without a spot the column's strike takes its place, which prices each cell at the
          // money. The dividend yield is 0 here, unlike in surface_leg.
          const auto greeks = option_greeks(PricingInputs{spot > 0 ? spot : column, column, t, kRiskFreeRate, 0, 0}, sigma);
          if (greeks) cell = greek_of(*greeks, metric);
        }
        if (with_positions) {
          const auto greeks = option_greeks(PricingInputs{spot, column, t, kRiskFreeRate, 0, 0}, sigma);
          if (greeks) position = greeks->delta;
        }
      }
      if (cell) {
        const double v = cell->to_f64();
        cell_min = any_cell ? std::fmin(cell_min, v) : v;
        cell_max = any_cell ? std::fmax(cell_max, v) : v;
        any_cell = true;
      }
      // An empty cell is stored too: values is row by row, so cell i of row r must stay at r *
      // columns + i. The same holds for positions.
      mesh.values.push_back(cell);
      if (with_positions) mesh.positions.push_back(position);
    }
  }
  // Volatility uses the caller's range so that outliers do not flatten the colours; other metrics,
  // or a range of no width, use the extremes of the cells.
  if (metric == domain::OptionSurfaceMetric::Iv && iv_range && iv_range->high > iv_range->low) {
    mesh.value_min = decimal6_or_zero(iv_range->low);
    mesh.value_max = decimal6_or_zero(iv_range->high);
  } else {
    if (!any_cell) return std::nullopt;
    mesh.value_min = decimal6_or_zero(cell_min);
    mesh.value_max = decimal6_or_zero(cell_max);
  }
  mesh.rows = static_cast<std::uint16_t>(std::min<std::size_t>(rows.size(), 65'535));
  mesh.strike_min = decimal6_or_zero(lowest);
  mesh.strike_max = decimal6_or_zero(highest);
  if (const auto at = spot_position(spot, lowest, highest, axis)) mesh.spot_position = decimal6(*at);
  return mesh;
}

// Compares the first and last at-the-money levels, so the rows must already ascend by days.
domain::OptionTermShape term_shape(std::span<const domain::TermStructurePoint> rows) {
  if (rows.size() < 2) return domain::OptionTermShape::Unknown;
  using namespace kova::bounded_decimal;  // levels rounded for display, a margin of 1.5
  // Compared exactly on the rounded levels the UI sees.
  const Decimal margin = Decimal::from_scaled(15, 1).value();
  const Decimal first = rows.front().atm_iv;
  const Decimal last = rows.back().atm_iv;
  // The difference has to exceed the margin: 20.0 against 21.5 is still Flat, 21.6 is Contango.
  if (last > first + margin) return domain::OptionTermShape::Contango;
  if (first - margin > last) return domain::OptionTermShape::Backwardation;
  return domain::OptionTermShape::Flat;
}

// Turns each chain into a leg, and each leg with points into an expiry row plus, where they can be
// read, a term structure row and a skew row. The figures spanning expiries follow once those lists
// are sorted, because they rely on the order by days.
domain::VolatilitySurface build_surface(SurfaceInputs in) {
  domain::VolatilitySurface out;
  out.ticker = std::move(in.ticker);
  out.provider = in.provider;
  out.requested_at = in.now;
  out.warnings = std::move(in.warnings);
  // One chain with a quote provider is enough to apply the quote gates to every chain.
  out.gated = std::any_of(in.chains.begin(), in.chains.end(),
                          [](const domain::OptionChain& c) { return c.quote_provider.has_value(); });

  std::vector<Decimal> strikes;
  for (const auto& chain : in.chains) {
    const auto leg = surface_leg(chain, in.spot, out.gated, in.now);
    if (!leg) continue;
    // Counted before the check for points, so an expiry whose quotes were all dropped still shows
    // in the totals.
    out.quotes_used += leg->quotes_used;
    out.quotes_dropped += leg->quotes_dropped;
    if (leg->points.empty()) continue;
    const std::uint16_t days = days_at_least_one(chain.dte);
    domain::SurfaceExpiry expiry{chain.expiration, days, {}};
    for (const auto& p : leg->points) {
      const Decimal strike = decimal6_or_zero(p.strike);
      strikes.push_back(strike);
      expiry.strikes.push_back(domain::SurfacePoint{strike, decimal6_or_zero(p.iv)});
    }
    if (const auto atm = smile_value_at(smile_pairs(*leg), leg->forward))
      out.term_structure.push_back(domain::TermStructurePoint{chain.expiration, days, decimal6_or_zero(tenth(*atm))});
    if (auto skew = expiry_skew(chain.expiration, days, *leg)) out.skew.push_back(std::move(*skew));
    out.expiries.push_back(std::move(expiry));
  }
  std::sort(strikes.begin(), strikes.end());
  strikes.erase(std::unique(strikes.begin(), strikes.end()), strikes.end());
  out.strikes = std::move(strikes);
  const auto by_days = [](const auto& a, const auto& b) { return a.dte < b.dte; };
  // Has to precede the skew, term shape and at-the-money steps below, which read the first and
  // last rows. The stable sort keeps expiries with equal days in chain order.
  std::stable_sort(out.expiries.begin(), out.expiries.end(), by_days);
  std::stable_sort(out.term_structure.begin(), out.term_structure.end(), by_days);
  std::stable_sort(out.skew.begin(), out.skew.end(), by_days);

  const auto ivs = collect_positive_decimal_points(out.expiries);
  const auto range = value_range(ivs, kColourLow, kColourHigh);
  if (range) {
    out.iv_min = decimal6_or_zero(range->low);
    out.iv_max = decimal6_or_zero(range->high);
  }
  // The notice is added only when there is some volatility to show.
  if (!out.gated && !ivs.empty()) out.warnings.emplace_back(kUngatedNotice);
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());

  // Without enough rows or strikes for a grid the UI still gets a mesh, with no rows.
  auto mesh = surface_grid(out.expiries, in.spot, in.metric, in.axis, range);
  if (!mesh) {
    mesh.emplace();
    mesh->columns = kMeshColumns;
  }
  out.mesh = std::move(mesh);
  out.skew30d = constant_maturity_skew(out.skew, kSkewTenorDays);
  // The headline level is that of the nearest expiry that has one.
  if (!out.term_structure.empty()) out.atm_iv = out.term_structure.front().atm_iv;
  out.term_shape = term_shape(out.term_structure);
  if (in.spot > 0) out.underlying_price = decimal6_or_zero(in.spot);
  return out;
}

}  // namespace kova::app::option_visuals
