// A wake-up signal between tasks. A notify_one() that finds nobody waiting is stored and
// wakes the next notified() at once (at most one is stored).
#pragma once

#include <memory>

#include "kova/async/fwd.hpp"

namespace kova::async {

namespace detail {
class NotifyCore;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Wakes every task waiting now; stores nothing for later ones.
  void notify_waiters();
  Task<void> notified();

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace kova::async
