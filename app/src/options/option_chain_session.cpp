// The option chain session of the application state, built on first use.
#include "options/option_chain_session.hpp"

#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"

namespace kova::app {

std::expected<std::shared_ptr<OptionChainSession>, AppError> AppState::option_chain_session() {
  if (const auto* session = option_chain_session_.get()) return *session;
  auto yahoo = provider::yfinance::options::YahooOptionsSession::create(yahoo_endpoints(config()));
  if (!yahoo) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  return option_chain_session_.offer(std::make_shared<OptionChainSession>(std::move(*yahoo)));
}

}  // namespace kova::app
