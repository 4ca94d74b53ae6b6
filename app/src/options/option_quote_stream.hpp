// The live option quote hub: one feed per quote source shared by every subscription of the UI,
// the publisher that coalesces the feed's quotes into batches every 250 ms, and the feed loop of
// Interactive Brokers.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/marked_lock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/watch.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/provider/alpaca/option_stream.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::app {

class AppState;
class IbkrLink;
struct OptionQuoteSource;

// What the feed loop reports of its connection, and the kind of the failure it is recovering
// from (none while all is well): the types of the Alpaca stream, which both sources write.
using OptionFeedPhase = provider::alpaca::OptionFeedPhase;
using OptionFeedFailure = provider::alpaca::FeedFailure;

enum class OptionSourceKind : std::uint8_t { AlpacaIndicative = 0, AlpacaOpra = 1, Ibkr = 2 };

// Quote channel room between the feed and the publisher.
inline constexpr std::size_t kOptionQuoteSlots = 1024;
inline constexpr std::size_t kMaxOptionSubscriptions = 32;
inline constexpr std::size_t kMaxSubscriptionContracts = 200;
inline constexpr std::chrono::milliseconds kOptionBatchPeriod{250};

using WantedContractsReader = async::watch::Receiver<std::vector<std::string>>;
using OptionQuoteSender = async::mpsc::Sender<domain::OptionQuote>;
using OptionBatchReader = async::watch::Receiver<domain::OptionQuoteBatch>;

// The channel ends a feed loop owns for its whole run.
struct OptionFeedEnds {
  WantedContractsReader wanted;
  OptionQuoteSender quotes;
  async::watch::Sender<OptionFeedPhase> phase;
  async::watch::Sender<OptionFeedFailure> failure;
  async::CancellationToken token;

  // The failure first: the publisher reacts to the phase alone and then reads both.
  void report(OptionFeedFailure kind, OptionFeedPhase now) const;
  void report_phase(OptionFeedPhase now) const;
};

// A source's loop: runs until its token is cancelled, the hub or the publisher is gone, or the
// source refuses for good. Answers true only for the refusal, after writing Unauthorized and
// stopped, while still holding the ends (the hub's refusal mark is set before they close).
using OptionFeedLoop = std::function<async::Task<bool>(OptionFeedEnds&)>;

class OptionQuoteHub {
 public:
  struct Subscribed {
    OptionBatchReader batches;  // has seen the first batch
    std::uint64_t serial = 0;   // the registration; a later one under the same key supersedes it
  };

  OptionQuoteHub(OptionSourceKind kind, async::CancellationToken token,
                 async::watch::Sender<std::vector<std::string>> wanted, async::watch::Receiver<OptionFeedPhase> phase,
                 async::watch::Receiver<OptionFeedFailure> failure);

  // Registers (window, id) with its contracts: trimmed, blanks dropped, ASCII upper-cased,
  // sorted, unique, at most 200. A held key gets a new outlet (its earlier reader sees the end)
  // and a fresh first batch. None while 32 other keys are held or the registry is broken.
  std::optional<Subscribed> subscribe(std::string_view window, const domain::SubscribeOptionQuotesInput& input);
  // Removes the key (only the given registration, when a serial is named); answers whether one
  // was removed. Its outlet closes.
  bool unsubscribe(std::string_view window, std::string_view id, std::optional<std::uint64_t> serial = {});

  // One publication round: every subscription with pending quotes of its contracts (every one
  // when forced) gets a batch; the pending map is emptied (kept when the registry is broken).
  void publish(std::map<std::string, domain::OptionQuote>& pending, bool forced);
  // The publisher's one insertion into the latest-quotes table.
  void record_latest(const domain::OptionQuote& quote);

  domain::OptionQuoteStreamState stream_state() const;
  domain::OptionQuoteBatch compose_batch(std::string id, std::vector<domain::OptionQuote> quotes,
                                         domain::OptionQuoteStreamState state);

  // Set once by the feed at its final stop.
  void mark_refused() { refused_.store(true, std::memory_order_release); }
  // Cancels the feed, sends every subscription a last "closed" batch and closes its outlet.
  void close();
  // Closes every outlet without a last batch (the publisher's end after its last round).
  void close_outlets();

  const async::CancellationToken& token() const { return token_; }
  OptionSourceKind source_kind() const { return kind_; }
  std::size_t subscription_count();
  std::optional<domain::OptionQuote> latest_quote(const std::string& symbol);

 private:
  struct Key {
    std::string window;
    std::string id;
    auto operator<=>(const Key&) const = default;
  };
  struct Subscription {
    std::set<std::string, std::less<>> contracts;
    std::unique_ptr<async::watch::Sender<domain::OptionQuoteBatch>> outlet;
    std::uint64_t serial = 0;
  };
  struct Registry {
    std::map<Key, Subscription> subscriptions;
    std::uint64_t next_serial = 1;
  };

  void send_wanted(const Registry& registry);

  OptionSourceKind kind_;
  async::CancellationToken token_;
  async::watch::Sender<std::vector<std::string>> wanted_;
  mutable async::MarkedLock<async::watch::Receiver<OptionFeedPhase>> phase_;
  mutable async::MarkedLock<async::watch::Receiver<OptionFeedFailure>> failure_;
  async::MarkedLock<std::map<std::string, domain::OptionQuote>> latest_;
  async::MarkedLock<Registry> registry_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<bool> refused_{false};
};

// The warning of a state for a source, or none.
std::optional<std::string> option_batch_warning(domain::OptionQuoteStreamState state, OptionSourceKind kind);
// The one batch for a source that is not available: sequence 0, "unconfigured", the reason.
domain::OptionQuoteBatch option_quote_batch_unconfigured(std::string id, std::string reason);

namespace option_quote_hub {

// A new hub for the source with its feed loop and publisher running under a child of `parent`.
std::shared_ptr<OptionQuoteHub> start_feed(OptionSourceKind kind, OptionFeedLoop loop,
                                           const async::CancellationToken& parent);

}  // namespace option_quote_hub

// The state's hub. Without a source: the current one, or null. With one: the current hub when
// its label matches, else a new hub replacing (and closing) the one held. A broken slot answers
// ProviderOperationFailed.
std::expected<std::shared_ptr<OptionQuoteHub>, AppError> option_quote_hub_for(AppState& state,
                                                                              const OptionQuoteSource* source);

// The feed loop of a resolved source (Alpaca or Interactive Brokers).
OptionFeedLoop option_feed_loop(AppState& state, const OptionQuoteSource& source);
OptionSourceKind option_source_kind(const OptionQuoteSource& source);

namespace option_quote_stream {

// The stream task: runs the loop and, when the source refused for good, sets the hub's refusal
// mark before its channel ends close.
async::Task<void> run_stream(OptionFeedLoop loop, OptionFeedEnds ends, std::shared_ptr<OptionQuoteHub> hub);

// The publisher: latest-quotes table and pending map per quote, a batch round every 250 ms
// with pending quotes, a forced round on every phase write, a last forced round at the end.
async::Task<void> publish_quotes(std::shared_ptr<OptionQuoteHub> hub, async::mpsc::Receiver<domain::OptionQuote> quotes,
                                 async::watch::Receiver<OptionFeedPhase> phase);

// Pause between looks for the Interactive Brokers link and between lost sessions.
inline constexpr std::chrono::seconds kIbkrRetryPause{5};

// Interactive Brokers: waits for a connected link in 5 s steps, runs a session of per-contract
// streams on its client, retries lost sessions after 5 s; a refusal ends it for good (true).
async::Task<bool> run_ibkr_stream(std::shared_ptr<IbkrLink> link, OptionFeedEnds& ends);

}  // namespace option_quote_stream

}  // namespace kova::app
