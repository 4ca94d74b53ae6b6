// Bodies of the live option quote commands: subscribe_option_quotes with its forwarding task,
// and unsubscribe_option_quotes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/domain/option_chain.hpp"
#include "options/option_quote_stream.hpp"

namespace kova::app::commands {

// Id trimmed 1-128 ASCII letters, digits, "_" or "-"; at most 200 symbols, each non-blank and at
// most 32 bytes as sent.
std::expected<void, AppError> validate_option_quote_subscription(const domain::SubscribeOptionQuotesInput& input);

// Registers the subscription with the source's hub and starts its forwarding task; without a
// source, one "unconfigured" batch and a count of 0.
async::Task<std::expected<domain::OptionQuotesSubscriptionAck, AppError>> subscribe_option_quotes(
    Context& ctx, const domain::SubscribeOptionQuotesInput& input, const shell::Channel& on_event);

// Removes the calling window's subscription from the current hub; false when none was held.
std::expected<bool, AppError> unsubscribe_option_quotes(Context& ctx, const domain::UnsubscribeOptionQuotesInput& input);

// Sends the reader's current batch, then each newer one, until the outlet closes, a send fails or
// the token is cancelled; then removes its own registration (a superseded one removes nothing).
async::Task<void> forward_option_quotes(std::string window, std::string id, std::uint64_t serial,
                                        shell::Channel channel, OptionBatchReader batches,
                                        std::shared_ptr<OptionQuoteHub> hub, async::CancellationToken token);

}  // namespace kova::app::commands
