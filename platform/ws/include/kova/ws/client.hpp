// WebSocket client (ws:// and wss://): Boost.Beast makes the upgrade, the frames after it are
// read and written by the client itself. A connection runs on a strand of the executor that
// connected it, so one task may read while others send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"

namespace kova::ws {

using async::Task;

enum class ErrorKind : std::uint8_t {
  InvalidUrl,  // not a ws:// or wss:// address
  Connect,     // name not resolved, connection refused or reset while connecting
  Tls,         // TLS handshake or certificate verification failed
  Handshake,   // the server did not accept the upgrade
  TimedOut,    // the connect or read time limit passed
  Cancelled,   // the caller's token fired
  Closed,      // the connection is closed (close_code/close_reason say how, when known)
  TooLarge,    // a message crossed the size or fragment cap; it was dropped and the connection goes on
  Io,          // reading or writing failed
};

std::string_view kind_text(ErrorKind kind) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string detail;
  std::uint16_t close_code = 0;  // for Closed: the peer's close code, 0 when none was sent
  std::string close_reason;
  bool close_frame = false;  // for Closed: the peer sent a close frame (not just ended the stream)
  // For Handshake: the status the upgrade was answered with instead of 101 (0 when no head came),
  // and whether that answer was a redirect (http::is_redirect's rule), which is never followed.
  // Such an answer ends the upgrade at its head: at most what came in with the head is read.
  int status = 0;
  bool redirected = false;

  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// A read that refused one message over the cap: the message is gone, the connection is not.
inline bool message_refused(const Error& e) noexcept { return e.kind == ErrorKind::TooLarge; }

enum class MessageKind : std::uint8_t { Text, Binary };

struct Message {
  MessageKind kind = MessageKind::Text;
  std::string data;
};

struct Options {
  std::string url;  // "ws://host:port/path?query" or "wss://..."
  std::vector<std::pair<std::string, std::string>> headers;  // sent with the upgrade request
  std::optional<std::string> user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // TCP, TLS and upgrade
  // Longest wait in read() for any frame (pings and pongs count); none waits for ever.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::string> ca_pem;  // trust only this CA (tests)
  // The largest message read() hands on; size it from what the stream's messages need. A larger
  // one is read through and dropped as it arrives.
  std::size_t max_message_bytes = 16u * 1024 * 1024;
  // The most frames one message may come in (its first and its continuations); no real peer
  // comes near it. A message of more is refused as one over the byte cap is.
  std::size_t max_message_fragments = 1024;
};

// Trusts the PEM certificate(s) beside the system's authorities (or beside ca_pem) in every
// connection of the process from the next one on. Set at start-up.
void set_extra_trust_anchor(std::optional<std::string> pem);

class Connection {
 public:
  // An empty handle (not connected): every operation answers Closed. Assign a connected one.
  Connection() = default;
  static Task<Result<Connection>> connect(Options options, async::CancellationToken token = {});

  // The next text or binary message. Pings are answered and pongs counted on the way.
  // A time-out or a cancellation ends the connection (it is closed, not resumable). A message
  // over a cap answers TooLarge (its size, or its count of frames, in the detail) and leaves the
  // connection open: the next read takes the next message.
  Task<Result<Message>> read(async::CancellationToken token = {}) const;
  Task<Result<void>> send_text(std::string text) const;
  // The same for a text holding a secret (a credential frame): its bytes are overwritten with
  // zeros once written, and also when the send fails or never starts.
  Task<Result<void>> send_secret_text(std::string text) const;
  Task<Result<void>> send_binary(std::string bytes) const;
  Task<Result<void>> ping(std::string payload = {}) const;
  // Close handshake: sends the close frame and waits (within the connect limit) for the
  // peer's; a pending read then ends with Closed.
  Task<Result<void>> close(std::uint16_t code = 1000, std::string reason = {}) const;

  bool is_open() const noexcept;
  std::size_t pongs_received() const noexcept;
  std::size_t pings_received() const noexcept;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kova::ws
