// Times our code and a yardstick on the same input in the same iteration, so that both see the
// same machine state; the iteration's manual time is ours.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace kova::benchkit {

// `ours` and `yardstick` return false on failure. Answers the yardstick's time over ours (above 1
// when ours is faster). `prepare` runs untimed before ours in each iteration: it gives ours what
// its caller would own before the work starts (a command's arguments, read and then consumed).
template <class Prepare, class Ours, class Yardstick>
double time_beside_prepared(benchmark::State& state, Prepare&& prepare, Ours&& ours, Yardstick&& yardstick) {
  using Clock = std::chrono::steady_clock;
  double ours_s = 0, yardstick_s = 0;
  for (auto _ : state) {
    prepare();
    const auto t0 = Clock::now();
    if (!ours()) state.SkipWithError("read failed");
    const auto t1 = Clock::now();
    if (!yardstick()) state.SkipWithError("yardstick failed");
    const auto t2 = Clock::now();
    const double k = std::chrono::duration<double>(t1 - t0).count();
    ours_s += k;
    yardstick_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(k);
  }
  return ours_s > 0 ? yardstick_s / ours_s : 0;
}

template <class Ours, class Yardstick>
double time_beside(benchmark::State& state, Ours&& ours, Yardstick&& yardstick) {
  return time_beside_prepared(state, [] {}, ours, yardstick);
}

}  // namespace kova::benchkit
