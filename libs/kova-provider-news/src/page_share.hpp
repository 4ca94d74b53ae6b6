// The page frames and the readers' turns, shared among the hosts whose pages wait for a reader as
// the line is: while the frames are full, a page of a host holding less than its share takes the
// frame of the newest waiting page of the host holding most (that page is answered busy); and of
// the hosts with pages waiting, only those with the fewest pages reading wait for the next reader
// that comes free, each with its oldest page, so that a host with few pages reading never waits
// behind another host's queue. A read that waits without a frame of its own (a text kova holds
// anyway) waits in the same turns, and holds no frame to give.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "reader_pool.hpp"

namespace kova::provider::news {

class PageShare {
 public:
  // A page holding one of the frames (or none: it waits as what kova holds anyway), from its
  // frame's making to its read's end.
  struct Page {
    Page(std::string host, std::shared_ptr<const reader::Frame> frame, async::CancellationToken token)
        : host(std::move(host)), frame(std::move(frame)), token(std::move(token)) {}
    const std::string host;
    const std::shared_ptr<const reader::Frame> frame;
    const async::CancellationToken token;  // its waits for a reader, cancelled when its frame is given up
    const async::Semaphore wake{0};        // a permit whenever it may wait for the next reader
    // Under the share's lock.
    bool queued = false;    // it may wait for the next reader now
    bool reading = false;   // it had its turn
    bool given_up = false;  // its frame went to another host's page
    std::optional<async::CancellationToken> turn;  // its wait for the next reader while queued
  };
  enum class Begun { Reading, GivenUp, SteppedBack };

  // `frames` at once in all (the room's frames, which other reads use too).
  explicit PageShare(std::size_t frames) : frames_(frames) {}
  PageShare(const PageShare&) = delete;
  PageShare& operator=(const PageShare&) = delete;

  // Whether a page of `host` would have a frame traded to it now.
  bool would_trade(const std::string& host);
  // For a page of `host` that found every frame taken: the place of the newest waiting page of the
  // host holding most, when `host` holds less than its share (the frames divided among the hosts
  // holding them) and that host holds at least two more than it; none otherwise.
  reader::FramePlace trade(const std::string& host);

  // The page enters with its frame made (none: it holds none).
  std::shared_ptr<Page> enter(std::string host, std::shared_ptr<const reader::Frame> frame,
                              async::CancellationToken token);
  // Waits up to `wait` (taking what it waited from it) until the page may wait for the next reader;
  // false when it might not by then, or its frame was given up.
  async::Task<bool> wait_to_be_queued(std::shared_ptr<Page> page, std::chrono::milliseconds& wait);
  // The page's wait for the next reader, cancelled when another host's page is to go before it;
  // none when it may not wait now.
  std::optional<async::CancellationToken> turn_of(Page& page);
  // Its turn came: it reads, or its frame was given up, or it stepped back for another host's page
  // (it then waits to be queued again).
  Begun begin_read(Page& page);
  // The same for the turn `turn_of` gave it: a turn called off is a step back even when the page
  // was queued again since (it then waits for a turn of its own again).
  Begun begin_read(Page& page, const async::CancellationToken& turn);
  void leave(Page& page);
  bool given_up(const Page& page) const;
  // Neither reading nor given up: a wait for a reader that ended was a step back.
  bool waiting(const Page& page) const;

  // Pages that hold frames now, for the tests.
  std::size_t pages() const;

 private:
  // Needs mu_: of the hosts' oldest waiting pages, those of the hosts with the fewest pages
  // reading are queued, the others are not (a queued one steps back).
  void rebalance();
  Begun begin_read_locked(Page& page);
  std::vector<std::shared_ptr<Page>>* most_but(const std::string& host);
  bool under_share(const std::string& host, const std::vector<std::shared_ptr<Page>>* most) const;

  const std::size_t frames_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Page>>> hosts_;  // each in its order of making
};

// The page room's share.
PageShare& page_share();

}  // namespace kova::provider::news
