// The SEC EDGAR client of the application state, on the hosts of the endpoint table, and the
// one mapping of a provider failure to the application's errors.
#pragma once

#include <expected>
#include <memory>

#include "core/app_error.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::app {

class AppState;
struct AppConfig;

// The "sec.*" rows of the endpoint table.
provider::edgar::EdgarEndpoints edgar_endpoints(const AppConfig& config);

// The shared client, built on first use with the contact agent and kept; a failed build answers
// ProviderOperationFailed and is tried again on the next call.
std::expected<std::shared_ptr<provider::edgar::EdgarClient>, AppError> edgar_client(AppState& state);

// By kind alone: Unauthorized -> InvalidProviderCredential, RateLimited -> ProviderRateLimited,
// InvalidRequest -> InvalidMarketRequest, InstrumentNotFound -> InstrumentNotFound, every other
// kind -> ProviderOperationFailed; a redirect that was not followed is not retryable.
AppError provider_error_to_app_error(const provider::ProviderError& error);

}  // namespace kova::app
