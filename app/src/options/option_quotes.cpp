// The live option quote commands and the forwarding task of a subscription.
#include "options/option_quotes.hpp"

#include <utility>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "kova/log/log.hpp"
#include "kova/text/utf8.hpp"
#include "options/option_quote_source.hpp"

namespace kova::app::commands {

namespace {

constexpr std::size_t kMaxSubscriptionIdBytes = 128;
constexpr std::size_t kMaxSymbolBytes = 32;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::expected<void, AppError> validate_option_quote_subscription(const domain::SubscribeOptionQuotesInput& input) {
  const auto refused = std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  const auto id = text::trim(input.subscription_id);
  if (id.empty() || id.size() > kMaxSubscriptionIdBytes) return refused;
  for (char c : id)
    if (!id_char(c)) return refused;
  if (input.symbols.size() > kMaxSubscriptionContracts) return refused;
  for (const auto& symbol : input.symbols)
    if (symbol.size() > kMaxSymbolBytes || text::trim(symbol).empty()) return refused;
  return {};
}

async::Task<std::expected<domain::OptionQuotesSubscriptionAck, AppError>> subscribe_option_quotes(
    Context& ctx, const domain::SubscribeOptionQuotesInput& input, const shell::Channel& on_event) {
  if (auto valid = validate_option_quote_subscription(input); !valid) co_return std::unexpected(valid.error());
  const auto count = static_cast<std::uint16_t>(input.symbols.size());
  auto& state = ctx.state();
  auto resolving = option_quote_source::quote_source(state);
  auto source = co_await std::move(resolving);
  if (!source) co_return std::unexpected(source.error());

  if (source->kind == OptionQuoteSource::Kind::Unavailable) {
    // Nothing is registered: the one batch says why bid/ask are the chain provider's own.
    const auto batch = option_quote_batch_unconfigured(input.subscription_id, source->reason);
    (void)on_event.send(json::to_json(batch));
    co_return domain::OptionQuotesSubscriptionAck{input.subscription_id, 0};
  }

  auto hub = option_quote_hub_for(state, &*source);
  if (!hub) co_return std::unexpected(hub.error());
  auto subscribed = (*hub)->subscribe(ctx.window(), input);
  if (!subscribed) co_return std::unexpected(AppError(AppErrorKind::RealtimeCapacityReached));

  auto forwarding = forward_option_quotes(ctx.window(), input.subscription_id, subscribed->serial, on_event,
                                          std::move(subscribed->batches), *hub, state.shutdown_token().child_token());
  async::spawn(std::move(forwarding));
  log::info("kova.options", "option_quote_consumer_subscribed",
            {{"id", input.subscription_id}, {"contracts", count}});
  co_return domain::OptionQuotesSubscriptionAck{input.subscription_id, count};
}

std::expected<bool, AppError> unsubscribe_option_quotes(Context& ctx, const domain::UnsubscribeOptionQuotesInput& input) {
  auto hub = option_quote_hub_for(ctx.state(), nullptr);
  if (!hub) return std::unexpected(hub.error());
  if (!*hub) return false;
  return (*hub)->unsubscribe(ctx.window(), input.subscription_id);
}

async::Task<void> forward_option_quotes(std::string window, std::string id, std::uint64_t serial,
                                        shell::Channel channel, OptionBatchReader batches,
                                        std::shared_ptr<OptionQuoteHub> hub, async::CancellationToken token) {
  // Copied out of the outlet before sending: a slow page never holds up the hub's next write.
  domain::OptionQuoteBatch batch = *batches.borrow();
  bool open = channel.send(json::to_json(batch));
  while (open) {
    std::optional<bool> cancelled;
    std::optional<std::expected<void, async::watch::Closed>> changed;
    std::vector<async::Task<void>> waits;
    waits.push_back(async::into(token.cancelled(), cancelled));
    waits.push_back(async::into(batches.changed(), changed));
    co_await async::first_of(std::move(waits));
    for (std::size_t event : async::random_order(2)) {
      if (event == 0 && (cancelled || token.is_cancelled())) {
        open = false;
      } else if (event == 1 && changed) {
        if (!*changed) {
          open = false;
        } else {
          batch = *batches.borrow_and_update();
          open = channel.send(json::to_json(batch));
        }
      }
      if (!open) break;
    }
  }
  // By serial: a registration that superseded this one under the same key stays.
  hub->unsubscribe(window, id, serial);
}

}  // namespace kova::app::commands
