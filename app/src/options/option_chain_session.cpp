// The option chain session of the application state, built on first use.
#include "options/option_chain_session.hpp"

#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"

namespace kova::app {

std::expected<std::shared_ptr<OptionChainSession>, AppError> option_chain_session(AppState& state) {
  auto& slot = state.option_chain_session_slot();
  if (const auto* session = slot.get()) return *session;
  auto yahoo = provider::yfinance::options::YahooOptionsSession::create(yahoo_endpoints(state.config()));
  if (!yahoo) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  return slot.offer(std::make_shared<OptionChainSession>(std::move(*yahoo)));
}

}  // namespace kova::app
