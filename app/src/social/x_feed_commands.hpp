// Bodies of the X feed commands: subscribe with its forwarder, unsubscribe, activity, refresh,
// the account catalogue and the image cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "commands/adapter.hpp"
#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/x_feed.hpp"

namespace kova::app::x_feed {
struct XFeedService;
}

namespace kova::app::commands {

inline constexpr std::size_t MAX_SUBSCRIPTION_ID_BYTES = 128;
inline constexpr std::size_t MAX_IMAGE_URL_BYTES = 1'024;
inline constexpr std::size_t MAX_IMAGE_BYTES = 8'388'608;

async::Task<Result<JsonText>> subscribe_x_feed(Context& ctx, const domain::SubscribeXFeedInput& input,
                                               const shell::Channel& on_event);
Result<bool> unsubscribe_x_feed(Context& ctx, const domain::UnsubscribeXFeedInput& input);
Result<bool> set_x_feed_activity(Context& ctx, const domain::SetXFeedActivityInput& input);
Result<bool> refresh_x_feed(Context& ctx);
Result<JsonText> get_x_catalog(Context& ctx);
async::Task<Result<JsonText>> fetch_x_image(Context& ctx, const domain::XImageRequest& request);

// Copies the service's snapshots to the channel (a full one after falling behind) until its
// token, the broadcast or the channel ends; then removes its own registration.
async::Task<void> forward_x_feed(std::string window, std::string id, std::uint64_t serial,
                                 async::CancellationToken token,
                                 async::broadcast::Receiver<domain::XFeedSnapshot> receiver, shell::Channel channel,
                                 std::shared_ptr<x_feed::XFeedService> service);

}  // namespace kova::app::commands
