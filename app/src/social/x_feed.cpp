// The X feed service: its state operations, subscriptions, the account refresh and the reader.
#include "social/x_feed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/hash/siphash.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/x/catalog.hpp"
#include "kova/storage/settings.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::x_feed {
namespace {

// Keeps one shared feed of posts and hands it to subscribing windows. The first subscription
// starts a reader task, which fetches the followed accounts in chunks, merges new posts into the
// shared state and broadcasts the result; the reader is cancelled when the last subscription goes.
// Whether any subscription is active travels through a watch channel and sets the reader's pace.
// The feed state, the subscriptions and the reader's token have a mutex each; remove_locked takes
// the reader mutex while the subscriptions mutex is held, so those two must not be taken in the
// reverse order.
std::string key_of(const std::string& window, const std::string& id) { return window + '\n' + id; }

// Sort order with the newest first; undated posts go last and count as equal among themselves.
// Dates are compared as text, so this is time order only while the posts share one format and time
// zone.
bool newer(const XPost& a, const XPost& b) {
  if (a.published_at.empty()) return false;
  if (b.published_at.empty()) return true;
  return a.published_at > b.published_at;
}

// Walks the followed list rather than the feeds, so the sources come in the order of the account
// list. The caller holds the state's mutex.
std::vector<XAccountFeed> sources_of(const XFeedState& state) {
  std::vector<XAccountFeed> sources;
  for (const auto& handle : state.followed)
    if (auto it = state.account_feeds.find(handle); it != state.account_feeds.end()) sources.push_back(it->second);
  return sources;
}

}  // namespace

std::expected<std::shared_ptr<XFeedService>, AppError> build_service(std::shared_ptr<storage::Store> store,
                                                                    std::filesystem::path images_dir,
                                                                    const ServiceOptions& options) {
  auto feed_client = provider::clients::build_client(provider::clients::x_feed_plain());
  if (!feed_client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // Images come only from the media host: each redirect is judged before its address is asked,
  // and one anywhere else (loopback included) ends the download unasked.
  auto image_client =
      provider::clients::builder(provider::clients::x_feed_service())
          .redirect(http::RedirectPolicy::custom([base = options.media_base](const http::RedirectHop& hop) {
            // Hop number 10 is still followed and 11 is refused. The base is captured by value
            // because the client outlives the options.
            return hop.to.starts_with(base) && hop.hop <= 10 ? http::RedirectAction::Follow : http::RedirectAction::Refuse;
          }))
          .build();
  if (!image_client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // The first receivers are dropped: subscribers and readers make their own.
  auto updates = async::broadcast::channel<XFeedSnapshot>(UPDATE_CHANNEL_CAPACITY).first;
  // Starts as false, since nobody has subscribed yet.
  auto activity = async::watch::channel<bool>(false).first;
  return std::make_shared<XFeedService>(
      provider::x::make_nitter_client(std::move(*feed_client), options.nitter_instance, options.media_base),
      std::move(images_dir), std::move(updates), std::move(activity), std::move(store), std::move(*image_client),
      options.media_base);
}

std::expected<std::shared_ptr<XFeedService>, AppError> x_feed(AppState& state) {
  auto& slot = state.x_feed_slot();
  if (const auto* existing = slot.get()) return *existing;
  const auto* images = state.x_images_dir();
  if (!images || !state.has_store()) return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  auto store = state.store();
  if (!store) return std::unexpected(store.error());
  const auto& endpoints = state.config().endpoints;
  // The slash ends the host name: redirects are judged by prefix, and without it a longer host
  // name that begins with the same text would match.
  ServiceOptions options{endpoints.base_url("x.nitter"), endpoints.base_url("x.media") + "/"};
  auto built = build_service(std::move(*store), *images, options);
  // A failed build returns before anything is offered, so the next call tries again.
  if (!built) return std::unexpected(built.error());
  return slot.offer(std::move(*built));
}

// Settings that do not load count as an empty list, which accounts_or_defaults then settles, so a
// storage error does not end the feed. The read blocks, which is why the reader calls this through
// run_blocking.
std::vector<domain::XAccount> load_followed_accounts(storage::Store& store) {
  auto settings = storage::settings::load_settings_for_services(store);
  std::vector<domain::XAccount> accounts;
  if (settings) accounts = std::move(settings->x.accounts);
  return provider::x::accounts_or_defaults(std::move(accounts));
}

// Makes the state follow the given accounts and answers whether the list changed. Feeds and recent
// posts of dropped accounts go under the same lock, so no snapshot shows them without their
// account.
bool sync_accounts(SharedState& shared, const std::vector<domain::XAccount>& accounts) {
  std::lock_guard lock(shared.mutex);
  XFeedState& state = shared.value;
  std::vector<std::string> handles;
  handles.reserve(accounts.size());
  for (const auto& account : accounts) handles.push_back(text::to_ascii_lower(account.handle));
  // Case does not matter but order does: "Ann, Bob" after "ann, bob" is no change, "bob, ann" is
  // one.
  if (handles == state.followed) return false;
  // try_emplace leaves an existing feed alone, so its post count, error and last success survive a
  // change of the list.
  for (std::size_t i = 0; i < accounts.size(); ++i)
    state.account_feeds.try_emplace(handles[i], XAccountFeed{accounts[i].handle, accounts[i].display_name, 0, {}, {}, {}});
  const std::unordered_set<std::string> kept(handles.begin(), handles.end());
  std::erase_if(state.account_feeds, [&](const auto& entry) { return !kept.contains(entry.first); });
  std::erase_if(state.recent_posts, [&](const XPost& post) { return !kept.contains(text::to_ascii_lower(post.handle)); });
  state.followed = std::move(handles);
  return true;
}

// Adds the posts not seen before to the recent ones and answers just those, newest first. The
// caller holds the state's mutex.
std::vector<XPost> merge_posts(XFeedState& state, std::vector<XPost> fetched) {
  std::vector<XPost> fresh;
  for (auto& post : fetched) {
    // The insert also fails for an id repeated within this batch, so each new id passes once.
    if (!state.seen.insert(post.id).second) continue;
    state.seen_ids.push_back(post.id);
    fresh.push_back(std::move(post));
  }
  if (fresh.empty()) return fresh;
  state.recent_posts.insert(state.recent_posts.end(), fresh.begin(), fresh.end());
  // Being stable, the sort keeps posts of equal time in their order, those already held before the
  // new ones. It must come before the trim, which cuts from the end and so drops the oldest.
  std::stable_sort(state.recent_posts.begin(), state.recent_posts.end(), newer);
  while (state.recent_posts.size() > MAX_RECENT_POSTS) state.recent_posts.pop_back();
  // The set answers lookups and the queue remembers arrival order; each id leaves both together,
  // oldest arrival first, so the two keep matching.
  while (state.seen_ids.size() > MAX_SEEN_IDS) {
    state.seen.erase(state.seen_ids.front());
    state.seen_ids.pop_front();
  }
  std::stable_sort(fresh.begin(), fresh.end(), newer);
  return fresh;
}

// The leading true marks a full snapshot, in contrast to the updates of refresh_accounts that
// carry only new posts. The caller holds the state's mutex.
XFeedSnapshot snapshot_from_state(const XFeedState& state) {
  return XFeedSnapshot{true, {state.recent_posts.begin(), state.recent_posts.end()}, sources_of(state),
                       state.fetched_at, state.live, std::nullopt};
}

XFeedSnapshot snapshot(XFeedService& service) {
  std::lock_guard lock(service.state->mutex);
  return snapshot_from_state(service.state->value);
}

std::expected<Subscribed, AppError> subscribe(XFeedService& service, const std::string& window, const std::string& id,
                                              bool active, const std::vector<domain::XAccount>& accounts,
                                              const async::CancellationToken& token) {
  // The receiver exists before the reader can start, so the first broadcast is not missed.
  auto receiver = service.updates.subscribe();
  // The count is capped because its field has 16 bits; a bare cast would turn 65,536 into 0.
  Subscribed out{std::move(receiver), {id, static_cast<std::uint16_t>(std::min<std::size_t>(accounts.size(), 65'535))},
                 0, token.child_token()};
  bool first = false;
  {
    std::lock_guard lock(service.subscriptions_mutex);
    first = service.subscriptions.empty();
    out.serial = service.next_serial++;
    // operator[] makes an empty registration for a new key. The test for serial 0 tells it from a
    // real one, so real serials must start above 0.
    auto& registration = service.subscriptions[key_of(window, id)];
    // A re-subscription replaces the old one: its forwarder ends.
    if (registration.serial != 0) registration.forwarder.cancel();
    registration = Registration{active, out.serial, out.forwarder};
  }
  // Called after the block above has released the subscriptions mutex, because publish_activity
  // locks it again.
  publish_activity(service);
  if (first) {
    // A token apart from the forwarder's: replacing a subscription ends its forwarder but leaves
    // the reader running, while cancelling the parent ends both.
    async::CancellationToken reader_token = token.child_token();
    {
      std::lock_guard lock(service.reader_mutex);
      if (service.reader_slot) service.reader_slot->cancel();
      service.reader_slot = reader_token;
    }
    // Done before the reader starts, so a snapshot taken right after subscribing already names the
    // accounts.
    sync_accounts(*service.state, accounts);
    async::spawn(run_reader(XFeedReader{service.client, service.activity.subscribe(), service.store, service.state,
                                        service.updates, std::move(reader_token),
                                        service.refresh_signal}));
  }
  return out;
}

namespace {

// Removes a registration under the lock; the last one stops the reader.
void remove_locked(XFeedService& service, std::map<std::string, Registration>::iterator it) {
  // Cancelled first, because the erase destroys the registration that holds the token.
  it->second.forwarder.cancel();
  service.subscriptions.erase(it);
  if (service.subscriptions.empty()) {
    std::lock_guard lock(service.reader_mutex);
    if (service.reader_slot) service.reader_slot->cancel();
    service.reader_slot.reset();
  }
}

}  // namespace

bool unsubscribe(XFeedService& service, const std::string& window, const std::string& id) {
  bool found = false;
  {
    std::lock_guard lock(service.subscriptions_mutex);
    if (auto it = service.subscriptions.find(key_of(window, id)); it != service.subscriptions.end()) {
      found = true;
      remove_locked(service, it);
    }
  }
  publish_activity(service);
  return found;
}

// Removes the registration only if it is still the one with this serial. When a window subscribes
// again under the same id, serial 4 may become 5; a late call with 4 then finds 5 and leaves the
// new subscription alone.
void unsubscribe_serial(XFeedService& service, const std::string& window, const std::string& id, std::uint64_t serial) {
  {
    std::lock_guard lock(service.subscriptions_mutex);
    auto it = service.subscriptions.find(key_of(window, id));
    if (it == service.subscriptions.end() || it->second.serial != serial) return;
    remove_locked(service, it);
  }
  publish_activity(service);
}

bool set_activity(XFeedService& service, const std::string& window, const std::string& id, bool active) {
  bool found = false;
  {
    std::lock_guard lock(service.subscriptions_mutex);
    if (auto it = service.subscriptions.find(key_of(window, id)); it != service.subscriptions.end()) {
      found = true;
      it->second.active = active;
    }
  }
  publish_activity(service);
  return found;
}

// Works out afresh whether any subscription is active, so it can be called after every change,
// even one that found nothing.
void publish_activity(XFeedService& service) {
  bool any = false;
  {
    std::lock_guard lock(service.subscriptions_mutex);
    any = std::any_of(service.subscriptions.begin(), service.subscriptions.end(),
                      [](const auto& entry) { return entry.second.active; });
  }
  // Answering false keeps the reader asleep when the result is the same, as when a second window
  // becomes active.
  service.activity.send_if_modified([any](bool& value) {
    if (value == any) return false;
    value = any;
    return true;
  });
}

namespace {
// A spawned fetch holds its own client and account: it may outlive the refresh that started it
// (a shutdown ends tasks in no set order).
async::Task<std::expected<provider::x::XAccountFetch, provider::x::XFetchError>> owned_fetch(
    provider::x::NitterClient client, domain::XAccount account, async::CancellationToken cancel) {
  co_return co_await provider::x::fetch_account(client, account, std::move(cancel));
}
}  // namespace

// Fetches without holding the lock, then applies all outcomes in one locked step, so no snapshot
// shows half a refresh. A refresh found cancelled before that step changes nothing and sends
// nothing.
async::Task<void> refresh_accounts(provider::x::NitterClient client, std::shared_ptr<SharedState> state,
                                   async::broadcast::Sender<XFeedSnapshot> updates, async::CancellationToken cancel,
                                   std::vector<domain::XAccount> accounts, bool changed) {
  struct Outcome {
    std::string key;
    std::expected<provider::x::XAccountFetch, provider::x::XFetchError> result;
  };
  std::vector<XPost> posts;
  std::vector<Outcome> outcomes;
  // A chunk is joined in full before the next one starts, which limits the fetches in flight to
  // REFRESH_CHUNK_SIZE.
  for (std::size_t start = 0; start < accounts.size(); start += REFRESH_CHUNK_SIZE) {
    if (cancel.is_cancelled()) co_return;
    const std::size_t end = std::min(accounts.size(), start + REFRESH_CHUNK_SIZE);
    std::vector<async::JoinHandle<std::expected<provider::x::XAccountFetch, provider::x::XFetchError>>> running;
    for (std::size_t i = start; i < end; ++i) running.push_back(async::spawn(owned_fetch(client, accounts[i], cancel)));
    for (std::size_t i = start; i < end; ++i) {
      auto joined = co_await running[i - start].join();
      // A task that ended without a result becomes an ordinary error, so every account of the
      // chunk has an outcome.
      std::expected<provider::x::XAccountFetch, provider::x::XFetchError> result =
          joined ? std::move(*joined) : std::unexpected(provider::x::XFetchError{"the fetch ended early", true});
      // Copied rather than moved, since the size of the outcome's own list is read again below for
      // the feed's post count.
      if (result) posts.insert(posts.end(), result->posts.begin(), result->posts.end());
      outcomes.push_back({text::to_ascii_lower(accounts[i].handle), std::move(result)});
    }
  }
  // Checked again because a cancellation during the last chunk would otherwise be written into the
  // feeds as fetch errors.
  if (cancel.is_cancelled()) co_return;
  const std::string now = timetext::now_rfc3339();
  XFeedSnapshot message;
  {
    std::lock_guard lock(state->mutex);
    XFeedState& s = state->value;
    std::unordered_set<std::string> still_followed;
    for (auto& outcome : outcomes) {
      auto it = s.account_feeds.find(outcome.key);
      if (it == s.account_feeds.end()) continue;  // unfollowed while it was fetched
      still_followed.insert(outcome.key);
      XAccountFeed& feed = it->second;
      if (!outcome.result) {
        // Only the error changes; the post count, instance and last success of the earlier fetch
        // stay.
        feed.error = outcome.result.error().message;
        continue;
      }
      feed.posts = static_cast<std::uint32_t>(std::min<std::size_t>(outcome.result->posts.size(), 0xFFFFFFFFu));
      feed.instance = outcome.result->instance;
      feed.last_success_at = now;
      feed.error.reset();
      // A name from the account list wins; the fetched one only fills a blank.
      if (text::trim(feed.display_name).empty()) feed.display_name = outcome.result->display_name;
    }
    // Posts of accounts no longer followed are not merged: they would stay in the feed.
    std::erase_if(posts, [&](const XPost& p) { return !still_followed.contains(text::to_ascii_lower(p.handle)); });
    // Read before the flag is set, because the first completed refresh has to send a full
    // snapshot.
    const bool was_live = s.live;
    s.live = true;
    s.fetched_at = now;
    s.last_refresh = async::now();
    auto fresh = merge_posts(s, std::move(posts));
    // A changed account list needs the full snapshot too: an update with only new posts could not
    // tell a window which old ones went.
    if (!was_live || changed) {
      message = snapshot_from_state(s);
    } else {
      message = XFeedSnapshot{false, std::move(fresh), sources_of(s), now, true, std::nullopt};
    }
  }
  // Sent after the lock is released, and also without new posts, since the sources' errors and
  // times may have changed.
  updates.send(std::move(message));
}

// Refreshes when due, then sleeps until cancellation, the timer, a refresh signal or a change of
// activity wakes it. It ends on cancellation or when the activity channel closes.
async::Task<void> run_reader(XFeedReader reader) {
  // Due at once, so the first pass refreshes without waiting.
  async::Instant next_refresh_at = async::now();
  for (;;) {
    const bool active = *reader.activity.borrow();
    if (async::now() >= next_refresh_at) {
      // The lambda holds its own share of the store, which keeps it alive while the read runs on
      // the blocking pool.
      auto load = [store = reader.store] { return load_followed_accounts(*store); };
      std::vector<domain::XAccount> accounts = co_await async::run_blocking(std::move(load));
      const bool changed = sync_accounts(*reader.state, accounts);
      auto refreshing = refresh_accounts(reader.client, reader.state, reader.updates, reader.cancel,
                                         std::move(accounts), changed);
      co_await std::move(refreshing);
      // Counted from the end of the refresh, so a slow one is not followed at once by the next.
      next_refresh_at = async::now() + (active ? ACTIVE_REFRESH_INTERVAL : IDLE_REFRESH_INTERVAL);
    }
    std::optional<bool> cancelled, timer, signalled;
    std::optional<std::expected<void, async::watch::Closed>> activity_changed;
    std::vector<async::Task<void>> waits;
    // The waits are handed over in a new order each round, so no source always stands first. The
    // optionals that are filled afterwards tell which ones finished.
    for (std::size_t which : async::random_order(4)) {
      switch (which) {
        case 0: waits.push_back(async::into(reader.cancel.cancelled(), cancelled)); break;
        case 1: waits.push_back(async::into(async::sleep_until(next_refresh_at), timer)); break;
        case 2: waits.push_back(async::into(reader.refresh_signal->notified(), signalled)); break;
        default: waits.push_back(async::into(reader.activity.changed(), activity_changed)); break;
      }
    }
    co_await async::first_of(std::move(waits));
    // The token is asked directly as well, because another wait may have finished first while the
    // cancellation came in.
    if (cancelled || reader.cancel.is_cancelled()) co_return;
    if (signalled) next_refresh_at = async::now();
    if (activity_changed) {
      if (!*activity_changed) co_return;  // the service is gone
      const bool now_active = *reader.activity.borrow_and_update();
      const async::Instant candidate = async::now() + (now_active ? ACTIVE_REFRESH_INTERVAL : IDLE_REFRESH_INTERVAL);
      // A change of activity can only bring the refresh forward. If the new interval were 60
      // seconds, a refresh due in 200 would move up to 60, while one due in 40 would stay.
      if (candidate < next_refresh_at) next_refresh_at = candidate;
    }
  }
}

// The same address always gives the same name: 16 hex digits, padded with zeros, and the
// extension. No character of the address reaches the file name, so a slash in it cannot form a
// path.
std::string image_cache_file_name(std::string_view url) {
  hash::SipHash13 h;
  h.write(url);
  // The closing byte is part of what is hashed; leaving it out would change the names, and images
  // cached before would no longer be found.
  const std::uint8_t end = 0xFF;
  h.write(std::span<const std::uint8_t>(&end, 1));
  return fmt::format("{:016x}.img", h.finish());
}

}  // namespace kova::app::x_feed
