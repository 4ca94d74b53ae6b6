// The chains of the option visuals: the base chain through the last-good snapshots with the
// visuals' quote source, and the chains of chosen expiries, four loads at a time.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/option_chain.hpp"

namespace kova::app {

class AppState;

namespace option_visuals {

inline constexpr std::size_t kExpiryBatch = 4;

async::Task<std::expected<domain::OptionChain, AppError>> load_visual_chain(AppState& state, std::string ticker,
                                                                           std::optional<std::string> expiry,
                                                                           std::optional<Decimal> spot);

struct ExpiryChains {
  std::vector<domain::OptionChain> chains;  // by expiration, stable
  std::vector<std::string> warnings;        // sorted, distinct
};

// Never fails: an expiry that cannot be loaded becomes a warning and a log record; the answer
// holds at least the base chain.
async::Task<ExpiryChains> load_expiry_chains(std::string ticker, std::vector<std::string> expiries, AppState& state,
                                             const domain::OptionChain& base, std::optional<Decimal> spot);

// The same over any loader of one expiry's chain; at most kExpiryBatch loads run at once.
using ExpiryChainLoader = std::function<async::Task<std::expected<domain::OptionChain, AppError>>(std::string expiry)>;
async::Task<ExpiryChains> load_expiry_chains(std::string ticker, std::vector<std::string> expiries,
                                             const domain::OptionChain& base, ExpiryChainLoader load);

}  // namespace option_visuals

}  // namespace kova::app
