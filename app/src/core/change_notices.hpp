// Typed notices of a change that other features follow up: the feature that owns the change
// publishes it here and knows none of its followers; start-up subscribes the followers once,
// before the first command runs, in the order they must run.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <tuple>
#include <vector>

#include "core/app_error.hpp"
#include "kova/domain/enums/providers.hpp"

namespace kova::domain {
struct ApplicationSettings;
}  // namespace kova::domain

namespace kova::app {

class AppState;

// Runs a follow-up off the publishing command's path (the command context's detached spawn).
using DetachedSpawn = std::function<void(std::function<void()>)>;

// A credential value of one provider was stored or removed; the provider registry has already
// dropped what it built with the old value.
struct ProviderCredentialsChanged {
  domain::ProviderId provider;
};

// The settings document was saved (it is stored already).
struct SettingsSaved {
  // The document stored before, or null when no earlier document could be read.
  const domain::ApplicationSettings* previous = nullptr;
  const domain::ApplicationSettings& saved;
  const DetachedSpawn& spawn_detached;
};

// A backup restore was committed: the settings it carried replaced the stored ones.
struct WorkspaceRestored {
  // The document stored before the restore, or null when none could be read.
  const domain::ApplicationSettings* previous = nullptr;
  const domain::ApplicationSettings& restored;
  const DetachedSpawn& spawn_detached;
};

// The application is ending: the shutdown token is cancelled and the store is still open; it
// closes once every follower is done. Followers run on the thread that ends the application.
struct ApplicationClosing {};

class ChangeNotices {
 public:
  template <class Notice>
  using Follower = std::expected<void, AppError> (*)(AppState&, const Notice&);

  // Followers run in the order of subscription. Subscribe only while the state is not yet
  // shared (start-up, a test's set-up): publishing reads the lists without a lock.
  template <class Notice>
  void subscribe(Follower<Notice> follower) {
    followers<Notice>().push_back(follower);
  }

  // Runs every follower in turn; the first that fails stops the rest and its error is the
  // answer, so the publisher reports it as it would its own.
  template <class Notice>
  std::expected<void, AppError> publish(AppState& state, const Notice& notice) const {
    for (auto follower : followers<Notice>()) {
      if (auto done = follower(state, notice); !done) return done;
    }
    return {};
  }

  // The followers of one notice, in the order they run.
  template <class Notice>
  std::span<const Follower<Notice>> followers_of() const {
    return followers<Notice>();
  }

 private:
  template <class Notice>
  std::vector<Follower<Notice>>& followers() {
    return std::get<std::vector<Follower<Notice>>>(followers_);
  }
  template <class Notice>
  const std::vector<Follower<Notice>>& followers() const {
    return std::get<std::vector<Follower<Notice>>>(followers_);
  }

  std::tuple<std::vector<Follower<ProviderCredentialsChanged>>, std::vector<Follower<SettingsSaved>>,
             std::vector<Follower<WorkspaceRestored>>, std::vector<Follower<ApplicationClosing>>>
      followers_;
};

}  // namespace kova::app
