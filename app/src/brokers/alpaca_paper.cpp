// The Alpaca client slots, the paper account read and connecting the Alpaca paper link.
#include "brokers/alpaca_paper.hpp"

#include <utility>

#include "brokers/broker_links.hpp"
#include "brokers/trade_updates.hpp"
#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/broker.hpp"
#include "kova/timetext/timetext.hpp"
#include "providers/stored_keys.hpp"

namespace kova::app {

using provider::alpaca::trading::AlpacaOrderError;
using provider::alpaca::trading::AlpacaPaperError;

namespace {

// The cached client for the fingerprint, or a new one put into the slot. A failed build leaves
// the slot as it was, so a working client of other credentials is not lost.
template <class Error, class Build>
std::expected<std::shared_ptr<const provider::RestEndpoint>, Error> cached(
    std::mutex& mu, std::optional<std::pair<std::uint64_t, std::shared_ptr<const provider::RestEndpoint>>>& slot,
    std::uint64_t fingerprint, Build build) {
  std::lock_guard lock(mu);
  if (slot && slot->first == fingerprint) return slot->second;
  auto built = build();
  if (!built) return std::unexpected(std::move(built.error()));
  auto client = std::make_shared<const provider::RestEndpoint>(std::move(*built));
  slot = std::pair(fingerprint, client);
  return client;
}

}  // namespace

std::expected<std::shared_ptr<const provider::RestEndpoint>, AlpacaPaperError> AlpacaTradingClients::account_client(
    const AppState& state, std::uint64_t fingerprint, const AlpacaCredentials& credentials) {
  return cached<AlpacaPaperError>(account_mu_, account_, fingerprint, [&] {
    return provider::alpaca::trading::build_account_client(credentials.key_id->view(), credentials.secret->view(),
                                                           state.config().endpoints.base_url("alpaca.trading"));
  });
}

std::expected<std::shared_ptr<const provider::RestEndpoint>, AlpacaOrderError> AlpacaTradingClients::order_client(
    const AppState& state, std::uint64_t fingerprint, const AlpacaCredentials& credentials) {
  return cached<AlpacaOrderError>(order_mu_, order_, fingerprint, [&] {
    return provider::alpaca::trading::build_order_client(credentials.key_id->view(), credentials.secret->view(),
                                                         state.config().endpoints.base_url("alpaca.trading"));
  });
}

std::shared_ptr<AlpacaTradingClients> alpaca_trading_clients(AppState& state) {
  auto& slot = state.alpaca_trading_clients_slot();
  if (const auto* existing = slot.get()) return *existing;
  return slot.offer(std::make_shared<AlpacaTradingClients>());
}

namespace alpaca_paper {

std::uint64_t fingerprint(const AlpacaCredentials& credentials) {
  return provider::alpaca::trading::fingerprint(credentials.key_id->view(), credentials.secret->view());
}

async::Task<std::expected<domain::BrokerAccountSnapshot, AlpacaPaperError>> read_paper_account(
    AppState& state, AlpacaCredentials credentials, async::CancellationToken token) {
  auto client = alpaca_trading_clients(state)->account_client(state, fingerprint(credentials), credentials);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto endpoint = std::move(*client);
  const auto now = async::wall_now();
  auto reading = provider::alpaca::trading::read_paper_account(*endpoint, std::move(token), now);
  co_return co_await std::move(reading);
}

domain::BrokerAccountView paper_account_error_view(const AlpacaPaperError& error) {
  domain::BrokerAccountView view;
  view.broker = domain::BrokerId::Alpaca;
  view.mode = domain::BrokerMode::Paper;
  if (error.kind == AlpacaPaperError::Kind::CredentialsRejected) {
    view.state = domain::BrokerLinkState::Rejected;
    view.message = kRejectedSentence;
  } else {
    view.state = domain::BrokerLinkState::Unreachable;
    view.message = error.sentence;
  }
  return view;
}

namespace {

CommandError link_refusal(std::string text) {
  return app_error_to_command_error(AppError(AppErrorKind::BrokerLink, std::move(text)));
}

// Adopts the Alpaca link as the selection when no selection row was ever stored.
async::Task<std::expected<void, CommandError>> adopt_selection(std::shared_ptr<storage::Store> store) {
  const std::string now = timetext::format_rfc3339(async::wall_now(), timetext::Offset::PlusZero);
  std::optional<std::expected<bool, storage::StorageError>> adopted;
  try {
    adopted = co_await async::run_blocking([&store, &now]() -> std::expected<bool, storage::StorageError> {
      auto selection = storage::broker::load_selection(*store);
      if (!selection) return std::unexpected(selection.error());
      if (!std::holds_alternative<storage::broker::NeverSet>(*selection)) return false;
      auto saved = storage::broker::save_selection(*store, "alpaca", "paper", now);
      if (!saved) return std::unexpected(saved.error());
      return true;
    });
  } catch (...) {
    co_return std::unexpected(broker_links::storage_failure());
  }
  if (!*adopted) co_return std::unexpected(broker_links::storage_failure());
  if (**adopted) log::info("kova.broker", "selection_adopted", {{"broker", "alpaca"}, {"mode", "paper"}});
  co_return std::expected<void, CommandError>{};
}

}  // namespace

async::Task<std::expected<domain::BrokerLinksState, CommandError>> connect_alpaca(AppState& state,
                                                                                   domain::BrokerMode mode) {
  if (mode == domain::BrokerMode::Live) {
    co_return std::unexpected(
        link_refusal("Alpaca is a paper account here. There is no live Alpaca account to connect."));
  }
  auto credentials = co_await async::run_blocking([&state] { return load_alpaca_credentials(state); });
  if (!credentials) co_return std::unexpected(app_error_to_command_error(credentials.error()));
  if (!*credentials) co_return std::unexpected(link_refusal("Add an Alpaca key and secret before connecting."));
  const AlpacaCredentials pair = **credentials;

  auto reading = read_paper_account(state, pair, state.shutdown_token().child_token());
  auto read = co_await std::move(reading);
  domain::BrokerAccountView view;
  if (read) {
    view = domain::broker_account_to_view(domain::BrokerId::Alpaca, *read);
  } else {
    view = paper_account_error_view(read.error());
  }
  std::optional<std::string> account;
  if (view.account) account = view.account->account_number;
  std::optional<broker_links::Instant> observed;
  if (read) observed = read->observed_at;
  auto row = broker_links::link_status_row(domain::BrokerId::Alpaca, domain::BrokerMode::Paper, std::nullopt,
                                           std::move(account), view.state, view.message, observed);
  auto store = state.store();
  if (!store) co_return std::unexpected(broker_links::storage_failure());
  std::optional<std::expected<void, storage::StorageError>> saved;
  try {
    auto shared = *store;
    saved = co_await async::run_blocking([&shared, &row] { return storage::broker::save_link(*shared, row); });
  } catch (...) {
    co_return std::unexpected(broker_links::storage_failure());
  }
  if (!*saved) co_return std::unexpected(broker_links::storage_failure());
  const bool connected = view.state == domain::BrokerLinkState::Connected;
  state.alpaca_link_connected().store(connected);
  if (connected) {
    auto adopting = adopt_selection(*store);
    auto adopted = co_await std::move(adopting);
    if (!adopted) co_return std::unexpected(adopted.error());
    trade_updates(state)->start(state, pair);
  }
  co_return co_await broker_links::links_state(state);
}

}  // namespace alpaca_paper

}  // namespace kova::app
