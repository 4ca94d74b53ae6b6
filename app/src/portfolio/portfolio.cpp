// The portfolio view and the JSON of its records.
#include "portfolio/portfolio.hpp"

#include <algorithm>
#include <utility>

#include "brokers/broker_choice.hpp"
#include "brokers/ibkr_link.hpp"
#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/mapping.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/store.hpp"
#include "kova/text/utf8.hpp"
#include "orders/broker_account_cache.hpp"
#include "orders/orders_view.hpp"

namespace kova::storage::paper {

const json::Record<PaperFillRow>& json_record(std::type_identity<PaperFillRow>) {
  using json::field;
  static const json::Record<PaperFillRow> r{"PaperFillRow", {
      field<&PaperFillRow::id>("id"),
      field<&PaperFillRow::instrument>("instrument"),
      field<&PaperFillRow::provider_symbol>("providerSymbol"),
      field<&PaperFillRow::provider_dataset>("providerDataset"),
      field<&PaperFillRow::quantity>("quantity"),
      field<&PaperFillRow::price>("price"),
      field<&PaperFillRow::fees>("fees"),
      field<&PaperFillRow::filled_at>("filledAt"),
      field<&PaperFillRow::origin>("origin"),
      field<&PaperFillRow::note>("note"),
      field<&PaperFillRow::broker>("broker"),
      field<&PaperFillRow::broker_mode>("brokerMode"),
      field<&PaperFillRow::broker_account>("brokerAccount"),
  }};
  return r;
}

const json::Record<PaperAccountRow>& json_record(std::type_identity<PaperAccountRow>) {
  using json::field;
  static const json::Record<PaperAccountRow> r{"PaperAccountRow", {
      field<&PaperAccountRow::base_currency>("baseCurrency"),
      field<&PaperAccountRow::opening_cash>("openingCash"),
      field<&PaperAccountRow::created_at>("createdAt"),
  }};
  return r;
}

}  // namespace kova::storage::paper

namespace kova::app::paper_account {

std::span<const std::string_view> json_enum_names(std::type_identity<MarkRefusal>) {
  static constexpr std::string_view names[] = {"noProvider", "notQuoted", "currencyMismatch", "invalidMultiplier"};
  return names;
}

const json::Record<MarkProvenance>& json_record(std::type_identity<MarkProvenance>) {
  using json::field;
  static const json::Record<MarkProvenance> r{"MarkProvenance", {
      field<&MarkProvenance::provider>("provider"),
      field<&MarkProvenance::observed_at>("observedAt"),
      field<&MarkProvenance::age_seconds>("ageSeconds"),
      field<&MarkProvenance::stale>("stale"),
  }};
  return r;
}

const json::Record<PortfolioPosition>& json_record(std::type_identity<PortfolioPosition>) {
  using json::field;
  static const json::Record<PortfolioPosition> r{"PortfolioPosition", {
      field<&PortfolioPosition::instrument>("instrument"),
      field<&PortfolioPosition::option>("option"),
      field<&PortfolioPosition::quantity>("quantity"),
      field<&PortfolioPosition::average_price>("averagePrice"),
      field<&PortfolioPosition::mark>("mark"),
      field<&PortfolioPosition::mark_provenance>("markProvenance"),
      field<&PortfolioPosition::refusal>("refusal"),
      field<&PortfolioPosition::market_value>("marketValue"),
      field<&PortfolioPosition::cost_basis>("costBasis"),
      field<&PortfolioPosition::unrealized>("unrealizedProfitLoss"),
      field<&PortfolioPosition::unrealized_percent>("unrealizedProfitLossPercent"),
      field<&PortfolioPosition::day_change>("dayChange"),
      field<&PortfolioPosition::day_change_percent>("dayChangePercent"),
      field<&PortfolioPosition::indicative_mark>("indicativeMark"),
      field<&PortfolioPosition::fill_count>("fillCount"),
      field<&PortfolioPosition::opened_at>("openedAt"),
  }};
  return r;
}

const json::Record<PortfolioTotals>& json_record(std::type_identity<PortfolioTotals>) {
  using json::field;
  static const json::Record<PortfolioTotals> r{"PortfolioTotals", {
      field<&PortfolioTotals::currency>("currency"),
      field<&PortfolioTotals::positions_currency>("positionsCurrency"),
      field<&PortfolioTotals::cash>("cash"),
      field<&PortfolioTotals::positions_market_value>("positionsMarketValue"),
      field<&PortfolioTotals::equity>("equity"),
      field<&PortfolioTotals::cost_basis>("costBasis"),
      field<&PortfolioTotals::unrealized>("unrealizedProfitLoss"),
      field<&PortfolioTotals::unrealized_percent>("unrealizedProfitLossPercent"),
      field<&PortfolioTotals::realized>("realizedProfitLoss"),
      field<&PortfolioTotals::daily>("dailyProfitLoss"),
      field<&PortfolioTotals::daily_percent>("dailyProfitLossPercent"),
      field<&PortfolioTotals::gap>("gap"),
  }};
  return r;
}

const json::Record<PortfolioGap>& json_record(std::type_identity<PortfolioGap>) {
  using json::field;
  static const json::Record<PortfolioGap> r{"PortfolioGap", {
      field<&PortfolioGap::unvalued_positions>("unvaluedPositions"),
      field<&PortfolioGap::foreign_positions>("foreignPositions"),
      field<&PortfolioGap::foreign_currencies>("foreignCurrencies"),
      field<&PortfolioGap::stale_marks>("staleMarks"),
      field<&PortfolioGap::left_out_fills>("leftOutFills"),
  }};
  return r;
}

const json::Record<PortfolioSnapshot>& json_record(std::type_identity<PortfolioSnapshot>) {
  using json::field;
  static const json::Record<PortfolioSnapshot> r{"PortfolioSnapshot", {
      field<&PortfolioSnapshot::broker>("broker"),
      field<&PortfolioSnapshot::account>("account"),
      field<&PortfolioSnapshot::positions>("positions"),
      field<&PortfolioSnapshot::totals>("totals"),
      field<&PortfolioSnapshot::fills>("fills"),
      field<&PortfolioSnapshot::as_of>("asOf"),
  }};
  return r;
}

}  // namespace kova::app::paper_account

namespace kova::app::portfolio {

namespace {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;

constexpr std::string_view kPortfolioTarget = "kova.portfolio";
constexpr std::chrono::seconds kAlpacaCacheAge{60};

domain::BrokerAccountView chosen_message_view(std::optional<domain::BrokerId> broker, std::string message) {
  domain::BrokerAccountView view;
  view.broker = broker;
  view.state = domain::BrokerLinkState::Unconfigured;
  view.message = std::move(message);
  return view;
}

domain::BrokerLinkState state_of(IbkrLinkErrorKind kind) {
  switch (kind) {
    case IbkrLinkErrorKind::HostAbsent: return domain::BrokerLinkState::HostAbsent;
    case IbkrLinkErrorKind::HostUnauthenticated: return domain::BrokerLinkState::HostUnauthenticated;
    case IbkrLinkErrorKind::Rejected: return domain::BrokerLinkState::Rejected;
    case IbkrLinkErrorKind::RequestFailed: return domain::BrokerLinkState::Unreachable;
    case IbkrLinkErrorKind::Message: return domain::BrokerLinkState::Rejected;
    case IbkrLinkErrorKind::Unacknowledged:
    case IbkrLinkErrorKind::ReadOnlyHistory: return domain::BrokerLinkState::Connected;
  }
  return domain::BrokerLinkState::Unreachable;
}

std::string suffix_of(const broker::ibkr::IbkrSession& session) {
  auto notice = broker::ibkr::last_notice(session);
  if (!notice) return {};
  return broker::ibkr::said_suffix(broker::ibkr::notice_text(*notice));
}

struct IbkrRead {
  std::optional<domain::BrokerAccountSnapshot> snapshot;
  domain::BrokerAccountView view;
};

// A view of the link's state and a sentence, without account figures.
domain::BrokerAccountView ibkr_state_view(domain::BrokerMode mode, domain::BrokerLinkState link_state,
                                          std::string message) {
  domain::BrokerAccountView view;
  view.broker = domain::BrokerId::Ibkr;
  view.mode = mode;
  view.state = link_state;
  view.message = std::move(message);
  return view;
}

// The selected account's figures from the session's picture, under the link's lock; a refused
// or mismatched read drops the session, a slow one keeps it.
async::Task<IbkrRead> read_ibkr_account(AppState& state, domain::BrokerMode mode, timetext::Instant now) {
  IbkrRead out;
  auto link = ibkr_link(state);
  auto current = co_await ibkr::session_mode(link);
  if (current != mode) {
    out.view = chosen_message_view(domain::BrokerId::Ibkr, std::string(orders::kIbkrNotConnected));
    co_return out;
  }
  auto locking = link->state.lock_for(kLinkWait);
  auto locked = co_await std::move(locking);
  if (!locked && locked.error() == LinkWaitEnd::Busy) {
    // The paper book is answered now; the account waits for the next read.
    log::warn(kPortfolioTarget, "ibkr_link_busy");
    out.view = ibkr_state_view(mode, domain::BrokerLinkState::Connected, std::string(kIbkrLinkBusy));
    co_return out;
  }
  if (!locked) {
    out.view = ibkr_state_view(mode, domain::BrokerLinkState::HostAbsent,
                               std::string(broker::ibkr::kNotConnectedSentence));
    co_return out;
  }
  auto guard = std::move(*locked);
  std::optional<IbkrLinkError> failure;
  std::optional<domain::BrokerAccountSnapshot> snapshot;
  std::shared_ptr<broker::ibkr::IbkrSession> session = guard->session;
  if (!session) {
    failure = IbkrLinkError{IbkrLinkErrorKind::HostAbsent, broker::ibkr::kNotConnectedSentence, {}, 0};
  } else if (!guard->selected_account) {
    failure = IbkrLinkError{IbkrLinkErrorKind::Rejected, broker::ibkr::kNoAccountSentence, {}, 0};
  } else {
    const std::string account(text::trim(*guard->selected_account));
    const auto& ids = session->account_ids;
    if (std::find(ids.begin(), ids.end(), account) == ids.end()) {
      failure = IbkrLinkError{IbkrLinkErrorKind::Message, "This session does not hold account " + account + ".", {}, 0};
    } else {
      auto waiting = async::with_timeout(broker::ibkr::await_account_picture(session), kAccountWait);
      auto waited = co_await std::move(waiting);
      if (!waited) {
        failure = IbkrLinkError{IbkrLinkErrorKind::RequestFailed,
                                "Interactive Brokers has not sent the account within 20s of connecting." +
                                    suffix_of(*session),
                                {}, 0};
      } else {
        auto copied = session->account_cache->with([&](broker::ibkr::IbkrAccountCache& cache)
                                                       -> std::optional<domain::BrokerAccountSnapshot> {
          auto it = cache.summary.find(account);
          if (it == cache.summary.end() || it->second.empty()) return std::nullopt;
          return broker::ibkr::account_snapshot(cache, account, mode, now);
        });
        if (!copied) {
          failure = IbkrLinkError{IbkrLinkErrorKind::RequestFailed, "the account cache is poisoned", {}, 0};
        } else if (!*copied) {
          failure = IbkrLinkError{IbkrLinkErrorKind::RequestFailed,
                                  "Interactive Brokers reported no account figures for " + account + "." +
                                      suffix_of(*session),
                                  {}, 0};
        } else {
          domain::ModeEvidence evidence{session->mode, domain::port_mode(session->port),
                                        broker::ibkr::mode_of_accounts(session->account_ids)};
          if (auto mismatch = domain::broker_link_mismatch_message(evidence)) {
            failure = IbkrLinkError{IbkrLinkErrorKind::Message, std::move(*mismatch), {}, 0};
          } else {
            snapshot = std::move(**copied);
            guard->snapshot = RememberedSnapshot{*snapshot, evidence, now};
          }
        }
      }
    }
  }
  if (failure && (failure->kind == IbkrLinkErrorKind::Rejected || failure->kind == IbkrLinkErrorKind::Message) &&
      guard->session) {
    auto dropped = ibkr::take_session(*guard);
    co_await broker::ibkr::close_session(std::move(dropped));
  }
  guard.unlock();
  if (failure) {
    const auto link_state = state_of(failure->kind);
    log::warn(kPortfolioTarget, "ibkr_read_failed", {{"state", std::string(domain::to_camel(link_state))}});
    out.view = ibkr_state_view(mode, link_state, broker::ibkr::error_user_message(*failure));
    co_return out;
  }
  snapshot->mode = mode;
  out.view = domain::broker_account_to_view(domain::BrokerId::Ibkr, *snapshot);
  out.snapshot = std::move(snapshot);
  co_return out;
}

// The account the link last read, without waiting for the link: for an answer that does not need
// the broker's word (a change to the paper book).
async::Task<IbkrRead> remembered_ibkr_account(AppState& state, domain::BrokerMode mode) {
  IbkrRead out;
  auto link = ibkr_link(state);
  auto current = co_await ibkr::session_mode(link);
  if (current != mode) {
    out.view = chosen_message_view(domain::BrokerId::Ibkr, std::string(orders::kIbkrNotConnected));
    co_return out;
  }
  auto remembered = co_await ibkr::status_snapshot(link);
  if (!remembered) {
    out.view = ibkr_state_view(mode, domain::BrokerLinkState::Connected, std::string(kIbkrNotReread));
    co_return out;
  }
  auto snapshot = std::move(remembered->snapshot);
  snapshot.mode = mode;
  out.view = domain::broker_account_to_view(domain::BrokerId::Ibkr, snapshot);
  if (!out.view.message) out.view.message = std::string(kIbkrAsLastRead);
  out.snapshot = std::move(snapshot);
  co_return out;
}

}  // namespace

storage::paper::PaperAccountRow default_paper_account() {
  return storage::paper::PaperAccountRow{"USD", Decimal::zero(), ""};
}

paper_account::Marks live_mark_table(std::span<const domain::LiveMark> marks, timetext::Instant now) {
  paper_account::Marks table;
  for (const auto& mark : marks) {
    timetext::Instant observed = now;
    if (auto t = timetext::parse_rfc3339(mark.observed_at)) observed = *t;
    const auto age = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - observed).count());
    paper_account::PositionMark entry;
    entry.price = mark.price;
    entry.currency = mark.currency;
    entry.provenance.provider = mark.provider;
    entry.provenance.observed_at = timetext::format_rfc3339(observed, timetext::Offset::PlusZero);
    entry.provenance.age_seconds = age;
    entry.provenance.stale = mark.stale || age > kStaleAfter.count();
    table.insert_or_assign(mark.instrument_id, std::move(entry));
  }
  return table;
}

domain::JournalScopeView connection_descriptor(const domain::JournalScope& requested,
                                               const domain::BrokerAccountView& view) {
  std::optional<std::string> account;
  if (view.account) account = view.account->account_number;
  switch (requested.tag) {
    case domain::JournalScopeTag::Local:
      return domain::local_records_connection(requested);
    case domain::JournalScopeTag::Book: {
      const auto broker = requested.broker.value_or(domain::BrokerId::Alpaca);
      const auto mode = requested.mode.value_or(domain::BrokerMode::Paper);
      const bool same = view.broker == broker && view.mode == mode;
      return domain::broker_connection(requested, broker, mode, same ? account : std::nullopt);
    }
    case domain::JournalScopeTag::Connected:
      break;
  }
  if (!view.broker || !view.mode) return domain::no_broker_connection();
  return domain::broker_connection(requested, *view.broker, *view.mode, account);
}

async::Task<std::expected<paper_account::PortfolioSnapshot, CommandError>> build_portfolio(
    AppState& state, std::vector<domain::LiveMark> marks, bool refresh, IbkrAccount ibkr_account) {
  if (auto accepting = state.ensure_accepting_commands(); !accepting) {
    co_return std::unexpected(app_error_to_command_error(std::move(accepting.error())));
  }
  auto store = state.store();
  if (!store) co_return std::unexpected(app_error_to_command_error(std::move(store.error())));
  std::shared_ptr<storage::Store> db = std::move(*store);
  auto load = [db] { return storage::paper::load_account(*db); };
  auto loaded = co_await async::run_blocking(std::move(load));
  if (!loaded) co_return std::unexpected(paper_storage_error_to_command_error(std::move(loaded.error())));
  const storage::paper::PaperAccountRow account = loaded->value_or(default_paper_account());
  auto list = [db] { return storage::paper::read_fills(*db); };
  auto listing = co_await async::run_blocking(std::move(list));
  if (!listing) co_return std::unexpected(paper_storage_error_to_command_error(std::move(listing.error())));

  const auto now = async::wall_now();
  const auto table = live_mark_table(marks, now);
  std::optional<domain::BrokerAccountSnapshot> snapshot;
  domain::BrokerAccountView view;
  auto choice = co_await broker_choice::current_choice(state);
  if (const auto* sentence = std::get_if<std::string>(&choice)) {
    view = chosen_message_view(std::nullopt, *sentence);
  } else if (const auto chosen = std::get<domain::BrokerSelection>(choice); chosen.broker == domain::BrokerId::Alpaca) {
    // A young cached read answers before the keys are read: a vault that cannot be read now
    // does not hide the account read a moment ago.
    std::optional<CachedBrokerAccount> cached;
    auto refusal = orders::require_connected_broker(state);
    if (!refusal && !refresh) cached = cached_broker_account(state, domain::BrokerId::Alpaca, kAlpacaCacheAge);
    if (refusal) {
      view = std::move(*refusal);
    } else if (cached) {
      snapshot = std::move(cached->snapshot);
      view = std::move(cached->view);
    } else if (auto credentials = load_alpaca_credentials(state); !credentials || !*credentials) {
      view = domain::account_unavailable(std::string(orders::kNoAlpacaAccount));
    } else {
      auto reading = orders::alpaca_account(state, **credentials, refresh);
      auto read = co_await std::move(reading);
      snapshot = std::move(read.snapshot);
      view = std::move(read.view);
    }
  } else {
    auto reading = ibkr_account == IbkrAccount::Remembered ? remembered_ibkr_account(state, chosen.mode)
                                                           : read_ibkr_account(state, chosen.mode, now);
    auto read = co_await std::move(reading);
    snapshot = std::move(read.snapshot);
    view = std::move(read.view);
  }
  auto valued = paper_account::value(account, listing->fills, table, snapshot, view, now);
  // A row that does not read is out of the book like one whose figures cannot be computed.
  auto& left_out = valued.totals.gap.left_out_fills;
  for (const auto& unread : listing->unread) left_out.push_back(unread.id);
  std::sort(left_out.begin(), left_out.end());
  co_return valued;
}

}  // namespace kova::app::portfolio
