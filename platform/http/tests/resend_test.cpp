// A request the server may have carried out is sent once: it goes on a kept-alive connection when
// there is one, and a host that reads it and resets or closes the connection gets one copy,
// whether the connection was new or reused. A request that may be resent (a GET) is still sent
// again when its reused connection dies unanswered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

using namespace std::chrono_literals;
using namespace kova;
using testkit::FakeServer;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

// A copy that came on a connection used before is reset, one that opened its connection is
// answered: the host of a kept-alive connection that died while the request was on it.
Reply reset_when_reused(const RecordedRequest& r) {
  return r.on_connection > 1 ? Reply::reset_connection() : Reply::text("done");
}

Reply reset_always(const RecordedRequest&) { return Reply::reset_connection(); }
Reply close_always(const RecordedRequest&) { return Reply::close_connection(); }

std::vector<RecordedRequest> copies_of(const FakeServer& server, std::string_view path) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

TEST(HttpResend, ARequestThatMayNotBeResentGoesOutOnceWhateverTheConnection) {
  struct Case {
    const char* name;
    http::Method method;
    std::optional<bool> resend_allowed;
    bool warm;  // an answered GET first leaves a kept-alive connection to reuse
    bool tls;
    testkit::Handler host;
    std::size_t copies;
    bool answered;
  };
  const Case cases[] = {
      {"POST, fresh", http::Method::Post, std::nullopt, false, false, reset_always, 1, false},
      {"POST, fresh, closed unanswered", http::Method::Post, std::nullopt, false, false, close_always, 1, false},
      {"POST on a kept-alive connection", http::Method::Post, std::nullopt, true, false, reset_always, 1, false},
      // Where libcurl would write a second copy on a new connection, which the host would answer.
      {"POST on a kept-alive connection that dies", http::Method::Post, std::nullopt, true, false,
       reset_when_reused, 1, false},
      {"POST on a kept-alive connection closed unanswered", http::Method::Post, std::nullopt, true, false,
       close_always, 1, false},
      {"DELETE, fresh", http::Method::Delete, std::nullopt, false, false, reset_always, 1, false},
      {"DELETE on a kept-alive connection", http::Method::Delete, std::nullopt, true, false, reset_always, 1, false},
      {"DELETE on a kept-alive connection that dies", http::Method::Delete, std::nullopt, true, false,
       reset_when_reused, 1, false},
      {"PATCH on a kept-alive connection", http::Method::Patch, std::nullopt, true, false, reset_always, 1, false},
      {"PUT on a kept-alive connection", http::Method::Put, std::nullopt, true, false, reset_always, 1, false},
      {"GET marked not resendable", http::Method::Get, false, true, false, reset_always, 1, false},
      // What the transport does with a request that may be resent: a second copy on a new
      // connection, answered there.
      {"GET on a kept-alive connection that dies", http::Method::Get, std::nullopt, true, false, reset_when_reused, 2,
       true},
      {"POST marked resendable, on a connection that dies", http::Method::Post, true, true, false, reset_when_reused, 2,
       true},
      // Alpaca is reached over TLS: the same there.
      {"POST on a kept-alive TLS connection", http::Method::Post, std::nullopt, true, true, reset_always, 1, false},
      {"POST on a kept-alive TLS connection that dies", http::Method::Post, std::nullopt, true, true,
       reset_when_reused, 1, false},
      {"POST on a kept-alive TLS connection closed unanswered", http::Method::Post, std::nullopt, true, true,
       close_always, 1, false},
      {"GET on a kept-alive TLS connection that dies", http::Method::Get, std::nullopt, true, true,
       reset_when_reused, 2, true},
  };
  async::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({.tls = c.tls});
    server.route("GET", "/warm", Reply::text("warm"));
    server.route("*", "/act", c.host);
    auto builder = http::Client::builder().base_url(server.base_url()).timeout(10s);
    if (c.tls) builder.ca_pem(server.ca_pem());
    auto client = builder.build();
    ASSERT_TRUE(client);
    if (c.warm) {
      auto warm = testkit::block_on(runtime, client->get("/warm"));
      ASSERT_TRUE(warm && *warm && (*warm)->status == 200);
    }
    http::Request request;
    request.method = c.method;
    request.url = "/act";
    if (c.method != http::Method::Get && c.method != http::Method::Delete) request.body = R"({"qty":"1"})";
    request.resend_allowed = c.resend_allowed;
    auto sent = testkit::block_on(runtime, client->send(std::move(request)));
    ASSERT_TRUE(sent);
    const auto copies = copies_of(server, "/act");
    EXPECT_EQ(copies.size(), c.copies);
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies[0].method, http::method_text(c.method));
    if (c.warm) {
      // On the kept-alive connection, no handshake of its own.
      EXPECT_EQ(copies[0].connection, 1u);
      EXPECT_EQ(copies[0].on_connection, 2u);
    }
    if (c.answered) {
      ASSERT_TRUE(*sent) << sent->error().text();
      EXPECT_EQ((*sent)->body, "done");
    } else {
      ASSERT_FALSE(*sent);
      EXPECT_EQ(sent->error().kind, http::ErrorKind::Transfer) << sent->error().text();
      EXPECT_TRUE(sent->error().sent);
      EXPECT_FALSE(sent->error().in_body);
    }
    EXPECT_EQ(client->active_transfers(), 0u);
  }
}

// Requests that may not be resent go one after another on one kept-alive connection, with the
// lookups between them; one the host closed while it was idle is seen as closed before it is
// used, and the next request goes out once, on a new connection, and is answered there.
TEST(HttpResend, RequestsThatMayNotBeResentShareTheKeptConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    FakeServer server({.tls = tls});
    server.route("POST", "/act", Reply::text("done"));
    server.route("DELETE", "/act", Reply::text("gone"));
    server.route("GET", "/look", Reply::text("seen"));
    auto builder = http::Client::builder().base_url(server.base_url()).timeout(10s);
    if (tls) builder.ca_pem(server.ca_pem());
    auto client = builder.build();
    ASSERT_TRUE(client);
    async::Runtime runtime;
    auto act = [&](http::Method method) {
      http::Request request;
      request.method = method;
      request.url = "/act";
      if (method == http::Method::Post) request.body = R"({"qty":"1"})";
      auto sent = testkit::block_on(runtime, client->send(std::move(request)));
      ASSERT_TRUE(sent);
      ASSERT_TRUE(*sent) << sent->error().text();
      EXPECT_EQ((*sent)->body, method == http::Method::Post ? "done" : "gone");
    };
    for (int i = 0; i < 3; ++i) {
      act(http::Method::Post);
      auto looked = testkit::block_on(runtime, client->get("/look"));
      ASSERT_TRUE(looked && *looked);
      act(http::Method::Delete);
    }
    EXPECT_EQ(server.accepted_connections(), 1u);
    for (const auto method : {http::Method::Post, http::Method::Delete}) {
      SCOPED_TRACE(http::method_text(method));
      server.close_idle_connections();
      const std::size_t before = server.request_count();
      const std::size_t opened = server.accepted_connections();
      act(method);
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), before + 1);  // once, never a copy on the closed connection
      EXPECT_EQ(server.accepted_connections(), opened + 1);
      EXPECT_EQ(requests.back().connection, opened + 1);
      EXPECT_EQ(requests.back().on_connection, 1u);
    }
  }
}

TEST(HttpResend, OnlyGetAndHeadMayBeResentUnlessTheRequestSays) {
  http::Request r;
  for (auto [method, resendable] : {std::pair{http::Method::Get, true}, {http::Method::Head, true},
                                    {http::Method::Post, false}, {http::Method::Put, false},
                                    {http::Method::Patch, false}, {http::Method::Delete, false}}) {
    r.method = method;
    r.resend_allowed.reset();
    EXPECT_EQ(http::may_resend(r), resendable) << http::method_text(method);
    r.resend_allowed = !resendable;
    EXPECT_EQ(http::may_resend(r), !resendable) << http::method_text(method);
  }
}

// A host on a socket of its own that reads the request head (saying 100 Continue when asked to
// and `say_continue`) and `body_bytes` of the body, then resets the connection (no answer byte):
// a host that died while the body was on its way.
class ResetInsideTheBody {
 public:
  ResetInsideTheBody(std::size_t body_bytes, bool say_continue) : body_bytes_(body_bytes), say_continue_(say_continue) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // the body cannot hide in the host's buffers
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResetInsideTheBody() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/act"; }
  bool head_read() const { return head_read_.load(); }

 private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string got;
    char buf[1024];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos || got.size() < head_end + 4 + body_bytes_) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        head_read_ = true;
        if (say_continue_ && got.find("100-continue") != std::string::npos) {
          static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          ::send(c, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
        }
      }
    }
    const linger reset{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t body_bytes_;
  bool say_continue_;
  std::atomic<bool> head_read_{false};
  std::thread thread_;
};

// A request whose body had not all gone out when the connection broke never reached its host
// whole, so the host cannot have acted on it: the failure says it was not sent.
TEST(HttpResend, ABodyCutByAResetWasNotSent) {
  // Bodies past what the kernel's send buffer can take (4 MiB at most), so the connection breaks
  // while the client still writes.
  constexpr std::size_t kBody = 12u << 20;
  struct Case {
    const char* name;
    std::size_t read_of_body;
    bool say_continue;
  };
  const Case cases[] = {
      {"the head only, after 100 Continue", 0, true},
      {"part of the body, after 100 Continue", 200'000, true},
      {"part of the body, sent without waiting for 100 Continue", 200'000, false},
  };
  async::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInsideTheBody host(c.read_of_body, c.say_continue);
    auto client = http::Client::builder().timeout(10s).build();
    ASSERT_TRUE(client);
    auto sent = testkit::block_on(runtime, client->send(http::Request::post(host.url(), std::string(kBody, 'x'),
                                                                            "application/octet-stream")));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_TRUE(host.head_read());
    EXPECT_NE(sent->error().kind, http::ErrorKind::TimedOut) << sent->error().text();
    EXPECT_FALSE(sent->error().sent) << sent->error().text();
    EXPECT_FALSE(sent->error().in_body);
  }
}

}  // namespace
