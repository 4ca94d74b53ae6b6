// What a change of the stored Alpaca key pair does to the news feed.
#pragma once

namespace kova::app {

class AppState;

// Restarts the news hub's Alpaca news stream with the stored key pair (stops it when either key
// is missing) once the hub exists; nothing before. Reads the vault: call it off the runtime's
// workers.
void refresh_alpaca_news_stream(AppState& state);

}  // namespace kova::app
