/*
 * Samples the processor wait and run times of a process tree on a background thread, one taking
 * about every 20 ms, and answers how far they grew between two moments. Each taking is stamped
 * with both the steady and the system clock, so a question may be asked in either. The sampling
 * thread and the questions share the list of takings under one mutex, so asking is possible while
 * sampling goes on.
 */
#include "kova/testkit/processor_wait_taker.hpp"

#include "kova/testkit/process_state.hpp"

namespace kova::testkit {

// The thread may run before the constructor returns, so the members it uses have to be initialised
// ahead of taker_.
ProcessorWaitTaker::ProcessorWaitTaker(pid_t root) : root_(root), taker_([this] { take_until_stopped(); }) {}

ProcessorWaitTaker::~ProcessorWaitTaker() { stop(); }

// A second call finds nothing to join and returns. The first may wait out a taking in progress and
// its 20 ms sleep.
void ProcessorWaitTaker::stop() {
  stopping_ = true;
  if (taker_.joinable()) taker_.join();
}

void ProcessorWaitTaker::take_until_stopped() {
  while (!stopping_) {
    auto times = tree_processor_times(root_);
    Taking taking{std::chrono::steady_clock::now(), std::chrono::system_clock::now(), std::move(times.waits),
                  std::move(times.runs)};
    {
      const std::lock_guard lock(mutex_);
      takings_.push_back(std::move(taking));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

template <class FromTest, class ToTest>
long long ProcessorWaitTaker::most_between(std::map<pid_t, long long> Taking::*figure, FromTest at_or_before_from,
                                           ToTest at_or_before_to) const {
  const std::lock_guard lock(mutex_);
  if (takings_.empty()) return 0;
  // The base is the last taking at or before the start, or the first one if all are later. With
  // takings at 0, 20 and 40 ms and a start of 30, it is the one at 20.
  std::size_t base = 0;
  while (base + 1 < takings_.size() && at_or_before_from(takings_[base + 1])) ++base;
  // Keeps the latest figure seen for each tid, so a thread that ended before the last taking still
  // counts.
  std::map<pid_t, long long> last;
  for (std::size_t i = base; i < takings_.size() && (i == base || at_or_before_to(takings_[i])); ++i) {
    for (const auto& [tid, ns] : takings_[i].*figure) last[tid] = ns;
  }
  return testkit::most_waited_ms(takings_[base].*figure, last);
}

long long ProcessorWaitTaker::most_waited_ms(std::chrono::steady_clock::time_point from,
                                             std::optional<std::chrono::steady_clock::time_point> to) const {
  return most_between(&Taking::waits, [&](const Taking& t) { return t.steady <= from; },
                      [&](const Taking& t) { return !to || t.steady <= *to; });
}

long long ProcessorWaitTaker::most_ran_ms(std::chrono::steady_clock::time_point from,
                                          std::optional<std::chrono::steady_clock::time_point> to) const {
  return most_between(&Taking::runs, [&](const Taking& t) { return t.steady <= from; },
                      [&](const Taking& t) { return !to || t.steady <= *to; });
}

long long ProcessorWaitTaker::most_waited_ms(std::chrono::system_clock::time_point from,
                                             std::optional<std::chrono::system_clock::time_point> to) const {
  return most_between(&Taking::waits, [&](const Taking& t) { return t.system <= from; },
                      [&](const Taking& t) { return !to || t.system <= *to; });
}

}  // namespace kova::testkit
