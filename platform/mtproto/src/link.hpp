// One TCP connection of the intermediate transport. Socket work runs in coroutines of its own on
// a strand, so a caller that gives up never cuts a packet: writes are queued and written whole in
// order, and the reader hands complete packets to a queue.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/mtproto/transport.hpp"

namespace kova::mtproto {

// What the reader hands on: a packet, or the end of the connection with its reason.
struct LinkEnd {
  std::string reason;
};
using LinkItem = std::variant<Packet, LinkEnd>;

class TcpLink : public std::enable_shared_from_this<TcpLink> {
 public:
  // Connects and writes the transport's tag; the failure text says why not.
  static async::Task<std::expected<std::shared_ptr<TcpLink>, std::string>> open(std::string host, std::uint16_t port);
  ~TcpLink();

  // Queues a payload (framed here); never waits. Dropped once the link has ended.
  void send(ByteView payload);
  // The next packet, or the end of the link; cancellable without losing a packet.
  async::Task<LinkItem> next();
  void close();
  bool ended() const;

  struct Impl;

 private:
  explicit TcpLink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kova::mtproto
