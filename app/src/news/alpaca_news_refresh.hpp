// What a change of the stored Alpaca key pair does to the news feed.
#pragma once

#include <expected>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"

namespace kova::app {

class AppState;

// Restarts the news hub's Alpaca news stream with the stored key pair (stops it when either key
// is missing) once the hub exists; nothing before. Reads the vault: call it off the runtime's
// workers.
void refresh_alpaca_news_stream(AppState& state);
// A changed Alpaca key pair restarts the stream with the pair now stored, or stops it without one.
std::expected<void, AppError> refresh_alpaca_news_after_credentials_change(AppState& state,
                                                                          const ProviderCredentialsChanged& notice);

}  // namespace kova::app
