// The bridge's test fixture: a runtime, a server with a fake tool handler, and raw HTTP over a
// blocking loopback socket.
#pragma once

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/mcp/bridge.hpp"
#include "kova/mcp/server.hpp"

namespace kova::mcp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One call the fake handler saw.
struct SeenCall {
  std::string widget;
  std::string tool;
  json::Value args;
};

// Answers by tool: quote echoes the symbol and the caller's widget, history fails, search answers
// the text abc, news waits until released; any other tool answers its arguments.
struct FakeTools {
  std::mutex mu;
  std::vector<SeenCall> seen;
  std::atomic<bool> release_slow{false};
  std::atomic<int> slow_waiting{0};
  std::atomic<int> slow_ended{0};  // slow calls that ended, answered or stopped

  std::vector<SeenCall> calls() {
    std::lock_guard lock(mu);
    return seen;
  }

  ToolHandler handler() {
    return [this](std::string widget, std::string tool, json::Value args) -> async::Task<ToolOutcome> {
      {
        std::lock_guard lock(mu);
        seen.push_back({widget, tool, args});
      }
      if (tool == "news") {
        ++slow_waiting;
        struct Ended {
          std::atomic<int>& count;
          ~Ended() { ++count; }
        } ended{slow_ended};
        while (!release_slow.load()) {
          asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await tick.async_wait(asio::use_awaitable);
        }
        co_return json::Value("slow done");
      }
      if (tool == "quote") {
        const json::Value* symbol = args.find("symbol");
        json::Value echoed = symbol ? *symbol : json::Value();
        co_return json::Value(json::Object{{"symbol", std::move(echoed)}, {"widget", widget}});
      }
      if (tool == "history") co_return std::unexpected(std::string("history needs a symbol"));
      if (tool == "search") co_return json::Value("abc");
      co_return args;
    };
  }
};

struct RawAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// A blocking client connection for raw requests.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  // A server that refused the request may close before all of it is sent; its answer still counts.
  void send(std::string_view bytes) {
    beast::error_code ignored;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ignored);
  }
  void close_sending() { socket_.shutdown(tcp::socket::shutdown_send); }
  std::optional<RawAnswer> read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 24);
    beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    const auto& res = parser.get();
    return RawAnswer{res.result_int(), std::string(res[http::field::content_type]), res.body()};
  }
  // True when the server closes the connection within the wait (a read meets its end then);
  // false when the wait passes first.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    return closed_by_server();
  }
  // True when the server closed the connection (a read meets its end).
  bool closed_by_server() {
    char byte = 0;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline std::string request(std::string_view method, std::string_view target, std::optional<std::string> authorization,
                           std::string_view body = {}) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  if (authorization) out += "Authorization: " + *authorization + "\r\n";
  if (method == "POST" || !body.empty()) {
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  out += "\r\n";
  out += body;
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<BridgeState>();
    state->tool_handler = tools.handler();
    state->version = "9.8.7";
    auto started = Server::start(runtime, state);
    ASSERT_TRUE(started) << started.error();
    server = *started;
    token = state->sessions.register_token("widget-1");
  }
  void TearDown() override {
    tools.release_slow = true;
    server.reset();
    runtime.shutdown();
  }

  std::uint16_t port() const { return server->port(); }
  std::string bearer() const { return "Bearer " + token; }

  // One request on a fresh connection.
  std::optional<RawAnswer> exchange(const std::string& raw) {
    RawConnection connection(port());
    connection.send(raw);
    return connection.read();
  }
  std::optional<RawAnswer> post(const std::string& body, std::optional<std::string> auth = std::nullopt,
                                std::string_view target = "/mcp") {
    return exchange(request("POST", target, auth ? auth : std::optional<std::string>(bearer()), body));
  }

  FakeTools tools;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<BridgeState> state;
  std::shared_ptr<Server> server;
  std::string token;
};

// Waits (polling) until the condition holds or ten seconds pass.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace kova::mcp::testing
