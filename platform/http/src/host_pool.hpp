// The connections of one process to each host (scheme, name and port), over every client and lane
// that joins the bound: how many requests are in flight and who waits for a turn, how many
// connections are open and which of them wait idle. Lanes hold their own connections (curl's are a
// lane's alone); this only keeps the count and tells a lane which to close or which waiting
// transfer may go. Private to the HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kova::http::detail {

// A lane's side, called from any thread: each call only posts work to the lane's own thread.
class PoolMember {
 public:
  virtual ~PoolMember() = default;
  // Close this idle connection (the lane's `serial`th), unless it is no longer idle. With
  // `handed_over`, its place in the host's count goes to another lane's new connection: it is not
  // counted off, and `handed_over` hears whether it was closed.
  virtual void post_drop_idle(int fd, std::uint64_t serial, std::function<void(bool)> handed_over) = 0;
  // The waiting transfer may go now: it holds a turn on `key` from here on, given back with
  // release(key, ahead) (also when it is gone or done by then).
  virtual void post_grant(const std::string& key, std::weak_ptr<void> transfer, bool ahead) = 0;
};

class HostPool {
 public:
  using Clock = std::chrono::steady_clock;

  static HostPool& instance();

  // A turn for `transfer` on `key` when fewer than `limit` are in flight and nobody waits before
  // it; otherwise it waits in order of call (false) until post_grant. A request that goes `ahead`
  // (one that may not be resent: an order, a cancel, or a read one needs) waits only behind others
  // that go ahead, never behind reads, and reads leave it a place: of a limit of two or more they
  // hold one less.
  bool acquire(const std::string& key, std::size_t limit, const std::shared_ptr<PoolMember>& lane,
               const std::shared_ptr<void>& transfer, bool ahead);
  // Takes the transfer out of the queue; false when it was not waiting (its grant may be posted).
  bool leave(const std::string& key, const void* transfer);
  // Gives a turn back (`ahead` as it was taken); the next waiter whose limit allows goes, those
  // going ahead first.
  void release(const std::string& key, bool ahead);

  // Connections: opened, shut down by kova (no longer counted), closed by curl.
  void opened(const std::string& key);
  void shut(const std::string& key, const PoolMember* lane, int fd);
  void closed(const std::string& key, const PoolMember* lane, int fd, bool counted);
  // The connection waits idle from now, one of at most `max_idle` the lane's client keeps.
  void went_idle(const std::string& key, const std::shared_ptr<PoolMember>& lane, int fd, std::uint64_t serial,
                 std::size_t max_idle);
  // Closes the oldest idle connections (through their lanes) while more wait than the newest's
  // client keeps; never while requests wait for a turn, whose next may take one.
  void trim(const std::string& key);
  // The idle connection carries a request again.
  void busy(const std::string& key, const PoolMember* lane, int fd);
  // A transfer of a lane with no idle connection to the host is about to go, and may open a new
  // one. Reserved: it is counted open from now (consumed when the socket opens, else given back
  // with unreserve). HandedOver: the host had `limit` open, so another lane's oldest idle one is
  // closed first, and `then` hears when (true: its count is the new connection's, reserved).
  // Wait: all `limit` are busy, none idle (one being closed, or taken by its own lane meanwhile):
  // `then(false)` comes when a connection of the host goes idle or is closed, to look again.
  enum class Room : unsigned char { Reserved, HandedOver, Wait };
  Room make_room(const std::string& key, const PoolMember* lane, std::size_t limit, std::function<void(bool)> then);
  void unreserve(const std::string& key);

  // For tests: requests in flight (of them going ahead), waiting, connections open and idle for
  // the host.
  struct Counts {
    std::size_t in_flight = 0, ahead_in_flight = 0, waiting = 0, open = 0, idle = 0;
  };
  Counts counts(const std::string& key) const;

 private:
  struct Waiter {
    const void* id;
    std::weak_ptr<void> transfer;
    std::weak_ptr<PoolMember> lane;
    std::size_t limit;
  };
  struct Idle {
    const PoolMember* lane;
    std::weak_ptr<PoolMember> weak;
    int fd;
    std::uint64_t serial;
    std::size_t max_idle;
  };
  struct Host {
    std::size_t in_flight = 0;
    std::size_t ahead_in_flight = 0;  // of in_flight
    std::size_t open = 0;
    std::deque<Waiter> ahead;    // waiting, each before every read
    std::deque<Waiter> waiting;  // reads
    std::list<Idle> idle;  // oldest first
    std::deque<std::function<void(bool)>> room_waiters;
  };
  static void wake_room(Host& host);
  // Of a limit, the turns reads may hold at once.
  static std::size_t read_limit(std::size_t limit) { return limit > 1 ? limit - 1 : limit; }
  void grant_next(const std::string& key, Host& host);
  static void drop(std::list<Idle>& idle, const PoolMember* lane, int fd);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Host> hosts_;
};

}  // namespace kova::http::detail
