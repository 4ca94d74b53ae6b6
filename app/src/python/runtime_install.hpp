// The runtime install slot, the runtime lock and the runs a reset ends. One install runs at a
// time; a cancel empties the slot at once, and a newer install stays apart from the cancelled one
// because it waits on the runtime lock that the older still holds. Install, package changes and
// reset take the runtime lock, so they never work on the runtime folder together; status, listing
// and kernel starts stay free.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "kova/async/cancellation.hpp"
#include "kova/async/mutex.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::python {

class RuntimeInstall {
 public:
  // `application`: the application's token; shutting down ends every run.
  explicit RuntimeInstall(async::CancellationToken application = {});

  // The slot for a new install under `token`; none while a running (not cancelled) one has it.
  std::optional<std::uint64_t> begin(async::CancellationToken token);
  // Empties the slot when it still belongs to that install.
  void end(std::uint64_t generation);
  // Takes the token out of the slot and cancels it; false when the slot was empty.
  bool cancel();

  // A token for one pip run (or a wait for the runtime lock): cancelled by the next reset or by
  // the application's shutdown; already cancelled while a reset is under way.
  async::CancellationToken run_token();
  // A reset begins: every run token handed out so far is cancelled, and so is every one handed
  // out until its end_reset. A command that starts while the reset waits for the runtime lock
  // could otherwise take the lock first and run pip against a runtime about to be removed.
  void begin_reset();
  void end_reset();

  async::Mutex<>& runtime_lock() { return runtime_lock_; }

 private:
  std::mutex mu_;
  std::optional<async::CancellationToken> token_;
  std::uint64_t generation_ = 0;
  async::CancellationToken application_;
  async::CancellationToken runs_;
  int resets_ = 0;  // resets under way
  async::Mutex<> runtime_lock_;
};

// A reset under way for as long as it lives (begin_reset, then end_reset on every way out).
class RuntimeReset {
 public:
  explicit RuntimeReset(RuntimeInstall& install) : install_(install) { install_.begin_reset(); }
  ~RuntimeReset() { install_.end_reset(); }
  RuntimeReset(const RuntimeReset&) = delete;
  RuntimeReset& operator=(const RuntimeReset&) = delete;

 private:
  RuntimeInstall& install_;
};

RuntimeInstall& runtime_install(AppState& state);

}  // namespace kova::app::python
