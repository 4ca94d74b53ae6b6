// Loopback HTTP(S) and WebSocket fake server for tests: canned replies per route, chosen
// statuses, headers and delays, replies that never come, recorded requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the fake received it.
struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string query;   // text after "?", empty when none
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;     // the connection it came on, in accept order from 1
  std::size_t on_connection = 0;  // 1 for the first request of its connection, 2 for the next...
  std::chrono::steady_clock::time_point read_at;  // when the fake had read it whole

  // First header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// What a route answers.
struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before the reply is written
  bool never = false;                  // hold the connection open and never answer
  // Stream a generated body of this many bytes in chunked encoding (no Content-Length, or
  // with one when declare_length is set); the bytes the fake managed to write are counted.
  std::optional<std::size_t> stream_bytes;
  bool declare_length = false;
  // Send `body` itself in chunked encoding (no Content-Length unless declare_length), in pieces
  // of chunk_bytes.
  bool chunked = false;
  std::size_t chunk_bytes = 16 * 1024;
  // A pause before each piece after the first (streamed and chunked replies).
  std::chrono::milliseconds chunk_delay{0};
  // Declare the whole body's Content-Length but write only this many bytes of it, then close
  // the connection (or, with hold_after_cut, keep it open and write nothing more).
  std::optional<std::size_t> cut_after;
  bool hold_after_cut = false;
  // Reset the connection (RST, no answer byte) once the request is read: a host that took the
  // request and then died.
  bool reset = false;
  // Close the connection (FIN, no answer byte) once the request is read.
  bool close = false;

  static Reply text(std::string body, std::string content_type = "text/plain");
  static Reply json(std::string body);
  static Reply status_only(int status);
  static Reply redirect(int status, std::string location);
  static Reply reset_connection();
  static Reply close_connection();
  // The file's bytes; a missing file gives a 500 reply naming it.
  static Reply file(const std::filesystem::path& path, std::string content_type = "application/json");
  Reply&& with_header(std::string name, std::string value) &&;
  Reply&& after(std::chrono::milliseconds wait) &&;
  // A body of `bytes` bytes written one byte at a time, `pause` before each after the first: its
  // length announced, or (announced false) in chunked encoding.
  Reply&& trickled(std::size_t bytes, std::chrono::milliseconds pause, bool announced = true) &&;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class FrameKind : std::uint8_t { Text, Binary };

struct Frame {
  FrameKind kind = FrameKind::Text;
  std::string data;
  // Sent (by a route) as frames of this many bytes of the message each: the first, then
  // continuations; 0 sends it in one frame. Received frames always say 0.
  std::size_t fragment_bytes = 0;
};

// What a WebSocket route does once a client connects.
struct WsRoute {
  std::vector<Frame> greeting;  // sent right after the handshake
  // Answer to each received data frame; unset means echo the frame back.
  std::function<std::vector<Frame>(const Frame&)> on_message;
  bool never_accept = false;  // read the upgrade request and never answer it
  bool close_after_greeting = false;
  // Closes the connection (1000) right after the replies to a frame it answers true for.
  std::function<bool(const Frame&)> close_after_reply;
};

struct ServerOptions {
  bool tls = false;  // serve HTTPS / WSS with the test certificate
  // A loopback address to listen on (127.0.0.0/8 or ::1); any other is refused (std::invalid_argument).
  // The test certificate names 127.0.0.1 and localhost only.
  std::string address = "127.0.0.1";
  // Each TLS connection's handshake is answered this much later: a far service, whose connection
  // takes that long to set up.
  std::chrono::milliseconds tls_handshake_delay{0};
};

class FakeServer {
 public:
  explicit FakeServer(ServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // A method of "*" matches any method; a path ending in "*" matches every path it begins. Later
  // routes for the same method and path win.
  void route(std::string method, std::string path, Reply reply);
  void route(std::string method, std::string path, Handler handler);
  void websocket(std::string path, WsRoute route);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..." (no trailing slash), with the address listened on
  // ("http://[::1]:<port>").
  std::string base_url() const;
  // "ws://127.0.0.1:<port>" or "wss://...", the same way.
  std::string ws_url() const;
  // The test CA to trust (the certificates of test_certificates()).
  const std::string& ca_pem() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Polls until at least n requests were recorded or the wait ends; answers whether they were.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  // Body bytes written so far by streamed replies.
  std::size_t streamed_bytes() const;
  // Connections accepted so far and connections open now.
  std::size_t accepted_connections() const;
  std::size_t open_connections() const;
  // Closes every HTTP connection that waits for its next request, as a host's keep-alive limit
  // does; returns once they are closed.
  void close_idle_connections();

  // WebSocket: data frames received from every client, in arrival order.
  std::vector<Frame> ws_received() const;
  std::size_t ws_sessions() const;
  void ws_send_all(Frame frame);
  void ws_ping_all(std::string payload);
  void ws_close_all(std::uint16_t code, std::string reason);
  std::size_t ws_pongs_received() const;
  // Pings from clients (each answered by a pong).
  std::size_t ws_pings_received() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One frame as a server writes it (unmasked): `first_byte` (FIN and the opcode, any of them, valid
// or not), the payload's length in the shortest of the wire's three forms, the payload.
std::string server_frame(unsigned first_byte, std::string_view payload);

// The bytes a server writes for `frame` (unmasked): frames of its fragment_bytes each, the first
// then continuations, or one frame when fragment_bytes is 0.
std::string server_wire(const Frame& frame);

// Polls cond every millisecond until it holds or the wait ends; answers whether it held.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds wait = std::chrono::seconds(5));

// Polls count every millisecond until it reaches target; fails only when it stayed the same for
// `stall`. For work whose pace depends on the machine (hundreds of requests on two busy cores):
// a hang still fails, a slow but steady pace does not.
bool wait_for_count(const std::function<std::size_t()>& count, std::size_t target, std::chrono::milliseconds stall);

}  // namespace kova::testkit
