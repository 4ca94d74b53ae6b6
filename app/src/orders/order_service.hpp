// The order service: the one object the order side shares. It keeps the checked tickets under
// their tokens, the instrument cache, the account currency per broker, the memory of alerted
// orders, which brokers had their first event pass, the Alpaca reconciler's state and the order
// alert broadcast; each table behind its own short lock, never held across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/broker.hpp"
#include "kova/domain/orders.hpp"
#include "kova/timetext/timetext.hpp"
#include "orders/broker_orders.hpp"
#include "orders/order_flights.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app {
class AppState;
}

namespace kova::app::orders {

// How long a ticket is honoured, in whole seconds of its age.
inline constexpr std::chrono::seconds kTicketLifetime{600};
inline constexpr std::size_t kTicketsKept = 64;
inline constexpr std::size_t kInstrumentsKept = 64;
inline constexpr std::size_t kAlertedKept = 256;
inline constexpr std::size_t kAlertCapacity = 16;

// One checked ticket, kept under its token until it is too old or pushed out.
struct PendingTicket {
  std::string token;
  std::string client_order_id;
  domain::OrderIntent intent;
  domain::BrokerId broker = domain::BrokerId::Alpaca;
  domain::Instrument instrument;
  std::optional<domain::OptionReading> option;
  timetext::Instant created_at{};
  std::optional<domain::BrokerOrder> placed;
  // An earlier submission reached the broker and its outcome stayed open (unknown): a later
  // refusal says nothing of the order that one may have placed.
  bool outcome_open = false;
  // Held by the submission of this token: a second one waits for the first, then replays.
  std::shared_ptr<async::Mutex<>> submitting = std::make_shared<async::Mutex<>>();
};

class OrderService {
 public:
  explicit OrderService(std::shared_ptr<storage::Store> store);

  const std::shared_ptr<storage::Store>& store() const { return store_; }
  // When this run's order service began: what the blotter holds from before is an earlier run's.
  timetext::Instant began_at() const { return began_at_; }

  // --- Tickets ---
  // Prunes tickets 600 s old or older, appends, then drops the oldest beyond 64.
  void keep_ticket(PendingTicket ticket, timetext::Instant now);
  // A copy of the ticket with this token (byte for byte) that is younger than 600 s at `now`;
  // an older one is not honoured even before a preview prunes it.
  std::optional<PendingTicket> find_ticket(std::string_view token, timetext::Instant now) const;
  // Stores the order in the ticket with this token; nothing when it is gone.
  void attach_placed_order(std::string_view token, const domain::BrokerOrder& order);
  // Marks the ticket with this token as left open by a submission; nothing when it is gone.
  void mark_outcome_open(std::string_view token);

  // --- Instrument cache, by the upper-cased symbol ---
  std::optional<domain::Instrument> cached_instrument(std::string_view key) const;
  void cache_instrument(std::string_view key, const domain::Instrument& instrument);

  // --- Account currency per broker ---
  void remember_account_currency(domain::BrokerId broker, std::string currency);
  std::optional<std::string> account_currency(domain::BrokerId broker) const;

  // --- Alerts ---
  // True when the key was new (it is remembered, the oldest beyond 256 dropped).
  bool mark_alerted(std::string_view key);
  // Logs "event=order_alert kind= symbol=" and sends; no subscriber is no failure.
  void publish_order_alert(const domain::OrderAlert& alert);
  async::broadcast::Receiver<domain::OrderAlert> subscribe_alerts() const { return alerts_.subscribe(); }

  // --- The first event pass per broker in this run ---
  bool primed(domain::BrokerId broker) const;
  void mark_primed(domain::BrokerId broker);

  // --- The Alpaca reconciler's memory ---
  AlpacaWatcherState watcher_state() const;
  template <class F>
  void update_watcher(F change) {
    std::lock_guard lock(watcher_mu_);
    change(watcher_);
  }

  // True exactly once: the caller starts the reconcilers.
  bool claim_watchers_start();

  // --- Orders and cancels on their way to a broker ---
  OrderFlights& flights() { return flights_; }

 private:
  std::shared_ptr<storage::Store> store_;
  timetext::Instant began_at_;
  async::broadcast::Sender<domain::OrderAlert> alerts_;
  mutable std::mutex tickets_mu_;
  std::deque<PendingTicket> tickets_;
  mutable std::mutex instruments_mu_;
  std::deque<std::pair<std::string, domain::Instrument>> instruments_;
  mutable std::mutex currency_mu_;
  std::vector<std::pair<domain::BrokerId, std::string>> currencies_;
  mutable std::mutex alerted_mu_;
  std::deque<std::string> alerted_;
  mutable std::mutex primed_mu_;
  std::vector<domain::BrokerId> primed_;
  mutable std::mutex watcher_mu_;
  AlpacaWatcherState watcher_;
  std::mutex started_mu_;
  bool started_ = false;
  OrderFlights flights_;
};

// The application's order service, built on first use over the open database:
// StorageUnavailable without one.
std::expected<std::shared_ptr<OrderService>, AppError> order_service(AppState& state);

// "kova-" + the UTC time as %Y%m%dT%H%M%S + "-" + 16 lower-case hexadecimal digits.
std::string make_client_order_id(timetext::Instant now, std::uint64_t random);

}  // namespace kova::app::orders
