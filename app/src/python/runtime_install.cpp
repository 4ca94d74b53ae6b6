// The runtime install slot.
#include "python/runtime_install.hpp"

#include "core/state.hpp"

namespace kova::app::python {

std::optional<std::uint64_t> RuntimeInstall::begin(async::CancellationToken token) {
  std::lock_guard lock(mu_);
  // A cancelled install keeps the slot while it winds down: its files are still being written.
  if (token_) return std::nullopt;
  token_ = std::move(token);
  return ++generation_;
}

void RuntimeInstall::end(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation_ == generation) token_.reset();
}

bool RuntimeInstall::cancel() {
  std::lock_guard lock(mu_);
  if (!token_) return false;
  token_->cancel();
  return true;
}

RuntimeInstall& runtime_install(AppState& state) {
  if (const auto* held = state.runtime_install_slot().get()) return **held;
  return *state.runtime_install_slot().offer(std::make_shared<RuntimeInstall>());
}

}  // namespace kova::app::python
