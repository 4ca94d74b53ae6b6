/*
 * Keeps, per host key, the count of requests in flight and of open connections, with queues for
 * those that find no place. A request passes through acquire() and release(), and grant_next()
 * hands freed turns to waiters. A connection passes through make_room() or opened(), then
 * went_idle() and busy(), until shut() or closed() ends it. One mutex guards all hosts, and the
 * lanes are called while it is held.
 */
#include "host_pool.hpp"

#include <algorithm>
#include <utility>

namespace kova::http::detail {

HostPool& HostPool::instance() {
  static HostPool* pool = new HostPool();  // lanes on their threads may use it until exit
  return *pool;
}

bool HostPool::acquire(const std::string& key, std::size_t limit, const std::shared_ptr<PoolMember>& lane,
                       const std::shared_ptr<void>& transfer, bool ahead) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  if (ahead) {
    if (host.ahead.empty() && host.in_flight < limit) {
      ++host.in_flight;
      ++host.ahead_in_flight;
      return true;
    }
    host.ahead.push_back(Waiter{transfer.get(), transfer, lane, limit});
    return false;
  }
  // With a limit of 4, reads may hold 3 turns: a fourth read waits while a request going ahead
  // still gets the last place. An empty queue is required too, so a newcomer cannot overtake a
  // waiter.
  if (host.ahead.empty() && host.waiting.empty() && host.in_flight < limit &&
      host.in_flight - host.ahead_in_flight < read_limit(limit)) {
    ++host.in_flight;
    return true;
  }
  host.waiting.push_back(Waiter{transfer.get(), transfer, lane, limit});
  return false;
}

bool HostPool::leave(const std::string& key, const void* transfer) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return false;
  for (auto* queue : {&it->second.ahead, &it->second.waiting}) {
    const auto w = std::find_if(queue->begin(), queue->end(), [&](const Waiter& x) { return x.id == transfer; });
    if (w == queue->end()) continue;
    queue->erase(w);
    // One that waited before others may have held them back.
    grant_next(key, it->second);
    return true;
  }
  return false;
}

// `ahead` must match how the turn was taken, because in_flight minus ahead_in_flight is the number
// of reads. The counts are unsigned, so one already at zero is left there rather than wrapping.
void HostPool::release(const std::string& key, bool ahead) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  if (host.in_flight > 0) --host.in_flight;
  if (ahead && host.ahead_in_flight > 0) --host.ahead_in_flight;
  grant_next(key, host);
}

// Call with mu_ held. Each waiter brings its own limit and only the front one is tested, so a
// front waiter with a low limit holds back those behind it.
void HostPool::grant_next(const std::string& key, Host& host) {
  while (!host.ahead.empty() && host.in_flight < host.ahead.front().limit) {
    Waiter next = std::move(host.ahead.front());
    host.ahead.pop_front();
    auto lane = next.lane.lock();
    // A waiter whose lane or transfer is gone is dropped before the counts rise; otherwise its
    // turn would be taken with nobody to give it back.
    if (!lane || next.transfer.expired()) continue;
    ++host.in_flight;
    ++host.ahead_in_flight;
    lane->post_grant(key, std::move(next.transfer), true);
  }
  // A read never goes before a request waiting to go ahead.
  if (!host.ahead.empty()) return;
  while (!host.waiting.empty() && host.in_flight < host.waiting.front().limit &&
         host.in_flight - host.ahead_in_flight < read_limit(host.waiting.front().limit)) {
    Waiter next = std::move(host.waiting.front());
    host.waiting.pop_front();
    auto lane = next.lane.lock();
    if (!lane || next.transfer.expired()) continue;
    ++host.in_flight;
    lane->post_grant(key, std::move(next.transfer), false);
  }
}

// Call with mu_ held. The callback runs under that lock, so it must not call back into the pool
// directly: the mutex is not recursive. One waiter is woken per event, and false tells it that no
// place is reserved.
void HostPool::wake_room(Host& host) {
  if (host.room_waiters.empty()) return;
  auto next = std::move(host.room_waiters.front());
  host.room_waiters.pop_front();
  next(false);
}

void HostPool::drop(std::list<Idle>& idle, const PoolMember* lane, int fd) {
  idle.remove_if([&](const Idle& i) { return i.lane == lane && i.fd == fd; });
}

void HostPool::opened(const std::string& key) {
  std::lock_guard lock(mu_);
  ++hosts_[key].open;
}

void HostPool::shut(const std::string& key, const PoolMember* lane, int fd) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  drop(host.idle, lane, fd);
  if (host.open > 0) --host.open;
  wake_room(host);
}

void HostPool::closed(const std::string& key, const PoolMember* lane, int fd, bool counted) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  drop(host.idle, lane, fd);
  if (counted && host.open > 0) --host.open;
  if (counted) wake_room(host);
}

void HostPool::went_idle(const std::string& key, const std::shared_ptr<PoolMember>& lane, int fd,
                         std::uint64_t serial, std::size_t max_idle) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  // Removing an earlier entry first keeps a connection listed once and moves it to the newest end.
  drop(host.idle, lane.get(), fd);
  host.idle.push_back(Idle{lane.get(), lane, fd, serial, max_idle});
  wake_room(host);
}

void HostPool::trim(const std::string& key) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  // If the newest entry's max_idle is 2 and three wait idle, the oldest goes and the loop stops at
  // two. The open count stays as it is here; it falls when the close is reported.
  while (host.ahead.empty() && host.waiting.empty() && !host.idle.empty() &&
         host.idle.size() > host.idle.back().max_idle) {
    Idle oldest = std::move(host.idle.front());
    host.idle.pop_front();
    if (auto owner = oldest.weak.lock()) owner->post_drop_idle(oldest.fd, oldest.serial, nullptr);
  }
}

void HostPool::busy(const std::string& key, const PoolMember* lane, int fd) {
  std::lock_guard lock(mu_);
  if (auto it = hosts_.find(key); it != hosts_.end()) drop(it->second.idle, lane, fd);
}

HostPool::Room HostPool::make_room(const std::string& key, const PoolMember* lane, std::size_t limit,
                                   std::function<void(bool)> then) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  if (host.open < limit) {
    ++host.open;
    return Room::Reserved;
  }
  for (auto it = host.idle.begin(); it != host.idle.end(); ++it) {
    if (it->lane == lane) continue;
    auto other = it->weak.lock();
    if (!other) continue;
    // Copied out because the erase destroys the entry; the serial goes along since the system
    // reuses descriptor numbers.
    const int fd = it->fd;
    const std::uint64_t serial = it->serial;
    host.idle.erase(it);
    // The lane gives the count back itself when it finds the connection no longer idle.
    other->post_drop_idle(fd, serial, std::move(then));
    return Room::HandedOver;
  }
  host.room_waiters.push_back(std::move(then));
  return Room::Wait;
}

void HostPool::unreserve(const std::string& key) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[key];
  if (host.open > 0) --host.open;
  wake_room(host);
}

HostPool::Counts HostPool::counts(const std::string& key) const {
  std::lock_guard lock(mu_);
  // find() rather than [], so asking about an unknown host adds no entry. Waiters whose transfer
  // has gone still count until grant_next() reaches them.
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return {};
  const Host& host = it->second;
  return Counts{host.in_flight, host.ahead_in_flight, host.ahead.size() + host.waiting.size(), host.open,
                host.idle.size()};
}

}  // namespace kova::http::detail
