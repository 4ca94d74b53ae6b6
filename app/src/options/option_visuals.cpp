// The option visuals commands: the chains of the request's expiry scope turned into the views' figures.
#include "options/option_visuals.hpp"

#include <algorithm>
#include <chrono>

#include "kova/async/task.hpp"
#include "options/option_gamma_exposure.hpp"
#include "options/option_strike_flow.hpp"
#include "options/option_visuals_chains.hpp"
#include "options/option_visuals_scope.hpp"
#include "options/option_volatility_surface.hpp"
#include "kova/log/log.hpp"

namespace kova::app::commands {

namespace {

constexpr std::uint8_t kRangePctMin = 5;
constexpr std::uint8_t kRangePctMax = 100;
constexpr std::uint16_t kChartStrikesMin = 8;
constexpr std::uint16_t kChartStrikesMax = 80;

// The request's spot when positive, else the first positive underlying price of the chains.
double spot_of(const std::optional<Decimal>& requested, const std::vector<domain::OptionChain>& chains) {
  if (requested && requested->to_f64() > 0) return requested->to_f64();
  for (const auto& chain : chains)
    if (chain.underlying_price && chain.underlying_price->to_f64() > 0) return chain.underlying_price->to_f64();
  return 0;
}

kova::timetext::Instant now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The cleaned ticker, the held range and window, the base chain, the chains of the scope's
// expiries and the spot the views compute at.
struct ScopeChains {
  std::string ticker;
  unsigned range_pct = 0;
  std::uint16_t chart_strikes = 0;
  domain::OptionChain base;
  std::vector<std::string> expiries;
  option_visuals::ExpiryChains loaded;
  double spot = 0;
};

// Both visuals requests share their first six fields.
template <class Request>
async::Task<std::expected<ScopeChains, AppError>> load_scope(Context& ctx, const Request& request) {
  auto ticker = option_visuals::normalize_ticker(request.ticker);
  if (!ticker) co_return std::unexpected(ticker.error());
  ScopeChains out;
  out.ticker = *ticker;
  out.range_pct = std::clamp(request.range_pct, kRangePctMin, kRangePctMax);
  out.chart_strikes = std::clamp(request.chart_strikes, kChartStrikesMin, kChartStrikesMax);
  // Arguments are built before each co_await (see adapter.hpp on GCC 12).
  auto base_load = option_visuals::load_visual_chain(ctx.state(), out.ticker, request.expiry, request.spot);
  auto base = co_await std::move(base_load);
  if (!base) co_return std::unexpected(base.error());
  out.expiries = option_visuals::scope_expiries(*base, request.scope);
  std::vector<std::string> to_load = out.expiries;
  auto scope_load = option_visuals::load_expiry_chains(out.ticker, std::move(to_load), ctx.state(), *base, request.spot);
  out.loaded = co_await std::move(scope_load);
  out.spot = spot_of(request.spot, out.loaded.chains);
  out.base = std::move(*base);
  co_return out;
}

}  // namespace

async::Task<std::expected<domain::GammaExposureResult, AppError>> get_option_gamma_exposure(
    Context& ctx, const domain::OptionGammaExposureRequest& request) {
  auto load = load_scope(ctx, request);
  auto scoped = co_await std::move(load);
  if (!scoped) co_return std::unexpected(scoped.error());
  const double spot = scoped->spot;
  const unsigned range_pct = scoped->range_pct;
  const std::uint16_t chart_strikes = scoped->chart_strikes;
  const auto convention = request.convention;

  const auto inputs = option_visuals::gamma_inputs(scoped->loaded.chains);
  const auto all_rows = option_visuals::gamma_strike_rows(inputs, spot, convention);
  const auto rows = option_visuals::gamma_rows_in_window(all_rows, spot, range_pct);
  const auto window = option_visuals::strike_window(rows, spot, chart_strikes);
  const auto flip = option_visuals::gamma_flip(inputs, spot, convention);
  double net = 0;
  for (const auto& row : rows) net += row.net_gex;

  domain::GammaExposureResult result;
  result.ticker = scoped->ticker;
  result.expiration = scoped->base.expiration;
  result.scope_expiries = scoped->expiries;
  result.rows = option_visuals::gamma_rows_decimals(rows);
  result.chart_rows = option_visuals::gamma_rows_decimals(window);
  result.profiles = option_visuals::gamma_profiles(window);
  result.max_absolute_exposure = option_visuals::decimal6_or_zero(option_visuals::max_absolute_exposure(window));
  result.levels = option_visuals::gamma_levels(rows, spot);
  result.chart_levels = option_visuals::gamma_levels(window, spot);
  result.walls = option_visuals::gamma_rows_decimals(option_visuals::gamma_walls(rows));
  // a NaN sum is not "zero or more"
  result.regime = net >= 0 ? domain::GammaRegime::Positive : domain::GammaRegime::Negative;
  if (flip) {
    result.gamma_flip = option_visuals::decimal6_or_zero(*flip);
    result.above_flip = spot >= *flip;
  } else {
    result.above_flip = result.regime == domain::GammaRegime::Positive;
  }
  result.totals = option_visuals::gamma_totals(rows);
  result.expected_move = option_visuals::expected_move(scoped->base, spot);
  if (request.scope == domain::OptionExpiryScope::All) {
    if (auto pct = option_visuals::percent_open_interest_expiring(inputs))
      result.percent_open_interest_expiring = option_visuals::decimal6_or_zero(*pct);
  }
  result.dte = scoped->base.dte;
  if (spot > 0) result.underlying_price = option_visuals::decimal6_or_zero(spot);
  result.provider = scoped->base.provider;
  result.requested_at = now();
  result.warnings = std::move(scoped->loaded.warnings);
  co_return result;
}

async::Task<std::expected<domain::StrikeFlowResult, AppError>> get_option_strike_flow(
    Context& ctx, const domain::OptionStrikeFlowRequest& request) {
  auto load = load_scope(ctx, request);
  auto scoped = co_await std::move(load);
  if (!scoped) co_return std::unexpected(scoped.error());
  const double spot = scoped->spot;
  const unsigned range_pct = scoped->range_pct;
  const std::uint16_t chart_strikes = scoped->chart_strikes;
  const domain::OptionChain& base = scoped->base;

  const auto all_rows = option_visuals::flow_strike_rows(scoped->loaded.chains);
  const auto rows = option_visuals::flow_rows_in_window(all_rows, spot, range_pct, request.metric, request.side);
  const auto window = option_visuals::flow_strike_window(rows, spot, chart_strikes);

  domain::StrikeFlowResult result;
  result.ticker = scoped->ticker;
  result.expiration = base.expiration;
  result.scope_expiries = scoped->expiries;
  result.rows = option_visuals::flow_rows_decimals(rows);
  result.chart_rows = option_visuals::flow_rows_decimals(window);
  result.levels = option_visuals::flow_levels(rows, spot, request.metric);
  result.chart_levels = option_visuals::flow_levels(window, spot, request.metric);
  result.cumulative = option_visuals::flow_cumulative(window, request.side);
  if (auto pain = option_visuals::max_pain(base)) result.max_pain = option_visuals::decimal6_or_zero(*pain);
  result.totals = option_visuals::flow_totals(rows);
  result.top_open_interest = option_visuals::flow_rows_decimals(option_visuals::top_open_interest(rows));
  result.top_volume = option_visuals::flow_rows_decimals(option_visuals::top_volume(rows));
  result.dte = base.dte;
  if (spot > 0) result.underlying_price = option_visuals::decimal6_or_zero(spot);
  result.provider = base.provider;
  result.requested_at = now();
  result.warnings = std::move(scoped->loaded.warnings);
  co_return result;
}

async::Task<std::expected<domain::VolatilitySurface, AppError>> get_option_volatility_surface(
    Context& ctx, const domain::OptionSurfaceRequest& request) {
  auto ticker = option_visuals::normalize_ticker(request.ticker);
  if (!ticker) co_return std::unexpected(ticker.error());
  // Arguments are built before each co_await (see adapter.hpp on GCC 12).
  auto primary_load = option_visuals::load_visual_chain(ctx.state(), *ticker, std::nullopt, request.spot);
  auto primary = co_await std::move(primary_load);
  if (!primary) co_return std::unexpected(primary.error());
  auto sampled = option_visuals::sample_evenly(primary->expirations, option_visuals::kSurfaceExpiries);
  auto scope_load = option_visuals::load_expiry_chains(*ticker, std::move(sampled), ctx.state(), *primary, request.spot);
  auto loaded = co_await std::move(scope_load);

  option_visuals::SurfaceInputs inputs;
  inputs.ticker = *ticker;
  inputs.chains = loaded.chains;
  inputs.spot = spot_of(request.spot, loaded.chains);
  inputs.metric = request.metric;
  inputs.axis = request.axis;
  inputs.provider = primary->provider;
  inputs.warnings = std::move(loaded.warnings);
  inputs.now = now();
  auto surface = option_visuals::build_surface(std::move(inputs));
  log::info("kova.options", "surface_built",
            {{"ticker", surface.ticker},
             {"expiries", std::to_string(surface.expiries.size())},
             {"gated", surface.gated ? "true" : "false"},
             {"used", std::to_string(surface.quotes_used)},
             {"dropped", std::to_string(surface.quotes_dropped)}});
  co_return surface;
}

}  // namespace kova::app::commands
