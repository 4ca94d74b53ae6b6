// The fake runs its own io_context on one thread; every session is a coroutine on it, so
// the fake's state needs a lock only where the test thread reads it.
#include "kova/testkit/fake_server.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "fake_server_impl.hpp"
#include "kova/testkit/test_certificates.hpp"

namespace kova::testkit {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(std::string body, std::string content_type) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
Reply Reply::json(std::string body) { return text(std::move(body), "application/json"); }
Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
Reply Reply::reset_connection() {
  Reply r;
  r.reset = true;
  return r;
}
Reply Reply::close_connection() {
  Reply r;
  r.close = true;
  return r;
}
Reply Reply::file(const std::filesystem::path& path, std::string content_type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Reply r = text("fixture not found: " + path.string());
    r.status = 500;
    return r;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return text(std::move(s).str(), std::move(content_type));
}
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}
Reply&& Reply::trickled(std::size_t bytes, std::chrono::milliseconds pause, bool announced) && {
  body.assign(bytes, 'm');
  declare_length = announced;
  chunked = true;
  chunk_bytes = 1;
  chunk_delay = pause;
  return std::move(*this);
}
Reply&& Reply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

FakeServer::FakeServer(ServerOptions options) : impl_(std::make_shared<Impl>(options)) {}
FakeServer::~FakeServer() = default;

void FakeServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}
void FakeServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}
void FakeServer::websocket(std::string path, WsRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes.emplace_back(std::move(path), std::move(route));
}

std::uint16_t FakeServer::port() const { return impl_->port; }
namespace {
std::string authority_of(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}
}  // namespace

std::string FakeServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://" + authority_of(impl_->options.address, impl_->port);
}
std::string FakeServer::ws_url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://" + authority_of(impl_->options.address, impl_->port);
}
const std::string& FakeServer::ca_pem() const { return test_certificates().ca_pem; }

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds wait) const {
  return wait_until([&] { return request_count() >= n; }, wait);
}
std::size_t FakeServer::streamed_bytes() const { return impl_->streamed; }
std::size_t FakeServer::accepted_connections() const { return impl_->accepted; }
std::size_t FakeServer::open_connections() const { return impl_->open; }
void FakeServer::close_idle_connections() {
  std::promise<void> marked;
  auto done = marked.get_future();
  // A connection whose answer the client has read may not be back at its next read yet: it is
  // closed as soon as it is.
  asio::post(*impl_->ioc, [impl = impl_.get(), &marked] {
    std::erase_if(impl->idle, [](const auto& w) { return w.expired(); });
    for (auto& w : impl->idle) {
      auto slot = w.lock();
      if (!slot || !slot->close || slot->close_pending) continue;
      if (slot->waiting) {
        slot->close();
      } else {
        slot->close_pending = true;
        ++impl->closing;
      }
    }
    marked.set_value();
  });
  done.wait();
  wait_until([&] { return impl_->closing.load() == 0; });
}

std::vector<Frame> FakeServer::ws_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_frames;
}
std::size_t FakeServer::ws_sessions() const { return impl_->ws_open; }
void FakeServer::ws_send_all(Frame frame) {
  impl_->for_each_peer([frame = std::move(frame)](WsPeer& p) { p.push(WsItem{WsItem::Data, frame, 0}); });
}
void FakeServer::ws_ping_all(std::string payload) {
  impl_->for_each_peer([payload = std::move(payload)](WsPeer& p) {
    p.push(WsItem{WsItem::Ping, Frame{FrameKind::Text, payload}, 0});
  });
}
void FakeServer::ws_close_all(std::uint16_t code, std::string reason) {
  impl_->for_each_peer([code, reason = std::move(reason)](WsPeer& p) {
    p.push(WsItem{WsItem::Close, Frame{FrameKind::Text, reason}, code});
  });
}
std::size_t FakeServer::ws_pongs_received() const { return impl_->pongs; }
std::size_t FakeServer::ws_pings_received() const { return impl_->pings; }

std::string server_frame(unsigned first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string server_wire(const Frame& frame) {
  const std::string_view data = frame.data;
  const std::size_t piece = frame.fragment_bytes == 0 ? std::max<std::size_t>(data.size(), 1) : frame.fragment_bytes;
  const std::size_t count = data.empty() ? 1 : (data.size() + piece - 1) / piece;
  std::string wire;
  wire.reserve(data.size() + count * 10);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = std::min(i * piece, data.size());
    const unsigned op = i == 0 ? (frame.kind == FrameKind::Text ? 0x1 : 0x2) : 0x0;
    wire += server_frame((i + 1 == count ? 0x80 : 0x00) | op, data.substr(at, piece));
  }
  return wire;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool wait_for_count(const std::function<std::size_t()>& count, std::size_t target, std::chrono::milliseconds stall) {
  std::size_t last = count();
  auto moved = std::chrono::steady_clock::now();
  while (last < target) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t now = count();
    if (now != last) {
      last = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved >= stall) {
      return false;
    }
  }
  return true;
}

}  // namespace kova::testkit
