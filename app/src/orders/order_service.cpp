// The order service's tables.
#include "orders/order_service.hpp"
#include "orders/order_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/store.hpp"

namespace kova::app::orders {

namespace {

// Keeps small in-memory tables, each searched from the front under its own mutex, and hands out
// copies so that no caller holds a reference into a table once its lock is released. A ticket
// enters through keep_ticket, is copied out by find_ticket while young enough, and is later
// changed in place by attach_placed_order or mark_outcome_open, which look it up again by token.
// The ticket, instrument and alert lists drop their oldest entries over a fixed limit, while the
// currency and primed lists hold at most one entry per broker. order_service builds the object on
// first use and offers it to the application's slot.
bool too_old(const PendingTicket& ticket, timetext::Instant now) {
  // The cast cuts off fractions, so a ticket 599.9 s old counts as 599 and is still honoured; at
  // 600 it is too old. A creation time after `now` gives a negative age, which is never too old.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - ticket.created_at);
  return age >= kTicketLifetime;
}

std::string_view variant_name(domain::OrderAlertKind kind) {
  switch (kind) {
    case domain::OrderAlertKind::Filled: return "Filled";
    case domain::OrderAlertKind::PartiallyFilled: return "PartiallyFilled";
    case domain::OrderAlertKind::Canceled: return "Canceled";
  }
  return "Filled";
}

}  // namespace

OrderService::OrderService(std::shared_ptr<storage::Store> store)
    : store_(std::move(store)), began_at_(async::wall_now()), alerts_(async::broadcast::channel<domain::OrderAlert>(kAlertCapacity).first) {}

void OrderService::keep_ticket(PendingTicket ticket, timetext::Instant now) {
  std::lock_guard lock(tickets_mu_);
  std::erase_if(tickets_, [now](const PendingTicket& t) { return too_old(t, now); });
  tickets_.push_back(std::move(ticket));
  while (tickets_.size() > kTicketsKept) tickets_.pop_front();
}

std::optional<PendingTicket> OrderService::find_ticket(std::string_view token, timetext::Instant now) const {
  std::lock_guard lock(tickets_mu_);
  for (const auto& t : tickets_) {
    if (t.token == token) {
      if (too_old(t, now)) return std::nullopt;
      // The copy shares the stored ticket's `submitting` mutex through its shared_ptr, so
      // submissions of one token still wait for each other. Later changes to the stored ticket do
      // not reach this copy.
      return t;
    }
  }
  return std::nullopt;
}

void OrderService::attach_placed_order(std::string_view token, const domain::BrokerOrder& order) {
  std::lock_guard lock(tickets_mu_);
  for (auto& t : tickets_) {
    if (t.token == token) {
      t.placed = order;
      return;
    }
  }
}

void OrderService::mark_outcome_open(std::string_view token) {
  std::lock_guard lock(tickets_mu_);
  for (auto& t : tickets_) {
    if (t.token == token) {
      t.outcome_open = true;
      return;
    }
  }
}

std::optional<domain::Instrument> OrderService::cached_instrument(std::string_view key) const {
  std::lock_guard lock(instruments_mu_);
  for (const auto& [k, instrument] : instruments_) {
    if (k == key) return instrument;
  }
  return std::nullopt;
}

void OrderService::cache_instrument(std::string_view key, const domain::Instrument& instrument) {
  std::lock_guard lock(instruments_mu_);
  for (const auto& entry : instruments_) {
    // The first reading stays: a later one for the same key is ignored until the entry is pushed
    // out.
    if (entry.first == key) return;
  }
  instruments_.emplace_back(std::string(key), instrument);
  while (instruments_.size() > kInstrumentsKept) instruments_.pop_front();
}

void OrderService::remember_account_currency(domain::BrokerId broker, std::string currency) {
  std::lock_guard lock(currency_mu_);
  for (auto& entry : currencies_) {
    if (entry.first == broker) {
      entry.second = std::move(currency);
      return;
    }
  }
  currencies_.emplace_back(broker, std::move(currency));
}

std::optional<std::string> OrderService::account_currency(domain::BrokerId broker) const {
  std::lock_guard lock(currency_mu_);
  for (const auto& entry : currencies_) {
    if (entry.first == broker) return entry.second;
  }
  return std::nullopt;
}

// Search and insertion happen under one lock, so of two threads with the same new key only one
// gets true. A key that was pushed out counts as new again.
bool OrderService::mark_alerted(std::string_view key) {
  std::lock_guard lock(alerted_mu_);
  if (std::find(alerted_.begin(), alerted_.end(), key) != alerted_.end()) return false;
  alerted_.emplace_back(key);
  while (alerted_.size() > kAlertedKept) alerted_.pop_front();
  return true;
}

void OrderService::publish_order_alert(const domain::OrderAlert& alert) {
  log::info(kOrdersTarget, "order_alert", {{"kind", std::string(variant_name(alert.kind))}, {"symbol", alert.symbol}});
  (void)alerts_.send(alert);
}

bool OrderService::primed(domain::BrokerId broker) const {
  std::lock_guard lock(primed_mu_);
  return std::find(primed_.begin(), primed_.end(), broker) != primed_.end();
}

void OrderService::mark_primed(domain::BrokerId broker) {
  std::lock_guard lock(primed_mu_);
  if (std::find(primed_.begin(), primed_.end(), broker) == primed_.end()) primed_.push_back(broker);
}

AlpacaWatcherState OrderService::watcher_state() const {
  std::lock_guard lock(watcher_mu_);
  return watcher_;
}

bool OrderService::claim_watchers_start() {
  std::lock_guard lock(started_mu_);
  if (started_) return false;
  started_ = true;
  return true;
}

std::expected<std::shared_ptr<OrderService>, AppError> order_service(AppState& state) {
  auto& slot = state.order_service_slot();
  if (const auto* held = slot.get()) return *held;
  auto store = state.store();
  if (!store) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  return slot.offer(std::make_shared<OrderService>(std::move(*store)));
}

std::string make_client_order_id(timetext::Instant now, std::uint64_t random) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // Flooring to the day leaves a remainder from 0 up to 24 hours, as hh_mm_ss needs for a time of
  // day.
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(seconds - day);
  // Zero padding keeps each id the same length for four-digit years: 07:08:09 prints as 070809,
  // and a random value of 255 as 00000000000000ff.
  return fmt::format("kova-{:04}{:02}{:02}T{:02}{:02}{:02}-{:016x}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), random);
}

}  // namespace kova::app::orders
