// The stream hub's tasks (source run, tick ingest, status watch, catalogue refresh, snapshot
// reconciliation) and the per-subscriber batches they write.
#include "kova/realtime/stream_hub.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/log/log.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::realtime {

namespace {

using provider::StreamState;
using provider::StreamStatus;
using provider::StreamTick;

// Turns one source's ticks, status changes and REST snapshots into per-subscriber batches that
// wait until they are read. `start` connects the source to tasks that share one `Inner`; what they
// receive goes to `Inner` methods, which update the shared maps under `mu` and call `emit`. `emit`
// merges into the subscriber's `BatchBox` and then wakes its `BatchReader`, which works on the box
// alone. `subscribe` and `unsubscribe` change who follows what and pass the new demand to the
// source. The maps are keyed by the trimmed upper-case symbol made here.
std::string stream_form(std::string_view symbol) { return text::to_ascii_upper(text::trim(symbol)); }

// Saturates instead of wrapping: 70000 reads as 65535, where a bare cast would give 4464.
std::uint16_t clamp16(std::size_t n) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

timetext::Instant wall_instant() { return timetext::Instant(async::wall_now()); }

}  // namespace

// One subscriber's batch not taken yet, written by the hub under its lock, taken by the reader.
struct BatchBox {
  // Guards every field below. The hub takes it while already holding `Inner::mu`; the reader takes
  // it alone, so the two locks are only ever nested in that one order.
  std::mutex mu;
  domain::PriceBatch pending;
  std::vector<LastRange> ranges;                   // lines up with pending.quotes
  // Holds positions, so it is valid only while `pending.quotes` is appended to or overwritten in
  // place; `take` has to clear it together with the quotes.
  std::unordered_map<std::string, std::size_t> at;  // stream symbol -> index in pending.quotes
  bool fresh = false;                              // written since the last take
};

BatchReader::BatchReader(std::shared_ptr<BatchBox> box, async::watch::Receiver<std::uint64_t> wake)
    : box_(std::move(box)), wake_(std::move(wake)) {}

BatchReader::Ref BatchReader::borrow() const {
  // The lock moves into the Ref, so the hub's next `emit` to this subscriber blocks, with
  // `Inner::mu` held, until the Ref is gone. Keep it short-lived, and do not call `take` while
  // holding one: the mutex is not recursive.
  std::unique_lock lock(box_->mu);
  return Ref(std::move(lock), &box_->pending);
}

std::optional<TakenBatch> BatchReader::take() {
  (void)wake_.borrow_and_update();  // what is taken now needs no second wake-up
  // Marking the wake value as seen comes before reading the box. A batch written in between is
  // taken here and its wake-up then finds nothing fresh, which costs one empty `take`; in the
  // other order that wake-up could be swallowed and the batch left lying.
  std::lock_guard lock(box_->mu);
  if (!box_->fresh) return std::nullopt;
  box_->fresh = false;
  // The batch is copied, not moved, so that state, detail and sequence number stay readable
  // through `borrow` after the take; only the quotes, ranges and index start over.
  TakenBatch out{box_->pending, std::move(box_->ranges)};
  box_->pending.quotes.clear();
  box_->ranges.clear();
  box_->at.clear();
  return out;
}

async::Task<std::expected<void, async::watch::Closed>> BatchReader::changed() { return wake_.changed(); }

domain::StreamConnectionState connection_state(StreamState state) noexcept {
  switch (state) {
    case StreamState::Connecting: return domain::StreamConnectionState::Connecting;
    case StreamState::Connected: return domain::StreamConnectionState::Connected;
    case StreamState::Reconnecting: return domain::StreamConnectionState::Reconnecting;
    case StreamState::Stale: return domain::StreamConnectionState::Stale;
    case StreamState::Closed: return domain::StreamConnectionState::Closed;
  }
  // A value the switch does not name reads as closed.
  return domain::StreamConnectionState::Closed;
}

// State shared by the hub handle and its tasks. The tasks own it jointly through shared pointers,
// so it outlives the handle until the last of them has ended.
struct StreamHub::Inner {
  struct Subscriber {
    std::vector<domain::RealtimeInstrument> instruments;
    // When two instruments reduce to the same stream symbol, the first keeps the entry and the
    // subscriber gets one quote per tick, in that first instrument.
    std::map<std::string, std::size_t> by_symbol;  // stream symbol -> first instrument of it
    std::shared_ptr<BatchBox> box;
    async::watch::Sender<std::uint64_t> wake;  // dropped: the reader sees the end
    std::uint64_t batch_sequence = 0;
    std::uint64_t generation = 0;
  };

  // One subscriber's new price of a symbol, with the lowest and highest price of the round.
  struct Priced {
    std::string symbol;
    domain::QuoteTick quote;
    LastRange range;
  };

  // `provider` is read through the member `source`, not the moved-from parameter, which relies on
  // `source` being declared before it.
  Inner(std::shared_ptr<provider::PriceStreamSource> s, std::shared_ptr<provider::MarketDataProvider> r,
        async::CancellationToken t, async::watch::Sender<provider::StreamDemand> d)
      : source(std::move(s)), rest(std::move(r)), provider(source->id()), stop(std::move(t)), demand(std::move(d)) {}

  std::shared_ptr<provider::PriceStreamSource> source;
  std::shared_ptr<provider::MarketDataProvider> rest;
  provider::ProviderId provider;
  async::CancellationToken stop;

  // Guards the mutable state below. The helpers from `uncarried` to `want_snapshots` expect it to
  // be held already; `ingest`, `next_snapshot`, `snapshot_answered`, `snapshot_failed`,
  // `on_status` and `on_catalogue` lock it themselves and would deadlock if called with it held.
  mutable std::mutex mu;
  async::watch::Sender<provider::StreamDemand> demand;
  std::map<std::string, Subscriber> subscribers;
  // Mirrors the subscribers' `by_symbol` maps: an id is listed here exactly while that subscriber
  // exists and follows the symbol. `fan_out` and `next_snapshot` look ids up with `at`, which
  // throws if the two drift apart. A symbol without followers has no entry.
  std::unordered_map<std::string, std::set<std::string>> watchers;  // symbol -> subscriber ids
  std::optional<provider::SymbolSet> catalogue;
  StreamStatus status = StreamStatus::of(StreamState::Connecting);
  std::optional<timetext::Instant> latest_event;
  std::uint64_t tick_sequence = 0;
  std::uint64_t generations = 0;
  domain::StreamHubCounters counters;
  bool shut_down = false;
  // Followed symbols waiting for a REST snapshot -> whether it is wanted even once the symbol
  // has a price (after a reconnect) or only while it has none (a new subscription).
  std::map<std::string, bool> snapshot_wanted;
  // The time of each followed symbol's newest price, tick or snapshot.
  std::unordered_map<std::string, timetext::Instant> priced_at;
  async::Notify snapshot_wake;
  // The demand as last sent upstream; a shrinking demand waits for the settle task.
  provider::StreamDemand sent_demand;
  async::Notify demand_wake;

  // ---- under mu ----

  std::vector<std::string> uncarried(const Subscriber& sub) const {
    std::vector<std::string> out;
    // Until a first catalogue has arrived nothing is reported as uncarried, since unknown is not
    // the same as missing.
    if (!catalogue) return out;
    for (const auto& [symbol, index] : sub.by_symbol) {
      if (!catalogue->contains(symbol)) out.push_back(symbol);
    }
    return out;  // the map's order is ascending bytes
  }

  // Writes into the subscriber's unread batch: the state is replaced, each quote replaces the
  // unread one of its symbol (its range widened to cover both).
  void emit(const std::string& id, Subscriber& sub, std::vector<Priced> priced) {
    {
      std::lock_guard lock(sub.box->mu);
      auto& batch = sub.box->pending;
      batch.subscription_id = id;
      // Counts writes, not takes: a reader that takes after three writes sees the number jump by
      // three. Numbering starts at 1 for each subscription.
      batch.batch_sequence = ++sub.batch_sequence;
      batch.emitted_at = wall_instant();
      batch.state = connection_state(status.state);
      batch.detail.reset();
      if (auto text = status.message_text()) batch.detail = std::string(*text);
      batch.uncarried = uncarried(sub);
      counters.quotes_delivered += priced.size();
      for (auto& entry : priced) {
        // `quotes.size()` is the position the quote will get if the symbol is new, so the index is
        // right before the push. For a known symbol it is ignored and the stored position is used.
        auto [it, added] = sub.box->at.try_emplace(std::move(entry.symbol), batch.quotes.size());
        if (added) {
          batch.quotes.push_back(std::move(entry.quote));
          sub.box->ranges.push_back(entry.range);
          continue;
        }
        // The newer quote replaces the unread one while the range keeps the extremes. Unread 101
        // with range 100 to 102, then a round ending at 99 with range 99 to 100, leaves quote 99
        // with range 99 to 102.
        batch.quotes[it->second] = std::move(entry.quote);
        auto& range = sub.box->ranges[it->second];
        range.low = std::min(range.low, entry.range.low);
        range.high = std::max(range.high, entry.range.high);
      }
      sub.box->fresh = true;
    }
    ++counters.batches_emitted;
    // Sent after the box is written and unlocked, so a reader woken by it finds the batch there
    // and does not run into the lock.
    sub.wake.send_replace(sub.batch_sequence);
  }

  void emit_state_to_all() {
    for (auto& [id, sub] : subscribers) emit(id, sub, {});
  }

  provider::StreamDemand wanted_demand() const {
    std::map<std::string, domain::RealtimeInstrument> wanted;
    for (const auto& [id, sub] : subscribers) {
      // `emplace` keeps the first entry, so when several subscribers follow a symbol the
      // instrument of the lowest subscriber id goes upstream. The map also yields the symbol order
      // that `same_demand` needs for its pairwise comparison.
      for (const auto& [symbol, index] : sub.by_symbol) wanted.emplace(symbol, sub.instruments[index]);
    }
    provider::StreamDemand list;
    list.reserve(wanted.size());
    for (auto& [symbol, instrument] : wanted) list.push_back(instrument);
    return list;
  }

  // Both lists are in symbol order; only what the upstream stream is asked for counts.
  static bool same_demand(const provider::StreamDemand& a, const provider::StreamDemand& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
             return x.provider_symbol == y.provider_symbol && x.provider_dataset == y.provider_dataset;
           });
  }
  // True when the list has a provider symbol that was not sent yet. Going from {A, B} to {B, C}
  // joins because of C, and the whole new list is sent at once, so A leaves without a settle wait.
  bool joins(const provider::StreamDemand& list) const {
    std::set<std::string> sent;
    for (const auto& entry : sent_demand) sent.insert(entry.provider_symbol);
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return !sent.contains(e.provider_symbol); });
  }

  void send_demand(provider::StreamDemand list) {
    // Kept in step with the channel, because `same_demand` and `joins` compare against this copy
    // to decide whether anything has to be sent.
    sent_demand = list;
    demand.send_replace(std::move(list));
  }

  // An unchanged demand is never sent (the upstream stream would resubscribe for nothing); a
  // demand that only shrinks is left to the settle task.
  void publish_demand() {
    auto list = wanted_demand();
    if (same_demand(list, sent_demand)) return;
    if (joins(list)) return send_demand(std::move(list));
    demand_wake.notify_one();
  }

  // The settle task's turn: whatever the demand is now, if it still differs.
  void settle_demand() {
    if (shut_down) return;
    // Computed afresh rather than carried over from the shrink: a symbol dropped and subscribed
    // again 100 ms later makes the lists equal, and nothing is sent.
    auto list = wanted_demand();
    if (!same_demand(list, sent_demand)) send_demand(std::move(list));
  }

  void remove_watchers(const std::string& id, const Subscriber& sub) {
    for (const auto& [symbol, index] : sub.by_symbol) {
      auto it = watchers.find(symbol);
      if (it == watchers.end()) continue;
      it->second.erase(id);
      // With the last follower gone, the symbol's price time and snapshot wish go too. A later
      // subscription then counts it as unpriced and asks for a snapshot, instead of relying on a
      // time from before the gap.
      if (!it->second.empty()) continue;
      watchers.erase(it);
      priced_at.erase(symbol);
      snapshot_wanted.erase(symbol);
    }
  }

  // One quote per subscriber of the symbol, in that subscriber's instrument, all under one
  // sequence number; `fill` sets the prices.
  template <class Fill>
  void fan_out(const std::string& symbol, LastRange range, std::map<std::string, std::vector<Priced>>& out, Fill fill) {
    auto it = watchers.find(symbol);
    if (it == watchers.end()) return;  // nobody follows it (any more)
    // Taken only once a follower is known, so ticks nobody follows use up no numbers. Subscribers
    // of the same symbol see the same number for the same price.
    const std::uint64_t sequence = ++tick_sequence;
    for (const auto& id : it->second) {
      const auto& sub = subscribers.at(id);
      domain::QuoteTick quote;
      quote.sequence = sequence;
      quote.instrument = sub.instruments[sub.by_symbol.at(symbol)].instrument;
      quote.provider = provider;
      fill(quote);
      out[id].push_back(Priced{symbol, std::move(quote), range});
    }
  }

  void want_snapshots(const std::vector<std::string>& symbols, bool even_if_priced) {
    // Without a REST provider no task drains the map, so wishes are not recorded at all.
    if (!rest || symbols.empty()) return;
    for (const auto& symbol : symbols) {
      auto [it, added] = snapshot_wanted.emplace(symbol, even_if_priced);
      // The stronger wish wins. If a new subscription asked with false and a reconnect then asks
      // with true, the snapshot is fetched even though a tick has priced the symbol meanwhile; a
      // later false does not weaken it.
      if (!added) it->second = it->second || even_if_priced;
    }
    snapshot_wake.notify_one();
  }

  void ingest(std::vector<StreamTick> ticks) {
    std::lock_guard lock(mu);
    if (shut_down || ticks.empty()) return;
    counters.ticks_received += ticks.size();
    // The newest tick of each symbol wins; the rest are counted as coalesced, their prices kept
    // in the symbol's range.
    struct Newest {
      StreamTick tick;
      LastRange range;
    };
    // Newest means last in arrival order, as the time stamps are not compared here. Ticks of one
    // symbol at 100, 103 and 101 leave price 101 with range 100 to 103.
    std::map<std::string, Newest> newest;
    for (auto& tick : ticks) {
      if (!latest_event || tick.ts > *latest_event) latest_event = tick.ts;
      // Copied out first, because the tick is moved away below and its price is still needed for
      // the range; the symbol is copied for the same reason.
      const Decimal price = tick.price;
      auto it = newest.find(tick.symbol);
      if (it == newest.end()) {
        std::string symbol = tick.symbol;
        newest.emplace(std::move(symbol), Newest{std::move(tick), LastRange{price, price}});
        continue;
      }
      it->second.tick = std::move(tick);
      it->second.range.low = std::min(it->second.range.low, price);
      it->second.range.high = std::max(it->second.range.high, price);
    }
    // Five ticks over two symbols count as three coalesced, followed or not. Moving the elements
    // out has not changed `ticks.size()`.
    counters.coalesced_ticks += ticks.size() - newest.size();
    std::map<std::string, std::vector<Priced>> per_subscriber;
    const bool stale = status.state == StreamState::Stale;
    for (auto& [symbol, entry] : newest) {
      // Checked before `priced_at` is touched, since `operator[]` would otherwise create entries
      // for unfollowed symbols that `remove_watchers` never clears. Tick symbols are looked up as
      // they come, so the source has to deliver them in the stream form.
      if (!watchers.contains(symbol)) continue;
      const auto& tick = entry.tick;
      auto& seen = priced_at[symbol];
      // Moves only forward, so a late tick with an older time cannot make an outdated snapshot
      // look newer than what was already delivered.
      if (tick.ts > seen) seen = tick.ts;
      fan_out(symbol, entry.range, per_subscriber, [&](domain::QuoteTick& quote) {
        // The currency comes from the subscriber's instrument and the number is used unchanged;
        // nothing is converted.
        const auto& currency = quote.instrument.currency;
        quote.observed_at = tick.ts;
        quote.last = domain::Price{tick.price, currency, domain::PriceKind::Last};
        if (tick.bid) quote.bid = domain::Price{*tick.bid, currency, domain::PriceKind::Bid};
        if (tick.ask) quote.ask = domain::Price{*tick.ask, currency, domain::PriceKind::Ask};
        quote.volume = tick.volume;
        quote.stale = stale;
      });
    }
    for (auto& [id, quotes] : per_subscriber) emit(id, subscribers.at(id), std::move(quotes));
  }

  struct SnapshotAsk {
    std::string symbol;
    domain::QuoteRequest request;
  };

  // The next wanted symbol that is still followed and still needs it.
  std::optional<SnapshotAsk> next_snapshot() {
    std::lock_guard lock(mu);
    while (!shut_down && !snapshot_wanted.empty()) {
      // The wish leaves the map before the request starts. A reconnect during the request can
      // therefore record a new one, and a failed request is not repeated unless something wants
      // the symbol again.
      auto wanted = snapshot_wanted.extract(snapshot_wanted.begin());
      const std::string& symbol = wanted.key();
      auto it = watchers.find(symbol);
      if (it == watchers.end()) continue;
      if (!wanted.mapped() && priced_at.contains(symbol)) continue;  // the stream priced it meanwhile
      // Any follower's instrument will do for the request; the lowest id is picked, as in
      // `wanted_demand`. `fan_out` later rewrites the quote for each follower.
      const auto& sub = subscribers.at(*it->second.begin());
      const auto& instrument = sub.instruments[sub.by_symbol.at(symbol)];
      return SnapshotAsk{symbol, domain::QuoteRequest{instrument.instrument, symbol, instrument.provider_dataset}};
    }
    return std::nullopt;
  }

  void snapshot_answered(const std::string& symbol, const domain::Quote& snapshot) {
    std::lock_guard lock(mu);
    if (shut_down) return;
    ++counters.snapshot_reconciliations;
    // The last follower may have left while the request ran. The answer still counts as a
    // reconciliation but is delivered to nobody.
    if (!watchers.contains(symbol)) return;
    auto& seen = priced_at[symbol];
    // On equal times the price already delivered stands. With a tick of 10:00:05 seen, a snapshot
    // observed at 10:00:03 or at 10:00:05 is dropped and one of 10:00:06 goes out.
    if (seen >= snapshot.observed_at) return;  // a newer tick got there first
    seen = snapshot.observed_at;
    std::map<std::string, std::vector<Priced>> per_subscriber;
    const bool stale = status.state == StreamState::Stale;
    // A snapshot is a single price, so low and high are equal; `emit` still widens the range if an
    // unread quote is waiting.
    const LastRange range{snapshot.last.value, snapshot.last.value};
    fan_out(symbol, range, per_subscriber, [&](domain::QuoteTick& quote) {
      const auto& currency = quote.instrument.currency;
      quote.observed_at = snapshot.observed_at;
      quote.last = domain::Price{snapshot.last.value, currency, domain::PriceKind::Last};
      if (snapshot.bid) quote.bid = domain::Price{snapshot.bid->value, currency, domain::PriceKind::Bid};
      if (snapshot.ask) quote.ask = domain::Price{snapshot.ask->value, currency, domain::PriceKind::Ask};
      quote.volume = snapshot.volume;
      quote.stale = snapshot.stale || stale;
    });
    for (auto& [id, quotes] : per_subscriber) emit(id, subscribers.at(id), std::move(quotes));
  }

  void snapshot_failed(const std::string& symbol, std::string_view reason) {
    {
      std::lock_guard lock(mu);
      if (shut_down) return;
      ++counters.snapshot_failures;
    }
    // Logged after `mu` is released, so that slow log output does not hold up the ticks.
    log::warn("kova.stream_hub", "snapshot_failed", {{"symbol", symbol}, {"reason", reason}});
  }

  void on_status(StreamStatus next) {
    std::lock_guard lock(mu);
    if (shut_down) return;
    // Counts the change into the state, so repeated reports of the same reconnect add one.
    if (next.state == StreamState::Reconnecting && status.state != StreamState::Reconnecting) ++counters.reconnects;
    // Ticks sent while the link was down are lost: every followed symbol is asked again. A
    // silence (stale) loses nothing, the server simply sent nothing.
    const bool back = next.state == StreamState::Connected && status.state == StreamState::Reconnecting;
    // `back` compares old and new state and so is worked out before this assignment, while
    // `emit_state_to_all` reads the new state and has to come after it.
    status = std::move(next);
    emit_state_to_all();
    if (back) {
      std::vector<std::string> followed;
      followed.reserve(watchers.size());
      for (const auto& [symbol, ids] : watchers) followed.push_back(symbol);
      want_snapshots(followed, true);
    }
  }

  void on_catalogue(provider::SymbolSet set) {
    std::lock_guard lock(mu);
    if (shut_down) return;
    catalogue = std::move(set);
    emit_state_to_all();
  }
};

namespace {

using InnerPtr = std::shared_ptr<StreamHub::Inner>;

async::Task<void> run_source(InnerPtr inner, async::watch::Receiver<provider::StreamDemand> demand,
                             async::mpsc::Sender<StreamTick> ticks, async::watch::Sender<StreamStatus> status) {
  auto stop = inner->stop;
  auto source = inner->source;
  auto ended = co_await source->run(std::move(demand), std::move(ticks), std::move(status), stop);
  if (!ended && !stop.is_cancelled()) {
    log::warn("kova.stream_hub", "provider_stream_stopped",
              {{"provider", provider::display_name(inner->provider)}, {"kind", provider::kind_name(ended.error().kind)}});
  }
}

async::Task<void> ingest_ticks(InnerPtr inner, async::mpsc::Receiver<StreamTick> ticks) {
  for (;;) {
    // An empty outer result means the hub was stopped, an empty inner one that the channel has
    // ended; both finish the task.
    auto next = co_await inner->stop.run_until_cancelled(ticks.recv());
    if (!next || !*next) co_return;
    std::vector<StreamTick> batch;
    batch.push_back(std::move(**next));
    // Whatever queued up meanwhile goes into the same round.
    while (batch.size() < kTickCapacity) {
      auto more = ticks.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    inner->ingest(std::move(batch));
  }
}

async::Task<void> watch_status(InnerPtr inner, async::watch::Receiver<StreamStatus> status) {
  for (;;) {
    auto changed = co_await inner->stop.run_until_cancelled(status.changed());
    if (!changed || !*changed) co_return;
    // Copied in its own statement, so the borrow has ended before `on_status` waits for `mu`.
    StreamStatus current = *status.borrow_and_update();
    inner->on_status(std::move(current));
  }
}

// Takes the shared pointer by value: the coroutine frame then keeps the source alive while the
// request is suspended. `ask_quote` does the same for the REST provider.
async::Task<std::optional<provider::SymbolSet>> ask_catalogue(std::shared_ptr<provider::PriceStreamSource> source,
                                                              async::CancellationToken token) {
  co_return co_await source->stream_catalogue(std::move(token));
}

async::Task<provider::ProviderResult<domain::Quote>> ask_quote(std::shared_ptr<provider::MarketDataProvider> rest,
                                                               domain::QuoteRequest request,
                                                               async::CancellationToken token) {
  auto op = rest->quote(std::move(request), std::move(token));
  co_return co_await std::move(op);
}

// One snapshot at a time: the REST client serves one request at a time anyway, and the
// stream stays the main source.
async::Task<void> reconcile_snapshots(InnerPtr inner) {
  for (;;) {
    auto wake = inner->snapshot_wake.notified();
    auto woken = co_await inner->stop.run_until_cancelled(std::move(wake));
    if (!woken) co_return;
    // One wake-up can stand for many wanted symbols, so the map is drained before waiting again.
    while (auto next = inner->next_snapshot()) {
      auto ask = ask_quote(inner->rest, std::move(next->request), inner->stop.child_token());
      auto limited = async::with_timeout(std::move(ask), kSnapshotLimit);
      auto answered = co_await inner->stop.run_until_cancelled(std::move(limited));
      // The answer is nested three deep: the outer level is empty when the hub stops, the next
      // when the time limit passes, and the innermost holds either the quote or the provider's
      // error.
      if (!answered) co_return;
      if (!*answered) {
        inner->snapshot_failed(next->symbol, async::TimedOut::text());
      } else if (!**answered) {
        // An error that comes from the shutdown itself is not counted or logged as a failed
        // snapshot.
        if (inner->stop.is_cancelled()) co_return;
        inner->snapshot_failed(next->symbol, provider::kind_name((**answered).error().kind));
      } else {
        inner->snapshot_answered(next->symbol, ***answered);
      }
    }
  }
}

// Sends a shrunk demand once it has held for the settle time.
async::Task<void> settle_demand(InnerPtr inner) {
  for (;;) {
    auto wake = inner->demand_wake.notified();
    auto woken = co_await inner->stop.run_until_cancelled(std::move(wake));
    if (!woken) co_return;
    auto settled = co_await inner->stop.run_until_cancelled(async::sleep_for(kDemandSettle));
    if (!settled) co_return;
    // Locked only after the sleep. `Inner::settle_demand` expects the lock and checks `shut_down`
    // itself.
    std::lock_guard lock(inner->mu);
    inner->settle_demand();
  }
}

async::Task<void> refresh_catalogue(InnerPtr inner) {
  for (;;) {
    auto ask = ask_catalogue(inner->source, inner->stop.child_token());
    auto set = co_await inner->stop.run_until_cancelled(std::move(ask));
    if (!set) co_return;
    // An empty answer leaves the previous catalogue in place, and the next attempt follows after
    // the same pause.
    if (*set) inner->on_catalogue(std::move(**set));
    auto pause = co_await inner->stop.run_until_cancelled(async::sleep_for(kCatalogueRefresh));
    if (!pause) co_return;
  }
}

}  // namespace

std::shared_ptr<StreamHub> StreamHub::start(std::shared_ptr<provider::PriceStreamSource> source,
                                            std::shared_ptr<provider::MarketDataProvider> rest,
                                            async::CancellationToken token) {
  // The demand starts empty, the same as `sent_demand`, so nothing is sent until the first
  // subscription with a usable symbol.
  auto [demand_tx, demand_rx] = async::watch::channel<provider::StreamDemand>({});
  auto [tick_tx, tick_rx] = async::mpsc::channel<StreamTick>(kTickCapacity);
  auto [status_tx, status_rx] = async::watch::channel<StreamStatus>(StreamStatus::of(StreamState::Connecting));
  auto inner = std::make_shared<Inner>(std::move(source), std::move(rest), std::move(token), std::move(demand_tx));
  async::spawn(run_source(inner, std::move(demand_rx), std::move(tick_tx), std::move(status_tx)));
  async::spawn(ingest_ticks(inner, std::move(tick_rx)));
  async::spawn(watch_status(inner, std::move(status_rx)));
  async::spawn(refresh_catalogue(inner));
  async::spawn(settle_demand(inner));
  if (inner->rest) async::spawn(reconcile_snapshots(inner));
  // The tasks hold `Inner` and not the hub, so dropping the last hub pointer really runs the
  // destructor, which shuts down and lets them end.
  return std::make_shared<StreamHub>(std::move(inner));
}

StreamHub::~StreamHub() { shutdown(); }

void StreamHub::shutdown() {
  std::map<std::string, Inner::Subscriber> closing;
  {
    std::lock_guard lock(inner_->mu);
    if (inner_->shut_down) return;
    inner_->shut_down = true;
    inner_->status = StreamStatus::of(StreamState::Closed);
    // Subscribers are moved out under the lock but destroyed after it, so closing their channels,
    // which may wake readers, does not happen with `mu` held. A reader keeps its box and can still
    // take an unread batch.
    closing.swap(inner_->subscribers);
    inner_->watchers.clear();
  }
  inner_->stop.cancel();
  // Dropping the senders ends every forwarding task's wait.
  closing.clear();
}

bool StreamHub::is_shut_down() const {
  std::lock_guard lock(inner_->mu);
  return inner_->shut_down;
}

std::optional<StreamHub::Subscription> StreamHub::subscribe(std::string subscriber_id,
                                                            std::vector<domain::RealtimeInstrument> instruments) {
  // Declared before the lock guard and therefore destroyed after it, which is what releases `mu`
  // before the old sender closes.
  std::optional<Inner::Subscriber> replaced;  // closed outside the lock
  std::lock_guard lock(inner_->mu);
  if (inner_->shut_down) return std::nullopt;
  if (auto old = inner_->subscribers.find(subscriber_id); old != inner_->subscribers.end()) {
    // Runs before the new watchers are added; afterwards it would strip the same id from symbols
    // the new subscription follows too.
    inner_->remove_watchers(subscriber_id, old->second);
    replaced.emplace(std::move(old->second));
    inner_->subscribers.erase(old);
  }
  auto [wake, woken] = async::watch::channel<std::uint64_t>(0);
  auto box = std::make_shared<BatchBox>();
  const std::uint64_t generation = ++inner_->generations;
  Inner::Subscriber sub{std::move(instruments), {}, box, std::move(wake), 0, generation};
  for (std::size_t i = 0; i < sub.instruments.size(); ++i) {
    std::string symbol = stream_form(sub.instruments[i].provider_symbol);
    // An instrument with a blank provider symbol stays in the list but is neither followed nor
    // requested.
    if (symbol.empty()) continue;
    sub.by_symbol.emplace(symbol, i);
    inner_->watchers[symbol].insert(subscriber_id);
  }
  auto& stored = inner_->subscribers.insert_or_assign(subscriber_id, std::move(sub)).first->second;
  // Has to follow the insertion, as does `publish_demand`, which reads the stored subscribers.
  // This write moves the wake value from 0 to 1, so the first `changed` completes without waiting
  // for a tick.
  inner_->emit(subscriber_id, stored, {});
  inner_->publish_demand();
  std::vector<std::string> unpriced;
  for (const auto& [symbol, index] : stored.by_symbol) {
    if (!inner_->priced_at.contains(symbol)) unpriced.push_back(symbol);
  }
  inner_->want_snapshots(unpriced, false);
  return Subscription{BatchReader(std::move(box), std::move(woken)), generation};
}

bool StreamHub::unsubscribe(const std::string& subscriber_id, std::optional<std::uint64_t> generation) {
  std::optional<Inner::Subscriber> removed;
  {
    std::lock_guard lock(inner_->mu);
    auto it = inner_->subscribers.find(subscriber_id);
    if (it == inner_->subscribers.end()) return false;
    // Protects a successor: cleanup for generation 3 that arrives after the id was subscribed
    // again as generation 4 removes nothing and returns false.
    if (generation && it->second.generation != *generation) return false;
    inner_->remove_watchers(subscriber_id, it->second);
    removed.emplace(std::move(it->second));
    inner_->subscribers.erase(it);
    // Called after the erase, since the demand is built from the subscribers that are left.
    inner_->publish_demand();
  }
  return true;
}

HealthSnapshot StreamHub::health_snapshot() const {
  std::lock_guard lock(inner_->mu);
  return HealthSnapshot{inner_->status.state, clamp16(inner_->subscribers.size()), clamp16(inner_->watchers.size()),
                        inner_->counters.reconnects};
}

domain::StreamHubCounters StreamHub::counters() const {
  std::lock_guard lock(inner_->mu);
  // The stored counters hold only the running totals; provider, state and the current sizes are
  // filled into the copy at the time of the call, all under one lock so that they belong together.
  domain::StreamHubCounters out = inner_->counters;
  out.provider = inner_->provider;
  out.state = connection_state(inner_->status.state);
  out.active_consumers = clamp16(inner_->subscribers.size());
  out.active_symbols = clamp16(inner_->watchers.size());
  out.ingress_capacity = static_cast<std::uint16_t>(kTickCapacity);
  return out;
}

std::optional<timetext::Instant> StreamHub::latest_event_time() const {
  std::lock_guard lock(inner_->mu);
  return inner_->latest_event;
}

provider::ProviderId StreamHub::provider_id() const { return inner_->provider; }

void StreamHub::ingest_for_test(std::vector<StreamTick> ticks) { inner_->ingest(std::move(ticks)); }

}  // namespace kova::realtime
