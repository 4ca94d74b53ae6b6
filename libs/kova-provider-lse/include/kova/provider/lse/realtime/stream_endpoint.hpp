// The LSE price stream as the stream hub sees it: the key (zeroing memory, wiped when the
// last holder lets go) and the address, driving the connection pool and the catalogue
// exchange.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kova/provider/lse/realtime/session.hpp"
#include "kova/provider/price_stream_source.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::provider::lse::realtime {

class LseStreamEndpoint final : public PriceStreamSource {
 public:
  // Takes the key over; the caller keeps no copy.
  LseStreamEndpoint(secret_store::SecretBytes key, StreamConnect connect);

  ProviderId id() const noexcept override { return ProviderId::LondonStrategicEdge; }
  async::Task<ProviderResult<void>> run(async::watch::Receiver<StreamDemand> demand,
                                        async::mpsc::Sender<StreamTick> ticks,
                                        async::watch::Sender<StreamStatus> status,
                                        async::CancellationToken stop) override;
  // Every failure is logged and answered as none.
  async::Task<std::optional<SymbolSet>> stream_catalogue(async::CancellationToken token) override;

  const std::string& url() const noexcept { return access_.connect.url; }

 private:
  StreamAccess access_;
};

}  // namespace kova::provider::lse::realtime
