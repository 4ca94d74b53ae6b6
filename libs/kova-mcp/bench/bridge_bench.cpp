// The bridge under load: wrk POSTs ping and tools/list on 16 keep-alive connections, beside a bare
// Beast server answering a fixed 13 KB JSON body in the same program; and the memory of 1,000 idle
// connections; and how fast clients without the token are answered and closed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/mcp/server.hpp"
#include "kova/process/process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace kova;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A keep-alive HTTP/1.1 server that answers every request with one fixed JSON body.
class BareServer {
 public:
  explicit BareServer(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = body_;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  std::string body_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct WrkResult {
  double requests_per_second = 0;
  double p99_ms = 0;
};

double number(std::string_view text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// wrk's latency figures carry their unit: 512.00us, 1.20ms, 2.00s.
double to_ms(std::string_view text) {
  if (text.ends_with("us")) return number(text.substr(0, text.size() - 2)) / 1000;
  if (text.ends_with("ms")) return number(text.substr(0, text.size() - 2));
  if (text.ends_with("s")) return number(text.substr(0, text.size() - 1)) * 1000;
  return number(text);
}

// Runs wrk for three seconds on 16 connections with a POST of the body and the header.
std::optional<WrkResult> run_wrk(std::uint16_t port, const std::string& body, const std::string& authorization) {
  const auto script = std::filesystem::temp_directory_path() / fmt::format("kova-mcp-bench-{}.lua", ::getpid());
  {
    std::ofstream lua(script);
    std::string escaped;
    for (char c : body) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    lua << "wrk.method = \"POST\"\nwrk.body = \"" << escaped << "\"\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.headers[\"Authorization\"] = \"" << authorization << "\"\n";
  }
  process::Command command;
  command.program = "/usr/bin/wrk";
  command.args = {"-t2", "-c16", "-d3s", "--latency", "-s", script.string(), fmt::format("http://127.0.0.1:{}/mcp", port)};
  command.err = process::Stdio::Inherit;
  auto child = process::spawn(command);
  if (!child) return std::nullopt;
  auto out = child->take_stdout();
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  child->wait();
  std::filesystem::remove(script);
  WrkResult result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") result.requests_per_second = number(second);
    if (first == "99%") result.p99_ms = to_ms(second);
  }
  if (result.requests_per_second <= 0) {
    std::fputs(text.c_str(), stderr);
    return std::nullopt;
  }
  return result;
}

struct Bridge {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<mcp::BridgeState> state = std::make_shared<mcp::BridgeState>();
  std::shared_ptr<mcp::Server> server;
  std::string token;
  Bridge() {
    state->tool_handler = [](std::string, std::string, json::Value) -> async::Task<mcp::ToolOutcome> {
      co_return json::Value();
    };
    state->version = "bench";
    server = *mcp::Server::start(runtime, state);
    token = state->sessions.register_token("bench");
  }
  ~Bridge() {
    server.reset();
    runtime.shutdown();
  }
};

void against_bare(benchmark::State& st, const std::string& message) {
  Bridge bridge;
  BareServer bare(read_text(std::filesystem::path(KOVA_TEST_DIR) / "fixtures/tools_list.json"));
  for (auto _ : st) {
    auto ours = run_wrk(bridge.server->port(), message, "Bearer " + bridge.token);
    auto yardstick = run_wrk(bare.port(), message, "Bearer x");
    if (!ours || !yardstick) {
      st.SkipWithError("wrk failed");
      return;
    }
    st.counters["requests_per_s"] = ours->requests_per_second;
    st.counters["bare_requests_per_s"] = yardstick->requests_per_second;
    st.counters["of_bare"] = ours->requests_per_second / yardstick->requests_per_second;
    st.counters["p99_ms"] = ours->p99_ms;
    st.counters["bare_p99_ms"] = yardstick->p99_ms;
  }
  benchmark::DoNotOptimize(bridge.server);
  st.counters["peak_rss_kib"] = static_cast<double>(benchkit::peak_rss_kib());
}

void BM_PingUnderLoad(benchmark::State& st) {
  against_bare(st, R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
}
BENCHMARK(BM_PingUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ToolsListUnderLoad(benchmark::State& st) {
  against_bare(st, R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
}
BENCHMARK(BM_ToolsListUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

long resident_kib() {
  auto bytes = process::resident_bytes(::getpid());
  return bytes ? static_cast<long>(*bytes / 1024) : 0;
}

// 1,000 connections that send nothing: what they cost the bridge in memory.
void BM_IdleConnections(benchmark::State& st) {
  Bridge bridge;
  for (auto _ : st) {
    const long before = resident_kib();
    asio::io_context io;
    std::vector<tcp::socket> idle;
    idle.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      idle.emplace_back(io).connect({asio::ip::make_address_v4("127.0.0.1"), bridge.server->port()});
    }
    // Each accepted connection is a task waiting for its first byte; let them all get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = resident_kib();
    st.counters["connections"] = 1000;
    st.counters["idle_mib"] = static_cast<double>(after - before) / 1024.0;
  }
  st.counters["peak_rss_kib"] = static_cast<double>(benchkit::peak_rss_kib());
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// 5,000 clients without the token, one after another, each sending a whole head and reading its
// 401 to the end: how many the bridge answers and closes a second, and the process's CPU for each
// (the clients' share included).
void BM_RefusedConnections(benchmark::State& st) {
  Bridge bridge;
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  constexpr int kClients = 5000;
  for (auto _ : st) {
    asio::io_context io;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
      tcp::socket client(io);
      client.connect({asio::ip::make_address_v4("127.0.0.1"), bridge.server->port()});
      asio::write(client, asio::buffer(head));
      std::array<char, 512> answer{};
      beast::error_code ec;
      while (!ec) client.read_some(asio::buffer(answer), ec);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    const double cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) - micros(before.ru_stime);
    st.counters["connections_per_s"] = kClients / seconds;
    st.counters["cpu_us_per_connection"] = cpu / kClients;
  }
  st.counters["peak_rss_kib"] = static_cast<double>(benchkit::peak_rss_kib());
}
BENCHMARK(BM_RefusedConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
