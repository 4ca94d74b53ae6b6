// End to end: the tool bridge of the real executable under a small handle limit. Declared bodies
// past the limit get their 413 whatever their size, and idle connections that never send a head,
// or whose body never ends, leave the AI tool's own requests and the application's file writes
// working; floods of pipelined requests that are never read, from this user or another, leave the
// tool's ping answered at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/ai_fixtures.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_support.hpp"

namespace kova::app::ai {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

// A connection to the loopback port; -1 when it cannot be made. Reads and writes give up after
// 20 seconds.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Sends the bytes (a server that refuses may stop reading early) and reads until the server
// closes or the read gives up. With `answer_arrived`, also when the kernel received the first
// bytes of the answer (the system clock, in ns; 0 where it did not tell), however late this
// thread read them.
std::string round_trip(std::uint16_t port, const std::string& bytes, std::int64_t* answer_arrived = nullptr) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  const int on = 1;
  if (answer_arrived) {
    *answer_arrived = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[4096];
  for (;;) {
    iovec part{chunk, sizeof chunk};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n <= 0) break;
    if (answer_arrived && answer.empty()) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at{};
          std::memcpy(&at, CMSG_DATA(c), sizeof at);
          *answer_arrived = std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
        }
      }
    }
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string post(const std::string& auth, std::string_view length, std::string_view body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::string(length) +
         "\r\n\r\n" + std::string(body);
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> out;
    words >> out.first >> out.second;
    return out;
  }
  return {};
}

// The sockets a process holds open.
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    n += fs::read_symlink(entry.path(), link_error).string().starts_with("socket:");
  }
  return n;
}

// This process's own limit of open files, for one test.
struct OwnLimit {
  rlimit saved{};
  OwnLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~OwnLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  bool set_soft(rlim_t soft) {
    rlimit wanted = saved;
    wanted.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
  }
};

// The application with an AI session open, given 1,024 handles in all once it is ready; the
// bridge's port and the session's Authorization value as the tool was told them.
struct LimitedApp {
  OwnLimit own;
  ts::TempDir machine{"kova-bridge-limits"};
  std::optional<ts::HeadlessApp> kova;
  std::uint16_t port = 0;
  std::string auth;

  // A fatal failure or a skip returns early: the caller looks for them. `tight`: the application
  // has 1,024 handles once it is ready; otherwise what it was given.
  void start(bool tight = true) {
    // The test holds more than a thousand connections of its own, and the application starts
    // below its hard limit.
    if (own.saved.rlim_max != RLIM_INFINITY && own.saved.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files is too low";
    const fs::path bin = machine.path() / "bin";
    fs::create_directories(bin);
    fs::create_directories(machine.path() / "home");
    fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / "claude", bin / "claude");
    ai_test::write_file(bin / "npm", "#!/bin/sh\necho 'npm ERR! offline' >&2\nexit 1\n", true);

    ASSERT_TRUE(own.set_soft(1024));
    kova.emplace(ts::HeadlessOptions{.env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                             {"HOME", (machine.path() / "home").string()},
                                             {"KOVA_STANDIN_LOG", (machine.path() / "standin.log").string()}}});
    ASSERT_TRUE(own.set_soft(own.saved.rlim_max));
    ASSERT_TRUE(kova->wait_ready());
    // The application raised its soft limit to the hard one it was given.
    const auto [soft, hard] = open_file_limits(kova->pid());
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, "1024");
    // From here on it has 1,024 handles in all.
    const rlimit few{1024, 1024};
    if (tight) {
      ASSERT_EQ(::prlimit(kova->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    }

    auto started = kova->call(
        "ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude","conversationId":"c1"},"events":{"$channel":21}})");
    ASSERT_TRUE(started.ok) << started.line;
    ASSERT_EQ(kova->wait_channel(21, 1, std::chrono::seconds(20)).size(), 1u);
    std::ifstream log(machine.path() / "standin.log");
    std::string line;
    std::getline(log, line);
    const json::Value config = json::parse(json::parse(line)->find("config")->as_string()).value();
    const json::Value* server = config.find("mcpServers")->find("kova");
    const std::string url = server->find("url")->as_string();
    auth = server->find("headers")->find("Authorization")->as_string();
    const std::string authority = url.substr(url.rfind(':') + 1);
    std::from_chars(authority.data(), authority.data() + authority.size(), port);
    ASSERT_NE(port, 0);
  }
};

TEST(AiBridgeE2E, LargeBodiesAndIdleConnectionsUnderAHandleLimit) {
  LimitedApp app;
  app.start();
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  ts::HeadlessApp& kova = *app.kova;
  const std::uint16_t port = app.port;
  const std::string& auth = app.auth;

  // The sockets of the application before any connection to the bridge.
  const std::size_t sockets_before = open_sockets(kova.pid());

  // The body limit, declared and sent.
  std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  padded.resize(65'536, ' ');
  const std::string at_limit = round_trip(port, post(auth, "65536", padded));
  EXPECT_TRUE(at_limit.starts_with("HTTP/1.1 200")) << at_limit.substr(0, 200);
  EXPECT_TRUE(at_limit.ends_with(R"({"id":1,"jsonrpc":"2.0","result":{}})")) << at_limit;
  for (std::string_view length : {"65537", "1048577", "1000000000000000"}) {
    SCOPED_TRACE(length);
    const std::string refused = round_trip(port, post(auth, length, ""));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\nrequest too large")) << refused;
  }

  // The application's side of those connections closes a moment after the client saw the end.
  EXPECT_TRUE(testkit::wait_until([&] { return open_sockets(kova.pid()) <= sockets_before; }, std::chrono::seconds(5)));

  // 1,200 connections that never send a head, all held open by this side. The application keeps
  // at most 256 of them waiting, so it has handles left for its files and for the tool.
  std::vector<int> idle;
  for (int i = 0; i < 1200; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  ASSERT_TRUE(testkit::wait_until([&] { return open_sockets(kova.pid()) >= sockets_before + 256; }, std::chrono::seconds(5)));
  auto created = kova.call("quant_create_project", R"({"name":"Alpha"})");
  EXPECT_TRUE(created.ok) << created.line;
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const std::string ping = round_trip(port, post(auth, std::to_string(body.size()), body));
  EXPECT_TRUE(ping.starts_with("HTTP/1.1 200")) << ping;
  EXPECT_TRUE(ping.ends_with(R"({"id":7,"jsonrpc":"2.0","result":{}})")) << ping;
  // The application's side of a connection it closed goes a moment after this side saw the end.
  EXPECT_TRUE(testkit::wait_until([&] { return open_sockets(kova.pid()) <= sockets_before + 256 + 64; },
                                  std::chrono::seconds(5)))
      << open_sockets(kova.pid());
  for (int fd : idle) ::close(fd);

  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The descriptors a process holds open.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
}

// A field of /proc/<pid>/status in bytes ("VmHWM").
long long status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size())) * 1024;  // kB
  }
  return 0;
}

// Nanoseconds the calling thread has waited for a processor while it could run.
long long own_processor_wait() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long on_processor = 0, waited = 0;
  return stat >> on_processor >> waited ? waited : 0;
}

// From its making, what the calling thread and the one thread of the process that waited most
// waited for a processor, in ms: an answer goes through one of the process's threads at a time,
// and the others' waits are not its own.
class ProcessorWaits {
 public:
  explicit ProcessorWaits(pid_t pid)
      : pid_(pid), before_(testkit::processor_waits(pid)), own_(own_processor_wait()) {}
  double ms() const {
    long long most = 0;
    for (const auto& [tid, ns] : testkit::processor_waits(pid_)) {
      if (const auto it = before_.find(tid); it != before_.end()) most = std::max(most, ns - it->second);
    }
    return static_cast<double>(most + own_processor_wait() - own_) / 1e6;
  }

 private:
  pid_t pid_;
  std::map<pid_t, long long> before_;
  long long own_;
};

// Clients without the token that send complete heads and never read their answers nor close, for
// up to 8 s of flood (8,000 connections at the most, all held open here): each is closed on the
// application's side as soon as its 401 is out, so the application stays under 600
// descriptors, and the tool's own pings, sent all along, are answered at once. The flood pauses
// every half second until all it sent is answered, and a ping in that gap is the control: the
// same machine, as busy, with nothing of the flood ahead or beside it. A ping's time is counted
// without what the pinging thread and the application's thread that waited most waited for a
// processor in it: on two busy cores the flood's own work and the other tests' hold the
// processors for tens of milliseconds at a time, which is the machine's business, not the
// refused clients' cost.
TEST(AiBridgeE2E, RefusedClientsThatNeverCloseCostNoHandles) {
  LimitedApp app;
  if (app.own.saved.rlim_max != RLIM_INFINITY && app.own.saved.rlim_max < 10'000) {
    GTEST_SKIP() << "the hard limit of open files is too low for the flood";
  }
  app.start(false);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  ts::HeadlessApp& kova = *app.kova;
  const long long hwm_before = status_bytes(kova.pid(), "VmHWM");

  struct Held : std::vector<int> {
    ~Held() {
      for (int fd : *this) ::close(fd);
    }
  } flood;
  // The flooder's turns: a gap opens once the flood sent so far is answered, and closes once the
  // control ping has been taken in it.
  std::mutex turns;
  std::condition_variable turned;
  bool flooding = true;
  bool in_gap = false;
  bool control_taken = false;
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  std::thread flooder([&] {
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::seconds(8);
    auto paced_from = clock::now();
    std::size_t paced_count = 0;
    auto next_gap = paced_from + std::chrono::milliseconds(500);
    std::size_t answered = 0;  // the flood's connections before this one have their 401
    // Waits for the answer of the oldest connection not yet answered, up to 100 ms.
    const auto take_answer = [&] {
      pollfd ready{flood[answered], POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) ++answered;
    };
    while (flood.size() < 8000 && clock::now() < end) {
      if (clock::now() >= next_gap) {
        const auto gap_start = clock::now();
        const auto drain_by = gap_start + std::chrono::seconds(20);
        while (answered < flood.size() && clock::now() < drain_by) take_answer();
        std::unique_lock lock(turns);
        in_gap = true;
        turned.notify_all();
        turned.wait_for(lock, std::chrono::seconds(20), [&] { return control_taken; });
        in_gap = false;
        control_taken = false;
        lock.unlock();
        // The gap is not flood time, and the pace starts again after it.
        end += clock::now() - gap_start;
        paced_from = clock::now();
        paced_count = flood.size();
        next_gap = paced_from + std::chrono::milliseconds(500);
        continue;
      }
      // 1,800 a second, as many as a client that also writes its heads one by one brings, and no
      // more than 64 ahead of the answers: the flood tests what the answered ones cost, not how
      // long a connection waits behind thousands in the system's queue of those not yet taken.
      if (clock::now() < paced_from + (flood.size() - paced_count) * std::chrono::microseconds(555)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (flood.size() - answered >= 64) {
        take_answer();
        continue;
      }
      const int fd = connect_to(app.port);
      if (fd < 0) break;
      flood.push_back(fd);
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    std::lock_guard lock(turns);
    flooding = false;
    turned.notify_all();
  });
  std::size_t most_descriptors = 0;
  std::vector<double> pings;     // ms, sent during the flood
  std::vector<double> controls;  // ms, sent in its gaps
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  double waited_in_pings = 0;
  const auto ping = [&] {
    most_descriptors = std::max(most_descriptors, open_descriptors(kova.pid()));
    const ProcessorWaits waits(kova.pid());
    const auto sent = std::chrono::steady_clock::now();
    const std::string answer = round_trip(app.port, post(app.auth, std::to_string(body.size()), body));
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_TRUE(answer.ends_with(R"({"id":7,"jsonrpc":"2.0","result":{}})")) << answer;
    const double waited = waits.ms();
    waited_in_pings += std::min(waited, took);
    return took - std::min(waited, took);
  };
  for (std::unique_lock lock(turns); flooding;) {
    const bool gap = turned.wait_for(lock, std::chrono::milliseconds(100), [&] { return (in_gap && !control_taken) || !flooding; });
    if (!flooding) break;
    lock.unlock();
    if (gap) {
      controls.push_back(ping());
      lock.lock();
      control_taken = true;
      turned.notify_all();
    } else {
      pings.push_back(ping());
      lock.lock();
    }
  }
  flooder.join();
  most_descriptors = std::max(most_descriptors, open_descriptors(kova.pid()));
  ASSERT_FALSE(pings.empty());
  ASSERT_FALSE(controls.empty());
  std::sort(pings.begin(), pings.end());
  std::sort(controls.begin(), controls.end());
  const double median = pings[pings.size() / 2];
  const double control = controls[controls.size() / 2];
  const long long hwm_after = status_bytes(kova.pid(), "VmHWM");
  std::cout << flood.size() << " connections; at most " << most_descriptors << " descriptors; VmHWM "
            << (hwm_before >> 20) << " -> " << (hwm_after >> 20) << " MiB; ping median " << median << " ms, slowest "
            << pings.back() << " ms; in the gaps median " << control << " ms of " << controls.size()
            << "; left out of the pings, " << waited_in_pings << " ms of waiting for a processor\n";
  EXPECT_GT(flood.size(), 1000u);
  EXPECT_LT(most_descriptors, 600u);
  // At once: the flood ahead of a ping is at most 64 answers that cost next to nothing, so the
  // ping takes a few times what it takes in the gaps, however busy the machine is.
  EXPECT_LT(median, 10.0 * std::max(control, 1.0));
  EXPECT_LT(pings.back(), 2000.0);
  // The refused ones were answered, and closed on the application's side.
  char answer[64] = {};
  ASSERT_GT(::recv(flood.front(), answer, sizeof answer - 1, 0), 0);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 401")) << answer;

  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The tool's own session turn: the text it answers with, once the turn has ended.
std::string tool_turn_text(ts::HeadlessApp& kova, std::uint64_t channel) {
  std::string text;
  for (int n = 0; n < 64; ++n) {
    auto events = kova.wait_channel(channel, 1, std::chrono::seconds(20));
    if (events.empty()) break;
    const std::string kind = events.front().find("kind")->as_string();
    if (kind == "textDelta") text += events.front().find("text")->as_string();
    if (kind == "turnFinished" || kind == "died") break;
  }
  return text;
}

// More connections whose body never ends than the application has handles: it keeps at most 256
// of them inside a request, so the tool's own session still reaches the bridge and the
// application's file writes work.
TEST(AiBridgeE2E, StalledBodiesUnderAHandleLimit) {
  LimitedApp app;
  app.start();
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  ts::HeadlessApp& kova = *app.kova;
  ASSERT_TRUE(kova.call("quant_create_project", R"({"name":"Alpha"})").ok);

  const std::size_t sockets_before = open_sockets(kova.pid());
  const std::string stalled = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + app.auth +
                              "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\":";
  struct Held : std::vector<int> {
    ~Held() {
      for (int fd : *this) ::close(fd);
    }
  } held;
  for (int i = 0; i < 1500; ++i) {
    const int fd = connect_to(app.port);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    ASSERT_EQ(::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stalled.size())) << i;
  }
  // Every connection was taken in and the ones past the bound closed again, well within the wait
  // a body is given between two reads.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::size_t closed = 0;
        for (int fd : held) {
          pollfd ready{fd, POLLIN, 0};
          closed += ::poll(&ready, 1, 0) > 0;
        }
        return closed >= held.size() - 256;
      },
      std::chrono::seconds(8)));
  // The application's side of a connection it closed goes a moment after this side saw the end.
  EXPECT_TRUE(testkit::wait_until([&] { return open_sockets(kova.pid()) <= sockets_before + 256 + 64; },
                                  std::chrono::seconds(5)))
      << open_sockets(kova.pid());

  auto saved = kova.call("quant_save_project_file", R"({"project":"Alpha","path":"main.py","code":"x = 1\n"})");
  EXPECT_TRUE(saved.ok) << saved.line;
  ASSERT_TRUE(kova.call("ai_send_message", R"({"request":{"widgetId":"w1","text":"tools","context":null}})").ok);
  EXPECT_TRUE(tool_turn_text(kova, 21).starts_with("23 tools: quote,")) << kova.err().substr(0, 2000);

  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}


// The processor time a process has spent so far, its own and the system's on its behalf.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return {};
  // From the third field on: the command's name before it is in brackets and may hold blanks.
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

constexpr int flood_connections = 300;

// Opens the flood's connections, each sending as much of the heads as goes without waiting, none
// ever reading; answers how many it opened. System calls only, so that a child forked from this
// threaded process may run it.
int open_flood(std::uint16_t port, const std::string& heads, int* fds) {
  int opened = 0;
  for (; opened < flood_connections; ++opened) {
    const int fd = connect_to(port);
    if (fd < 0) break;
    fds[opened] = fd;
    for (std::size_t sent = 0; sent < heads.size();) {
      const ssize_t n = ::send(fd, heads.data() + sent, heads.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  return opened;
}

// The monotonic clock in nanoseconds, the clock std::chrono::steady_clock reads. A system call
// only, as above.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// When a flood's connections had their first answers (monotonic ns): half of them, and all.
struct Answered {
  std::int64_t half = -1;
  std::int64_t all = -1;  // -1: some never had one
};

// Waits until every connection has something to read (its first answer, or its end), up to 20 s.
// System calls only, as above.
Answered all_answered_at(const int* fds, int count) {
  std::array<pollfd, flood_connections> waiting{};
  int left = 0;
  for (int i = 0; i < count; ++i) waiting[static_cast<std::size_t>(left++)] = pollfd{fds[i], POLLIN, 0};
  const std::int64_t give_up = monotonic_ns() + 20'000'000'000;
  Answered out;
  std::int64_t last = monotonic_ns();
  while (left > 0) {
    if (out.half < 0 && 2 * left <= count) out.half = last;
    const std::int64_t now = monotonic_ns();
    if (now >= give_up) return out;
    const int wait_ms = static_cast<int>((give_up - now) / 1'000'000) + 1;
    if (::poll(waiting.data(), static_cast<nfds_t>(left), wait_ms) < 0) return out;
    last = monotonic_ns();
    int kept = 0;
    for (int i = 0; i < left; ++i) {
      const pollfd& one = waiting[static_cast<std::size_t>(i)];
      if (one.revents == 0) waiting[static_cast<std::size_t>(kept++)] = pollfd{one.fd, POLLIN, 0};
    }
    left = kept;
  }
  if (out.half < 0) out.half = last;
  out.all = last;
  return out;
}

// The answers a connection receives until the application closes it (or 20 s pass). System
// calls only, as above.
int answers_until_closed(int fd) {
  constexpr char status_line[] = "HTTP/1.1 ";
  constexpr std::size_t keep = sizeof status_line - 2;  // a status line cut between two reads
  char chunk[16384];
  std::size_t held = 0;
  int answers = 0;
  for (ssize_t n; (n = ::recv(fd, chunk + held, sizeof chunk - held, 0)) > 0;) {
    const std::size_t size = held + static_cast<std::size_t>(n);
    const char* at = chunk;
    while ((at = static_cast<const char*>(::memmem(at, size - static_cast<std::size_t>(at - chunk), status_line,
                                                     sizeof status_line - 1))) != nullptr) {
      ++answers;
      at += sizeof status_line - 1;
    }
    held = std::min(keep, size);
    std::memmove(chunk, chunk + size - held, held);
  }
  return answers;
}

// The flood's connections of this process or of a child that runs as another user, held open
// until it ends.
class Flood {
 public:
  // uid 0: this process's own user.
  Flood(std::uint16_t port, const std::string& heads, uid_t as_user = 0) {
    if (as_user == 0) {
      opened_ = open_flood(port, heads, fds_.data());
      return;
    }
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(as_user) != 0 || ::setuid(as_user) != 0) ::_exit(2);
      const int opened = open_flood(port, heads, fds_.data());
      (void)!::write(ready[1], &opened, sizeof opened);
      const Answered answered = all_answered_at(fds_.data(), opened);
      (void)!::write(ready[1], &answered, sizeof answered);
      const int answers = opened > 0 ? answers_until_closed(fds_[0]) : 0;
      (void)!::write(ready[1], &answers, sizeof answers);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    reports_ = ready[0];
    if (child_ < 0 || ::read(reports_, &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
  }
  ~Flood() {
    if (child_ > 0) {
      ::close(release_);
      int status = 0;
      ::waitpid(child_, &status, 0);
    } else if (child_ < 0 && release_ >= 0) {
      ::close(release_);
    }
    if (reports_ >= 0) ::close(reports_);
    for (int i = 0; child_ <= 0 && i < opened_; ++i) ::close(fds_[static_cast<std::size_t>(i)]);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int opened() const { return opened_; }
  // When the flood's connections had their first answers. Waited for here, or by the child of
  // another user's flood; asked once.
  Answered answered_at() const {
    if (child_ < 0) return all_answered_at(fds_.data(), opened_);
    Answered at;
    if (::read(reports_, &at, sizeof at) != sizeof at) return {};
    return at;
  }
  // The bytes of answers that this process's own flood holds unread, in all.
  std::int64_t unread_bytes() const {
    std::int64_t total = 0;
    for (int i = 0; i < opened_; ++i) {
      int n = 0;
      if (::ioctl(fds_[static_cast<std::size_t>(i)], FIONREAD, &n) == 0) total += n;
    }
    return total;
  }
  // The answers the first connection of another user's flood received until it was closed; -1
  // when the child could not tell. Asked after answered_at.
  int answers_on_the_first() const {
    int answers = -1;
    if (child_ <= 0 || ::read(reports_, &answers, sizeof answers) != sizeof answers) return -1;
    return answers;
  }
  // A connection of this process's own flood.
  int fd(int i) const { return fds_[static_cast<std::size_t>(i)]; }
  // How many of this process's own flood's connections last received data after the moment (the
  // system clock, in ns), by the kernel's own account of each connection's last receipt (in ms);
  // -1 where it does not tell.
  int receiving_after(std::int64_t moment) const {
    int later = 0;
    for (int i = 0; i < opened_; ++i) {
      tcp_info info{};
      socklen_t size = sizeof info;
      const std::int64_t now = realtime_ns();
      if (::getsockopt(fds_[static_cast<std::size_t>(i)], IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
      later += now - std::int64_t{info.tcpi_last_data_recv} * 1'000'000 > moment;
    }
    return later;
  }

 private:
  std::array<int, flood_connections> fds_{};
  int opened_ = 0;
  pid_t child_ = -1;
  int release_ = -1;
  int reports_ = -1;
};

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What a connection receives until the application closes it (or 20 s pass), or until it holds
// that many answers.
std::string read_answers(int fd, std::size_t enough = SIZE_MAX) {
  std::string got;
  char chunk[16384];
  for (ssize_t n; count_of(got, "HTTP/1.1 ") < enough && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// What one flood cost: the tool's ping sent right behind it, and the application's processor
// time from the flood's start until it has settled. The controls, in the same run: when half the
// flood's connections, and when all of them, had their first answer, from the flood's start as
// the ping's answer and on the same clock. Half the flood is fewer connections than the places of
// those waiting for a head, so no wait for a place can hold it.
struct FloodFigures {
  double ping_ms = 0;  // the ping's round trip
  double ping_done_ms = 0;
  double flood_half_answered_ms = -1;
  double flood_answered_ms = -1;  // -1: some connection of the flood never had an answer
  // What the application's thread that waited most and the pinging thread waited for a processor
  // from the flood's start to the ping's answer: a busy machine's, not the application's, time.
  double waited_ms = 0;
  std::string ping;
  std::chrono::milliseconds cpu{};
  // Of this process's own flood: the bytes of answers it held when the ping's answer was read, and
  // once the application had settled; and how many of its connections still received answers
  // after the ping was sent, and after its answer had come in (-1: not told).
  std::int64_t flood_bytes_at_ping = 0;
  std::int64_t flood_bytes = 0;
  int flood_receiving_after_ping_sent = -1;
  int flood_receiving_after_ping = -1;
};

FloodFigures measure_flood(LimitedApp& app, const std::string& heads, const std::function<void(Flood&)>& check,
                           uid_t as_user = 0) {
  ts::HeadlessApp& kova = *app.kova;
  const std::size_t sockets_before = open_sockets(kova.pid());
  const auto cpu_before = cpu_time(kova.pid());
  FloodFigures out;
  {
    const ProcessorWaits waits(kova.pid());
    const std::int64_t start = monotonic_ns();
    Flood flood(app.port, heads, as_user);
    EXPECT_EQ(flood.opened(), flood_connections);
    Answered answered;
    std::thread waiter([&] { answered = flood.answered_at(); });
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    const std::int64_t sent = monotonic_ns();
    std::int64_t ping_arrived = 0;
    const std::int64_t ping_sent = realtime_ns();
    out.ping = round_trip(app.port, post(app.auth, std::to_string(body.size()), body), &ping_arrived);
    const std::int64_t done = monotonic_ns();
    out.waited_ms = waits.ms();
    out.flood_bytes_at_ping = flood.unread_bytes();
    waiter.join();
    out.ping_ms = static_cast<double>(done - sent) / 1e6;
    out.ping_done_ms = static_cast<double>(done - start) / 1e6;
    const auto since_start = [&](std::int64_t at) { return at < 0 ? -1.0 : static_cast<double>(at - start) / 1e6; };
    out.flood_half_answered_ms = since_start(answered.half);
    out.flood_answered_ms = since_start(answered.all);
    // Settled: under 20 ms of processor time in half a second.
    auto last = cpu_time(kova.pid());
    auto since = std::chrono::steady_clock::now();
    testkit::wait_until(
        [&] {
          if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(500)) return false;
          const auto now = cpu_time(kova.pid());
          if (now - last < std::chrono::milliseconds(20)) return true;
          last = now;
          since = std::chrono::steady_clock::now();
          return false;
        },
        std::chrono::seconds(60));
    out.cpu = last - cpu_before;
    out.flood_bytes = flood.unread_bytes();
    if (ping_arrived > 0) {
      out.flood_receiving_after_ping_sent = flood.receiving_after(ping_sent);
      out.flood_receiving_after_ping = flood.receiving_after(ping_arrived);
    }
    check(flood);
  }
  EXPECT_TRUE(testkit::wait_until([&] { return open_sockets(kova.pid()) <= sockets_before; }, std::chrono::seconds(15)))
      << open_sockets(kova.pid());
  return out;
}

// The ping behind a flood was answered at once: right after the flood's own first answers, which
// it follows by no more than a few turns, however long the machine takes to carry the flood; and
// within a few times what the first half of the flood took, which no wait for a place can hold.
// A flood kept open was still being answered, when the ping's answer came in, on most of the
// connections that were still being answered when it was sent (by the kernel's times, not when
// this thread, which a busy machine can hold, sent it or read its answer): the ping waited
// behind no connection's pipelined requests. The ping's time leaves out what the application and the
// pinging thread waited for a processor: two busy cores can hold them for a second, and the
// flood's own answers behind them.
void expect_held_by_no_one(const std::string& name, const FloodFigures& figures, bool kept_open) {
  std::cout << name << ": ping " << figures.ping_ms << " ms, answered " << figures.ping_done_ms
            << " ms into the flood, whose connections had their first answers at " << figures.flood_half_answered_ms
            << " ms (half) and " << figures.flood_answered_ms << " ms (all); application's processor time "
            << figures.cpu.count() << " ms; " << figures.waited_ms << " ms of waiting for a processor left out";
  if (kept_open) {
    std::cout << "; flood's answers when the ping's was read " << figures.flood_bytes_at_ping << " of "
              << figures.flood_bytes << " bytes; of the " << flood_connections << " connections, "
              << figures.flood_receiving_after_ping_sent << " were answered after the ping was sent and "
              << figures.flood_receiving_after_ping << " after its answer came in";
  }
  std::cout << "\n";
  EXPECT_TRUE(figures.ping.ends_with(R"({"id":7,"jsonrpc":"2.0","result":{}})")) << figures.ping.substr(0, 200);
  ASSERT_GE(figures.flood_answered_ms, 0.0) << "a connection of the flood had no answer";
  const double ping_done = std::max(figures.ping_done_ms - figures.waited_ms, 0.0);
  EXPECT_LT(ping_done, 2.0 * std::max(figures.flood_answered_ms, 10.0));
  EXPECT_LT(ping_done, 4.0 * std::max(figures.flood_half_answered_ms, 10.0));
  if (kept_open) {
    ASSERT_GE(figures.flood_receiving_after_ping, 0) << "the kernel told no times of receipt";
    // A flood already answered in full when the ping went out (a thread held that long) tells
    // nothing of the ping's wait.
    if (figures.flood_receiving_after_ping_sent > 0) {
      EXPECT_GT(2 * figures.flood_receiving_after_ping, figures.flood_receiving_after_ping_sent);
    }
  }
}

// Heads answered at once, repeated up to 256 KiB.
std::string pipelined(const std::vector<std::string>& heads) {
  std::string out;
  while (out.size() < (256u << 10)) {
    for (const auto& head : heads) out += head;
  }
  return out;
}

std::string head(std::string_view method, std::string_view target, const std::string& auth = {}) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  if (!auth.empty()) out += "Authorization: " + auth + "\r\n";
  return out + "\r\n";
}

// 300 connections that pipeline bodiless heads answered at the head and never read their answers.
// Without the token each is answered once and closed; with it, each connection's heads take
// their turns behind the others'. Either way the tool's ping, sent right behind the flood, is
// answered at once.
TEST(AiBridgeE2E, PipelinedHeadsThatAreNeverReadHoldNoOneElse) {
  LimitedApp app;
  app.start(false);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  struct Case {
    const char* name;
    std::string heads;
    const char* status;  // the one answer of a refused connection; empty: kept open
  };
  const std::vector<Case> cases = {
      {"GET without the token", pipelined({head("GET", "/mcp")}), "HTTP/1.1 405"},
      {"other path without the token", pipelined({head("POST", "/nope")}), "HTTP/1.1 404"},
      {"with the token", pipelined({head("GET", "/mcp", app.auth), head("POST", "/nope", app.auth)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto figures = measure_flood(app, c.heads, [&](Flood& flood) {
      // A connection kept open is read no further than its first few answers.
      const bool refused = *c.status != '\0';
      const std::string first = read_answers(flood.fd(0), refused ? SIZE_MAX : 3);
      const std::string last = read_answers(flood.fd(flood.opened() - 1), refused ? SIZE_MAX : 3);
      if (refused) {
        for (const auto* got : {&first, &last}) {
          EXPECT_TRUE(got->starts_with(c.status)) << got->substr(0, 200);
          EXPECT_EQ(count_of(*got, "HTTP/1.1 "), 1u);
        }
      } else {
        // Kept open and answered in order, 405 and 404 by turns.
        EXPECT_TRUE(first.starts_with("HTTP/1.1 405")) << first.substr(0, 200);
        EXPECT_GT(count_of(first, "HTTP/1.1 404"), 1u);
      }
    });
    expect_held_by_no_one(c.name, figures, *c.status == '\0');
  }

  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
}

// The same from another user of the machine, who cannot know the token: possible only where the
// test may take another user's identity.
TEST(AiBridgeE2E, PipelinedHeadsFromAnotherUserHoldNoOneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  LimitedApp app;
  app.start(false);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  constexpr uid_t nobody = 65534;
  const auto figures = measure_flood(
      app, pipelined({head("GET", "/mcp"), head("POST", "/nope")}),
      [](Flood& flood) { EXPECT_EQ(flood.answers_on_the_first(), 1); }, nobody);
  expect_held_by_no_one("another user", figures, false);

  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::ai

