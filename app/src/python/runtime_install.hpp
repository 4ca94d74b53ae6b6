// The runtime install slot and the runtime lock. One install runs at a time; a cancelled one
// keeps the slot until its task has ended (it may still be writing). Install, package changes and reset take the runtime
// lock, so they never work on the runtime folder together; status, listing and kernel starts
// stay free.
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
  // The slot for a new install under `token`; none while another one has it.
  std::optional<std::uint64_t> begin(async::CancellationToken token);
  // Empties the slot when it still belongs to that install.
  void end(std::uint64_t generation);
  // Cancels the install that has the slot; false when none has it.
  bool cancel();

  async::Mutex<>& runtime_lock() { return runtime_lock_; }

 private:
  std::mutex mu_;
  std::optional<async::CancellationToken> token_;
  std::uint64_t generation_ = 0;
  async::Mutex<> runtime_lock_;
};

RuntimeInstall& runtime_install(AppState& state);

}  // namespace kova::app::python
