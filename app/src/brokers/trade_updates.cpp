// Starting and stopping the trade-updates session.
#include "brokers/trade_updates.hpp"

#include <utility>

#include "brokers/alpaca_paper.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/alpaca/trade_updates.hpp"
#include "providers/stored_keys.hpp"

namespace kova::app {

namespace {

async::watch::Sender<std::uint64_t> make_wake() {
  auto [tx, rx] = async::watch::channel<std::uint64_t>(0);
  return std::move(tx);
}

async::Task<void> run(std::shared_ptr<TradeUpdates> owner, provider::alpaca::trade_updates::SessionOptions options,
                      async::CancellationToken token, std::uint64_t generation) {
  auto* self = owner.get();
  std::function<void()> woken = [self] { self->woken(); };
  auto session = provider::alpaca::trade_updates::run_session(std::move(options), std::move(woken), token);
  (void)co_await std::move(session);
  owner->finished(generation);
}

}  // namespace

TradeUpdates::TradeUpdates() : wake_(make_wake()) {}

void TradeUpdates::woken() {
  const auto n = ++updates_;
  wake_.send_replace(n);
}

bool TradeUpdates::running() const {
  std::lock_guard lock(mu_);
  return token_ && !token_->is_cancelled();
}

void TradeUpdates::finished(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (token_) token_->cancel();
  token_.reset();
}

void TradeUpdates::stop() {
  std::lock_guard lock(mu_);
  if (token_) token_->cancel();
  token_.reset();
}

void TradeUpdates::start(AppState& state, const AlpacaCredentials& credentials) {
  const auto fp = alpaca_paper::fingerprint(credentials);
  async::CancellationToken token;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (token_ && !token_->is_cancelled() && fingerprint_ == fp) return;
    if (token_) token_->cancel();
    token = state.shutdown_token().child_token();
    token_ = token;
    fingerprint_ = fp;
    generation = ++generation_;
  }
  provider::alpaca::trade_updates::SessionOptions options;
  options.url = state.config().endpoints.base_url("alpaca.trade-updates") + "/stream";
  options.key_id = std::string(credentials.key_id->view());
  options.secret = std::string(credentials.secret->view());
  auto self = trade_updates(state);
  auto* runtime = async::Runtime::current();
  if (runtime == nullptr) return;
  runtime->spawn(run(self, std::move(options), std::move(token), generation));
}

std::shared_ptr<TradeUpdates> trade_updates(AppState& state) {
  auto& slot = state.trade_updates_slot();
  if (const auto* existing = slot.get()) return *existing;
  return slot.offer(std::make_shared<TradeUpdates>());
}

std::expected<void, AppError> stop_trade_updates_after_credentials_change(AppState& state,
                                                                         const ProviderCredentialsChanged& notice) {
  if (notice.provider == domain::ProviderId::Alpaca) trade_updates(state)->stop();
  return {};
}

}  // namespace kova::app
