// The filings wire: one current-filings stream per form filter, polled every 5 s while somebody
// listens and every 20 s while nobody does, shared by every subscription of that form.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/notify.hpp"
#include "kova/provider/edgar/feed.hpp"
#include "kova/provider/edgar/submissions.hpp"

namespace kova::json {
class Writer;
}

namespace kova::app {

using provider::edgar::FilingsFeedEntry;

inline constexpr std::size_t kFeedEventRoom = 64;
inline constexpr std::size_t kFeedRecentRows = 500;
inline constexpr int kFeedIdleLimit = 30;
inline constexpr std::string_view kFeedFailure = "The SEC could not be reached.";

struct FilingsFeedEvent {
  bool reset = false;
  std::vector<FilingsFeedEntry> items;  // newest first
  std::optional<std::string> fetched_at;
  std::optional<std::string> error;
  friend bool operator==(const FilingsFeedEvent&, const FilingsFeedEvent&) = default;
};

std::string filings_feed_event_to_json(const FilingsFeedEvent& event);
// A text, or JSON null when there is none (the writers of the filings answers).
void write_text_or_null(json::Writer& w, const std::optional<std::string>& text);

struct FilingsFeedState {
  std::deque<FilingsFeedEntry> recent;  // newest first, at most 500
  std::set<std::string, std::less<>> seen;  // the accession numbers of exactly `recent`
  std::optional<std::string> fetched_at;
  std::optional<std::string> error;
};

// The cycle's rows (newest first) into the state: the rows not seen yet are answered in feed
// order and put in front; the oldest beyond 500 leave, with their accession numbers.
std::vector<FilingsFeedEntry> merge_feed_batch(FilingsFeedState& state, const std::vector<FilingsFeedEntry>& rows,
                                               std::string fetched_at);

// Where pollers and watches read the SEC (the EDGAR client; a fake in tests).
class FilingsSource {
 public:
  virtual ~FilingsSource() = default;
  // The current-filings feed of a normalised form (empty: all forms), 100 rows.
  virtual async::Task<provider::ProviderResult<std::vector<FilingsFeedEntry>>> current_filings(
      std::string form, async::CancellationToken token) = 0;
  // Up to 300 recent filings of every form; none when the ticker has no registrant.
  virtual async::Task<provider::ProviderResult<std::optional<provider::edgar::CompanySubmissions>>> recent_filings(
      std::string ticker, async::CancellationToken token) = 0;
};
std::shared_ptr<FilingsSource> edgar_filings_source(std::shared_ptr<provider::edgar::EdgarClient> client);

class FilingsFeedHub {
 public:
  FilingsFeedHub();

  async::broadcast::Sender<FilingsFeedEvent> events;
  std::mutex state_mutex;
  FilingsFeedState state;
  std::mutex subscribers_mutex;
  std::set<std::string, std::less<>> subscribers;
  // The stop signal of the running poller; none while no poller runs.
  struct Poller {
    std::uint64_t serial = 0;
    async::CancellationToken stop;
  };
  std::mutex poller_mutex;
  std::optional<Poller> poller;
  std::uint64_t poller_serial = 0;  // under poller_mutex
  async::Notify wake;
};

FilingsFeedEvent feed_snapshot(FilingsFeedHub& hub);
bool feed_has_subscribers(FilingsFeedHub& hub);

inline constexpr std::string_view kNotRegistrant = "this security is not a US SEC registrant";
inline constexpr std::string_view kNoFilings = "no filings on file for this registrant";

struct CompanyFilingsSnapshot {
  std::string ticker;
  std::string cik;
  std::string name;
  std::vector<provider::edgar::RecentFiling> filings;
  std::vector<std::string> warnings;
  friend bool operator==(const CompanyFilingsSnapshot&, const CompanyFilingsSnapshot&) = default;
};

struct CompanyFilingsEvent {
  std::optional<CompanyFilingsSnapshot> filings;
  std::vector<std::string> arrived;
  std::optional<std::string> error;
  friend bool operator==(const CompanyFilingsEvent&, const CompanyFilingsEvent&) = default;
};

std::string company_filings_event_to_json(const CompanyFilingsEvent& event);

// Leading zeros and surrounding blanks do not count; an empty first CIK matches nothing.
bool same_cik(std::string_view a, std::string_view b);
// The accession numbers of `now` missing from `before`; none without a previous list.
std::vector<std::string> arrived_accessions(const std::vector<provider::edgar::RecentFiling>* before,
                                            const std::vector<provider::edgar::RecentFiling>& now);

// One ticker's watch entry: kept by the wire for good, with its last snapshot.
class IssuerWatch {
 public:
  IssuerWatch();

  async::broadcast::Sender<CompanyFilingsEvent> events;
  std::mutex snapshot_mutex;
  std::optional<CompanyFilingsSnapshot> snapshot;
  std::mutex subscribers_mutex;
  std::set<std::string, std::less<>> subscribers;
  struct Running {
    std::uint64_t serial = 0;
    async::CancellationToken stop;
  };
  std::mutex stop_mutex;
  std::optional<Running> running;
  std::uint64_t running_serial = 0;  // under stop_mutex
};

// The watch's first event for a new subscriber: its last snapshot, or null.
CompanyFilingsEvent state_snapshot(IssuerWatch& watch);

struct CompanyFilingsSubscription {
  CompanyFilingsEvent first;
  async::broadcast::Receiver<CompanyFilingsEvent> receiver;
  std::string id;
  std::string ticker;
  std::uint64_t serial = 0;
  async::CancellationToken ended;
};

struct FilingsFeedSubscription {
  FilingsFeedEvent first;  // a snapshot
  async::broadcast::Receiver<FilingsFeedEvent> receiver;
  std::string id;
  std::string form;  // normalised
  // Identifies this registration of the id; cancelled when it is removed or replaced.
  std::uint64_t serial = 0;
  async::CancellationToken ended;
};

class FilingsWire : public std::enable_shared_from_this<FilingsWire> {
 public:
  // Registers the id on the hub of the form (trimmed, ASCII upper-cased; none is all forms),
  // starting the hub's poller when none runs, or waking it when one does. An id registered
  // before leaves its earlier hub and its earlier registration ends.
  std::expected<FilingsFeedSubscription, AppError> subscribe_feed(std::string id, std::optional<std::string> form,
                                                                  std::shared_ptr<FilingsSource> source,
                                                                  const async::CancellationToken& parent);
  // True when the id was registered; its forwarding ends. With a serial, only that
  // registration is removed (a forwarding task ending after its id subscribed again).
  bool remove_feed_subscription(std::string_view id, std::optional<std::uint64_t> serial = std::nullopt);
  // The snapshot of the id's hub; an empty reset event when the id is not registered.
  FilingsFeedEvent feed_snapshot_for_subscription(std::string_view id);
  // The hub of a normalised form, when it exists.
  std::shared_ptr<FilingsFeedHub> hub(std::string_view form);

  // Joins the watch of the ticker (trimmed, ASCII upper-cased), starting it when none runs.
  std::expected<CompanyFilingsSubscription, AppError> subscribe_issuer(std::string id, std::string_view ticker,
                                                                       std::shared_ptr<FilingsSource> source,
                                                                       const async::CancellationToken& parent);
  // True when the id was registered; the watch stops when its last subscriber leaves.
  bool remove_issuer_subscription(std::string_view id, std::optional<std::uint64_t> serial = std::nullopt);
  CompanyFilingsEvent issuer_snapshot_for_subscription(std::string_view id);
  std::shared_ptr<IssuerWatch> watch(std::string_view ticker);

 private:
  struct Registration {
    std::string key;  // the form of a feed subscription, the ticker of an issuer one
    std::uint64_t serial = 0;
    async::CancellationToken ended;
  };
  // Subscription ids of one kind; an id subscribed again replaces its registration.
  class Registry {
   public:
    // The new registration, and the one it replaced (already ended) when the id was taken.
    std::pair<Registration, std::optional<Registration>> add(const std::string& id, const std::string& key,
                                                             const async::CancellationToken& parent);
    // The removed registration (ended); none when the id, or with a serial that registration,
    // is not there.
    std::optional<Registration> remove(std::string_view id, std::optional<std::uint64_t> serial);
    std::optional<std::string> key_of(std::string_view id);

   private:
    std::mutex mutex_;
    std::map<std::string, Registration, std::less<>> entries_;
    std::uint64_t next_serial_ = 1;
  };

  std::mutex feeds_mutex_;
  std::map<std::string, std::shared_ptr<FilingsFeedHub>, std::less<>> feeds_;
  Registry feed_subscriptions_;
  std::mutex watches_mutex_;
  std::map<std::string, std::shared_ptr<IssuerWatch>, std::less<>> watches_;
  Registry issuer_subscriptions_;

  void start_issuer_watch(const std::string& ticker, const std::shared_ptr<IssuerWatch>& watch,
                          std::shared_ptr<FilingsSource> source, async::CancellationToken stop, std::uint64_t serial,
                          const async::CancellationToken& parent);
};

// One refresh of a watch: publishes when the picture changed, or the error event; `cik` keeps
// the registrant's CIK as last learned.
async::Task<void> registrant_filings(const std::string& ticker, IssuerWatch& watch, FilingsSource& source,
                                     const async::CancellationToken& stop, std::string& cik);
// The watch of one ticker: a refresh at once, then 60 s after each refresh, and at once when the
// feed shows a filing of the registrant; stops when `stop` fires.
async::Task<void> run_issuer_watch(std::string ticker, std::shared_ptr<IssuerWatch> watch,
                                   std::shared_ptr<FilingsSource> source, async::CancellationToken stop,
                                   std::uint64_t serial, std::optional<FilingsFeedSubscription> feed,
                                   std::shared_ptr<FilingsWire> wire);

class AppState;
// The application's one wire, created on first use (defined with the SEC client getter).
std::shared_ptr<FilingsWire> filings_wire(AppState& state);

// The poller of one hub; ends after 31 cycles in a row without subscribers or when `stop` is
// cancelled, and then frees the hub's poller slot (`serial` names its own entry).
async::Task<void> run_feed_poller(std::string form, std::shared_ptr<FilingsFeedHub> hub,
                                  std::shared_ptr<FilingsSource> source, async::CancellationToken stop,
                                  std::uint64_t serial);

}  // namespace kova::app
