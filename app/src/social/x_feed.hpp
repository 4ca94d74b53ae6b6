// The X feed service: recent posts of the followed X accounts, their per-account status, the
// subscriptions of the views with their activity, the reader task that refreshes while a view
// subscribes, and the account refresh that fetches, merges and publishes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/watch.hpp"
#include "kova/domain/settings.hpp"
#include "kova/domain/x_feed.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/x/x.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app {
class AppState;
}

namespace kova::app::x_feed {

using domain::XAccountFeed;
using domain::XFeedSnapshot;
using domain::XPost;

inline constexpr std::size_t MAX_RECENT_POSTS = 500;
inline constexpr std::size_t MAX_SEEN_IDS = 5'000;
inline constexpr std::size_t UPDATE_CHANNEL_CAPACITY = 64;
inline constexpr std::size_t REFRESH_CHUNK_SIZE = 2;
inline constexpr std::chrono::seconds ACTIVE_REFRESH_INTERVAL{180};
inline constexpr std::chrono::seconds IDLE_REFRESH_INTERVAL{600};

struct XFeedState {
  std::deque<XPost> recent_posts;  // newest first
  std::deque<std::string> seen_ids;
  std::vector<std::string> followed;  // lower-cased handles
  std::optional<std::string> fetched_at;
  std::optional<async::Instant> last_refresh;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, XAccountFeed> account_feeds;
  bool live = false;
};

// The state behind its one mutex, shared by the service, the reader and the refreshes.
struct SharedState {
  std::mutex mutex;
  XFeedState value;
};

// One subscription of a view: its activity, and the token of its forwarder (a serial tells a
// re-subscription apart, so an old forwarder never removes the new registration).
struct Registration {
  bool active = false;
  std::uint64_t serial = 0;
  async::CancellationToken forwarder;
};

struct XFeedService {
  XFeedService(provider::x::NitterClient client_, std::filesystem::path images_dir_,
               async::broadcast::Sender<XFeedSnapshot> updates_, async::watch::Sender<bool> activity_,
               std::shared_ptr<storage::Store> store_, http::Client image_client_, std::string media_base_)
      : client(std::move(client_)),
        images_dir(std::move(images_dir_)),
        updates(std::move(updates_)),
        activity(std::move(activity_)),
        store(std::move(store_)),
        image_client(std::move(image_client_)),
        media_base(std::move(media_base_)) {}

  provider::x::NitterClient client;
  std::filesystem::path images_dir;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  async::broadcast::Sender<XFeedSnapshot> updates;
  async::watch::Sender<bool> activity;
  std::shared_ptr<async::Notify> refresh_signal = std::make_shared<async::Notify>();
  std::shared_ptr<storage::Store> store;
  http::Client image_client;
  std::string media_base;  // ends in "/"

  std::mutex subscriptions_mutex;
  std::map<std::string, Registration> subscriptions;  // "<window>\n<id>"
  std::uint64_t next_serial = 1;
  std::mutex reader_mutex;
  std::optional<async::CancellationToken> reader_slot;
  // Held by a data request of a script from its look at the feed's age to its copy of the feed:
  // of several requests that find it stale, one refreshes and the others then read.
  async::Mutex<> request_refresh;
};

struct ServiceOptions {
  std::string nitter_instance;  // the built-in instance
  std::string media_base;       // ends in "/"
};

std::expected<std::shared_ptr<XFeedService>, AppError> build_service(std::shared_ptr<storage::Store> store,
                                                                    std::filesystem::path images_dir,
                                                                    const ServiceOptions& options);

// The service of the application: built on first use from the store, the "x-images" folder and
// the endpoint table; the first one kept is handed to everybody.
std::expected<std::shared_ptr<XFeedService>, AppError> x_feed(AppState& state);

// The followed accounts of the stored settings, or the catalogue's defaults (also when the
// settings do not read). Blocking: reads the store.
std::vector<domain::XAccount> load_followed_accounts(storage::Store& store);
bool sync_accounts(SharedState& state, const std::vector<domain::XAccount>& accounts);
std::vector<XPost> merge_posts(XFeedState& state, std::vector<XPost> fetched);
XFeedSnapshot snapshot_from_state(const XFeedState& state);
XFeedSnapshot snapshot(XFeedService& service);

struct Subscribed {
  async::broadcast::Receiver<XFeedSnapshot> receiver;
  domain::XFeedSubscription subscription;
  std::uint64_t serial = 0;
  async::CancellationToken forwarder;
};
// Registers (window, id), starts the reader when it is the first registration. `accounts` are
// the loaded followed accounts; `token` is the parent of the reader's and the forwarder's tokens.
std::expected<Subscribed, AppError> subscribe(XFeedService& service, const std::string& window, const std::string& id,
                                              bool active, const std::vector<domain::XAccount>& accounts,
                                              const async::CancellationToken& token);
// Removes the registration and ends its forwarder; the last one stops the reader.
bool unsubscribe(XFeedService& service, const std::string& window, const std::string& id);
// Removes the registration only when it is still the one of `serial` (a forwarder's own).
void unsubscribe_serial(XFeedService& service, const std::string& window, const std::string& id, std::uint64_t serial);
bool set_activity(XFeedService& service, const std::string& window, const std::string& id, bool active);
void publish_activity(XFeedService& service);

// Fetches the accounts two at a time, writes each outcome, merges and publishes one snapshot.
async::Task<void> refresh_accounts(provider::x::NitterClient client, std::shared_ptr<SharedState> state,
                                   async::broadcast::Sender<XFeedSnapshot> updates, async::CancellationToken cancel,
                                   std::vector<domain::XAccount> accounts, bool changed);

// What the reader task holds.
struct XFeedReader {
  provider::x::NitterClient client;
  async::watch::Receiver<bool> activity;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<SharedState> state;
  async::broadcast::Sender<XFeedSnapshot> updates;
  async::CancellationToken cancel;
  std::shared_ptr<async::Notify> refresh_signal;
};
async::Task<void> run_reader(XFeedReader reader);

// The cache file of an image address: SipHash-1-3 (zero keys) of its bytes and 0xFF, 16 hex
// digits, ".img".
std::string image_cache_file_name(std::string_view url);

}  // namespace kova::app::x_feed
