// The broker link commands.
#include "brokers/brokers.hpp"

#include <algorithm>
#include <utility>

#include "brokers/broker_links.hpp"
#include "brokers/ibkr_link.hpp"
#include "brokers/trade_updates.hpp"
#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/log/log.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "kova/tws/probe.hpp"

namespace kova::app::commands {

using domain::BrokerId;
using domain::BrokerMode;

namespace {

constexpr std::string_view kTarget = "kova.broker.ibkr";
// How long disconnecting waits for the link to tidy its record: it answers within 2 s.
constexpr std::chrono::milliseconds kDisconnectLinkWait{1000};

CommandError refusal(std::string text) {
  return app_error_to_command_error(AppError(AppErrorKind::BrokerLink, std::move(text)));
}

std::string now_text() { return timetext::format_rfc3339(async::wall_now(), timetext::Offset::PlusZero); }

std::string_view mode_text(BrokerMode m) { return m == BrokerMode::Live ? "live" : "paper"; }

}  // namespace

async::Task<Result<domain::BrokerLinksState>> get_broker_links(Context& ctx) {
  co_return co_await broker_links::links_state(ctx.state());
}

async::Task<Result<std::vector<domain::GatewayProbe>>> probe_ibkr_gateway(Context& ctx) {
  const std::string address = broker_links::gateway_address(ctx.state());
  std::vector<domain::GatewayProbe> out;
  for (auto host : {domain::IbkrHost::TraderWorkstation, domain::IbkrHost::Gateway}) {
    for (auto mode : {BrokerMode::Paper, BrokerMode::Live}) {
      const std::uint16_t port = domain::default_ibkr_port(host, mode);
      auto attempt = tws::port_accepts(address, port);
      auto answered = co_await async::with_timeout(std::move(attempt), std::chrono::milliseconds(400));
      out.push_back(domain::GatewayProbe{host, mode, port, answered && *answered});
    }
  }
  co_return out;
}

async::Task<Result<domain::BrokerLinksState>> connect_broker(Context& ctx, const domain::ConnectBrokerInput& input) {
  co_return co_await broker_links::connect(ctx.state(), input);
}

async::Task<Result<domain::BrokerLinksState>> disconnect_broker(Context& ctx,
                                                                const domain::DisconnectBrokerInput& input) {
  AppState& state = ctx.state();
  if (input.broker == BrokerId::Ibkr) {
    auto link = ibkr_link(state);
    // Ended at once, whatever holds the link or waits for it: the one link serves both modes, so
    // only a session of the named mode is ended.
    auto ended = link->state.end_session(input.mode, true);
    if (ended) co_await broker::ibkr::close_session(std::move(ended));
    // The record forgets the session when it is next locked; a holder still finishing after the
    // socket closed leaves that to the one after it rather than holding this answer.
    auto locking = link->state.lock_for(kDisconnectLinkWait);
    auto locked = co_await std::move(locking);
    if (locked && !(**locked).session) {
      (**locked).mode.reset();
      (**locked).selected_account.reset();
      (**locked).snapshot.reset();
    }
    if (locked) locked->unlock();
    const std::string mode(mode_text(input.mode));
    auto deleted = co_await ctx.store_work(
        [&mode](storage::Store& store) { return storage::broker::delete_link(store, "ibkr", mode); });
    if (!deleted || !*deleted) co_return std::unexpected(broker_links::storage_failure());
  } else {
    state.alpaca_link_connected().store(false);
    trade_updates(state)->stop();
    auto row = broker_links::link_status_row(BrokerId::Alpaca, BrokerMode::Paper, std::nullopt, std::nullopt,
                                             domain::BrokerLinkState::Unconfigured, "Disconnected in Brokerage.",
                                             async::wall_now());
    row.state = "disconnected";
    auto saved = co_await ctx.store_work([&row](storage::Store& store) { return storage::broker::save_link(store, row); });
    if (!saved || !*saved) co_return std::unexpected(broker_links::storage_failure());
  }
  co_return co_await broker_links::links_state(state);
}

async::Task<Result<domain::BrokerLinksState>> select_broker(Context& ctx, const domain::SelectBrokerInput& input) {
  AppState& state = ctx.state();
  if (!state.has_store()) co_return std::unexpected(broker_links::storage_failure());
  const std::string now = now_text();
  if (!input.selection) {
    auto cleared = co_await ctx.store_work(
        [&now](storage::Store& store) { return storage::broker::clear_selection(store, now); });
    if (!cleared || !*cleared) co_return std::unexpected(broker_links::storage_failure());
  } else {
    const auto& chosen = *input.selection;
    if (chosen.broker == BrokerId::Alpaca && chosen.mode == BrokerMode::Live) {
      co_return std::unexpected(refusal("There is no live Alpaca account to select."));
    }
    const std::string broker(domain::to_camel(chosen.broker));
    const std::string mode(mode_text(chosen.mode));
    auto saved = co_await ctx.store_work([&broker, &mode, &now](storage::Store& store) {
      return storage::broker::save_selection(store, broker, mode, now);
    });
    if (!saved || !*saved) co_return std::unexpected(broker_links::storage_failure());
  }
  co_return co_await broker_links::links_state(state);
}

async::Task<Result<domain::BrokerLinksState>> select_broker_account(Context& ctx,
                                                                    const domain::SelectBrokerAccountInput& input) {
  if (input.broker == BrokerId::Alpaca) {
    co_return std::unexpected(refusal("Only an Interactive Brokers link holds more than one account."));
  }
  AppState& state = ctx.state();
  const std::string account(text::trim(input.account_id));
  {
    auto link = ibkr_link(state);
    auto locking = link->state.lock_for(kLinkWait);
    auto locked = co_await std::move(locking);
    if (!locked) {
      co_return std::unexpected(refusal(std::string(locked.error() == LinkWaitEnd::Busy
                                                        ? kLinkBusy
                                                        : std::string_view(broker::ibkr::kNotConnectedSentence))));
    }
    auto guard = std::move(*locked);
    if (!guard->session) co_return std::unexpected(refusal(broker::ibkr::kNotConnectedSentence));
    const auto& ids = guard->session->account_ids;
    if (std::find(ids.begin(), ids.end(), account) == ids.end()) {
      co_return std::unexpected(refusal("This session does not hold account " + account + "."));
    }
    guard->snapshot.reset();
    guard->selected_account = account;
  }
  const std::string mode(mode_text(input.mode));
  auto stored = co_await ctx.store_work([&mode, &account](storage::Store& store) -> std::expected<void, storage::StorageError> {
    auto rows = storage::broker::list_links(store);
    if (!rows) return std::unexpected(rows.error());
    for (auto row : *rows) {
      if (row.broker_id != "ibkr" || row.mode != mode) continue;
      row.account_id = account;
      return storage::broker::save_link(store, row);
    }
    return {};
  });
  if (!stored || !*stored) co_return std::unexpected(broker_links::storage_failure());
  co_return co_await broker_links::links_state(state);
}

async::Task<Result<domain::BrokerLinksState>> arm_live_trading(Context& ctx, const domain::ArmLiveTradingInput& input) {
  if (input.broker == BrokerId::Alpaca) {
    co_return std::unexpected(refusal("Live trading can only be armed for Interactive Brokers."));
  }
  AppState& state = ctx.state();
  auto link = ibkr_link(state);
  auto mode = co_await ibkr::session_mode(link);
  if (mode != BrokerMode::Live) {
    co_return std::unexpected(refusal(
        "Connect the live Interactive Brokers link before arming it, so the account being armed is one Kova can see."));
  }
  const std::string account(text::trim(input.account_id));
  auto accounts = (co_await ibkr::session_accounts(link)).first;
  const bool held = std::any_of(accounts.begin(), accounts.end(),
                                [&account](const std::string& id) { return text::trim(id) == account; });
  if (!held) {
    co_return std::unexpected(refusal("This session does not hold account " + account + ", so there is nothing to arm."));
  }
  if (domain::classify_ibkr_account(account) != BrokerMode::Live) {
    co_return std::unexpected(refusal("Account " + account +
                                      " is not an Interactive Brokers live account, so live trading cannot be armed "
                                      "for it."));
  }
  if (!domain::same_account_id(input.confirmation, account)) {
    co_return std::unexpected(refusal("Type the account id exactly to arm live trading. Expected " + account + "."));
  }
  const std::string armed_at = now_text();
  if (!state.has_store()) co_return std::unexpected(broker_links::storage_failure());
  auto armed = co_await ctx.store_work([&account, &armed_at](storage::Store& store) {
    return storage::broker::arm_link(store, "ibkr", "live", account, armed_at);
  });
  if (!armed || !*armed) co_return std::unexpected(broker_links::storage_failure());
  if (!**armed) co_return std::unexpected(refusal("There is no stored live link to arm. Connect it first."));
  log::warn(kTarget, "live_trading_armed", {{"account", account}, {"at", armed_at}});
  co_return co_await broker_links::links_state(state);
}

async::Task<Result<domain::BrokerLinksState>> disarm_live_trading(Context& ctx,
                                                                  const domain::DisarmLiveTradingInput& input) {
  AppState& state = ctx.state();
  if (input.broker == BrokerId::Ibkr) {
    if (!state.has_store()) co_return std::unexpected(broker_links::storage_failure());
    auto disarmed = co_await ctx.store_work(
        [](storage::Store& store) { return storage::broker::disarm_link(store, "ibkr", "live"); });
    if (!disarmed || !*disarmed) co_return std::unexpected(broker_links::storage_failure());
    log::warn(kTarget, "live_trading_disarmed");
  }
  co_return co_await broker_links::links_state(state);
}

}  // namespace kova::app::commands
