// A Yahoo stand-in for tests: the HTTPS loopback fake, a runtime on a manual clock, and the
// library's clients pointed at the fake.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::yfinance::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline testkit::Reply fixture_reply(const std::string& name, int status = 200) {
  auto reply = testkit::Reply::json(fixture(name));
  reply.status = status;
  return reply;
}

class YahooFake {
 public:
  // The wall clock starts at `wall` (RFC 3339); monotonic time moves only with advance().
  explicit YahooFake(std::string_view wall = "2024-03-05T23:30:00Z")
      : clock_(std::make_shared<async::ManualClock>(kova::timetext::parse_rfc3339(wall).value())),
        runtime_(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock_}) {}

  testkit::FakeServer& server() { return server_; }
  async::ManualClock& clock() { return *clock_; }
  async::Runtime& runtime() { return runtime_; }

  YahooEndpoints endpoints() const {
    const auto base = server_.base_url();
    return YahooEndpoints{base, base, base, base};
  }
  clients::ClientEnvironment environment() const { return clients::ClientEnvironment{server_.ca_pem()}; }
  YahooClient client() const {
    return YahooClient{zirurur_http_client(environment()).value(), endpoints()};
  }
  YahooSession session() const {
    return YahooSession::create(clients::yahoo_quote_summary(), endpoints(), environment()).value();
  }

  // A cookie page and a crumb endpoint that work.
  void serve_session(std::string crumb = "crumb-1") {
    server_.route("GET", "/", testkit::Reply::text("ok").with_header("Set-Cookie", "A=1; Path=/; Secure"));
    server_.route("GET", "/v1/test/getcrumb", testkit::Reply::text(std::move(crumb)));
  }

  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    auto result = kova::testkit::block_on(runtime_, std::move(task), where);
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  testkit::FakeServer server_{testkit::ServerOptions{.tls = true}};
  std::shared_ptr<async::ManualClock> clock_;
  async::Runtime runtime_;
};

}  // namespace kova::provider::yfinance::testing
