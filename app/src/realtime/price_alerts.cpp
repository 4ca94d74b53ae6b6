// The price alert service and its evaluator. A firing disarms the rule in memory at once, so
// a burst of ticks fires it once; the store write follows off the runtime and is tried again
// until it succeeds, the firing staying visible meanwhile.
#include "realtime/price_alerts.hpp"

#include <algorithm>
#include <limits>

#include "core/enum_diagnostics.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"
#include "kova/storage/store.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "realtime/stream_hub_slot.hpp"

namespace kova::app::price_alerts {

namespace {

namespace store_alerts = storage::price_alerts;

// Keeps the price alert rules in memory beside the store, tests them against streamed prices and
// tells subscribers of changes through a version counter. The engine coroutine gathers the watched
// symbols, fetches previous closes and subscribes to the stream hub. For each batch it then calls
// apply_batch, which works in memory, and flush_firings, which writes to the store on a blocking
// thread. The mutex mu_ guards the rules, readings, previous closes, pending firings and status
// fields that these steps share. Starting an engine cancels the one before it.
std::string now_text() { return timetext::format_rfc3339(timetext::Instant(async::wall_now())); }

// Keeps the order of the alerts and one entry per symbol key, the first alert winning: rules on
// "abc " and "ABC" give one instrument. The limit counts entries put out, so skipped and repeated
// alerts do not use it up.
template <class Keep>
std::vector<domain::RealtimeInstrument> instruments_of(const std::vector<PriceAlert>& alerts, Keep keep,
                                                       std::size_t limit) {
  std::vector<domain::RealtimeInstrument> out;
  std::set<std::string> seen;
  for (const auto& alert : alerts) {
    if (out.size() >= limit) break;
    if (!keep(alert)) continue;
    if (!seen.insert(symbol_key(alert.provider_symbol)).second) continue;
    out.push_back(domain::RealtimeInstrument{alert.instrument, alert.provider_symbol, alert.provider_dataset});
  }
  return out;
}

// The state of a rule before a price is considered. Disabled comes first, so a disabled rule that
// has fired shows as disabled.
domain::PriceAlertState resting_state(const PriceAlert& alert) {
  if (!alert.enabled) return domain::PriceAlertState::Disabled;
  return alert.armed ? domain::PriceAlertState::Armed : domain::PriceAlertState::Fired;
}

std::string operator_words(domain::AlertOperator op) {
  return op == domain::AlertOperator::AtOrBelow ? "at or below" : "at or above";
}

// The watched value furthest in the rule's direction over a range of prices: the value at the
// low or at the high end (each parameter moves one way with the price).
std::optional<kova::Decimal> extreme_in(domain::AlertParameter parameter, const kova::realtime::LastRange& range,
                                        std::optional<kova::Decimal> previous_close, bool below) {
  auto at_low = evaluate(parameter, range.low, previous_close).value;
  auto at_high = evaluate(parameter, range.high, previous_close).value;
  // If the arithmetic fails at one end, the other end decides alone; if both fail, the result is
  // empty and the rule cannot fire.
  if (!at_low || !at_high) return at_low ? at_low : at_high;
  // Both ends are compared because the low price need not give the low value. With a previous
  // close of -10, a price of -12 is a change of 20 per cent and a price of -8 one of -20 per cent,
  // so an at-or-below rule takes the value from the high end.
  return below ? std::min(*at_low, *at_high) : std::max(*at_low, *at_high);
}

std::string parameter_words(domain::AlertParameter parameter) {
  switch (parameter) {
    case domain::AlertParameter::Price: return "price";
    case domain::AlertParameter::Change: return "change";
    case domain::AlertParameter::PctChange: return "change in per cent";
  }
  // Reached only by a value outside the enumeration, since each case above returns.
  return "price";
}

}  // namespace

// Returns the notice to display, or nothing when the notification went out. An empty show_ counts
// as success. The error text of a refusal goes to the log, and the caller gets the fixed wording.
std::optional<std::string> AlertNotifier::notify(const std::string& title, const std::string& body) const {
  if (!granted_) return std::string(kNotificationsOff);
  auto shown = show_ ? show_(title, body) : std::expected<void, std::string>{};
  if (!shown) {
    log::warn("kova.alerts", "notification_show_failed", {{"error", shown.error()}});
    return std::string(kNotificationRefused);
  }
  return std::nullopt;
}

// The common form of a symbol for comparisons and map keys: " abc" becomes "ABC". A key built in
// another way would miss its previous close and its rules.
std::string symbol_key(std::string_view provider_symbol) { return text::to_ascii_upper(text::trim(provider_symbol)); }

// Asks for enabled, not armed, so a rule that has fired stays watched and its reading goes on
// moving.
std::vector<domain::RealtimeInstrument> watched_instruments(const std::vector<PriceAlert>& alerts) {
  return instruments_of(alerts, [](const PriceAlert& a) { return a.enabled; }, kMaxWatchedSymbols);
}

// Price rules are left out because evaluate needs no close for them. The limit is the largest
// size, so no change rule is cut off.
std::vector<domain::RealtimeInstrument> previous_close_instruments(const std::vector<PriceAlert>& alerts) {
  return instruments_of(
      alerts,
      [](const PriceAlert& a) {
        return a.enabled && (a.parameter == domain::AlertParameter::Change ||
                             a.parameter == domain::AlertParameter::PctChange);
      },
      std::numeric_limits<std::size_t>::max());
}

// With a last price of 110 and a previous close of 100, Price gives 110, Change gives 10 and
// PctChange gives 10 * 100 / 100 = 10. An empty value comes with a reason when the close is
// missing or zero, and without one when the decimal arithmetic fails.
Evaluation evaluate(domain::AlertParameter parameter, kova::Decimal last, std::optional<kova::Decimal> previous_close) {
  if (parameter == domain::AlertParameter::Price) return Evaluation{last, std::nullopt};
  if (!previous_close) return Evaluation{std::nullopt, std::string(kNoPreviousClose)};
  auto change = last.checked_sub(*previous_close);
  if (!change) return Evaluation{std::nullopt, std::nullopt};
  if (parameter == domain::AlertParameter::Change) return Evaluation{*change, std::nullopt};
  // Tested after Change has returned, as a close of zero only stands in the way of the division.
  if (previous_close->is_zero()) return Evaluation{std::nullopt, std::string(kZeroPreviousClose)};
  // Multiplying before dividing keeps the rounding of the quotient from being scaled up by 100.
  auto scaled = change->checked_mul(kova::Decimal(100));
  if (!scaled) return Evaluation{std::nullopt, std::nullopt};
  auto percent = scaled->checked_div(*previous_close);
  if (!percent) return Evaluation{std::nullopt, std::nullopt};
  return Evaluation{*percent, std::nullopt};
}

// Takes rules already read from the store. Only the sending half of the watch channel is kept,
// starting at version 0.
PriceAlertService::PriceAlertService(AlertNotifier notifier, std::shared_ptr<storage::Store> store,
                                     std::vector<PriceAlert> alerts)
    : notifier_(std::move(notifier)),
      store_(std::move(store)),
      alerts_(std::move(alerts)),
      changes_(async::watch::channel<std::uint64_t>(0).first) {}

// The caller holds mu_, which also guards version_. The number carries no content; receivers build
// a snapshot when it moves.
void PriceAlertService::notify_change() { changes_.send_replace(++version_); }

// The lock is held from the capacity check to the reload, so two saves cannot both take the last
// free symbol. The store is written first and the memory filled from it, so a refused save leaves
// the rules in memory as they were.
std::expected<void, AppError> PriceAlertService::save_alert(const domain::SavePriceAlertInput& input) {
  std::lock_guard lock(mu_);
  if (input.enabled) {
    std::set<std::string> keys;
    for (const auto& alert : alerts_) {
      // The rule being saved is left out here and counted by its new symbol below. With the list
      // full, a rule can still move from ABC to XYZ if no other enabled rule watches ABC.
      if (alert.enabled && alert.id != input.id) keys.insert(symbol_key(alert.provider_symbol));
    }
    keys.insert(symbol_key(input.provider_symbol));
    if (keys.size() > kMaxWatchedSymbols) return std::unexpected(AppError(AppErrorKind::RealtimeCapacityReached));
  }
  if (auto saved = store_alerts::save_alert(*store_, input); !saved) {
    // Too many rules reads as a capacity error; other store failures on saving are reported as an
    // invalid request.
    if (saved.error().kind() == storage::StorageErrorKind::TooManyPriceAlerts) {
      return std::unexpected(AppError(AppErrorKind::RealtimeCapacityReached));
    }
    return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  }
  auto listed = store_alerts::list_alerts(*store_);
  if (!listed) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  alerts_ = std::move(*listed);
  readings_.erase(input.id);  // saved rules are armed again
  notify_change();
  return {};
}

// Keeps the order of save_alert: store, reload, reading, announcement. The reading is erased so
// that a later rule with the same id does not start from the old value.
std::expected<void, AppError> PriceAlertService::delete_alert(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!store_alerts::delete_alert(*store_, id)) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  auto listed = store_alerts::list_alerts(*store_);
  if (!listed) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  alerts_ = std::move(*listed);
  readings_.erase(id);
  notify_change();
  return {};
}

// Reads the store twice while holding mu_, which is why the coroutines run it on a blocking
// thread. Rules come from the store, readings and status from memory, and events from both. If
// either list cannot be read there is no partial snapshot.
std::expected<PriceAlertsSnapshot, AppError> PriceAlertService::build_snapshot() {
  std::lock_guard lock(mu_);
  auto listed = store_alerts::list_alerts(*store_);
  auto events = store_alerts::list_events(*store_);
  if (!listed || !events) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  PriceAlertsSnapshot out;
  // The store's rules, with the firings the store has not taken yet shown as fired.
  out.alerts = std::move(*listed);
  for (auto& alert : out.alerts) {
    auto live = std::find_if(alerts_.begin(), alerts_.end(), [&](const PriceAlert& a) { return a.id == alert.id; });
    // Memory can only switch armed off here; a rule that the store holds as disarmed is not armed
    // again by it.
    if (live != alerts_.end() && !live->armed) alert.armed = false;
    auto reading = readings_.find(alert.id);
    if (reading != readings_.end()) {
      out.readings.push_back(reading->second);
    } else {
      // A rule with no reading yet, for instance just after a save, gets its resting state without
      // a value, so the readings match the alerts one to one and in the same order.
      out.readings.push_back(PriceAlertReading{alert.id, resting_state(alert), std::nullopt, std::nullopt});
    }
  }
  // Firings the store has not taken yet, in the form it will give them back (normalised).
  for (auto it = unrecorded_.rbegin(); it != unrecorded_.rend(); ++it) {
    // These firings have no store id yet and carry 0. Firings are appended as they happen, so
    // walking backwards puts the latest first, ahead of the stored events.
    out.events.push_back(PriceAlertEventRow{0, it->alert_id, it->symbol, it->parameter, it->op,
                                            it->threshold.normalized(), it->value.normalized(), it->fired_at});
  }
  out.events.insert(out.events.end(), std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
  out.delivery = PriceAlertDelivery{notifier_.granted(), delivery_notice_};
  out.evaluating = evaluating_;
  // Held at 65535 because the field has 16 bits; 70000 would otherwise wrap to 4464.
  out.watched_symbols = static_cast<std::uint16_t>(std::min<std::size_t>(watched_, 65535));
  return out;
}

// Returns a copy made under the lock, so the engine can go on with its list while the rules
// change.
std::vector<domain::RealtimeInstrument> PriceAlertService::snapshot_watched_instruments() {
  std::lock_guard lock(mu_);
  return watched_instruments(alerts_);
}

std::vector<domain::RealtimeInstrument> PriceAlertService::snapshot_previous_close_instruments() {
  std::lock_guard lock(mu_);
  return previous_close_instruments(alerts_);
}

// The key has to be in symbol_key form. No change is announced: the value first shows when the
// next batch is evaluated.
void PriceAlertService::set_previous_close(const std::string& key, kova::Decimal value) {
  std::lock_guard lock(mu_);
  previous_closes_.insert_or_assign(key, value);
}

void PriceAlertService::set_evaluating(bool running, std::size_t watched) {
  std::lock_guard lock(mu_);
  evaluating_ = running;
  watched_ = watched;
  notify_change();
}

bool PriceAlertService::evaluating() const {
  std::lock_guard lock(mu_);
  return evaluating_;
}

// Without ranges each quote counts as a range from its last price to its last price, so only that
// price can reach a threshold.
void PriceAlertService::apply_batch(const domain::PriceBatch& batch,
                                    const std::map<std::string, std::string>& key_of_instrument) {
  apply_batch(batch, {}, key_of_instrument);
}

// Works in two stages. Under the lock it updates readings, disarms rules and collects the firings;
// afterwards it shows the notifications, so a slow notification does not hold up other users of
// the service. Nothing is written to the store here: firings wait in unrecorded_ for
// flush_firings.
void PriceAlertService::apply_batch(const domain::PriceBatch& batch, const std::vector<kova::realtime::LastRange>& ranges,
                                    const std::map<std::string, std::string>& key_of_instrument) {
  struct Firing {
    std::string title, body;
  };
  std::vector<Firing> firings;
  {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (std::size_t q = 0; q < batch.quotes.size(); ++q) {
      const auto& quote = batch.quotes[q];
      // Prices the quote passed through since the last batch: a level crossed in between counts.
      const kova::realtime::LastRange range =
          q < ranges.size() ? ranges[q] : kova::realtime::LastRange{quote.last.value, quote.last.value};
      // An instrument missing from the map falls back to its own symbol, brought into the same key
      // form.
      auto found = key_of_instrument.find(quote.instrument.id);
      const std::string key = found != key_of_instrument.end() ? found->second : symbol_key(quote.instrument.symbol);
      std::optional<kova::Decimal> previous;
      if (auto p = previous_closes_.find(key); p != previous_closes_.end()) previous = p->second;
      // Several rules may watch one symbol, so the walk goes on after a match.
      for (auto& alert : alerts_) {
        if (symbol_key(alert.provider_symbol) != key) continue;
        PriceAlertReading reading{alert.id, resting_state(alert), std::nullopt, std::nullopt};
        if (alert.enabled) {
          // The reading shows the value at the last price, while the firing test uses the furthest
          // value in the range. For an at-or-above 105 price rule with a last price of 104 and a
          // range of 101 to 106, the reading shows 104 and the rule fires with 106.
          auto evaluation = evaluate(alert.parameter, quote.last.value, previous);
          reading.value = evaluation.value;
          const bool below = alert.op == domain::AlertOperator::AtOrBelow;
          const auto crossing = evaluation.value ? extreme_in(alert.parameter, range, previous, below) : std::nullopt;
          // Placed before the firing test, so a rule without a value shows as unreachable even if
          // it fired earlier.
          if (!evaluation.value) {
            reading.state = domain::PriceAlertState::Unreachable;
            reading.unreachable = evaluation.unreachable;
          } else if (alert.armed && crossing && domain::threshold_reached(below, *crossing, alert.threshold)) {
            alert.armed = false;
            reading.state = domain::PriceAlertState::Fired;
            const std::string value_text = crossing->to_string();
            // The draft copies the threshold and the value, so a later edit of the rule does not
            // alter the firing waiting to be stored.
            unrecorded_.push_back(store_alerts::PriceAlertEventDraft{alert.id, key, alert.parameter, alert.op,
                                                                     alert.threshold, *crossing, now_text()});
            log::info("kova.alerts", "alert_fired",
                      {{"id", alert.id}, {"symbol", key}, {"parameter", diagnostic_name(alert.parameter)},
                       {"value", value_text}});
            firings.push_back(Firing{"Price alert: " + key,
                                     alert.instrument.display_name + " " + parameter_words(alert.parameter) + " is " +
                                         value_text + ", " + operator_words(alert.op) + " " +
                                         domain::fmt_decimal(alert.threshold) + "."});
          }
        }
        // A rule seen for the first time gets a default entry here, which is then compared like
        // the others. Equal readings count as no change, so repeated prices do not wake the
        // subscribers.
        auto& slot = readings_[alert.id];
        if (!(slot == reading)) {
          slot = std::move(reading);
          changed = true;
        }
      }
    }
    // A firing is announced once the store has taken it (flush_firings), so that every
    // snapshot shows it in the one form the store gives back.
    if (!firings.empty()) {
      // Other readings changed by the same batch wait for this announcement too.
      unannounced_ = true;
    } else if (changed) {
      notify_change();
    }
  }
  // Notifications go out without the lock held.
  for (const auto& firing : firings) {
    auto notice = notifier_.notify(firing.title, firing.body);
    std::lock_guard lock(mu_);
    // Compares with the last notice, so repeated refusals are announced once, and a success after
    // a refusal clears the notice and is announced as well.
    if (notice != delivery_notice_) {
      delivery_notice_ = std::move(notice);
      notify_change();
    }
  }
}

// Copies the pending firings under the lock, writes them without it and takes it again to remove
// the written ones, so store writes do not block price updates or snapshots.
void PriceAlertService::flush_firings() {
  std::vector<store_alerts::PriceAlertEventDraft> pending;
  {
    std::lock_guard lock(mu_);
    pending = unrecorded_;
    // With nothing left to write the function returns just below, so an announcement still owed
    // has to be made here.
    if (pending.empty() && unannounced_) {
      unannounced_ = false;
      notify_change();
    }
  }
  if (pending.empty()) return;
  std::size_t recorded = 0;
  for (const auto& firing : pending) {
    // Disarming comes before the event. If the event then fails, the store already holds the rule
    // as disarmed, and the firing stays pending; the next round repeats both steps.
    auto disarmed = store_alerts::set_armed(*store_, firing.alert_id, false);
    auto written = disarmed ? store_alerts::record_event(*store_, firing)
                            : std::expected<void, storage::StorageError>(std::unexpected(disarmed.error()));
    if (!written) {
      log::warn("kova.alerts", "alert_event_not_recorded",
                {{"id", firing.alert_id}, {"reason", std::string(written.error().text())}});
      break;  // kept, in order, for the next round
    }
    ++recorded;
  }
  std::lock_guard lock(mu_);
  // New firings are appended behind the copied ones, so the first recorded entries are those just
  // written. If the second of three fails, recorded is 1 and two firings stay for the flush after
  // the next batch.
  unrecorded_.erase(unrecorded_.begin(), unrecorded_.begin() + static_cast<std::ptrdiff_t>(recorded));
  // A firing the store refused stays visible: it is announced all the same, once.
  if (recorded > 0 || unannounced_) notify_change();
  unannounced_ = false;
}

namespace {

// The shared pointer keeps the service alive as long as the coroutine. The state is a plain
// pointer, so AppState has to outlive the engine.
async::Task<void> run_engine(std::shared_ptr<PriceAlertService> service, AppState* state,
                             async::CancellationToken stop) {
  auto watched = service->snapshot_watched_instruments();
  if (watched.empty()) {
    log::info("kova.alerts", "evaluator_stopped", {{"reason", "no_enabled_alerts"}});
    // Clearing the flag lets the next subscription try to start the engine again.
    service->set_evaluating(false, 0);
    co_return;
  }
  auto hub = realtime::ensure_stream_hub(*state);
  if (!hub) {
    log::warn("kova.alerts", "evaluator_stopped", {{"reason", kind_name(hub.error().kind())}});
    service->set_evaluating(false, 0);
    co_return;
  }
  std::map<std::string, std::string> key_of_instrument;
  for (const auto& entry : watched) key_of_instrument.emplace(entry.instrument.id, symbol_key(entry.provider_symbol));

  // Previous closes of the change rules, from the LSE quotes.
  if (auto rest = lse_client(*state, provider::ProviderCapability::Quote)) {
    auto needs_close = service->snapshot_previous_close_instruments();
    for (const auto& entry : needs_close) {
      domain::QuoteRequest request{entry.instrument, entry.provider_symbol, entry.provider_dataset};
      auto child = stop.child_token();
      // The quotes are awaited one by one before the subscription starts, so the first batch
      // already finds the closes that could be fetched.
      auto quote = co_await (*rest)->quote(std::move(request), std::move(child));
      // Leaves without touching the evaluating flag, which may belong to a newer engine by now.
      if (stop.is_cancelled()) co_return;
      if (quote && quote->previous_close) {
        service->set_previous_close(symbol_key(entry.provider_symbol), quote->previous_close->value);
      } else {
        log::info("kova.alerts", "previous_close_unavailable", {{"symbol", entry.provider_symbol}});
      }
    }
  }

  auto subscription = (*hub)->subscribe(std::string(kSubscriberName), watched);
  if (!subscription) co_return;
  service->set_evaluating(true, watched.size());
  auto& batches = subscription->batches;
  for (;;) {
    // Takes before it waits, so a batch that is already there is handled at once.
    if (auto taken = batches.take()) {
      service->apply_batch(taken->batch, taken->ranges, key_of_instrument);
      auto flush = [service] { service->flush_firings(); };
      // Awaited before the next batch is taken, so this engine has one flush under way at a time
      // and stores its firings in order.
      co_await async::run_blocking(std::move(flush));
    }
    auto changed = co_await stop.run_until_cancelled(batches.changed());
    if (!changed || !*changed) break;
  }
  (*hub)->unsubscribe(std::string(kSubscriberName), subscription->generation);
  // After a cancellation a replacement may already have set the flag to true, and clearing it here
  // would make that engine look stopped.
  if (!stop.is_cancelled()) service->set_evaluating(false, 0);
}

}  // namespace

// Cancelling the old token and storing the new one happen under one lock, so of two calls at once
// the later cancels the earlier. The service must be owned by a shared_ptr, as shared_from_this
// requires.
void PriceAlertService::spawn_engine(AppState& state, async::Runtime& runtime, async::CancellationToken stop) {
  {
    std::lock_guard lock(mu_);
    if (engine_stop_) engine_stop_->cancel();
    engine_stop_ = stop;
    ++engine_generation_;
  }
  runtime.spawn(run_engine(shared_from_this(), &state, std::move(stop)));
}

// Returns the held service if there is one. A failure leaves the slot as it was, so a later call
// starts again from the first check.
std::expected<std::shared_ptr<PriceAlertService>, AppError> price_alert_service(AppState& state) {
  auto& slot = state.price_alert_service_slot();
  if (const auto* held = slot.get()) return *held;
  if (state.app_handle() == nullptr) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto store = state.store();
  if (!store) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  // This desktop always grants notifications.
  constexpr bool granted = true;
  log::info("kova.alerts", "notification_permission", {{"granted", granted}});
  auto alerts = store_alerts::list_alerts(**store);
  if (!alerts) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  AlertNotifier notifier(granted, [](const std::string& title, const std::string& body) {
    return shell::notify("Kova Zirurur", title, body);
  });
  return slot.offer(std::make_shared<PriceAlertService>(std::move(notifier), *store, std::move(*alerts)));
}

// A service that cannot be built is passed over without an error; a later command tries to build
// it again.
void start_engine(AppState& state, async::Runtime& runtime) {
  auto service = price_alert_service(state);
  if (!service) return;
  (*service)->spawn_engine(state, runtime, state.shutdown_token().child_token());
}

// ---- JSON ----

const kova::json::Record<PriceAlertReading>& json_record(std::type_identity<PriceAlertReading>) {
  using kova::json::field;
  // Built once, on the first call, and returned by reference. The strings are the names in the
  // JSON text, so renaming a member leaves the output alone, while changing a string changes what
  // readers receive.
  static const kova::json::Record<PriceAlertReading> record{"PriceAlertReading", {
      field<&PriceAlertReading::alert_id>("alertId"),
      field<&PriceAlertReading::state>("state"),
      field<&PriceAlertReading::value>("value"),
      field<&PriceAlertReading::unreachable>("unreachable"),
  }};
  return record;
}

const kova::json::Record<PriceAlertDelivery>& json_record(std::type_identity<PriceAlertDelivery>) {
  using kova::json::field;
  static const kova::json::Record<PriceAlertDelivery> record{"PriceAlertDelivery", {
      field<&PriceAlertDelivery::system_notifications>("systemNotifications"),
      field<&PriceAlertDelivery::unavailable>("unavailable"),
  }};
  return record;
}

const kova::json::Record<PriceAlertsSnapshot>& json_record(std::type_identity<PriceAlertsSnapshot>) {
  using kova::json::field;
  static const kova::json::Record<PriceAlertsSnapshot> record{"PriceAlertsSnapshot", {
      field<&PriceAlertsSnapshot::alerts>("alerts"),
      field<&PriceAlertsSnapshot::readings>("readings"),
      field<&PriceAlertsSnapshot::events>("events"),
      field<&PriceAlertsSnapshot::delivery>("delivery"),
      field<&PriceAlertsSnapshot::evaluating>("evaluating"),
      field<&PriceAlertsSnapshot::watched_symbols>("watchedSymbols"),
  }};
  return record;
}

}  // namespace kova::app::price_alerts

namespace kova::storage::price_alerts {

const kova::json::Record<PriceAlert>& json_record(std::type_identity<PriceAlert>) {
  using kova::json::field;
  // The member op goes out as "operator", a C++ keyword that could not name a member.
  static const kova::json::Record<PriceAlert> record{"PriceAlert", {
      field<&PriceAlert::id>("id"),
      field<&PriceAlert::instrument>("instrument"),
      field<&PriceAlert::provider_symbol>("providerSymbol"),
      field<&PriceAlert::provider_dataset>("providerDataset"),
      field<&PriceAlert::parameter>("parameter"),
      field<&PriceAlert::op>("operator"),
      field<&PriceAlert::threshold>("threshold"),
      field<&PriceAlert::armed>("armed"),
      field<&PriceAlert::enabled>("enabled"),
      field<&PriceAlert::created_at>("createdAt"),
  }};
  return record;
}

const kova::json::Record<PriceAlertEventRow>& json_record(std::type_identity<PriceAlertEventRow>) {
  using kova::json::field;
  // The id is 0 for firings that build_snapshot adds before the store has taken them, so several
  // events in one snapshot can share it.
  static const kova::json::Record<PriceAlertEventRow> record{"PriceAlertEvent", {
      field<&PriceAlertEventRow::id>("id"),
      field<&PriceAlertEventRow::alert_id>("alertId"),
      field<&PriceAlertEventRow::symbol>("symbol"),
      field<&PriceAlertEventRow::parameter>("parameter"),
      field<&PriceAlertEventRow::op>("operator"),
      field<&PriceAlertEventRow::threshold>("threshold"),
      field<&PriceAlertEventRow::value>("value"),
      field<&PriceAlertEventRow::fired_at>("firedAt"),
  }};
  return record;
}

}  // namespace kova::storage::price_alerts
