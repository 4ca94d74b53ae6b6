// A handshake stage of an Alpaca stream within its time limit.
#include "stage_wait.hpp"

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/alpaca/option_stream.hpp"

namespace kova::provider::alpaca {

namespace {

// Cancels `limit` at the deadline unless `limit` is cancelled first.
async::Task<void> cancel_at(async::CancellationToken limit, async::Instant deadline) {
  auto slept = co_await limit.run_until_cancelled(async::sleep_until(deadline));
  if (slept) limit.cancel();
}

}  // namespace

async::Task<ProviderResult<void>> wait_stage_within_limit(const ws::Connection& socket, std::string_view stage,
                                                          StageWait wait) {
  async::CancellationToken limit;
  const auto deadline = async::now() + kHandshakeLimit;
  auto timer = async::spawn(cancel_at(limit, deadline));
  auto outcome = co_await wait(socket, stage, limit);
  limit.cancel();
  co_await timer.join();
  co_return outcome;
}

}  // namespace kova::provider::alpaca
