// The layer under Beast's WebSocket stream: every byte passes through it unchanged, and while the
// upgrade is answered it reads the answer's head as it arrives. An answer other than 101 ends the
// upgrade at its head: every read after it fails at once, so a body that never ends (a redirect's,
// an error page's) is not read on; what came in with the head is all that is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "kova/ws/client.hpp"

namespace kova::ws::detail {

// The upgrade's answer, once its head is in.
struct UpgradeAnswer {
  int status = 0;
  std::optional<std::string> location;  // its first Location, trimmed
};

// The status and first Location of a whole head ("HTTP/1.1 307 ...\r\n...\r\n\r\n"); status 0
// when the status line is not one.
UpgradeAnswer read_upgrade_head(std::string_view head);

// The Handshake failure of an upgrade answered that way, naming a redirect as one.
Error declined_error(const UpgradeAnswer& answer);

template <class Next>
class UpgradeWatch {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // A head longer than this is past what Beast takes (8 KiB): the watch stands aside and Beast
  // refuses it.
  static constexpr std::size_t kHeadLimit = 16 * 1024;

  template <class... Args>
  explicit UpgradeWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The upgrade's answer when its head came in and was not 101.
  const std::optional<UpgradeAnswer>& declined() const noexcept { return declined_; }

  // The bytes that came in behind an accepted upgrade's head: the first frames, which the reader
  // of frames takes first (Beast reads nothing after the upgrade).
  std::string take_early() noexcept { return std::exchange(early_, std::string()); }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (declined_) {
            const auto ex = boost::asio::get_associated_executor(handler, get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::asio::error::connection_aborted, std::size_t{0});
            });
            return;
          }
          if (!watching_) {
            next_.async_read_some(bufs, std::move(handler));
            return;
          }
          const auto ex = boost::asio::get_associated_executor(handler, get_executor());
          const auto slot = boost::asio::get_associated_cancellation_slot(handler);
          next_.async_read_some(
              bufs, boost::asio::bind_cancellation_slot(
                        slot, boost::asio::bind_executor(ex, [this, bufs, h = std::move(handler)](
                                                                 boost::system::error_code ec, std::size_t n) mutable {
                          if (watching_) see(bufs, n);
                          std::move(h)(ec, n);
                        })));
        },
        token, buffers);
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  template <class MutableBuffers>
  void see(const MutableBuffers& bufs, std::size_t n) {
    for (const auto piece : boost::beast::buffers_range(boost::beast::buffers_prefix(n, bufs))) {
      const std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
      if (!watching_) {
        if (!declined_) early_.append(bytes);
        continue;
      }
      // Up to the blank line only: the bytes after it are the body or the first frames.
      const std::size_t before = head_.size();
      head_.append(bytes.substr(0, kHeadLimit - head_.size()));
      const auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (end != std::string::npos) {
        head_.resize(end + 4);
        watching_ = false;
        UpgradeAnswer answer = read_upgrade_head(head_);
        if (answer.status != 101) declined_ = std::move(answer);
        if (!declined_) early_.assign(bytes.substr(head_.size() - before));
        head_.clear();
        head_.shrink_to_fit();
        continue;
      }
      if (head_.size() >= kHeadLimit) {
        watching_ = false;
        head_.clear();
        head_.shrink_to_fit();
        return;
      }
    }
  }

  Next next_;
  bool watching_ = true;
  std::string head_;
  std::optional<UpgradeAnswer> declined_;
  std::string early_;
};

// Closing goes to the layer underneath, as it would without the watch.
template <class Next>
void teardown(boost::beast::role_type role, UpgradeWatch<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradeWatch<Next>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace kova::ws::detail
