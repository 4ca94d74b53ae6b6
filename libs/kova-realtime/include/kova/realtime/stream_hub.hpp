// The stream hub: one live price source shared by every subscriber. The hub follows the union
// of the subscribers' instruments as the source's demand, coalesces the source's ticks (the
// newest per symbol wins) and keeps, per subscriber, one batch not read yet: quotes written
// before the reader takes them are merged into it by symbol (the newest kept, with the lowest
// and highest price seen meanwhile), and the latest state rides along. A slow reader therefore
// misses no symbol's last price and no crossing of a price level.
//
// The stream only sends what trades after it is listening, so the hub reconciles with REST
// snapshots (one quote per symbol, one at a time): a subscribed symbol that has no price yet,
// and every followed symbol once the stream is back from a reconnect or a silence. A snapshot
// reaches the symbol's subscribers unless a newer tick already did.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/watch.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/realtime.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/provider/price_stream_source.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::realtime {

// Room of the tick channel between the source and the hub.
inline constexpr std::size_t kTickCapacity = 1024;
// The catalogue of streamable symbols is asked again this long after each answer.
inline constexpr std::chrono::seconds kCatalogueRefresh{900};
// Time limit of one REST snapshot of a symbol.
inline constexpr std::chrono::seconds kSnapshotLimit{10};
// Symbols that leave the demand go upstream only after this settle time: a subscription that
// ends and comes back within it (a page re-subscribing) costs the upstream stream nothing.
// Symbols that join go at once.
inline constexpr std::chrono::milliseconds kDemandSettle{250};

// The hub's state and counts as the health report reads them (counts clamped to 65535).
struct HealthSnapshot {
  provider::StreamState state = provider::StreamState::Connecting;
  std::uint16_t consumers = 0;
  std::uint16_t symbols = 0;
  std::uint64_t reconnects = 0;
};

// The lowest and highest last price a quote saw since its subscriber last took the batch.
struct LastRange {
  Decimal low;
  Decimal high;
  bool operator==(const LastRange&) const = default;
};

// A batch as its subscriber takes it; `ranges` lines up with `batch.quotes`.
struct TakenBatch {
  domain::PriceBatch batch;
  std::vector<LastRange> ranges;
};

struct BatchBox;

// The reading side of one subscription.
class BatchReader {
 public:
  // Read access to the batch not taken yet, without taking it. Holds the box's lock.
  class Ref {
   public:
    Ref(std::unique_lock<std::mutex> lock, const domain::PriceBatch* batch) noexcept
        : lock_(std::move(lock)), batch_(batch) {}
    const domain::PriceBatch& operator*() const noexcept { return *batch_; }
    const domain::PriceBatch* operator->() const noexcept { return batch_; }

   private:
    std::unique_lock<std::mutex> lock_;
    const domain::PriceBatch* batch_;
  };

  BatchReader(std::shared_ptr<BatchBox> box, async::watch::Receiver<std::uint64_t> wake);

  Ref borrow() const;
  // Takes the batch written since the last take (the first one, the state, is there at once);
  // none when nothing new was written. Its quotes then start empty again.
  std::optional<TakenBatch> take();
  // Completes when something was written after the last wait; fails with Closed once the
  // subscription has ended (replaced, removed, or the hub shut down).
  async::Task<std::expected<void, async::watch::Closed>> changed();

 private:
  std::shared_ptr<BatchBox> box_;
  async::watch::Receiver<std::uint64_t> wake_;
};

class StreamHub : public std::enable_shared_from_this<StreamHub> {
 public:
  struct Inner;

  // Starts the source's run, the catalogue refresh and the snapshot reconciliation on the
  // current runtime; all end when `token` fires or `shutdown` is called. `rest` answers the
  // snapshots (none: no reconciliation).
  static std::shared_ptr<StreamHub> start(std::shared_ptr<provider::PriceStreamSource> source,
                                          std::shared_ptr<provider::MarketDataProvider> rest,
                                          async::CancellationToken token);
  ~StreamHub();

  // Stops the source and the tasks and closes every subscriber's batches; idempotent.
  void shutdown();
  bool is_shut_down() const;

  struct Subscription {
    BatchReader batches;
    std::uint64_t generation = 0;  // tells a replaced subscription from its successor
  };
  // Adds (or replaces) a subscriber and answers a receiver of its batches; the first batch
  // (the state, no quotes) is there at once. A replaced subscriber's receiver sees the end.
  // None after shutdown.
  std::optional<Subscription> subscribe(std::string subscriber_id, std::vector<domain::RealtimeInstrument> instruments);
  // Removes the subscriber (only that generation of it, when given): its receiver sees the
  // end. False when none was removed.
  bool unsubscribe(const std::string& subscriber_id, std::optional<std::uint64_t> generation = std::nullopt);

  HealthSnapshot health_snapshot() const;
  domain::StreamHubCounters counters() const;
  // The time of the newest tick the hub has received, if any.
  std::optional<timetext::Instant> latest_event_time() const;
  provider::ProviderId provider_id() const;

  // Tests and benchmarks: feed the ingest path directly (as the source's ticks would).
  void ingest_for_test(std::vector<provider::StreamTick> ticks);

  explicit StreamHub(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

domain::StreamConnectionState connection_state(provider::StreamState state) noexcept;

}  // namespace kova::realtime
