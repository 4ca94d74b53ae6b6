// The bound of each host over every client that joins it: requests in flight at once (the rest
// wait their turn, in order, their time limits running), connections kept idle between requests,
// and connections closed once idle past the client's limit or a second before the keep-alive the
// host announces, so that a request that may not be resent goes out on a new one instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "host_pool.hpp"

using namespace std::chrono_literals;
using namespace kova;
using testkit::FakeServer;
using testkit::Reply;

namespace {

http::Client bound_client(const FakeServer& server, std::size_t in_flight, std::size_t kept) {
  auto built = http::Client::builder()
                   .base_url(server.base_url())
                   .timeout(20s)
                   .max_host_transfers(in_flight)
                   .max_idle_connections(kept)
                   .build();
  EXPECT_TRUE(built);
  return std::move(*built);
}

http::Request post(std::string path) {
  http::Request r;
  r.method = http::Method::Post;
  r.url = std::move(path);
  r.body = R"({"qty":"1"})";
  return r;
}

// The most requests in flight and connections open to the host at once, as kova counts them,
// while it was watched.
class BoundWatch {
 public:
  explicit BoundWatch(std::string key)
      : thread_([this, key = std::move(key)] {
          while (!stop_) {
            const auto counts = http::detail::HostPool::instance().counts(key);
            in_flight_ = std::max(in_flight_.load(), counts.in_flight);
            open_ = std::max(open_.load(), counts.open);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~BoundWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t in_flight() const { return in_flight_; }
  std::size_t open() const { return open_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> in_flight_{0}, open_{0};
  std::thread thread_;
};

TEST(HttpHostBound, ReadsTheKeepAliveTimeoutTheHostAnnounces) {
  struct Case {
    http::Headers headers;
    std::optional<std::chrono::seconds> timeout;
  };
  const Case cases[] = {
      {{{"Keep-Alive", "timeout=2"}}, 2s},
      {{{"keep-alive", "max=100, Timeout = 5"}}, 5s},
      {{{"Keep-Alive", "timeout=\"7\""}}, 7s},
      {{{"Keep-Alive", "max=5"}}, std::nullopt},
      {{{"Keep-Alive", "timeout=soon"}}, std::nullopt},
      {{{"Keep-Alive", "timeout=-1"}}, std::nullopt},
      {{{"Keep-Alive", "timeout="}}, std::nullopt},
      {{{"Keep-Alive", "timeout=99999999999999999999"}}, std::nullopt},
      {{{"Connection", "keep-alive"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("none") : c.headers[0].second);
    EXPECT_EQ(http::keep_alive_timeout(c.headers), c.timeout);
  }
}

// Two clients of one host, a burst of requests from both: never more in flight (and so never more
// connections open) than the bound, every request read once and answered, and afterwards no more
// connections kept than the bound's, whichever client holds them.
TEST(HttpHostBound, ClientsOfOneHostShareItsBound) {
  FakeServer server;
  server.route("POST", "/orders", Reply::json(R"({"id":"o"})").after(50ms));
  server.route("GET", "/orders", Reply::json("[]").after(20ms));
  const http::Client orders = bound_client(server, 3, 2);
  const http::Client reads = bound_client(server, 3, 2);
  async::Runtime runtime;
  BoundWatch watch(*http::origin_of(server.base_url()));
  std::vector<async::JoinHandle<http::Result>> calls;
  for (int i = 0; i < 24; ++i) {
    if (i % 3 == 2) {
      calls.push_back(runtime.spawn(reads.get("/orders")));
    } else {
      calls.push_back(runtime.spawn(orders.send(post("/orders"))));
    }
  }
  for (auto& call : calls) {
    auto answered = call.join_blocking();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(*answered) << answered->error().text();
    EXPECT_EQ((*answered)->status, 200);
  }
  watch.stop();
  EXPECT_EQ(watch.in_flight(), 3u);
  EXPECT_LE(watch.open(), 3u);
  EXPECT_LE(server.accepted_connections(), 24u);
  EXPECT_EQ(server.request_count(), 24u);  // each read once
  EXPECT_EQ(orders.active_transfers() + reads.active_transfers(), 0u);
  EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() <= 2; }));
}

// A request waiting for its turn keeps its own time limit running, and a cancel reaches it there;
// neither reaches the host, and the bound is free again afterwards.
TEST(HttpHostBound, AWaitingRequestTimesOutOrIsCancelledWhereItWaits) {
  FakeServer server;
  server.route("GET", "/slow", Reply::json("[]").after(1500ms));
  server.route("POST", "/orders", Reply::json(R"({"id":"o"})"));
  const http::Client client = bound_client(server, 1, 2);
  async::Runtime runtime;
  auto slow = runtime.spawn(client.get("/slow"));
  ASSERT_TRUE(server.wait_for_requests(1));

  http::Request limited = post("/orders");
  limited.timeout = 200ms;
  auto timed = testkit::block_on(runtime, client.send(std::move(limited)));
  ASSERT_TRUE(timed && !*timed);
  EXPECT_EQ(timed->error().kind, http::ErrorKind::TimedOut);
  EXPECT_FALSE(timed->error().sent);

  async::CancellationToken token;
  auto cancelled = runtime.spawn(client.send(post("/orders"), token));
  std::this_thread::sleep_for(50ms);
  token.cancel();
  auto ended = cancelled.join_blocking();
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().kind, http::ErrorKind::Cancelled);
  EXPECT_EQ(server.request_count(), 1u);

  auto first = slow.join_blocking();
  ASSERT_TRUE(first && *first);
  auto next = testkit::block_on(runtime, client.send(post("/orders")));
  ASSERT_TRUE(next && *next) << next->error().text();
  EXPECT_EQ(server.request_count(), 2u);
}

// A kept connection is closed a second before the keep-alive the host announced, or once idle for
// the client's own limit: the host holds none of them afterwards, and an order then goes out once,
// on a new connection.
TEST(HttpHostBound, AConnectionIdlePastItsTimeIsClosedAndAnOrderTakesANewOne) {
  struct Case {
    const char* name;
    std::optional<std::string> keep_alive;
    std::optional<std::chrono::seconds> idle_age;
  };
  const Case cases[] = {
      {"announced timeout=2", "timeout=2", std::nullopt},
      {"announced timeout=1: not kept", "timeout=1", std::nullopt},
      {"the client's own 1 s", std::nullopt, 1s},
      {"announced longer than the client's 1 s", "timeout=30", 1s},
  };
  async::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({.tls = true});
    server.route("GET", "/orders",
                 c.keep_alive ? Reply::json("[]").with_header("Keep-Alive", *c.keep_alive) : Reply::json("[]"));
    server.route("POST", "/orders", Reply::json(R"({"id":"o"})"));
    auto builder = http::Client::builder().base_url(server.base_url()).ca_pem(server.ca_pem()).timeout(10s);
    builder.max_host_transfers(6).max_idle_connections(2);
    if (c.idle_age) builder.max_idle_age(*c.idle_age);
    auto client = builder.build();
    ASSERT_TRUE(client);
    auto listed_now = testkit::block_on(runtime, client->get("/orders"));
    ASSERT_TRUE(listed_now && *listed_now);
    ASSERT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));
    auto placed = testkit::block_on(runtime, client->send(post("/orders")));
    ASSERT_TRUE(placed && *placed) << placed->error().text();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);  // once
    EXPECT_EQ(requests[1].connection, 2u);
    EXPECT_EQ(requests[1].on_connection, 1u);
  }
}

// Without an announcement or a limit of its own, a kept connection stays for the next request.
TEST(HttpHostBound, AConnectionWithoutALimitIsKept) {
  FakeServer server;
  server.route("GET", "/orders", Reply::json("[]"));
  server.route("POST", "/orders", Reply::json(R"({"id":"o"})"));
  const http::Client client = bound_client(server, 6, 2);
  async::Runtime runtime;
  auto listed = testkit::block_on(runtime, client.get("/orders"));
  ASSERT_TRUE(listed && *listed);
  std::this_thread::sleep_for(300ms);
  auto placed = testkit::block_on(runtime, client.send(post("/orders")));
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(server.requests().at(1).on_connection, 2u);
}

}  // namespace
