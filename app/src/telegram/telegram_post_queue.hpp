// The queue on which the signed-in Telegram account pushes the posts of the channels it
// follows; the news feed's Telegram tier takes the receiving end.
#pragma once

#include <string>

#include "kova/async/mpsc.hpp"
#include "kova/provider/telegram/parse.hpp"

namespace kova::app {

class AppState;

namespace news_feed {

// One post that the signed-in Telegram account pushed: the channel's username and the post.
struct PushedChannelPost {
  std::string username;
  provider::telegram::ChannelPost post;

  bool operator==(const PushedChannelPost&) const = default;
};

}  // namespace news_feed

// The receiving end of the account's post queue while it waits in the application state.
struct TelegramPostQueue {
  async::mpsc::Receiver<news_feed::PushedChannelPost> receiver;
};

// Opens the queue on which the signed-in account pushes its channels' posts: the receiving end
// waits in the application state for the news hub, the sending end is answered. A queue opened
// earlier and not yet taken is replaced.
async::mpsc::UnboundedSender<news_feed::PushedChannelPost> open_telegram_post_queue(AppState& state);

}  // namespace kova::app
