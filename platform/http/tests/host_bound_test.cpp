// The bound of each host over every client that joins it: requests in flight at once (the rest
// wait their turn, in order, their time limits running, an order or a cancel ahead of every read
// and with a place reads leave it), connections kept idle between requests, and connections
// closed once idle past the client's limit, a second before the keep-alive the host announces or
// once the host has said they carry no more, so that a request that may not be resent goes out
// on a new one instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

TEST(HttpHostBound, ReadsTheKeepAliveTheHostAnnounces) {
  struct Case {
    http::Headers headers;
    std::optional<std::chrono::seconds> timeout;
    std::optional<std::uint32_t> max;
  };
  const Case cases[] = {
      {{{"Keep-Alive", "timeout=2"}}, 2s, std::nullopt},
      {{{"keep-alive", "max=100, Timeout = 5"}}, 5s, 100},
      {{{"Keep-Alive", "timeout=5, max=1"}}, 5s, 1},
      {{{"Keep-Alive", "MAX = \"0\""}}, std::nullopt, 0},
      {{{"Keep-Alive", "timeout=\"7\""}}, 7s, std::nullopt},
      {{{"Keep-Alive", "max=5"}}, std::nullopt, 5},
      {{{"Keep-Alive", "timeout=soon, max=many"}}, std::nullopt, std::nullopt},
      {{{"Keep-Alive", "timeout=-1, max=-1"}}, std::nullopt, std::nullopt},
      {{{"Keep-Alive", "timeout=, max="}}, std::nullopt, std::nullopt},
      {{{"Keep-Alive", "timeout=99999999999999999999, max=99999999999"}}, std::nullopt, std::nullopt},
      {{{"Keep-Alive", "maximum=3"}}, std::nullopt, std::nullopt},
      {{{"Connection", "keep-alive"}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
      // One field on several lines, read as the list they join into.
      {{{"Keep-Alive", "timeout=30"}, {"Keep-Alive", "max=1"}}, 30s, 1},
      {{{"Keep-Alive", "max=1"}, {"Date", "x"}, {"keep-alive", "timeout=30"}}, 30s, 1},
      {{{"Keep-Alive", ""}, {"Keep-Alive", "timeout=4, max=2"}}, 4s, 2},
      // A parameter given twice counts at its smaller reading, one that does not read at neither.
      {{{"Keep-Alive", "timeout=30, max=100"}, {"Keep-Alive", "timeout=5, max=1"}}, 5s, 1},
      {{{"Keep-Alive", "max=1"}, {"Keep-Alive", "max=100"}}, std::nullopt, 1},
      {{{"Keep-Alive", "max=many"}, {"Keep-Alive", "max=3"}}, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("none") : http::field_value(c.headers, "Keep-Alive").value_or("-"));
    EXPECT_EQ(http::keep_alive_timeout(c.headers), c.timeout);
    EXPECT_EQ(http::keep_alive_max(c.headers), c.max);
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

// Six reads the host answers only after 20 s, from one client: five hold their places and the
// sixth waits, for the place reads leave free. An order from another client then goes out at once,
// once, and is answered while every read still waits for its answer; so does a read marked as one
// an order or a cancel needs.
TEST(HttpHostBound, AnOrderGoesAheadOfTheHostsReads) {
  http::Request needed = http::Request::get("/orders/o");
  needed.ahead_of_reads = true;
  const struct {
    const char* name;
    http::Request request;
  } cases[] = {{"an order", post("/orders")}, {"a read an order needs", needed}};
  async::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("GET", "/orders", Reply::json("[]").after(20s));
    server.route("POST", "/orders", Reply::json(R"({"id":"o"})"));
    server.route("GET", "/orders/o", Reply::json(R"({"id":"o"})"));
    const http::Client reads = bound_client(server, 6, 2);
    const http::Client orders = bound_client(server, 6, 2);
    const std::string key = *http::origin_of(server.base_url());
    async::CancellationToken token;
    std::vector<async::JoinHandle<http::Result>> listing;
    for (int i = 0; i < 6; ++i) listing.push_back(runtime.spawn(reads.send(http::Request::get("/orders"), token)));
    ASSERT_TRUE(server.wait_for_requests(5));
    ASSERT_TRUE(testkit::wait_until([&] { return http::detail::HostPool::instance().counts(key).waiting == 1; }));
    const auto held = http::detail::HostPool::instance().counts(key);
    EXPECT_EQ(held.in_flight, 5u);
    EXPECT_EQ(held.ahead_in_flight, 0u);

    const auto called = std::chrono::steady_clock::now();
    auto placed = testkit::block_on(runtime, orders.send(c.request));
    ASSERT_TRUE(placed && *placed) << (placed ? placed->error().text() : "");
    EXPECT_EQ((*placed)->status, 200);
    for (const auto& read : listing) EXPECT_FALSE(read.is_finished());
    std::vector<testkit::RecordedRequest> posts;
    for (const auto& r : server.requests()) {
      if (r.method == "POST" || r.path == "/orders/o") posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(server.request_count(), 6u);  // the sixth read still waits
    std::printf("%s behind five held reads and a waiting one: read by the host %.1f ms after its call\n", c.name,
                std::chrono::duration<double, std::milli>(posts[0].read_at - called).count());

    token.cancel();
    for (auto& read : listing) {
      auto ended = read.join_blocking();
      ASSERT_TRUE(ended && !*ended);
      EXPECT_EQ(ended->error().kind, http::ErrorKind::Cancelled);
    }
    EXPECT_TRUE(testkit::wait_until([&] { return http::detail::HostPool::instance().counts(key).in_flight == 0; }));
  }
}

// A host that takes so many requests on a connection and closes one that brings more, after
// reading it: its answers say so in Keep-Alive max, the same on every answer or counted down.
// Ten orders one after another are each placed, written once, and none goes on a connection the
// host has said is done; where it takes more, they still share one.
TEST(HttpHostBound, NoOrderGoesOnAConnectionItsHostSaidIsDone) {
  struct Case {
    const char* name;
    std::size_t takes;     // requests the host reads on a connection
    bool counted_down;     // max says those still taken, this one included; else `takes` always
    bool own_line = false;  // max on a Keep-Alive line of its own, after the timeout's
  };
  const Case cases[] = {
      {"max=1 on every answer", 1, false},
      {"max=2 on every answer", 2, false},
      {"max=100 on every answer", 100, false},
      {"counted down from 3", 3, true},
      {"max=1 on a line of its own", 1, false, true},
      {"counted down from 2 on a line of its own", 2, true, true},
  };
  async::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("POST", "/orders", [c](const testkit::RecordedRequest& r) {
      if (r.on_connection > c.takes) return Reply::close_connection();
      const std::size_t max = c.counted_down ? c.takes - r.on_connection + 1 : c.takes;
      if (c.own_line) {
        return Reply::json(R"({"id":"o"})")
            .with_header("Keep-Alive", "timeout=5")
            .with_header("Keep-Alive", "max=" + std::to_string(max));
      }
      return Reply::json(R"({"id":"o"})").with_header("Keep-Alive", "timeout=5, max=" + std::to_string(max));
    });
    const http::Client client = bound_client(server, 6, 2);
    for (int i = 0; i < 10; ++i) {
      auto placed = testkit::block_on(runtime, client.send(post("/orders")));
      ASSERT_TRUE(placed && *placed) << i << ": " << (placed ? placed->error().text() : "");
      EXPECT_EQ((*placed)->status, 200);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);  // each once
    for (const auto& r : requests) EXPECT_LE(r.on_connection, c.takes);
    if (c.takes >= 10) {
      EXPECT_EQ(requests.back().on_connection, 10u);
    }
  }
}

// Sends the request `times` times, each once the one before is answered.
async::Task<std::vector<http::Result>> one_after_another(http::Client client, http::Request request, int times) {
  std::vector<http::Result> answers;
  for (int i = 0; i < times; ++i) {
    auto answered = co_await client.send(request);
    answers.push_back(std::move(answered));
  }
  co_return answers;
}

// Orders and reads from several callers at once, each sending its next as soon as the last is
// answered, on a host that takes one request a connection: an answer that says so and the start
// of another caller's request cross on the client's thread, where curl would hand that request the
// connection just answered. An order still goes out once, on a connection of its own; a read the
// host closes on is sent again, as every read is.
TEST(HttpHostBound, OrdersAtOnceNeverGoOnAConnectionItsHostSaidIsDone) {
  FakeServer server;
  auto one_a_connection = [](std::string body) {
    return [body = std::move(body)](const testkit::RecordedRequest& r) {
      if (r.on_connection > 1) return Reply::close_connection();
      return Reply::json(body).with_header("Keep-Alive", "timeout=5, max=1");
    };
  };
  server.route("POST", "/orders", one_a_connection(R"({"id":"o"})"));
  server.route("GET", "/orders", one_a_connection("[]"));
  const http::Client orders = bound_client(server, 6, 2);
  const http::Client reads = bound_client(server, 6, 2);
  async::Runtime runtime;
  constexpr int kCallers = 8, kEach = 12;
  std::vector<async::JoinHandle<std::vector<http::Result>>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(runtime.spawn(i % 4 != 3 ? one_after_another(orders, post("/orders"), kEach)
                                               : one_after_another(reads, http::Request::get("/orders"), kEach)));
  }
  for (auto& each : callers) {
    auto answers = each.join_blocking();
    ASSERT_TRUE(answers);
    for (const auto& answered : *answers) {
      ASSERT_TRUE(answered) << answered.error().text();
      EXPECT_EQ(answered->status, 200);
    }
  }
  std::size_t posts = 0;
  for (const auto& r : server.requests()) {
    if (r.method != "POST") continue;
    ++posts;
    EXPECT_EQ(r.on_connection, 1u);
  }
  EXPECT_EQ(posts, static_cast<std::size_t>(kCallers / 4 * 3 * kEach));
}

}  // namespace
