// A handshake stage of an Alpaca stream, within the 12 s that the stage may take.
#pragma once

#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/ws/client.hpp"

namespace kova::provider::alpaca {

// Reads until `stage` is settled; every read takes `limit`, which fires at the deadline.
using StageWait = async::Task<ProviderResult<void>> (*)(const ws::Connection& socket, std::string_view stage,
                                                        async::CancellationToken limit);

// Runs `wait` with a deadline fixed now (kHandshakeLimit); at the deadline the pending read is
// cancelled, which ends the connection.
async::Task<ProviderResult<void>> wait_stage_within_limit(const ws::Connection& socket, std::string_view stage,
                                                          StageWait wait);

}  // namespace kova::provider::alpaca
