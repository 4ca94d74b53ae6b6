// While it lives, what every thread of a process and of everything below it has waited for a
// processor while it could run, and has run on one, taken every 20 ms: a process that ends
// meanwhile (a reader cut at its limit, a tool ended) keeps what it was last seen to have had.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kova::testkit {

class ProcessorWaitTaker {
 public:
  explicit ProcessorWaitTaker(pid_t root);
  ~ProcessorWaitTaker();
  ProcessorWaitTaker(const ProcessorWaitTaker&) = delete;
  ProcessorWaitTaker& operator=(const ProcessorWaitTaker&) = delete;

  void stop();

  // What the one thread that waited most waited from the last taking at or before `from` to the
  // last taking at or before `to` (the last of all without it), in ms; a thread first seen after
  // `from` counts from its birth. Work that goes from one thread to another waits at least that
  // much of the machine's business. Both clocks are kept, as a file's time is the system clock's.
  long long most_waited_ms(std::chrono::steady_clock::time_point from,
                           std::optional<std::chrono::steady_clock::time_point> to = std::nullopt) const;
  long long most_waited_ms(std::chrono::system_clock::time_point from,
                           std::optional<std::chrono::system_clock::time_point> to = std::nullopt) const;
  // The same of the time each thread ran on a processor: the one that ran most, in ms.
  long long most_ran_ms(std::chrono::steady_clock::time_point from,
                        std::optional<std::chrono::steady_clock::time_point> to = std::nullopt) const;

 private:
  struct Taking {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point system;
    std::map<pid_t, long long> waits;
    std::map<pid_t, long long> runs;
  };
  template <class FromTest, class ToTest>
  long long most_between(std::map<pid_t, long long> Taking::*figure, FromTest at_or_before_from,
                         ToTest at_or_before_to) const;
  void take_until_stopped();

  pid_t root_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Taking> takings_;
  std::thread taker_;
};

}  // namespace kova::testkit
