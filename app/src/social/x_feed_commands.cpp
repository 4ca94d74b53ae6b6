// The X feed commands.
#include "social/x_feed_commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/http/client.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/x/catalog.hpp"
#include "kova/provider/x/media.hpp"
#include "kova/text/utf8.hpp"
#include "social/x_feed.hpp"

namespace kova::app::commands {
namespace {

constexpr std::string_view kTarget = "kova.xfeed";

// Takes AppError by value, so call sites can pass either a moved error or a bare AppErrorKind,
// which converts on the way in.
CommandError refused(AppError error) { return app_error_to_command_error(std::move(error)); }

// Writes the body under a name of this call's own, then renames it into place; a failure
// removes its own file. Concurrent downloads of one address never share a file.
bool write_cache_file(const std::filesystem::path& final_path, const std::string& body) {
  // The prefix is the final name without ".img", so temporaries of one image share its 16 hex
  // digits, and the clean-up below gets the same options as the write.
  const atomic_file::ReplaceOptions options{
      .mode = 0600, .prefix = final_path.stem().string() + ".", .suffix = ".partial", .sync = false, .owner_marked = true};
  (void)atomic_file::remove_leftover_temporaries(final_path, options);
  return atomic_file::replace_file(final_path, body, options).has_value();
}

}  // namespace

// Registers first, then sends the current snapshot, then starts the forwarder. The receiver
// already exists when the snapshot is taken, so an update published in between waits in it instead
// of being lost; the view may see the same posts twice.
async::Task<Result<JsonText>> subscribe_x_feed(Context& ctx, const domain::SubscribeXFeedInput& input,
                                               const shell::Channel& on_event) {
  AppState& state = ctx.state();
  // Comes before the service lookup, so a refused call neither builds the service nor registers
  // anything.
  if (auto accepting = state.ensure_accepting_commands(); !accepting)
    co_return std::unexpected(refused(std::move(accepting.error())));
  // The limit counts bytes, not characters: 128 pass, 129 are refused. Trimming serves only the
  // blank test; the id is registered as it was sent.
  if (input.subscription_id.size() > MAX_SUBSCRIPTION_ID_BYTES || text::trim(input.subscription_id).empty())
    co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  auto service = x_feed::x_feed(state);
  if (!service) co_return std::unexpected(refused(std::move(service.error())));
  // The settings read holds the store: it runs on the blocking pool.
  auto load = [store = (*service)->store] { return x_feed::load_followed_accounts(*store); };
  const std::vector<domain::XAccount> accounts = co_await async::run_blocking(std::move(load));
  auto subscribed = x_feed::subscribe(**service, ctx.window(), input.subscription_id, input.active, accounts,
                                      state.shutdown_token());
  if (!subscribed) co_return std::unexpected(refused(std::move(subscribed.error())));
  // No forwarder runs yet to clean up after a closed channel, so the registration is taken back
  // here, by its serial.
  if (!on_event.send(json::to_json(x_feed::snapshot(**service)))) {
    x_feed::unsubscribe_serial(**service, ctx.window(), input.subscription_id, subscribed->serial);
    co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  }
  // The forwarder outlives this command, so it takes its arguments by value and shares ownership
  // of the service; references to ctx or input could dangle.
  async::spawn(forward_x_feed(ctx.window(), input.subscription_id, subscribed->serial, subscribed->forwarder,
                              std::move(subscribed->receiver), on_event, *service));
  log::info(kTarget, "consumer_subscribed",
            {{"id", input.subscription_id}, {"accounts", std::to_string(subscribed->subscription.account_count)}});
  co_return JsonText{json::to_json(subscribed->subscription)};
}

Result<bool> unsubscribe_x_feed(Context& ctx, const domain::UnsubscribeXFeedInput& input) {
  auto service = x_feed::x_feed(ctx.state());
  if (!service) return std::unexpected(refused(std::move(service.error())));
  return x_feed::unsubscribe(**service, ctx.window(), input.subscription_id);
}

Result<bool> set_x_feed_activity(Context& ctx, const domain::SetXFeedActivityInput& input) {
  auto service = x_feed::x_feed(ctx.state());
  if (!service) return std::unexpected(refused(std::move(service.error())));
  return x_feed::set_activity(**service, ctx.window(), input.subscription_id, input.active);
}

Result<bool> refresh_x_feed(Context& ctx) {
  auto service = x_feed::x_feed(ctx.state());
  if (!service) return std::unexpected(refused(std::move(service.error())));
  (*service)->refresh_signal->notify_one();
  // True means the signal was given, not that posts were fetched; new posts reach the views as
  // published snapshots.
  return true;
}

// Needs no service, so it answers even when the service cannot be built.
Result<JsonText> get_x_catalog(Context&) { return JsonText{json::to_json(provider::x::load_catalog())}; }

// Answers with the path of a local file. A cached file is returned without a request or an age
// check; otherwise the image is downloaded and stored first.
async::Task<Result<JsonText>> fetch_x_image(Context& ctx, const domain::XImageRequest& request) {
  const std::string& url = request.url;
  if (url.size() > MAX_IMAGE_URL_BYTES) co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  auto service = x_feed::x_feed(ctx.state());
  if (!service) co_return std::unexpected(refused(std::move(service.error())));
  const std::string& base = (*service)->media_base;
  // The base ends in "/", which closes the host name: a base ending in "host/" does not match an
  // address that goes on as "host.other/".
  if (!url.starts_with(base)) co_return std::unexpected(refused(AppErrorKind::InvalidMarketRequest));
  // The file name is a hash of the requested address, so slashes or dots in the address cannot
  // lead out of the folder.
  const std::filesystem::path path = (*service)->images_dir / x_feed::image_cache_file_name(url);
  // With the error_code overload a failed look does not throw; it counts as absent and leads to a
  // download.
  auto exists = [path] {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  if (co_await async::run_blocking(std::move(exists))) co_return JsonText{json::to_json(path.string())};

  http::Request get = http::Request::get(provider::x::small_image_url(url));
  get.max_body_bytes = MAX_IMAGE_BYTES;
  auto answer = co_await (*service)->image_client.send(std::move(get));
  const AppError failed(AppErrorKind::ProviderOperationFailed);
  if (!answer || !answer->ok()) co_return std::unexpected(refused(failed));
  // The client's redirect hook refused every hop off the media base before asking it; the
  // address that answered is checked once more as the body's origin.
  if (answer->redirects > 0 && !answer->url.starts_with(base)) co_return std::unexpected(refused(failed));
  auto write = [path, body = std::move(answer->body)] { return write_cache_file(path, body); };
  // The answer is a path, so a failed write fails the call even though the image arrived.
  if (!co_await async::run_blocking(std::move(write))) co_return std::unexpected(refused(failed));
  co_return JsonText{json::to_json(path.string())};
}

async::Task<void> forward_x_feed(std::string window, std::string id, std::uint64_t serial,
                                 async::CancellationToken token,
                                 async::broadcast::Receiver<domain::XFeedSnapshot> receiver, shell::Channel channel,
                                 std::shared_ptr<x_feed::XFeedService> service) {
  for (;;) {
    // Two layers: an empty outer value means the token was cancelled, the inner one holds a
    // snapshot or the receive error.
    auto next = co_await token.run_until_cancelled(receiver.recv());
    if (!next) break;
    domain::XFeedSnapshot message;
    if (*next) {
      message = std::move(**next);
    } else if (next->error().is_lagged()) {
      // Lagging is no end of the stream: each message is a whole snapshot, so the current one
      // stands in for those missed.
      message = x_feed::snapshot(*service);
    } else {
      break;
    }
    if (!channel.send(json::to_json(message))) break;
  }
  // Every exit of the loop leads here. If serial 1 was replaced by serial 2 under the same window
  // and id, ending forwarder 1 leaves registration 2 in place.
  x_feed::unsubscribe_serial(*service, window, id, serial);
}

}  // namespace kova::app::commands
