// The page frames and the readers' turns, shared among the hosts whose pages wait for a reader as
// the line is: while the frames are full, a page of a host holding less than its share takes the
// frame of the newest waiting page of the host holding most (that page is answered busy); and a
// host's pages wait for a reader one at a time, so that a page of another host waits behind one
// of them at most, never behind its whole queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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
  // A page holding one of the frames, from its frame's making to its read's end.
  struct Page {
    Page(std::string host, std::shared_ptr<const reader::Frame> frame, async::CancellationToken token)
        : host(std::move(host)), frame(std::move(frame)), token(std::move(token)) {}
    const std::string host;
    const std::shared_ptr<const reader::Frame> frame;
    const async::CancellationToken token;  // its wait for a reader, cancelled when its frame is given up
    const async::Semaphore wake{0};        // a permit once it is its host's page next in line
    // Under the share's lock.
    bool next = false;      // its host's page that waits for a reader now
    bool reading = false;   // it had its turn
    bool given_up = false;  // its frame went to another host's page
  };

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

  // The page enters with its frame made; it is its host's next page when no other of its host waits.
  std::shared_ptr<Page> enter(std::string host, std::shared_ptr<const reader::Frame> frame,
                              async::CancellationToken token);
  // Waits up to `wait` (taking what it waited from it) until the page is its host's next page;
  // false when it was not so by then, or its wait was given up.
  async::Task<bool> wait_to_be_next(std::shared_ptr<Page> page, std::chrono::milliseconds& wait);
  // Its turn came: false when its frame was given up before.
  bool begin_read(Page& page);
  void leave(Page& page);
  bool given_up(const Page& page) const;

  // Pages that hold frames now, for the tests.
  std::size_t pages() const;

 private:
  // Needs mu_: the host's next waiting page, if any, is made its next.
  void hand_on(std::vector<std::shared_ptr<Page>>& pages);
  std::vector<std::shared_ptr<Page>>* most_but(const std::string& host);
  bool under_share(const std::string& host, const std::vector<std::shared_ptr<Page>>* most) const;

  const std::size_t frames_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Page>>> hosts_;  // each in its order of making
};

// The page room's share.
PageShare& page_share();

}  // namespace kova::provider::news
