// What the connection handle needs of its stream, apart from the stream itself: the plain and
// TLS streams are instantiated in a translation unit of their own (client_streams.cpp), the bulk
// of this component's compile time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "kova/ws/client.hpp"

namespace kova::ws {

namespace detail {

// The bytes of one outgoing message. A secret one (a credential frame) is overwritten with zeros
// wherever this value lets go of it: after the write, on a failure, or when a queued write is
// dropped unstarted. A move leaves nothing readable behind, short texts included.
struct Outgoing {
  std::string data;
  bool secret = false;

  Outgoing(std::string bytes, bool wipe) : data(std::move(bytes)), secret(wipe) {}
  Outgoing(Outgoing&& other) noexcept : data(std::move(other.data)), secret(other.secret) { other.release(); }
  Outgoing& operator=(Outgoing&&) = delete;
  Outgoing(const Outgoing&) = delete;
  ~Outgoing() { release(); }

 private:
  void release() noexcept;
};

struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

}  // namespace detail

struct Connection::Impl {
  virtual ~Impl() = default;
  // Resolve, connect, TLS when asked, upgrade (on the stream's strand, like every operation).
  virtual Task<Result<void>> establish(detail::WsUrl url, async::CancellationToken token) = 0;
  virtual Task<Result<Message>> read(async::CancellationToken token) = 0;
  virtual Task<Result<void>> write(MessageKind kind, detail::Outgoing data) = 0;
  virtual Task<Result<void>> ping(std::string payload) = 0;
  virtual Task<Result<void>> close(std::uint16_t code, std::string reason) = 0;

  Options options;
  std::atomic<bool> open{false};
  std::atomic<std::size_t> pongs{0};
  std::atomic<std::size_t> pings{0};
};

namespace detail {

Error fail(ErrorKind kind, const boost::system::error_code& ec);

// A stream on a new strand of the executor, not yet open.
std::shared_ptr<Connection::Impl> make_plain_stream(const boost::asio::any_io_executor& executor, Options options);
// Fails (Tls) when the trusted authorities cannot be loaded.
Result<std::shared_ptr<Connection::Impl>> make_tls_stream(const boost::asio::any_io_executor& executor,
                                                          Options options);

}  // namespace detail
}  // namespace kova::ws
