// The bridge's loopback HTTP/1.1 server: a listener on 127.0.0.1, one accept task and one task
// per connection, every request answered by the bridge's front.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kova/async/fwd.hpp"
#include "kova/mcp/bridge.hpp"

namespace kova::mcp {

// The log target of the server's lines.
inline constexpr std::string_view log_target = "kova_zirurur_lib::ai_bridge";

struct ServerOptions {
  std::uint16_t port = 0;  // 0: the system chooses
  // A connection's head must be complete this long after the connection opened or its last
  // answer went out.
  std::chrono::milliseconds head_wait{10'000};
  // The most connections outside a request at once (waiting for a head, being answered at it, or
  // lingering after an answer that closed them); a new one past it closes the one that has been
  // outside longest. Idle connections cost a handle each, and any local user can open them.
  std::size_t head_waits = 256;
  // A request's body must keep arriving: at most this long between two reads. Its tool call,
  // once the body is in, takes as long as it takes.
  std::chrono::milliseconds body_wait{10'000};
  // The most connections inside a request (from its head to its answer) at once; a new one past
  // it closes the one that has been inside longest, its tool call left unanswered. Only requests
  // that carry a registered token count: one answered at its head never enters.
  std::size_t requests = 256;
  // An answer given at the head (no such path or method, no token) must be taken by the peer
  // within this long, or the connection is closed. A request without the token closes its
  // connection as soon as its answer is out, whatever the answer.
  std::chrono::milliseconds refusal_wait{2'000};
  // The answer to a request must be taken by the peer within this long, or the connection is
  // closed: a client that never reads holds its connection no longer.
  std::chrono::milliseconds answer_wait{10'000};
};

class Server {
 public:
  // Binds 127.0.0.1, reads the port and starts accepting on the runtime; logs the listening
  // line. Fails with "could not open a loopback port for the AI bridge: " or "could not read the
  // AI bridge port: " and the system's text.
  static std::expected<std::shared_ptr<Server>, std::string> start(async::Runtime& runtime,
                                                                   std::shared_ptr<BridgeState> state,
                                                                   ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  const std::shared_ptr<BridgeState>& state() const noexcept { return state_; }
  // "http://127.0.0.1:<port>/mcp"
  std::string endpoint() const;
  // The connections outside a request now (waiting for a head, answered at it, lingering).
  std::size_t outside_a_request() const;
  // The connections inside a request now.
  std::size_t inside_a_request() const;
  // Stops accepting and ends the open connections (the runtime's shutdown does the same).
  void stop();

  struct Impl;

 private:
  Server(std::uint16_t port, std::shared_ptr<BridgeState> state, std::unique_ptr<Impl> impl);
  std::uint16_t port_;
  std::shared_ptr<BridgeState> state_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::mcp
