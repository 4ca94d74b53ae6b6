// The price alert service: the stored rules, their live readings, the evaluator that watches
// the stream hub and fires each armed rule once, the notifier, and the snapshot the UI reads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/watch.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/price_alert.hpp"
#include "kova/domain/realtime.hpp"
#include "kova/json/read.hpp"
#include "kova/realtime/stream_hub.hpp"
#include "kova/storage/price_alerts.hpp"

namespace kova::shell {
class Shell;
}
namespace kova::storage {
class Store;
}

namespace kova::app {
class AppState;
}
namespace kova::async {
class Runtime;
}

namespace kova::app::price_alerts {

using storage::price_alerts::PriceAlert;
using storage::price_alerts::PriceAlertEventRow;

inline constexpr std::size_t kMaxWatchedSymbols = 64;
inline constexpr std::string_view kSubscriberName = "core:price-alerts";
inline constexpr std::string_view kNoPreviousClose =
    "No previous close is published for this symbol, so a change cannot be measured.";
inline constexpr std::string_view kZeroPreviousClose =
    "The previous close is zero, so a percentage change has no value.";
inline constexpr std::string_view kNotificationsOff =
    "This device is not showing notifications for Kova Zirurur. Alerts appear in this window only.";
inline constexpr std::string_view kNotificationRefused =
    "The operating system refused a notification. Alerts appear in this window only.";

struct PriceAlertReading {
  std::string alert_id;
  domain::PriceAlertState state = domain::PriceAlertState::Armed;
  std::optional<kova::Decimal> value;
  std::optional<std::string> unreachable;
  bool operator==(const PriceAlertReading&) const = default;
};

struct PriceAlertDelivery {
  bool system_notifications = true;
  std::optional<std::string> unavailable;
  bool operator==(const PriceAlertDelivery&) const = default;
};

struct PriceAlertsSnapshot {
  std::vector<PriceAlert> alerts;
  std::vector<PriceAlertReading> readings;
  std::vector<PriceAlertEventRow> events;
  PriceAlertDelivery delivery;
  bool evaluating = false;
  std::uint16_t watched_symbols = 0;
};

// Sends system notifications, or says why it cannot.
class AlertNotifier {
 public:
  using Show = std::function<std::expected<void, std::string>(const std::string& title, const std::string& body)>;
  AlertNotifier(bool granted, Show show) : granted_(granted), show_(std::move(show)) {}
  // None when shown; otherwise the notice for the user.
  std::optional<std::string> notify(const std::string& title, const std::string& body) const;
  bool granted() const { return granted_; }

 private:
  bool granted_;
  Show show_;
};

// Trimmed, ASCII upper case: the key that makes two alerts watch one symbol.
std::string symbol_key(std::string_view provider_symbol);
// Enabled alerts' instruments, one per key in order of first appearance, at most 64.
std::vector<domain::RealtimeInstrument> watched_instruments(const std::vector<PriceAlert>& alerts);
// Enabled change and pctChange alerts' instruments, one per key, no limit.
std::vector<domain::RealtimeInstrument> previous_close_instruments(const std::vector<PriceAlert>& alerts);

// The value of the watched parameter, or why there is none.
struct Evaluation {
  std::optional<kova::Decimal> value;
  std::optional<std::string> unreachable;
};
Evaluation evaluate(domain::AlertParameter parameter, kova::Decimal last, std::optional<kova::Decimal> previous_close);

class PriceAlertService : public std::enable_shared_from_this<PriceAlertService> {
 public:
  PriceAlertService(AlertNotifier notifier, std::shared_ptr<storage::Store> store, std::vector<PriceAlert> alerts);

  // The save and delete of the commands (store work on the calling thread).
  std::expected<void, AppError> save_alert(const domain::SavePriceAlertInput& input);
  std::expected<void, AppError> delete_alert(const std::string& id);
  std::expected<PriceAlertsSnapshot, AppError> build_snapshot();

  // A receiver that sees every change of the alerts' state.
  async::watch::Receiver<std::uint64_t> changes() const { return changes_.subscribe(); }

  // Starts the evaluator on the runtime, stopping one that runs; it ends with `stop`.
  void spawn_engine(AppState& state, async::Runtime& runtime, async::CancellationToken stop);
  bool evaluating() const;

  // ---- the evaluator's steps (public for tests) ----
  std::vector<domain::RealtimeInstrument> snapshot_watched_instruments();
  std::vector<domain::RealtimeInstrument> snapshot_previous_close_instruments();
  // Applies the quotes of one batch: readings, and the firings to record. `ranges` (lined up
  // with the quotes) holds the prices each quote passed through since the last batch; a rule
  // fires when any of them reaches its threshold.
  void apply_batch(const domain::PriceBatch& batch, const std::map<std::string, std::string>& key_of_instrument);
  void apply_batch(const domain::PriceBatch& batch, const std::vector<kova::realtime::LastRange>& ranges,
                   const std::map<std::string, std::string>& key_of_instrument);
  void set_previous_close(const std::string& key, kova::Decimal value);
  void set_evaluating(bool running, std::size_t watched);
  // Records the firings not stored yet, then announces the change; those that fail stay,
  // shown all the same, and are tried again.
  void flush_firings();

 private:
  void notify_change();

  AlertNotifier notifier_;
  std::shared_ptr<storage::Store> store_;
  mutable std::mutex mu_;
  std::vector<PriceAlert> alerts_;
  std::map<std::string, PriceAlertReading> readings_;
  std::map<std::string, kova::Decimal> previous_closes_;  // by symbol key
  std::vector<storage::price_alerts::PriceAlertEventDraft> unrecorded_;
  bool unannounced_ = false;  // a firing waits for flush_firings to announce it
  std::optional<std::string> delivery_notice_;
  bool evaluating_ = false;
  std::size_t watched_ = 0;
  std::uint64_t engine_generation_ = 0;
  std::optional<async::CancellationToken> engine_stop_;
  async::watch::Sender<std::uint64_t> changes_;
  std::uint64_t version_ = 0;
};

// The service of the state, built on first use (application handle and store needed).
std::expected<std::shared_ptr<PriceAlertService>, AppError> price_alert_service(AppState& state);
// Starts the engine of the state's service; nothing happens when the service cannot be built.
// Reads the store on the calling thread when the service is built.
void start_engine(AppState& state, async::Runtime& runtime);

// ---- JSON ----
const kova::json::Record<PriceAlertReading>& json_record(std::type_identity<PriceAlertReading>);
const kova::json::Record<PriceAlertDelivery>& json_record(std::type_identity<PriceAlertDelivery>);
const kova::json::Record<PriceAlertsSnapshot>& json_record(std::type_identity<PriceAlertsSnapshot>);

}  // namespace kova::app::price_alerts

namespace kova::storage::price_alerts {
const kova::json::Record<PriceAlert>& json_record(std::type_identity<PriceAlert>);
const kova::json::Record<PriceAlertEventRow>& json_record(std::type_identity<PriceAlertEventRow>);
}  // namespace kova::storage::price_alerts
