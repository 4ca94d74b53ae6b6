// The ws:// stream: Beast's WebSocket stream over plain TCP.
#include "stream_impl.hpp"

#include "kova/async/task.hpp"

namespace kova::ws::detail {

namespace {
using PlainStream = websocket::stream<UpgradeWatch<beast::tcp_stream>>;
}  // namespace

template <>
Task<Result<void>> StreamImpl<PlainStream>::secure_layer(const WsUrl&) {
  co_return Result<void>{};
}

std::shared_ptr<Connection::Impl> make_plain_stream(const asio::any_io_executor& executor, Options options) {
  auto strand = asio::make_strand(executor);
  return std::make_shared<StreamImpl<PlainStream>>(strand, std::move(options), nullptr);
}

}  // namespace kova::ws::detail
