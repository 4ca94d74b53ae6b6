// The server task and the token registry: tokens, the listening line, failed binds and accepts.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "bridge_fixture.hpp"
#include "kova/log/log.hpp"

namespace kova::mcp::testing {
namespace {

TEST(TokenRegistry, MakesDistinctHexTokensAndKeepsOnePerWidget) {
  TokenRegistry tokens;
  std::set<std::string> made;
  for (int i = 0; i < 50; ++i) {
    std::string t = tokens.register_token("w" + std::to_string(i));
    ASSERT_EQ(t.size(), 64u);
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    made.insert(t);
  }
  EXPECT_EQ(made.size(), 50u);
  EXPECT_EQ(tokens.size(), 50u);
  const std::string first = *made.begin();
  const std::string widget = *tokens.find_registered(first);
  const std::string replacement = tokens.register_token(widget);
  EXPECT_EQ(tokens.find_registered(first), std::nullopt);
  EXPECT_EQ(tokens.find_registered(replacement), widget);
  EXPECT_EQ(tokens.size(), 50u);
  EXPECT_TRUE(tokens.revoke(widget));
  EXPECT_EQ(tokens.find_registered(replacement), std::nullopt);
  EXPECT_EQ(tokens.find_registered(""), std::nullopt);
}

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }
  std::shared_ptr<BridgeState> make_state() {
    auto state = std::make_shared<BridgeState>();
    state->tool_handler = tools.handler();
    return state;
  }
  FakeTools tools;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(ServerTest, LogsTheListeningLineAndFailsABindWithTheSystemsText) {
  log::Capture capture;
  auto first = Server::start(runtime, make_state());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(capture.lines(log_target),
            std::vector<std::string>{fmt::format("ai bridge listening on 127.0.0.1:{}", (*first)->port())});
  EXPECT_EQ((*first)->endpoint(), fmt::format("http://127.0.0.1:{}/mcp", (*first)->port()));

  auto taken = Server::start(runtime, make_state(), ServerOptions{.port = (*first)->port()});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("could not open a loopback port for the AI bridge: ")) << taken.error();
  EXPECT_GT(taken.error().size(), std::string_view("could not open a loopback port for the AI bridge: ").size());
  EXPECT_EQ(capture.lines(log_target).size(), 1u);

  auto again = Server::start(runtime, make_state());
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->port(), (*first)->port());
}

TEST_F(ServerTest, AClientThatClosesAtOnceIsNoWarning) {
  log::Capture capture;
  auto state = make_state();
  auto server = Server::start(runtime, state);
  ASSERT_TRUE(server);
  { RawConnection dropped((*server)->port()); }
  const std::string token = state->sessions.register_token("w");
  RawConnection next((*server)->port());
  next.send(request("POST", "/mcp", "Bearer " + token, R"({"id":1,"method":"ping"})"));
  ASSERT_TRUE(next.read());
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.level, log::Level::Warn) << record.line;
  }
}

// A head must come within the wait of the connection's opening or of its last answer; once a
// head is in, its body has a wait of its own.
TEST_F(ServerTest, AHeadMustComeInTime) {
  using namespace std::chrono_literals;
  auto state = make_state();
  auto server = Server::start(runtime, state, ServerOptions{.head_wait = 300ms});
  ASSERT_TRUE(server);
  const std::string token = state->sessions.register_token("w");
  const std::string ping = R"({"id":1,"method":"ping"})";

  RawConnection silent((*server)->port());
  RawConnection partial((*server)->port());
  partial.send("POST /mcp HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(silent.closed_within(10s));
  EXPECT_TRUE(partial.closed_within(10s));

  // Answered, then idle: closed one wait after the answer.
  RawConnection answered((*server)->port());
  answered.send(request("POST", "/mcp", "Bearer " + token, ping));
  auto first = answered.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  EXPECT_TRUE(answered.closed_within(10s));

  // A slow body after a whole head is still read and answered.
  RawConnection slow((*server)->port());
  const std::string whole = request("POST", "/mcp", "Bearer " + token, ping);
  const std::size_t head_end = whole.find("\r\n\r\n") + 4;
  slow.send(whole.substr(0, head_end));
  EXPECT_FALSE(slow.closed_within(600ms));
  slow.send(whole.substr(head_end));
  auto late = slow.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200u);
}

// Past the bound of connections waiting for a head, each new one closes the one that has waited
// longest; the others, and a client with a request, are served.
TEST_F(ServerTest, OnlySoManyConnectionsWaitForAHead) {
  using namespace std::chrono_literals;
  auto state = make_state();
  auto server = Server::start(runtime, state, ServerOptions{.head_waits = 8});
  ASSERT_TRUE(server);
  const std::string token = state->sessions.register_token("w");
  const std::string ping = request("POST", "/mcp", "Bearer " + token, R"({"id":1,"method":"ping"})");

  // Four that were answered, and so wait again from then: the oldest waiters (in an order of
  // their own: each waits again only once its answer is out).
  std::vector<std::unique_ptr<RawConnection>> old;
  for (int i = 0; i < 4; ++i) {
    old.push_back(std::make_unique<RawConnection>((*server)->port()));
    old.back()->send(ping);
    ASSERT_TRUE(old.back()->read());
  }
  ASSERT_TRUE(eventually([&] { return (*server)->outside_a_request() == 4; }));
  // Four more fill the list, one after the other; the four after them close the old ones.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConnection>((*server)->port()));
    if (i < 4) {
      ASSERT_TRUE(eventually([&] { return (*server)->outside_a_request() == 5 + i; }));
    }
  }
  for (auto& c : old) EXPECT_TRUE(c->closed_within(10s));
  EXPECT_EQ((*server)->outside_a_request(), 8u);
  for (auto& c : idle) EXPECT_FALSE(c->closed_within(1ms));

  // A client with a request is served; while it waited, the longest-waiting idle one made room.
  RawConnection client((*server)->port());
  client.send(ping);
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_TRUE(idle.front()->closed_within(10s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed_within(1ms)) << i;
}

// A body must keep arriving: a pause longer than the wait between two reads ends the request
// as unreadable, however short the body's whole time.
TEST_F(ServerTest, ABodyMustKeepArriving) {
  using namespace std::chrono_literals;
  auto state = make_state();
  auto server = Server::start(runtime, state, ServerOptions{.body_wait = 400ms});
  ASSERT_TRUE(server);
  const std::string token = state->sessions.register_token("w");
  const std::string whole = request("POST", "/mcp", "Bearer " + token, R"({"id":1,"method":"ping"})");
  const std::size_t head_end = whole.find("\r\n\r\n") + 4;

  // A byte at a time, each within the wait: read and answered, though the whole body takes
  // several waits.
  RawConnection trickle((*server)->port());
  trickle.send(whole.substr(0, head_end));
  for (std::size_t i = head_end; i < whole.size(); ++i) {
    std::this_thread::sleep_for(100ms);
    trickle.send(whole.substr(i, 1));
  }
  auto answered = trickle.read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200u);
  EXPECT_EQ(answered->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  // Stalled after a part of its body, or before any of it: refused and closed.
  for (std::size_t sent : {head_end, head_end + 5}) {
    SCOPED_TRACE(sent);
    RawConnection stalled((*server)->port());
    stalled.send(whole.substr(0, sent));
    auto refused = stalled.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    EXPECT_EQ(refused->body, "unreadable body: the body stopped arriving");
    EXPECT_TRUE(stalled.closed_within(10s));
  }
  EXPECT_TRUE(eventually([&] { return (*server)->inside_a_request() == 0; }));
}

// Past the bound of connections inside a request, each new request closes the one that has been
// inside longest, whether its body is stalled or its tool is still running; the tool's task is
// stopped with it, and a client with a whole request is served.
TEST_F(ServerTest, OnlySoManyConnectionsAreInsideARequest) {
  using namespace std::chrono_literals;
  auto state = make_state();
  auto server = Server::start(runtime, state, ServerOptions{.requests = 4});
  ASSERT_TRUE(server);
  const std::string token = state->sessions.register_token("w");
  const std::string ping = request("POST", "/mcp", "Bearer " + token, R"({"id":1,"method":"ping"})");
  const std::string stalled_head = ping.substr(0, ping.find("\r\n\r\n") + 4);
  const std::string slow_call =
      request("POST", "/mcp", "Bearer " + token, R"({"id":2,"method":"tools/call","params":{"name":"news"}})");

  // A tool call that does not end, then three bodies that never come: four inside.
  RawConnection slow((*server)->port());
  slow.send(slow_call);
  ASSERT_TRUE(eventually([&] { return tools.slow_waiting.load() == 1; }));
  std::vector<std::unique_ptr<RawConnection>> stalled;
  auto add_stalled = [&](std::size_t inside) {
    stalled.push_back(std::make_unique<RawConnection>((*server)->port()));
    stalled.back()->send(stalled_head);
    return eventually([&] { return (*server)->inside_a_request() == inside; });
  };
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(add_stalled(2 + i));
  EXPECT_FALSE(slow.closed_within(1ms));

  // The fifth closes the oldest: the tool call, unanswered.
  stalled.push_back(std::make_unique<RawConnection>((*server)->port()));
  stalled.back()->send(stalled_head);
  EXPECT_TRUE(slow.closed_within(10s));
  EXPECT_EQ((*server)->inside_a_request(), 4u);
  for (auto& c : stalled) EXPECT_FALSE(c->closed_within(1ms));

  // A whole request is answered; on its way in it closed the oldest stalled body.
  RawConnection client((*server)->port());
  client.send(ping);
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_TRUE(stalled.front()->closed_within(10s));
  for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i]->closed_within(1ms)) << i;
  EXPECT_LE((*server)->inside_a_request(), 4u);
  // The tool's task was stopped with its connection, not left to run.
  EXPECT_TRUE(eventually([&] { return tools.slow_ended.load() == 1; }));
}

// A peer that sends requests and never reads an answer: small segments and a small receive
// window, so that a few hundred answers fill what the connection holds, and a sending end that
// never blocks.
class Stranger {
 public:
  // The requests are the caller's, kept for as long as the stranger.
  Stranger(std::uint16_t port, std::string_view requests) : socket_(io_) {
    socket_.open(tcp::v4());
    const int segment = 536;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket_.non_blocking(true);
    requests_ = requests;
    send_more();
  }
  // Sends what has room of the requests not yet sent.
  void send_more() {
    beast::error_code ignored;
    sent_ += socket_.write_some(asio::buffer(requests_.substr(sent_)), ignored);
  }
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string_view requests_;
  std::size_t sent_ = 0;
};

// Requests without the token are answered at their head and never enter a request: 300
// connections that pipeline them and never read their answers leave a client's call alone.
TEST_F(ServerTest, TrafficWithoutTheTokenNeverClosesACall) {
  using namespace std::chrono_literals;
  auto state = make_state();
  auto server = Server::start(runtime, state);
  ASSERT_TRUE(server);
  const std::string token = state->sessions.register_token("w");
  RawConnection slow((*server)->port());
  slow.send(request("POST", "/mcp", "Bearer " + token, R"({"id":2,"method":"tools/call","params":{"name":"news"}})"));
  ASSERT_TRUE(eventually([&] { return tools.slow_waiting.load() == 1; }));

  // Without a token, with a wrong one, with the right one and a blank after it.
  std::string pipelined;
  for (const auto* auth : {"", "Authorization: Bearer wrong\r\n", "Authorization: Bearer\r\n"}) {
    for (int i = 0; i < 400; ++i) pipelined += fmt::format("POST /mcp HTTP/1.1\r\n{}\r\n", auth);
  }
  pipelined += fmt::format("POST /mcp HTTP/1.1\r\nAuthorization: Bearer {} \r\n\r\n", token);
  std::vector<std::unique_ptr<Stranger>> strangers;
  for (int i = 0; i < 300; ++i) strangers.push_back(std::make_unique<Stranger>((*server)->port(), pipelined));
  // Each was answered (or, past the bound of head waits, closed), none of it read.
  for (auto& c : strangers) ASSERT_TRUE(c->readable_within(10s));
  EXPECT_LE((*server)->inside_a_request(), 1u);
  EXPECT_FALSE(slow.closed_within(1ms));
  tools.release_slow = true;
  auto answer = slow.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_NE(answer->body.find("slow done"), std::string::npos) << answer->body;

  // One such request is answered with 401 and its connection closed; the rest is never answered.
  RawConnection stranger((*server)->port());
  stranger.send(pipelined);
  auto refused = stranger.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_FALSE(stranger.read());
}

// An answer must be taken in time: a peer with the token that pipelines requests and never reads
// is closed once the answers fill the connection, whether they were given at the head or once
// the request's body was in.
TEST_F(ServerTest, AnAnswerMustBeTakenInTime) {
  using namespace std::chrono_literals;
  auto state = make_state();
  auto server = Server::start(runtime, state, ServerOptions{.refusal_wait = 300ms, .answer_wait = 300ms});
  ASSERT_TRUE(server);
  const std::string bearer = "Bearer " + state->sessions.register_token("w");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"answered at the head", request("GET", "/mcp", bearer)},
      {"answered from the body", request("POST", "/mcp", bearer, R"({"id":1,"method":"ping"})")},
  };
  for (const auto& [name, one] : cases) {
    SCOPED_TRACE(name);
    log::Capture capture;
    log::set_level(log::Level::Debug);
    // Answered one after the other and kept open, until the answers fill what the connection
    // holds.
    std::string pipelined;
    for (int i = 0; i < 2000; ++i) pipelined += one;
    Stranger stranger((*server)->port(), pipelined);
    const bool closed = eventually([&] {
      stranger.send_more();
      const auto lines = capture.lines(log_target);
      return std::ranges::find(lines, "ai bridge connection ended: the answer was not read in time") != lines.end();
    });
    log::set_level(log::Level::Info);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(eventually([&] { return (*server)->outside_a_request() == 0 && (*server)->inside_a_request() == 0; }));
  }
}

// The sockets this process holds open (the test's clients and the server's side alike).
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    n += std::filesystem::read_symlink(entry.path(), link_error).string().starts_with("socket:");
  }
  return n;
}

// Peers that are answered and never read or close: without the token (answered at the head,
// their body never sent), or with it and a body that stops arriving (answered once it has). The
// server's side of a refused one closes as soon as its answer is out, and those that linger
// after an answer are bounded with the idle ones: however many such peers there are, the
// server never holds more than its two bounds of sockets.
TEST_F(ServerTest, AnsweredPeersThatNeverCloseAreBounded) {
  using namespace std::chrono_literals;
  auto state = make_state();
  auto server = Server::start(runtime, state, ServerOptions{.head_waits = 8, .body_wait = 100ms, .requests = 8});
  ASSERT_TRUE(server);
  const std::string token = state->sessions.register_token("w");
  const std::string stalled_head =
      "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Length: 100\r\n\r\n{{\"id\":";
  struct Case {
    const char* name;
    std::string head;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"no token", fmt::format(fmt::runtime(stalled_head), "wrong"), 401u},
      {"stalled body", fmt::format(fmt::runtime(stalled_head), token), 400u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener and what is left of the case before (closing, perhaps, while this one runs).
    const auto before = static_cast<long long>(open_sockets());
    std::vector<std::unique_ptr<RawConnection>> peers;
    long long most = 0;  // the server's side, at its largest
    // In waves that the bound of those inside can hold, each wave's answers read before the next.
    for (int wave = 0; wave < 25; ++wave) {
      for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<RawConnection>((*server)->port()));
        peers.back()->send(c.head);
      }
      for (std::size_t i = peers.size() - 8; i < peers.size(); ++i) {
        auto answer = peers[i]->read();
        ASSERT_TRUE(answer) << wave << " " << i;
        EXPECT_EQ(answer->status, c.status);
      }
      most = std::max(most, static_cast<long long>(open_sockets()) - before - static_cast<long long>(peers.size()));
    }
    // Eight outside a request, eight inside, and a few between their accept and their list.
    EXPECT_LE(most, 8 + 8 + 4);
    // A client with the token is still served.
    RawConnection client((*server)->port());
    client.send(request("POST", "/mcp", "Bearer " + token, R"({"id":1,"method":"ping"})"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
  }
}

// A real accept failure: every descriptor is taken when a connection arrives.
TEST_F(ServerTest, KeepsAcceptingAfterAFailedAccept) {
  log::Capture capture;
  auto state = make_state();
  auto server = Server::start(runtime, state);
  ASSERT_TRUE(server);
  const std::string token = state->sessions.register_token("w");

  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // the holes below the limit
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), (*server)->port()));
  const bool failed = eventually([&] {
    for (const auto& line : capture.lines(log_target)) {
      if (line.starts_with("ai bridge accept failed: ")) return true;
    }
    return false;
  });
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failed);
  for (const auto& record : capture.records()) {
    if (record.line.starts_with("ai bridge accept failed: ")) {
      EXPECT_EQ(record.level, log::Level::Warn);
    }
  }
  const std::string raw = request("POST", "/mcp", "Bearer " + token, R"({"id":1,"method":"ping"})");
  asio::write(client, asio::buffer(raw));
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(client, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace kova::mcp::testing
