// The filings wire: hubs per form filter, their pollers, the merge of a cycle and the
// subscription registry.
#include "filings/filings_wire.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app {

namespace {

using namespace std::chrono_literals;

// Adapts the EDGAR client calls to the FilingsSource interface that the poller and the company
// watch fetch through. Each method returns the client's result untouched, so a provider failure
// reaches the caller as an error value.
class EdgarFilingsSource final : public FilingsSource {
 public:
  explicit EdgarFilingsSource(std::shared_ptr<provider::edgar::EdgarClient> client) : client_(std::move(client)) {}
  async::Task<provider::ProviderResult<std::vector<FilingsFeedEntry>>> current_filings(
      std::string form, async::CancellationToken token) override {
    std::optional<std::string> filter;
    // An empty form is the key of the unfiltered hub, so it goes to the client as no filter at all
    // rather than as a filter on empty text.
    if (!form.empty()) filter = std::move(form);
    co_return co_await provider::edgar::current_filings(*client_, std::move(filter), 100, std::move(token));
  }
  async::Task<provider::ProviderResult<std::optional<provider::edgar::CompanySubmissions>>> recent_filings(
      std::string ticker, async::CancellationToken token) override {
    // Left unset on purpose: a watch follows the company's filings whatever their form.
    std::optional<std::vector<std::string>> every_form;
    co_return co_await provider::edgar::recent_filings(*client_, std::move(ticker), std::move(every_form), 300,
                                                       std::move(token));
  }

 private:
  std::shared_ptr<provider::edgar::EdgarClient> client_;
};

// Clears the slot only when it still holds the poller with this serial. A poller that ends late,
// after a successor with a higher serial has registered, therefore leaves the successor in place.
void free_poller_slot(FilingsFeedHub& hub, std::uint64_t serial) {
  std::lock_guard lock(hub.poller_mutex);
  if (hub.poller && hub.poller->serial == serial) hub.poller.reset();
}

// Hubs and watches keep their subscriber ids the same way.
template <class Entry>
void add_subscriber(Entry& entry, const std::string& id) {
  std::lock_guard lock(entry.subscribers_mutex);
  entry.subscribers.insert(id);
}

// An id that is not in the set is ignored, so a repeated removal does no harm.
template <class Entry>
void remove_subscriber(Entry& entry, std::string_view id) {
  std::lock_guard lock(entry.subscribers_mutex);
  if (auto it = entry.subscribers.find(id); it != entry.subscribers.end()) entry.subscribers.erase(it);
}

void log_stopped(const std::string& form) { log::info("kova.filings", "wire_stopped", {{"form", form}}); }

// Returns a view into the caller's text, valid only as long as that text. Input made up of zeros
// or blanks gives an empty view, which same_cik treats as no CIK.
std::string_view without_leading_zeros(std::string_view cik) {
  cik = text::trim(cik);
  const auto first = cik.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : cik.substr(first);
}

void write_date(json::Writer& w, const std::optional<std::chrono::year_month_day>& date) {
  if (date) w.string(timetext::format_date(*date));
  else w.null();
}

// Sends empty text as null, so the receiving side has one way to see that a value is absent.
void write_nonempty(json::Writer& w, const std::string& text) {
  if (text.empty()) w.null();
  else w.string(text);
}

// Turns a fetch result into the picture sent to subscribers. An unknown ticker is an answer and
// not a failure: the snapshot has an empty CIK, the ticker as its name and one warning. A known
// company without filings gets a different warning.
CompanyFilingsSnapshot snapshot_of(const std::string& ticker, const std::optional<provider::edgar::CompanySubmissions>& found) {
  CompanyFilingsSnapshot snap;
  snap.ticker = ticker;
  if (!found) {
    snap.name = ticker;
    snap.warnings.emplace_back(kNotRegistrant);
    return snap;
  }
  snap.cik = found->cik;
  snap.name = found->name;
  snap.filings = found->filings;
  if (snap.filings.empty()) snap.warnings.emplace_back(kNoFilings);
  return snap;
}

}  // namespace

void write_text_or_null(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

// Keys are always written, with null for an absent ticker, fetch time or error, so the object has
// the same shape for a snapshot, a new batch and a failure.
std::string filings_feed_event_to_json(const FilingsFeedEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("reset").boolean(event.reset);
  w.key("items").begin_array();
  for (const auto& e : event.items) {
    w.begin_object();
    w.key("accessionNumber").string(e.accession_number);
    w.key("form").string(e.form);
    w.key("baseForm").string(e.base_form);
    w.key("filerName").string(e.filer_name);
    w.key("cik").string(e.cik);
    w.key("ticker");
    write_text_or_null(w, e.ticker);
    w.key("filedAt").string(e.filed_at);
    w.key("url").string(e.url);
    w.end_object();
  }
  w.end_array();
  w.key("fetchedAt");
  write_text_or_null(w, event.fetched_at);
  w.key("error");
  write_text_or_null(w, event.error);
  w.end_object();
  return out;
}

std::string company_filings_event_to_json(const CompanyFilingsEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("filings");
  // No picture exists until the first successful fetch, so a subscriber that arrives earlier
  // receives null here. That differs from a company known to have an empty list.
  if (!event.filings) {
    w.null();
  } else {
    const auto& snap = *event.filings;
    w.begin_object();
    w.key("ticker").string(snap.ticker);
    w.key("cik").string(snap.cik);
    w.key("name").string(snap.name);
    w.key("filings").begin_array();
    for (const auto& f : snap.filings) {
      w.begin_object();
      w.key("accessionNumber").string(f.accession_number);
      w.key("form").string(f.form);
      w.key("baseForm").string(f.base_form);
      w.key("filingDate").string(timetext::format_date(f.filing_date));
      w.key("periodOfReport");
      write_date(w, f.period_of_report);
      w.key("documentUrl");
      write_nonempty(w, f.document_url);
      w.key("description");
      write_nonempty(w, f.description);
      w.key("items");
      write_nonempty(w, f.items);
      w.end_object();
    }
    w.end_array();
    w.key("warnings").begin_array();
    for (const auto& warning : snap.warnings) w.string(warning);
    w.end_array();
    w.end_object();
  }
  w.key("arrived").begin_array();
  for (const auto& a : event.arrived) w.string(a);
  w.end_array();
  w.key("error");
  write_text_or_null(w, event.error);
  w.end_object();
  return out;
}

// Compares CIKs regardless of zero padding: "0000001234" and "1234" both reduce to "1234" and
// match. A CIK that reduces to nothing matches nothing, not even another empty one, so an unknown
// CIK cannot claim unrelated feed rows.
bool same_cik(std::string_view a, std::string_view b) {
  const auto left = without_leading_zeros(a);
  return !left.empty() && left == without_leading_zeros(b);
}

// Lists accession numbers in `now` that `before` lacks, in the order of `now`: before [A, B] and
// now [C, A, B] gives [C]. A null `before` means there was no earlier picture, and the result is
// empty so that a first load does not announce the whole history as new.
std::vector<std::string> arrived_accessions(const std::vector<provider::edgar::RecentFiling>* before,
                                            const std::vector<provider::edgar::RecentFiling>& now) {
  std::vector<std::string> out;
  if (before == nullptr) return out;
  // Holds views into the strings of `before`, which must stay unchanged until the loop below is
  // done.
  std::set<std::string_view> known;
  for (const auto& f : *before) known.insert(f.accession_number);
  for (const auto& f : now)
    if (!known.contains(f.accession_number)) out.push_back(f.accession_number);
  return out;
}

// Only the sending half is kept. Each subscriber gets its own receiver later through
// events.subscribe().
IssuerWatch::IssuerWatch() : events(async::broadcast::channel<CompanyFilingsEvent>(kFeedEventRoom).first) {}

// Copies the last stored picture under its lock. The error stays unset because a failed refresh is
// not recorded in the watch; registrant_filings adds it to the event it sends.
CompanyFilingsEvent state_snapshot(IssuerWatch& watch) {
  CompanyFilingsEvent event;
  std::lock_guard lock(watch.snapshot_mutex);
  event.filings = watch.snapshot;
  return event;
}

// Folds one fetched cycle into the hub's state and returns the rows not seen before. The caller
// must hold state_mutex, since `seen` and `recent` have to change together.
std::vector<FilingsFeedEntry> merge_feed_batch(FilingsFeedState& state, const std::vector<FilingsFeedEntry>& rows,
                                               std::string fetched_at) {
  std::vector<FilingsFeedEntry> fresh;
  for (const auto& row : rows)
    if (!state.seen.contains(row.accession_number)) fresh.push_back(row);
  // Rows are pushed to the front from last to first, which keeps the source's order. With recent
  // [C, B] and rows [E, D, C], the fresh rows are [E, D]; D goes in first, then E, giving [E, D,
  // C, B].
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    // A row repeated within one cycle goes in once.
    if (!state.seen.insert(it->accession_number).second) continue;
    state.recent.push_front(*it);
  }
  // Rows pushed out at the back also leave `seen`, so the set stays bounded and matches what
  // `recent` holds.
  while (state.recent.size() > kFeedRecentRows) {
    state.seen.erase(state.recent.back().accession_number);
    state.recent.pop_back();
  }
  state.fetched_at = std::move(fetched_at);
  // A successful cycle clears the failure that an earlier one left for new subscribers to see.
  state.error.reset();
  return fresh;
}

std::shared_ptr<FilingsSource> edgar_filings_source(std::shared_ptr<provider::edgar::EdgarClient> client) {
  return std::make_shared<EdgarFilingsSource>(std::move(client));
}

FilingsFeedHub::FilingsFeedHub() : events(async::broadcast::channel<FilingsFeedEvent>(kFeedEventRoom).first) {}

// Rows, fetch time and error are copied in one hold of the lock, so they belong to the same cycle.
// `reset` marks the event as a full picture that replaces what the subscriber had.
FilingsFeedEvent feed_snapshot(FilingsFeedHub& hub) {
  FilingsFeedEvent event;
  event.reset = true;
  std::lock_guard lock(hub.state_mutex);
  event.items.assign(hub.state.recent.begin(), hub.state.recent.end());
  event.fetched_at = hub.state.fetched_at;
  event.error = hub.state.error;
  return event;
}

bool feed_has_subscribers(FilingsFeedHub& hub) {
  std::lock_guard lock(hub.subscribers_mutex);
  return !hub.subscribers.empty();
}

// Joins an id to the hub of its form, starting that hub's poller if none is registered. The order
// matters: receiver first, then subscriber id, then snapshot, then the poller check.
std::expected<FilingsFeedSubscription, AppError> FilingsWire::subscribe_feed(
    std::string id, std::optional<std::string> form, std::shared_ptr<FilingsSource> source,
    const async::CancellationToken& parent) {
  // Checked before anything is registered, so a call without a runtime to spawn the poller on
  // leaves no trace in the hubs or the registry.
  auto* runtime = async::Runtime::current();
  if (runtime == nullptr) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // Trimmed and uppercased so that spellings share one hub: " 10-k " and "10-K" both become
  // "10-K". No form and blank text both become "", the unfiltered hub.
  std::string normalized = text::to_ascii_upper(text::trim(form.value_or("")));

  std::shared_ptr<FilingsFeedHub> hub_of_form;
  {
    std::lock_guard lock(feeds_mutex_);
    auto& slot = feeds_[normalized];
    if (!slot) slot = std::make_shared<FilingsFeedHub>();
    hub_of_form = slot;
  }
  // Opened before the snapshot is taken, so no cycle falls between the two. A cycle that lands in
  // between can show up in both the snapshot and the stream.
  auto receiver = hub_of_form->events.subscribe();
  add_subscriber(*hub_of_form, id);
  auto [registration, replaced] = feed_subscriptions_.add(id, normalized, parent);
  // An id subscribed again leaves the hub of its earlier form.
  if (replaced && replaced->key != normalized) {
    // Skipped when the key is unchanged, because the id added to the hub just above would then be
    // taken out again.
    if (auto earlier = hub(replaced->key)) remove_subscriber(*earlier, id);
  }
  // Taken before a new poller can publish its first cycle; the receiver above sees every cycle
  // after this picture.
  auto first = feed_snapshot(*hub_of_form);
  {
    // The id is already among the subscribers when this lock is taken. A poller about to retire
    // checks the subscribers under the same lock, so either it sees the id and stays, or its slot
    // is empty here and a new one is started.
    std::lock_guard lock(hub_of_form->poller_mutex);
    if (hub_of_form->poller) {
      // An idle poller may be in its long wait; this makes it look again without sitting out the
      // 20 s.
      hub_of_form->wake.notify_one();
    } else {
      const auto serial = ++hub_of_form->poller_serial;
      // A child token, so cancelling the parent ends the poller too. Removing subscriptions does
      // not cancel it; without subscribers it retires by itself.
      auto stop = parent.child_token();
      hub_of_form->poller = FilingsFeedHub::Poller{serial, stop};
      runtime->spawn(run_feed_poller(normalized, hub_of_form, std::move(source), stop, serial));
    }
  }
  return FilingsFeedSubscription{std::move(first), std::move(receiver), std::move(id), normalized,
                                 registration.serial, registration.ended};
}

// With a serial, only that exact registration is removed. A forwarder that cleans up after its id
// was subscribed again carries the old serial, gets false and leaves the newer registration alone.
// Without a serial, whatever the id holds now is removed.
bool FilingsWire::remove_feed_subscription(std::string_view id, std::optional<std::uint64_t> serial) {
  auto removed = feed_subscriptions_.remove(id, serial);
  if (!removed) return false;
  if (auto h = hub(removed->key)) remove_subscriber(*h, id);
  return true;
}

FilingsFeedEvent FilingsWire::feed_snapshot_for_subscription(std::string_view id) {
  if (auto form = feed_subscriptions_.key_of(id)) {
    if (auto h = hub(*form)) return feed_snapshot(*h);
  }
  // An id no longer registered still gets a valid reset event with no rows, so the caller needs no
  // separate case.
  FilingsFeedEvent empty;
  empty.reset = true;
  return empty;
}

std::shared_ptr<FilingsFeedHub> FilingsWire::hub(std::string_view form) {
  std::lock_guard lock(feeds_mutex_);
  auto it = feeds_.find(form);
  return it == feeds_.end() ? nullptr : it->second;
}

// Fetches one form in a loop and broadcasts every cycle, also those without new rows, so that
// listeners get a fresh fetch time. It pauses 5 s after a cycle that began with subscribers and up
// to 20 s otherwise. It ends when `stop` is cancelled or after kFeedIdleLimit idle cycles in a
// row.
async::Task<void> run_feed_poller(std::string form, std::shared_ptr<FilingsFeedHub> hub,
                                  std::shared_ptr<FilingsSource> source, async::CancellationToken stop,
                                  std::uint64_t serial) {
  int idle_cycles = 0;
  while (!stop.is_cancelled()) {
    bool listened = feed_has_subscribers(*hub);
    if (listened) {
      idle_cycles = 0;
    } else if (++idle_cycles > kFeedIdleLimit) {
      // Looked at again under the poller lock: a subscription that found this poller still
      // registered must not be left without one.
      std::unique_lock lock(hub->poller_mutex);
      if (!feed_has_subscribers(*hub)) {
        // The slot is cleared while the lock is still held, so a subscription waiting for it finds
        // no poller and starts one.
        if (hub->poller && hub->poller->serial == serial) hub->poller.reset();
        lock.unlock();
        log_stopped(form);
        co_return;
      }
      idle_cycles = 0;
      listened = true;
    }

    std::string fetch_form = form;
    auto fetched = co_await source->current_filings(std::move(fetch_form), stop);
    FilingsFeedEvent event;
    if (!fetched) {
      {
        // The rows and the last fetch time stay as they were; only the error is added. Later
        // snapshots thus show the old rows together with the failure until a cycle succeeds.
        std::lock_guard lock(hub->state_mutex);
        hub->state.error = std::string(kFeedFailure);
      }
      event.error = std::string(kFeedFailure);
    } else {
      auto at = timetext::format_rfc3339(async::wall_now(), timetext::Offset::PlusZero);
      {
        std::lock_guard lock(hub->state_mutex);
        // `at` is copied into the state here and moved into the event below, so both carry the
        // same time.
        event.items = merge_feed_batch(hub->state, *fetched, at);
      }
      event.fetched_at = std::move(at);
    }
    (void)hub->events.send(std::move(event));  // without receivers the event is dropped

    if (listened) {
      auto pause = async::sleep_for(5s);
      // A false result means `stop` was cancelled during the pause. The loop is left through the
      // cleanup below, so the poller's slot is not left occupied.
      if (!co_await stop.run_until_cancelled(std::move(pause))) break;
    } else {
      // Ends at a wake from a new subscription or after 20 s, whichever comes first. Both lead to
      // the next pass, which counts the subscribers again.
      auto woken = async::with_timeout(hub->wake.notified(), 20s);
      if (!co_await stop.run_until_cancelled(std::move(woken))) break;
    }
  }
  free_poller_slot(*hub, serial);
  log_stopped(form);
}

std::shared_ptr<IssuerWatch> FilingsWire::watch(std::string_view ticker) {
  std::lock_guard lock(watches_mutex_);
  auto it = watches_.find(ticker);
  return it == watches_.end() ? nullptr : it->second;
}

// The company counterpart of subscribe_feed, with the same order of receiver, subscriber id and
// snapshot. Subscribers of one ticker share a single watch; the first one starts it.
std::expected<CompanyFilingsSubscription, AppError> FilingsWire::subscribe_issuer(
    std::string id, std::string_view ticker, std::shared_ptr<FilingsSource> source,
    const async::CancellationToken& parent) {
  if (async::Runtime::current() == nullptr) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  std::string normalized = text::to_ascii_upper(text::trim(ticker));
  // Unlike a feed's form, the ticker has no meaning when blank, so this is refused before a watch
  // entry is created.
  if (normalized.empty()) return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  std::shared_ptr<IssuerWatch> entry;
  {
    std::lock_guard lock(watches_mutex_);
    auto& slot = watches_[normalized];
    if (!slot) slot = std::make_shared<IssuerWatch>();
    entry = slot;
  }
  auto receiver = entry->events.subscribe();
  add_subscriber(*entry, id);
  auto [registration, replaced] = issuer_subscriptions_.add(id, normalized, parent);
  if (replaced && replaced->key != normalized) {
    if (auto earlier = watch(replaced->key)) remove_subscriber(*earlier, id);
  }
  auto first = state_snapshot(*entry);  // before a new watch can publish its first refresh
  std::optional<std::pair<std::uint64_t, async::CancellationToken>> start;
  {
    // The stop signal is stored in the same hold that found no watch, so that subscriptions
    // arriving together start exactly one.
    std::lock_guard lock(entry->stop_mutex);
    if (!entry->running) {
      const auto serial = ++entry->running_serial;
      auto stop = parent.child_token();
      entry->running = IssuerWatch::Running{serial, stop};
      start.emplace(serial, stop);
    }
  }
  // Done after stop_mutex is released, because starting the watch subscribes to the feed and takes
  // the hub locks on the way.
  if (start) start_issuer_watch(normalized, entry, std::move(source), start->second, start->first, parent);
  return CompanyFilingsSubscription{std::move(first), std::move(receiver), std::move(id), normalized,
                                    registration.serial, registration.ended};
}

// Gives the watch its own subscription to the unfiltered feed, under an id such as
// "issuer-watch:ABCD", and spawns it. That id counts as a hub subscriber, so the unfiltered poller
// keeps its 5 s pace while the watch runs. If the feed cannot be joined, the watch still runs on
// its timer alone.
void FilingsWire::start_issuer_watch(const std::string& ticker, const std::shared_ptr<IssuerWatch>& watch,
                                     std::shared_ptr<FilingsSource> source, async::CancellationToken stop,
                                     std::uint64_t serial, const async::CancellationToken& parent) {
  auto feed = subscribe_feed("issuer-watch:" + ticker, std::nullopt, source, parent);
  std::optional<FilingsFeedSubscription> receiver;
  if (feed) receiver.emplace(std::move(*feed));
  // The task holds a shared reference to the wire, which it needs at its end to give the feed
  // registration back. The wire must therefore itself be owned by a shared_ptr.
  async::Runtime::current()->spawn(
      run_issuer_watch(ticker, watch, std::move(source), std::move(stop), serial, std::move(receiver), shared_from_this()));
}

// Removes a company subscription under the same serial rule as the feed, and stops the watch at
// once when its last subscriber leaves, with no idle period.
bool FilingsWire::remove_issuer_subscription(std::string_view id, std::optional<std::uint64_t> serial) {
  auto removed = issuer_subscriptions_.remove(id, serial);
  if (!removed) return false;
  if (auto entry = watch(removed->key)) {
    remove_subscriber(*entry, id);
    // Looked at under the stop lock: a subscriber that joined meanwhile either keeps this watch
    // or, finding it gone, starts the next one.
    std::optional<async::CancellationToken> stop;
    {
      std::lock_guard stop_lock(entry->stop_mutex);
      bool empty;
      {
        // Taken inside stop_mutex, in that order. Code that needs both locks must keep it, or two
        // threads could block each other.
        std::lock_guard lock(entry->subscribers_mutex);
        empty = entry->subscribers.empty();
      }
      if (empty && entry->running) {
        stop = entry->running->stop;
        // Clearing the slot here, before the old task has ended, lets a new subscriber start the
        // next watch straight away. That one gets a higher serial, so the old task's cleanup
        // passes it by.
        entry->running.reset();
      }
    }
    if (stop) stop->cancel();
  }
  return true;
}

CompanyFilingsEvent FilingsWire::issuer_snapshot_for_subscription(std::string_view id) {
  if (auto ticker = issuer_subscriptions_.key_of(id)) {
    if (auto entry = watch(*ticker)) return state_snapshot(*entry);
  }
  return CompanyFilingsEvent{};
}

// Stores a registration for the id and hands back the one it displaced, whose key the caller needs
// to leave the earlier hub or watch. The displaced forwarder is told to end only after the lock is
// released.
std::pair<FilingsWire::Registration, std::optional<FilingsWire::Registration>> FilingsWire::Registry::add(
    const std::string& id, const std::string& key, const async::CancellationToken& parent) {
  Registration registration{key, 0, parent.child_token()};
  std::optional<Registration> replaced;
  {
    std::lock_guard lock(mutex_);
    // Numbered under the lock, so two registrations of the same id never share a serial, which is
    // what removal by serial relies on.
    registration.serial = next_serial_++;
    auto [it, fresh] = entries_.try_emplace(id, registration);
    if (!fresh) {
      replaced = std::move(it->second);
      it->second = registration;
    }
  }
  // The earlier registration's forwarding ends.
  if (replaced) replaced->ended.cancel();
  return {std::move(registration), std::move(replaced)};
}

std::optional<FilingsWire::Registration> FilingsWire::Registry::remove(std::string_view id,
                                                                       std::optional<std::uint64_t> serial) {
  std::optional<Registration> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // A serial that does not match means the id was registered again since; the entry then stays
    // and its token is not cancelled.
    if (it == entries_.end() || (serial && it->second.serial != *serial)) return std::nullopt;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  removed->ended.cancel();
  return removed;
}

std::optional<std::string> FilingsWire::Registry::key_of(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.key;
}

// Does one refresh: fetch, compare with the stored picture, store, and broadcast if something
// changed. `cik` belongs to the caller and carries over between refreshes, for matching feed rows.
async::Task<void> registrant_filings(const std::string& ticker, IssuerWatch& watch, FilingsSource& source,
                                     const async::CancellationToken& stop, std::string& cik) {
  std::string asked = ticker;
  auto requests = stop.child_token();
  auto found = co_await source.recent_filings(std::move(asked), std::move(requests));
  if (!found) {
    // A failure is sent together with the last good picture, which stays stored. Subscribers keep
    // their list and see the error beside it.
    auto event = state_snapshot(watch);
    event.error = std::string(kFeedFailure);
    (void)watch.events.send(std::move(event));
    co_return;
  }
  auto fresh = snapshot_of(ticker, *found);
  // An answer without a CIK does not wipe one learned earlier, so feed rows can go on triggering
  // refreshes.
  if (!fresh.cik.empty()) cik = fresh.cik;
  CompanyFilingsEvent event;
  bool changed;
  {
    // Comparing and replacing happen in one hold, so the arrivals are measured against exactly the
    // picture being replaced.
    std::lock_guard lock(watch.snapshot_mutex);
    event.arrived = arrived_accessions(watch.snapshot ? &watch.snapshot->filings : nullptr, fresh.filings);
    // The first successful fetch always counts as a change, even with no filings, so subscribers
    // that began with null get a picture.
    changed = !watch.snapshot || !(*watch.snapshot == fresh);
    watch.snapshot = fresh;
  }
  if (!changed) co_return;
  event.filings = std::move(fresh);
  (void)watch.events.send(std::move(event));
}

// Refreshes one company's filings, then waits for a reason to do it again: a feed row with its
// CIK, lost feed events, or 60 s running out. It ends when `stop` is cancelled, then gives back
// its feed registration and its slot.
async::Task<void> run_issuer_watch(std::string ticker, std::shared_ptr<IssuerWatch> watch,
                                   std::shared_ptr<FilingsSource> source, async::CancellationToken stop,
                                   std::uint64_t serial, std::optional<FilingsFeedSubscription> feed,
                                   std::shared_ptr<FilingsWire> wire) {
  std::string cik;
  bool running = true;
  std::optional<std::pair<std::string, std::uint64_t>> feed_registration;
  // Copied out up front because `feed` may be reset in the loop while the registration still has
  // to be removed at the end.
  if (feed) feed_registration.emplace(feed->id, feed->serial);
  while (running && !stop.is_cancelled()) {
    co_await registrant_filings(ticker, *watch, *source, stop, cik);
    auto deadline = async::now() + std::chrono::seconds(60);
    for (;;) {
      // Without a feed only the timer is left, so the watch sleeps to the deadline and then
      // refreshes.
      if (!feed) {
        auto pause = async::sleep_until(deadline);
        if (!co_await stop.run_until_cancelled(std::move(pause))) running = false;
        break;
      }
      auto next = async::with_deadline(feed->receiver.recv(), deadline);
      auto got = co_await stop.run_until_cancelled(std::move(next));
      // The result is nested: an empty outer value means `stop` was cancelled, an empty inner one
      // that the deadline passed, and inside that is either a feed event or the receiver's error.
      if (!got) {
        running = false;
        break;
      }
      if (!*got) break;  // the 60 s ran out
      auto& received = **got;
      if (!received) {
        // The lost events may have held a row of this company, so it refreshes now instead of
        // waiting.
        if (received.error().is_lagged()) break;
        // The feed stream ended for good: listen no more and keep the running 60 s.
        feed.reset();
        // The deadline is not moved, so the next pass sleeps only for what is left: if the feed
        // closes 20 s in, the refresh comes 40 s later.
        continue;
      }
      const auto& items = received->items;
      // Until a fetch has supplied a CIK no row can match, and feed events cannot trigger a
      // refresh.
      const bool ours = !cik.empty() && std::any_of(items.begin(), items.end(), [&](const FilingsFeedEntry& e) {
        return same_cik(cik, e.cik);
      });
      if (ours) break;
      // Other companies' events restart the 60 s, so while the feed is open the timed refresh
      // comes only after 60 s without an event.
      deadline = async::now() + std::chrono::seconds(60);
    }
  }
  // Removed by serial, because a newer watch of the same ticker uses the same feed id and its
  // registration must survive.
  if (feed_registration) wire->remove_feed_subscription(feed_registration->first, feed_registration->second);
  {
    std::lock_guard lock(watch->stop_mutex);
    // Clears the slot only if it is still this run's, as when the parent was cancelled. After an
    // unsubscribe it is already empty or belongs to the next watch.
    if (watch->running && watch->running->serial == serial) watch->running.reset();
  }
  log::info("kova.filings", "issuer_watch_stopped", {{"ticker", ticker}});
}

}  // namespace kova::app
