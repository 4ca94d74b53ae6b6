// A loopback TCP server for binary protocols: the test sees every byte a client sends and
// writes the answers itself. Handlers run on the fake's own thread, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kova::testkit {

struct TcpFakeOptions {
  std::string address = "127.0.0.1";  // any loopback address (127.0.0.0/8)
  std::uint16_t port = 0;              // 0: a free port
  bool accept = true;                  // false: listen, never accept (attempts wait in the backlog)
  int backlog = 16;
};

// One accepted connection, as the handlers see it.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Queued; written in order.
  virtual void send(std::string bytes) = 0;
  // Closes once the queued bytes are written.
  virtual void close() = 0;
  // Closes at once, dropping what is queued.
  virtual void reset() = 0;
  // Accept order, from 1.
  virtual std::size_t id() const = 0;
};

struct TcpHandlers {
  std::function<void(TcpConnection&)> on_accept;
  std::function<void(TcpConnection&, std::string_view)> on_data;
  std::function<void(TcpConnection&)> on_close;  // the client closed or the connection failed
};

class TcpFake {
 public:
  explicit TcpFake(TcpHandlers handlers, TcpFakeOptions options = {});
  ~TcpFake();
  TcpFake(const TcpFake&) = delete;
  TcpFake& operator=(const TcpFake&) = delete;

  const std::string& address() const;
  std::uint16_t port() const;
  std::size_t accepted() const;
  std::size_t open_connections() const;

  // Runs fn on the fake's thread for every open connection and waits until it has run.
  void each_connection(const std::function<void(TcpConnection&)>& fn);
  // For a fake that does not accept: connects until the backlog holds no more, so that later
  // attempts get no answer at all.
  void fill_backlog();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// True when a TCP listener can be bound on the address and port now.
bool can_listen(const std::string& address, std::uint16_t port);

}  // namespace kova::testkit
