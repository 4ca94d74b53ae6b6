// Bodies of the option commands: get_option_chain and get_option_quotes.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/domain/option_chain.hpp"

namespace kova::app::commands {

// The chain of one expiry through the last-good snapshots.
async::Task<std::expected<domain::OptionChain, AppError>> get_option_chain(Context& ctx,
                                                                          const domain::OptionChainRequest& request);

// The latest quotes of up to 200 contracts from the resolved quote source; provider trouble is
// the answer's warning, never an error.
async::Task<std::expected<domain::OptionQuoteSnapshot, AppError>> get_option_quotes(
    Context& ctx, const domain::OptionQuotesRequest& request);

}  // namespace kova::app::commands
