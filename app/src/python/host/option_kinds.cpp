// The option kinds of the widget data bridge: one expiry of a chain, flattened to texts, and the
// volatility surface as the options widget gets it. Failures are the catalogue's sentences.
#include <utility>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "core/command_error.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/domain/option_visuals.hpp"
#include "kova/json/read.hpp"
#include "kova/text/utf8.hpp"
#include "options/option_quote_source.hpp"
#include "options/option_visuals.hpp"
#include "python/host/kinds.hpp"
#include "python/host/readers.hpp"
#include "python/host/row_builders.hpp"

namespace kova::app::python_host {

namespace {

// The surface keeps this many characters of a ticker: a longer symbol would name another one.
constexpr std::size_t kSurfaceTickerBytes = 12;

// The error is taken by value because the conversion consumes it; only the message goes on to the
// widget.
std::string catalogue_sentence(AppError error) { return app_error_to_command_error(std::move(error)).message; }

}  // namespace

async::Task<Answer> widget_option_chain(AppState& state, json::Value args) {
  auto symbol = read_symbol(args, "optionChain");
  if (!symbol) co_return std::unexpected(std::move(symbol.error()));
  domain::OptionChainRequest request;
  // The symbol is moved away here, so the reply below takes its name from the chain and not from
  // this local.
  request.ticker = std::move(*symbol);
  if (const auto expiry = string_argument(args, "expiry")) {
    const auto trimmed = kova::text::trim(*expiry);
    // An absent or blank expiry leaves the field unset. The reply's expiration then tells the
    // widget which expiry the chain is for.
    if (!trimmed.empty()) request.expiry = std::string(trimmed);
  }
  auto loading = option_quote_source::chain_with_last_good(std::move(request), state, false);
  auto chain = co_await std::move(loading);
  if (!chain) co_return std::unexpected(catalogue_sentence(std::move(chain.error())));
  json::Array expirations;
  for (const auto& expiry : chain->expirations) expirations.emplace_back(expiry);
  json::Array calls;
  // Calls and puts go through the same conversion, so a contract has the same fields on either
  // side and a change to it reaches both.
  for (const auto& contract : chain->calls) calls.push_back(option_contract_value(contract));
  json::Array puts;
  for (const auto& contract : chain->puts) puts.push_back(option_contract_value(contract));
  json::Array warnings;
  for (const auto& warning : chain->warnings) warnings.emplace_back(warning);
  // A reference into the chain, which stays in this frame until the reply is complete. The four
  // totals are sent as decimal texts and not as JSON numbers.
  const auto& totals = chain->totals;
  co_return json::Value(json::Object{
      {"symbol", chain->ticker},
      {"expiration", chain->expiration},
      {"dte", chain->dte},
      {"expirations", std::move(expirations)},
      {"underlyingPrice", plain_or_empty(chain->underlying_price)},
      {"calls", std::move(calls)},
      {"puts", std::move(puts)},
      {"totals", json::Object{{"callVolume", plain_decimal(totals.call_volume)},
                              {"putVolume", plain_decimal(totals.put_volume)},
                              {"callOpenInterest", plain_decimal(totals.call_open_interest)},
                              {"putOpenInterest", plain_decimal(totals.put_open_interest)}}},
      {"quoteIndicative", chain->quote_indicative},
      {"provider", variant_name(chain->provider)},
      {"requestedAt", utc_text(chain->requested_at)},
      {"warnings", std::move(warnings)},
  });
}

async::Task<Answer> widget_option_surface(AppState& state, json::Value args) {
  auto symbol = read_symbol(args, "optionSurface");
  if (!symbol) co_return std::unexpected(std::move(symbol.error()));
  // A symbol that is too long is refused and not cut: 12 bytes pass, 13 do not. The check has to
  // come before the move into the request, because both it and its message read the symbol.
  if (symbol->size() > kSurfaceTickerBytes) co_return std::unexpected("'" + *symbol + "' is not a symbol");
  // Read before the command context is made, so a bad option ends the request before any surface
  // is built.
  auto options = read_surface_options(args);
  if (!options) co_return std::unexpected(std::move(options.error()));
  domain::OptionSurfaceRequest request;
  request.ticker = std::move(*symbol);
  request.metric = options->metric;
  request.axis = options->axis;
  auto ctx = body_context(state, "get_option_volatility_surface");
  auto building = commands::get_option_volatility_surface(ctx, request);
  auto surface = co_await std::move(building);
  // This command fails with an application error, so its text comes through the same helper as the
  // chain's.
  if (!surface) co_return std::unexpected(catalogue_sentence(std::move(surface.error())));
  // The surface is sent whole through its own JSON conversion, so its field names are decided
  // there. The chain reply above is put together field by field, and a new chain field needs its
  // own entry in it.
  co_return json::to_value(*surface);
}

}  // namespace kova::app::python_host
