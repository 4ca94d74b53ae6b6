// The hub's Alpaca news stream: the socket task that reads the stream, the relay that merges its
// posts into the feed, and their start and stop.
#pragma once

#include <memory>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "news/alpaca_news_refresh.hpp"

namespace kova::app {

class AppState;
class NewsHub;

namespace news_feed {

// Starts the socket task and its relay under a child of `parent`, replacing a running pair; the
// stream's source enters the feed's sources (an existing entry keeps its counts and texts).
void start_alpaca_stream(const std::shared_ptr<NewsHub>& hub, provider::alpaca::NewsStreamClient client,
                         const async::CancellationToken& parent);
// Stops the running pair, if any, and marks the stream's source "not configured".
void stop_alpaca_stream(NewsHub& hub);

// The socket task: sessions with back-off until the token, a refusal of the keys or the relay's end.
async::Task<void> alpaca_news_task(provider::alpaca::NewsStreamClient client,
                                   async::mpsc::UnboundedSender<provider::alpaca::AlpacaNewsItem> posts,
                                   async::CancellationToken token, std::shared_ptr<NewsHub> hub);
// Merges each post into the feed and publishes the update, in arrival order, until the token or
// the socket task's end.
async::Task<void> relay_alpaca_posts(async::CancellationToken token,
                                     async::mpsc::Receiver<provider::alpaca::AlpacaNewsItem> posts,
                                     std::shared_ptr<NewsHub> hub);

}  // namespace news_feed

// Starts the hub's stream with the stored key pair, or stops it when either key is missing.
// Reads the vault: call it off the runtime's workers.
void sync_alpaca_news_stream(AppState& state, const std::shared_ptr<NewsHub>& hub);

}  // namespace kova::app
