// The option quote hub, its publisher and stream tasks, and the Interactive Brokers feed loop.
#include "options/option_quote_stream.hpp"

#include <span>
#include <utility>

#include "brokers/ibkr_link.hpp"
#include "options/option_quote_feed.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/option_streams.hpp"
#include "kova/log/log.hpp"
#include "kova/domain/option_fields.hpp"
#include "options/option_quote_source.hpp"

namespace kova::app {

using domain::OptionQuote;
using domain::OptionQuoteBatch;
using domain::OptionQuoteStreamState;
using provider::ProviderErrorKind;

void OptionFeedEnds::report(OptionFeedFailure kind, OptionFeedPhase now) const {
  failure.send_replace(kind);
  phase.send_replace(now);
}

void OptionFeedEnds::report_phase(OptionFeedPhase now) const { phase.send_replace(now); }

namespace {

// The subscription's contracts from the first 200 symbols it names.
domain::options_chain::ContractSymbolSet contract_set(const std::vector<std::string>& symbols) {
  const std::span<const std::string> all(symbols);
  return domain::options_chain::normalize_contract_symbols(all.first(std::min(all.size(), kMaxSubscriptionContracts)));
}

}  // namespace

OptionQuoteHub::OptionQuoteHub(OptionSourceKind kind, async::CancellationToken token,
                               async::watch::Sender<std::vector<std::string>> wanted,
                               async::watch::Receiver<OptionFeedPhase> phase,
                               async::watch::Receiver<OptionFeedFailure> failure)
    : kind_(kind),
      token_(std::move(token)),
      wanted_(std::move(wanted)),
      phase_(std::move(phase)),
      failure_(std::move(failure)) {}

std::optional<std::string> option_batch_warning(OptionQuoteStreamState state, OptionSourceKind kind) {
  switch (state) {
    case OptionQuoteStreamState::Reconnecting:
      if (kind == OptionSourceKind::Ibkr) return "Waiting for the Interactive Brokers link; bid/ask are not live.";
      return std::string("Reconnecting to the ") + (kind == OptionSourceKind::AlpacaOpra ? "opra" : "indicative") +
             " option feed.";
    case OptionQuoteStreamState::ConnectionLimited:
      return "Another application is using this Alpaca account's single stream connection; bid/ask are not live.";
    case OptionQuoteStreamState::Unauthorized:
      switch (kind) {
        case OptionSourceKind::Ibkr:
          return "Interactive Brokers refused market data for this account; bid/ask are not live.";
        case OptionSourceKind::AlpacaOpra:
          return "Alpaca refused the OPRA stream for the stored credentials; the account may not carry an OPRA "
                 "subscription. Choose the indicative feed in Settings \u25B8 Data & API. Bid/ask are not live.";
        case OptionSourceKind::AlpacaIndicative:
          return "Alpaca rejected the stored credentials; bid/ask are not live.";
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

OptionQuoteBatch option_quote_batch_unconfigured(std::string id, std::string reason) {
  OptionQuoteBatch batch;
  batch.subscription_id = std::move(id);
  batch.batch_sequence = 0;
  batch.emitted_at = async::wall_now();
  batch.state = OptionQuoteStreamState::Unconfigured;
  batch.warnings.push_back(std::move(reason));
  return batch;
}

OptionQuoteStreamState OptionQuoteHub::stream_state() const {
  if (refused_.load(std::memory_order_acquire)) return OptionQuoteStreamState::Unauthorized;
  // A cancelled hub never says it is live again, whatever its feed wrote last.
  if (token_.is_cancelled()) return OptionQuoteStreamState::Closed;
  auto phase = phase_.with([](auto& reader) { return *reader.borrow(); });
  if (!phase) return OptionQuoteStreamState::Closed;
  switch (*phase) {
    case OptionFeedPhase::Connecting:
      return OptionQuoteStreamState::Connecting;
    case OptionFeedPhase::Live:
      return OptionQuoteStreamState::Connected;
    case OptionFeedPhase::Stopped:
      return OptionQuoteStreamState::Closed;
    case OptionFeedPhase::Retrying:
    default:
      break;
  }
  auto failure = failure_.with([](auto& reader) { return *reader.borrow(); });
  if (failure && *failure == ProviderErrorKind::RateLimited) return OptionQuoteStreamState::ConnectionLimited;
  return OptionQuoteStreamState::Reconnecting;
}

OptionQuoteBatch OptionQuoteHub::compose_batch(std::string id, std::vector<OptionQuote> quotes,
                                               OptionQuoteStreamState state) {
  OptionQuoteBatch batch;
  batch.subscription_id = std::move(id);
  batch.batch_sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
  batch.emitted_at = async::wall_now();
  batch.state = state;
  batch.quotes = std::move(quotes);
  if (auto warning = option_batch_warning(state, kind_)) batch.warnings.push_back(std::move(*warning));
  return batch;
}

void OptionQuoteHub::send_wanted(const Registry& registry) {
  std::set<std::string> all;
  for (const auto& [key, sub] : registry.subscriptions) all.insert(sub.contracts.begin(), sub.contracts.end());
  // Dropped when the feed no longer reads it.
  (void)wanted_.send(std::vector<std::string>(all.begin(), all.end()));
}

std::optional<OptionQuoteHub::Subscribed> OptionQuoteHub::subscribe(std::string_view window,
                                                                   const domain::SubscribeOptionQuotesInput& input) {
  auto contracts = contract_set(input.symbols);
  if (token_.is_cancelled()) {
    // A hub already replaced: one closing batch and the end, nothing registered.
    auto [outlet, reader] = async::watch::channel(compose_batch(input.subscription_id, {}, stream_state()));
    return Subscribed{std::move(reader), 0};
  }
  auto registry = registry_.lock();
  if (!registry) return std::nullopt;
  Key key{std::string(window), input.subscription_id};
  auto held = (*registry)->subscriptions.find(key);
  if (held == (*registry)->subscriptions.end() && (*registry)->subscriptions.size() >= kMaxOptionSubscriptions)
    return std::nullopt;

  std::vector<OptionQuote> known;
  (void)latest_.with([&](std::map<std::string, OptionQuote>& latest) {
    for (const auto& symbol : contracts)
      if (auto it = latest.find(symbol); it != latest.end()) known.push_back(it->second);
  });
  auto first = compose_batch(input.subscription_id, std::move(known), stream_state());
  auto [outlet, reader] = async::watch::channel(std::move(first));
  const std::uint64_t serial = (*registry)->next_serial++;
  auto sender = std::make_unique<async::watch::Sender<OptionQuoteBatch>>(std::move(outlet));
  if (held != (*registry)->subscriptions.end()) {
    // The earlier registration's reader sees its outlet close; its forwarder ends quietly.
    held->second.contracts = std::move(contracts);
    held->second.outlet = std::move(sender);
    held->second.serial = serial;
  } else {
    (*registry)->subscriptions.emplace(std::move(key), Subscription{std::move(contracts), std::move(sender), serial});
  }
  send_wanted(**registry);
  return Subscribed{std::move(reader), serial};
}

bool OptionQuoteHub::unsubscribe(std::string_view window, std::string_view id, std::optional<std::uint64_t> serial) {
  auto registry = registry_.lock();
  if (!registry) return false;
  auto it = (*registry)->subscriptions.find(Key{std::string(window), std::string(id)});
  if (it == (*registry)->subscriptions.end()) return false;
  if (serial && it->second.serial != *serial) return false;
  (*registry)->subscriptions.erase(it);
  send_wanted(**registry);
  return true;
}

void OptionQuoteHub::publish(std::map<std::string, OptionQuote>& pending, bool forced) {
  auto registry = registry_.lock();
  if (!registry) return;
  const auto state = stream_state();
  for (auto& [key, sub] : (*registry)->subscriptions) {
    std::vector<OptionQuote> quotes;
    if (!pending.empty()) {
      for (const auto& symbol : sub.contracts)
        if (auto it = pending.find(symbol); it != pending.end()) quotes.push_back(it->second);
    }
    if (!forced && quotes.empty()) continue;
    // An outlet nobody reads takes nothing; the subscription stays until it is removed.
    (void)sub.outlet->send(compose_batch(key.id, std::move(quotes), state));
  }
  pending.clear();
}

void OptionQuoteHub::record_latest(const OptionQuote& quote) {
  (void)latest_.with([&](std::map<std::string, OptionQuote>& latest) { latest.insert_or_assign(quote.occ_symbol, quote); });
}

void OptionQuoteHub::close() {
  token_.cancel();
  std::map<std::string, OptionQuote> nothing;
  publish(nothing, true);
  close_outlets();
}

void OptionQuoteHub::close_outlets() {
  auto registry = registry_.lock();
  if (!registry) return;
  // Dropping the outlets ends every forwarder of this hub.
  (*registry)->subscriptions.clear();
}

std::size_t OptionQuoteHub::subscription_count() {
  auto registry = registry_.lock();
  return registry ? (*registry)->subscriptions.size() : 0;
}

std::optional<OptionQuote> OptionQuoteHub::latest_quote(const std::string& symbol) {
  auto found = latest_.with([&](std::map<std::string, OptionQuote>& latest) -> std::optional<OptionQuote> {
    if (auto it = latest.find(symbol); it != latest.end()) return it->second;
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

namespace option_quote_hub {

std::shared_ptr<OptionQuoteHub> start_feed(OptionSourceKind kind, OptionFeedLoop loop,
                                           const async::CancellationToken& parent) {
  auto token = parent.child_token();
  auto [wanted_tx, wanted_rx] = async::watch::channel(std::vector<std::string>{});
  auto [quote_tx, quote_rx] = async::mpsc::channel<OptionQuote>(kOptionQuoteSlots);
  auto [phase_tx, phase_rx] = async::watch::channel(OptionFeedPhase::Connecting);
  auto [failure_tx, failure_rx] = async::watch::channel(OptionFeedFailure{});
  auto publisher_phase = phase_tx.subscribe();
  auto hub = std::make_shared<OptionQuoteHub>(kind, token, std::move(wanted_tx), std::move(phase_rx),
                                              std::move(failure_rx));
  OptionFeedEnds ends{std::move(wanted_rx), std::move(quote_tx), std::move(phase_tx), std::move(failure_tx), token};
  auto stream = option_quote_stream::run_stream(std::move(loop), std::move(ends), hub);
  async::spawn(std::move(stream));
  auto publisher = option_quote_stream::publish_quotes(hub, std::move(quote_rx), std::move(publisher_phase));
  async::spawn(std::move(publisher));
  return hub;
}

}  // namespace option_quote_hub

OptionSourceKind option_source_kind(const OptionQuoteSource& source) {
  if (source.kind == OptionQuoteSource::Kind::InteractiveBrokers) return OptionSourceKind::Ibkr;
  return source.feed == domain::AlpacaOptionFeed::Opra ? OptionSourceKind::AlpacaOpra
                                                       : OptionSourceKind::AlpacaIndicative;
}

namespace {

// Alpaca's retry loop on the feed's ends; they stay with the stream task, which releases them
// only after a refusal is marked on the hub.
async::Task<bool> run_alpaca_stream(provider::alpaca::OptionStreamConfig config, OptionFeedEnds& ends) {
  auto running = provider::alpaca::run_option_stream(config, ends.wanted, ends.quotes, ends.phase, ends.failure,
                                                     ends.token);
  auto outcome = co_await std::move(running);
  co_return !outcome.has_value();
}

}  // namespace

OptionFeedLoop option_feed_loop(AppState& state, const OptionQuoteSource& source) {
  if (source.kind == OptionQuoteSource::Kind::InteractiveBrokers) {
    return [link = ibkr_link(state)](OptionFeedEnds& ends) { return option_quote_stream::run_ibkr_stream(link, ends); };
  }
  auto config = provider::alpaca::option_stream_config(
      source.credentials.key_id ? source.credentials.key_id->view() : std::string_view(),
      source.credentials.secret ? source.credentials.secret->view() : std::string_view(), source.feed,
      state.config().endpoints.base_url("alpaca.stream"));
  return [config = std::move(config)](OptionFeedEnds& ends) { return run_alpaca_stream(config, ends); };
}

namespace {

// The cancel the feed holder keeps: it carries the running hub and its source's label.
struct RunningOptionFeed {
  std::shared_ptr<OptionQuoteHub> hub;
  std::string label;
  void operator()() const { hub->close(); }
};

}  // namespace

std::expected<std::shared_ptr<OptionQuoteHub>, AppError> option_quote_hub_for(AppState& state,
                                                                              const OptionQuoteSource* source) {
  std::shared_ptr<OptionQuoteHub> answer;
  OptionQuoteFeed::Cancel replaced;
  auto held = option_quote_feed(state)->with_cancel([&](OptionQuoteFeed::Cancel& slot) {
    const auto* running = slot ? slot.target<RunningOptionFeed>() : nullptr;
    if (!source) {
      if (running) answer = running->hub;
      return;
    }
    auto label = option_quote_source_label(*source);
    if (running && running->label == label) {
      answer = running->hub;
      return;
    }
    replaced = std::exchange(slot, nullptr);
    answer = option_quote_hub::start_feed(option_source_kind(*source), option_feed_loop(state, *source),
                                          state.shutdown_token());
    slot = RunningOptionFeed{answer, std::move(label)};
  });
  if (!held) return std::unexpected(held.error());
  // Closed outside the feed's lock: closing takes the old hub's own locks.
  if (replaced) replaced();
  return answer;
}

namespace option_quote_stream {

async::Task<void> run_stream(OptionFeedLoop loop, OptionFeedEnds ends, std::shared_ptr<OptionQuoteHub> hub) {
  auto body = loop(ends);
  const bool refused = co_await std::move(body);
  if (refused) {
    hub->mark_refused();
    log::warn("kova.options", "option_quote_stream_stopped", {{"kind", "Unauthorized"}});
  }
  // The ends close here, after the mark: the publisher's last batch already shows the refusal.
}

namespace {

// What one turn of the publisher found ready, and the work it does with it (kept out of the
// coroutine body: the bookkeeping is plain code).
struct PublisherTurn {
  std::optional<bool> cancelled;
  std::optional<std::optional<OptionQuote>> received;
  std::optional<std::expected<void, async::watch::Closed>> changed;
  std::optional<bool> ticked;

  bool any() const { return cancelled || received || changed || ticked; }
};

class Publisher {
 public:
  explicit Publisher(std::shared_ptr<OptionQuoteHub> hub) : hub_(std::move(hub)), next_tick_(async::now()) {}

  async::Instant next_tick() const { return next_tick_; }

  // Handles what the turn found, in a random order; false once the publisher ends.
  bool handle(PublisherTurn& turn) {
    for (std::size_t event : async::random_order(4)) {
      if (event == 0 && turn.cancelled) return false;
      if (event == 1 && turn.received) {
        if (!*turn.received) return false;  // every sender is gone
        const OptionQuote& quote = **turn.received;
        hub_->record_latest(quote);
        pending_.insert_or_assign(quote.occ_symbol, quote);
      }
      if (event == 2 && turn.changed) {
        if (!*turn.changed) return false;  // the stream task ended
        hub_->publish(pending_, true);
      }
      if (event == 3 && turn.ticked) tick();
    }
    return true;
  }

  // The last round; it says "closed" when the hub was cancelled.
  void finish() {
    hub_->publish(pending_, true);
    if (hub_->token().is_cancelled()) hub_->close_outlets();
  }

 private:
  void tick() {
    if (!pending_.empty()) hub_->publish(pending_, false);
    // A late tick starts the schedule again from itself rather than catching up.
    const auto now = async::now();
    if (now > next_tick_) {
      next_tick_ = now + kOptionBatchPeriod;
    } else {
      next_tick_ += kOptionBatchPeriod;
    }
  }

  std::shared_ptr<OptionQuoteHub> hub_;
  std::map<std::string, OptionQuote> pending_;
  async::Instant next_tick_;
};

}  // namespace

async::Task<void> publish_quotes(std::shared_ptr<OptionQuoteHub> hub, async::mpsc::Receiver<OptionQuote> quotes,
                                 async::watch::Receiver<OptionFeedPhase> phase) {
  Publisher publisher(hub);
  const async::CancellationToken token = hub->token();
  for (;;) {
    PublisherTurn turn;
    // What is ready now is taken without waiting; only an idle publisher waits.
    if (token.is_cancelled()) turn.cancelled = true;
    auto got = quotes.try_recv();
    if (got) {
      turn.received.emplace(std::move(*got));
    } else if (got.error() == async::mpsc::TryRecvError::Disconnected) {
      turn.received.emplace(std::nullopt);
    }
    if (phase.has_changed()) {
      (void)phase.borrow_and_update();
      turn.changed.emplace();
    }
    if (async::now() >= publisher.next_tick()) turn.ticked = true;
    if (!turn.any()) {
      std::vector<async::Task<void>> waits;
      waits.push_back(async::into(token.cancelled(), turn.cancelled));
      waits.push_back(async::into(quotes.recv(), turn.received));
      waits.push_back(async::into(phase.changed(), turn.changed));
      waits.push_back(async::into(async::sleep_until(publisher.next_tick()), turn.ticked));
      co_await async::first_of(std::move(waits));
    }
    if (!publisher.handle(turn)) break;
  }
  publisher.finish();
}

async::Task<bool> run_ibkr_stream(std::shared_ptr<IbkrLink> link, OptionFeedEnds& ends) {
  namespace ib = broker::ibkr;
  for (;;) {
    if (ends.token.is_cancelled()) {
      ends.report_phase(OptionFeedPhase::Stopped);
      co_return false;
    }
    ends.report_phase(OptionFeedPhase::Connecting);
    auto taking = ibkr::connected_client(link);
    auto client = co_await std::move(taking);
    if (client) {
      ends.report(std::nullopt, OptionFeedPhase::Live);
      auto session_token = ends.token.child_token();
      auto session = ib::options::run_option_streams(client, ends.wanted, ends.quotes, session_token);
      auto outcome = co_await std::move(session);
      session_token.cancel();
      if (!outcome) {
        ends.report_phase(OptionFeedPhase::Stopped);
        co_return false;
      }
      const auto reason = ib::error_user_message(*outcome);
      if (!ib::options::is_lost_class(*outcome)) {
        log::warn("kova.options", "ibkr_option_stream_refused", {{"reason", reason}});
        ends.report(ProviderErrorKind::Unauthorized, OptionFeedPhase::Stopped);
        co_return true;
      }
      log::warn("kova.options", "ibkr_option_stream_lost", {{"reason", reason}});
    }
    ends.report(ProviderErrorKind::Unavailable, OptionFeedPhase::Retrying);
    auto pause = async::sleep_for(kIbkrRetryPause);
    auto paused = co_await ends.token.run_until_cancelled(std::move(pause));
    if (!paused) {
      ends.report_phase(OptionFeedPhase::Stopped);
      co_return false;
    }
  }
}

}  // namespace option_quote_stream

}  // namespace kova::app
