// Lanes of gates: each call's place waits on the gate of the call before it and opens its own.
#include "commands/write_lanes.hpp"

#include <condition_variable>
#include <functional>

#include "core/state.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"

namespace kova::app::commands {

namespace detail {

// Opens once and stays open: the semaphore gets its one permit, which every waiter hands back.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  async::Semaphore permits{0};
  // Called when the gate opens, so that an idle lane leaves the map.
  std::function<void()> on_open;

  void open_now() {
    std::function<void()> done;
    {
      std::lock_guard lock(mutex);
      if (open) return;
      open = true;
      done = std::move(on_open);
    }
    cv.notify_all();
    permits.add_permits(1);
    if (done) done();
  }
  async::Task<void> wait() {
    {
      std::lock_guard lock(mutex);
      if (open) co_return;
    }
    // Only fails once closed, which a gate never is; the permit goes back when dropped.
    auto permit = co_await permits.acquire();
    (void)permit;
  }
  void wait_blocking() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
};

}  // namespace detail

struct WriteLanes::Shared {
  mutable std::mutex mutex;
  // The gate of the last call that entered each lane.
  std::unordered_map<std::string, std::shared_ptr<detail::Gate>> last;
};

WriteLanes::WriteLanes() : shared_(std::make_shared<Shared>()) {}
WriteLanes::~WriteLanes() = default;

LaneTickets WriteLanes::enter(const std::vector<std::string>& lanes, const std::vector<std::string>& reads) {
  LaneTickets tickets;
  std::lock_guard lock(shared_->mutex);
  for (const auto& name : reads) {
    const auto it = shared_->last.find(name);
    if (it != shared_->last.end()) tickets.places_.push_back({it->second, nullptr});
  }
  for (const auto& name : lanes) {
    auto mine = std::make_shared<detail::Gate>();
    auto& slot = shared_->last[name];
    std::shared_ptr<detail::Gate> before = std::move(slot);
    slot = mine;
    // When this call is still the lane's last as it finishes, the lane is idle: drop it.
    std::weak_ptr<Shared> weak_shared = shared_;
    std::weak_ptr<detail::Gate> weak_mine = mine;
    mine->on_open = [weak_shared, weak_mine, name] {
      auto shared = weak_shared.lock();
      if (!shared) return;
      std::lock_guard inner(shared->mutex);
      auto it = shared->last.find(name);
      if (it != shared->last.end() && it->second == weak_mine.lock()) shared->last.erase(it);
    };
    tickets.places_.push_back({std::move(before), std::move(mine)});
  }
  return tickets;
}

std::size_t WriteLanes::busy_lanes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last.size();
}

LaneTickets& LaneTickets::operator=(LaneTickets&& other) noexcept {
  if (this != &other) {
    leave();
    places_ = std::move(other.places_);
  }
  return *this;
}

LaneTickets::~LaneTickets() { leave(); }

void LaneTickets::leave() noexcept {
  for (auto& p : places_)
    if (p.mine) p.mine->open_now();
  places_.clear();
}

async::Task<void> LaneTickets::wait_turn() const {
  for (const auto& p : places_)
    if (p.before) co_await p.before->wait();
}

void LaneTickets::wait_turn_blocking() const {
  for (const auto& p : places_)
    if (p.before) p.before->wait_blocking();
}

WriteLanes& write_lanes(AppState& state) {
  auto& slot = state.write_lanes_slot();
  if (const auto* held = slot.get()) return **held;
  return *slot.offer(std::make_shared<WriteLanes>());
}

}  // namespace kova::app::commands
