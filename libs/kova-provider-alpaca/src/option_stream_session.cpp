// The option stream's sessions and retry loop.
#include "kova/provider/alpaca/option_stream.hpp"
#include "kova/ws/client.hpp"

namespace kova::provider::alpaca {

namespace {
ProviderError failure(ProviderErrorKind kind) { return ProviderError{true, ProviderId::Alpaca, kind}; }
}  // namespace

std::expected<std::string, ProviderError> encode_client_action(const ClientAction&) {
  return std::unexpected(failure(ProviderErrorKind::Internal));
}

std::expected<std::vector<ServerMessage>, ProviderError> decode_option_frame(std::string_view) {
  return std::unexpected(failure(ProviderErrorKind::MalformedResponse));
}

async::Task<ProviderResult<void>> option_stream_handshake(const ws::Connection&, std::string_view) {
  co_return std::unexpected(failure(ProviderErrorKind::Unavailable));
}

async::Task<ProviderResult<void>> send_subscription_change(const ws::Connection&, ContractSet&, const ContractSet&) {
  co_return std::unexpected(failure(ProviderErrorKind::Unavailable));
}

async::Task<SessionOutcome> run_option_session(const OptionStreamConfig&, OptionStreamChannels&,
                                               async::CancellationToken) {
  co_return SessionOutcome{};
}

async::Task<ProviderResult<void>> run_option_stream(const OptionStreamConfig&, OptionStreamChannels& channels,
                                                    async::CancellationToken token) {
  co_await token.cancelled();
  channels.phase.send_replace(OptionFeedPhase::Stopped);
  co_return ProviderResult<void>{};
}

}  // namespace kova::provider::alpaca
