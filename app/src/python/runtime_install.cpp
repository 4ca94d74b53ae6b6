// The runtime install slot.
#include "python/runtime_install.hpp"

#include "core/state.hpp"

namespace kova::app::python {

// Holds the token of the current install and the parent token of all pip runs, both guarded by
// mu_. Tokens are cancelled only after mu_ is released.
RuntimeInstall::RuntimeInstall(async::CancellationToken application)
    : application_(std::move(application)), runs_(application_.child_token()) {}

std::optional<std::uint64_t> RuntimeInstall::begin(async::CancellationToken token) {
  std::lock_guard lock(mu_);
  // A token the shutdown has cancelled is stale: a new install replaces it.
  if (token_ && !token_->is_cancelled()) return std::nullopt;
  token_ = std::move(token);
  return ++generation_;
}

void RuntimeInstall::end(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // A cancelled install that ends late must not clear its successor's token.
  if (generation_ == generation) token_.reset();
}

bool RuntimeInstall::cancel() {
  std::optional<async::CancellationToken> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(token_);
  }
  if (!taken) return false;
  taken->cancel();
  return true;
}

async::CancellationToken RuntimeInstall::run_token() {
  std::lock_guard lock(mu_);
  return runs_.child_token();
}

void RuntimeInstall::begin_reset() {
  async::CancellationToken ended;
  {
    std::lock_guard lock(mu_);
    ++resets_;
    // runs_ stays in place and cancelled, so children made from it during the reset are cancelled
    // too.
    ended = runs_;
  }
  ended.cancel();
}

void RuntimeInstall::end_reset() {
  std::lock_guard lock(mu_);
  // Resets may overlap: with two under way, the first to end leaves 1 and runs stay barred until
  // the second ends.
  if (--resets_ == 0) runs_ = application_.child_token();
}

RuntimeInstall& runtime_install(AppState& state) {
  if (const auto* held = state.runtime_install_slot().get()) return **held;
  return *state.runtime_install_slot().offer(std::make_shared<RuntimeInstall>(state.shutdown_token()));
}

}  // namespace kova::app::python
