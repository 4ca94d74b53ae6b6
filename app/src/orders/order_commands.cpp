// The ticket preview, the orders view command and the order alerts channel.
#include "orders/order_commands.hpp"

#include <random>
#include <utility>

#include "brokers/broker_choice.hpp"
#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
#include "market/market.hpp"
#include "options/option_quote_source.hpp"
#include "orders/order_service.hpp"
#include "orders/submission.hpp"
#include "orders/tickets.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "providers/yahoo_clients.hpp"

namespace kova::app::commands {

namespace {

// One engine per thread, seeded on that thread's first call, so calls from several threads share
// no state and need no lock.
std::uint64_t fresh_random() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random();
}

// The intent's own broker wins, then the saved choice, even if that broker is not connected. Only
// without either does a live Interactive Brokers link decide, with Alpaca as the fallback.
async::Task<domain::BrokerId> choose_broker(AppState& state, const domain::OrderIntent& intent) {
  if (intent.broker) co_return *intent.broker;
  auto choice = co_await broker_choice::current_choice(state);
  if (const auto* chosen = std::get_if<domain::BrokerSelection>(&choice)) co_return chosen->broker;
  const bool connected = co_await ibkr::is_connected(ibkr_link(state));
  co_return connected ? domain::BrokerId::Ibkr : domain::BrokerId::Alpaca;
}

// The key must already be upper case: only the hit's symbol is folded, and only for ASCII letters.
// A hit "aapl" matches the key "AAPL", but a key "aapl" matches nothing. The first match wins.
std::optional<domain::Instrument> exact_match(const std::vector<domain::InstrumentSearchHit>& hits,
                                              std::string_view key) {
  for (const auto& hit : hits) {
    // Rejects prefixes such as "AAP" for "AAPL" and keeps the index below within both strings.
    if (hit.instrument.symbol.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      char a = hit.instrument.symbol[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
      same = a == key[i];
    }
    if (same) return hit.instrument;
  }
  return std::nullopt;
}

// Both stay empty when nothing matched; option is set only when the key itself was read as an
// option symbol.
struct Resolved {
  std::optional<domain::Instrument> instrument;
  std::optional<domain::OptionReading> option;
};

// The cache, an OCC option symbol, the instrument search, then the Yahoo search; an exact
// symbol match only.
async::Task<Resolved> resolve_instrument(Context& ctx, orders::OrderService& service, std::string key,
                                         timetext::Instant now) {
  Resolved out;
  if (key.empty()) co_return out;
  if (auto cached = service.cached_instrument(key)) {
    out.instrument = std::move(*cached);
    co_return out;
  }
  // Returns before the caching step below. A cached instrument comes back without its option
  // reading, so caching it here would lose the reading on the next call.
  if (auto option = orders::option_instrument(key, now)) {
    out.instrument = std::move(option->first);
    out.option = std::move(option->second);
    co_return out;
  }
  domain::InstrumentSearchRequest request{key, 8, std::nullopt};
  auto searching = search_instruments(ctx, request);
  auto hits = co_await std::move(searching);
  // Yahoo is asked only when the search itself failed. A search that succeeds without an exact
  // match leaves the instrument empty.
  if (hits) {
    out.instrument = exact_match(*hits, key);
  } else if (auto yahoo = yfinance_session(ctx.state())) {
    auto token = ctx.state().shutdown_token().child_token();
    auto asking = (*yahoo)->search(request, token);
    auto answered = co_await std::move(asking);
    if (answered) out.instrument = exact_match(*answered, key);
  }
  // Misses are not cached, so the same key is searched again next time.
  if (out.instrument) service.cache_instrument(key, *out.instrument);
  co_return out;
}

// Ends when the stop token is cancelled, when receiving fails for a reason other than lag, or when
// the channel no longer accepts a message.
async::Task<void> forward_alerts(async::broadcast::Receiver<domain::OrderAlert> alerts, shell::Channel channel,
                                 async::CancellationToken stop) {
  for (;;) {
    auto next = co_await stop.run_until_cancelled(alerts.recv());
    // The outer result is empty when the token was cancelled; the inner one, checked next, carries
    // the receiver's own error.
    if (!next) co_return;
    if (!*next) {
      // A receiver that fell behind has lost some alerts but can still read later ones, so
      // forwarding goes on.
      if (next->error().is_lagged()) continue;
      co_return;
    }
    if (!channel.send(json::to_json(**next))) co_return;
  }
}

}  // namespace

// One reading of the clock serves both the option symbol and the ticket. An unresolved symbol is
// still passed on as an empty instrument, for prepare_ticket to answer.
async::Task<Result<domain::OrderPreview>> preview_order(Context& ctx, const domain::OrderIntent& intent) {
  AppState& state = ctx.state();
  auto service = orders::order_service(state);
  if (!service) co_return std::unexpected(app_error_to_command_error(std::move(service.error())));
  const domain::BrokerId broker = co_await choose_broker(state, intent);
  const auto now = async::wall_now();
  auto resolving = resolve_instrument(ctx, **service, orders::ticket_key(intent.symbol), now);
  Resolved resolved = co_await std::move(resolving);
  co_return orders::prepare_ticket(**service, intent, broker, resolved.instrument, resolved.option, now,
                                   fresh_random());
}

async::Task<Result<domain::SubmitOrderResult>> submit_order(Context& ctx, const domain::SubmitOrderInput& input) {
  AppState& state = ctx.state();
  auto service = orders::order_service(state);
  if (!service) co_return std::unexpected(app_error_to_command_error(std::move(service.error())));
  auto credentials = load_alpaca_credentials(state);
  // A failure to load the credentials ends the command before submit_ticket is called, so the
  // ticket is left untouched.
  if (!credentials) co_return std::unexpected(app_error_to_command_error(std::move(credentials.error())));
  const auto now = async::wall_now();
  auto submitting = orders::submit_ticket(*service, state, input.token, std::move(*credentials), now);
  co_return co_await std::move(submitting);
}

async::Task<Result<orders::OrdersSnapshot>> get_orders(Context& ctx, const domain::OrdersRequest& request) {
  co_return co_await orders::read_orders_snapshot(ctx.state(), request.limit);
}

async::Task<Result<Null>> subscribe_order_alerts(Context& ctx, const shell::Channel& on_event) {
  AppState& state = ctx.state();
  auto service = orders::order_service(state);
  if (!service) co_return std::unexpected(app_error_to_command_error(std::move(service.error())));
  // Subscribing happens here, before the task is spawned, so alerts sent before it first runs are
  // not missed. The channel is passed by value because the task outlives this call and its
  // on_event reference.
  auto forwarding = forward_alerts((*service)->subscribe_alerts(), on_event, state.shutdown_token().child_token());
  async::spawn(std::move(forwarding));
  co_return Null{};
}

}  // namespace kova::app::commands
