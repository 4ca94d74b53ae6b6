// The Telegram account's post queue.
#include "telegram/telegram_post_queue.hpp"

#include "core/state.hpp"

namespace kova::app {

// Creates the channel, stores its receiver in the state and returns the sender; posts sent before
// the receiver is taken wait in the channel.
async::mpsc::UnboundedSender<news_feed::PushedChannelPost> open_telegram_post_queue(AppState& state) {
  auto [sender, receiver] = async::mpsc::unbounded_channel<news_feed::PushedChannelPost>();
  state.put_telegram_post_queue(std::make_shared<TelegramPostQueue>(TelegramPostQueue{std::move(receiver)}));
  return std::move(sender);
}

}  // namespace kova::app
