// End to end: the line in front of the page readers. Slow hosts, each a loopback address of its
// own, hold only their own share of the fetches: a good host's pages are read beside them, and
// every slow one is answered; many large pages asked at once keep the waiting files and kova's
// memory within their bounds, with a temporary folder or without one; reads that wait cost few
// descriptors, so that the rest of the application does not run short under a desktop's
// descriptor limit; reads piped in before the end of input are read.
//
// The floods are small here; KOVA_FLOOD_SCALE=10 gives 41 slow hosts, 40 slow pages of one host,
// 1,000 large pages at once and 1,000 waiting reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "news/news_read_e2e_support.hpp"

namespace kova::app::news_line_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

int flood_scale() {
  const char* v = std::getenv("KOVA_FLOOD_SCALE");
  const int scale = v ? std::atoi(v) : 1;
  return std::clamp(scale, 1, 20);
}
bool full_size() { return flood_scale() >= 10; }

constexpr std::string_view kBusy = "the page reader is busy; ask for that page again";
constexpr std::string_view kUnreachable = "that publisher could not be reached";

enum class Slowness {
  Trickle,  // the answer one byte a second
  Stall,    // its head, then nothing
  Silent,   // takes the request and says nothing
};

// Hosts of their own on 127.0.0.2, 127.0.0.3, ...: each takes its requests and answers slower
// than a fetch may take.
class SlowHosts {
 public:
  explicit SlowHosts(const std::vector<Slowness>& kinds) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(0x7f000002u + static_cast<std::uint32_t>(i));
      socklen_t size = sizeof address;
      const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                         ::listen(fd, 512) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
      EXPECT_TRUE(bound) << "127.0.0." << 2 + i;
      hosts_.push_back({fd, kinds[i],
                        "http://127.0.0." + std::to_string(2 + i) + ":" + std::to_string(ntohs(address.sin_port))});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowHosts() {
    done_ = true;
    thread_.join();
    for (const auto& host : hosts_) ::close(host.fd);
  }
  SlowHosts(const SlowHosts&) = delete;
  SlowHosts& operator=(const SlowHosts&) = delete;

  std::string url(std::size_t host, std::string_view path) const { return hosts_[host].base + std::string(path); }
  std::size_t size() const { return hosts_.size(); }

 private:
  struct Host {
    int fd;
    Slowness kind;
    std::string base;
  };
  struct Connection {
    int fd;
    Slowness kind;
    std::size_t sent = 0;
    Clock::time_point next;
  };

  void run() {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4096\r\n\r\n" +
                               ordinary_page("Slow") + std::string(4096, ' ');
    const std::size_t head = answer.find("\r\n\r\n") + 4;
    std::vector<Connection> open;
    while (!done_) {
      std::vector<pollfd> fds;
      for (const auto& host : hosts_) fds.push_back({host.fd, POLLIN, 0});
      for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
      (void)::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        for (int fd; (fd = ::accept4(hosts_[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          open.push_back({fd, hosts_[i].kind, 0, Clock::now()});
        }
      }
      for (std::size_t i = 0; i < open.size(); ++i) {
        if ((fds[hosts_.size() + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char sink[4096];
        const ssize_t got = ::read(open[i].fd, sink, sizeof sink);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(open[i].fd);
          open[i].fd = -1;
        }
      }
      std::erase_if(open, [](const Connection& c) { return c.fd < 0; });
      const auto now = Clock::now();
      for (auto& c : open) {
        if (c.kind == Slowness::Stall && c.sent == 0) {
          c.sent = static_cast<std::size_t>(std::max<ssize_t>(0, ::send(c.fd, answer.data(), head, MSG_NOSIGNAL)));
        } else if (c.kind == Slowness::Trickle && now >= c.next && c.sent < answer.size()) {
          if (::send(c.fd, answer.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
          c.next = now + std::chrono::seconds(1);
        }
      }
    }
    for (const auto& c : open) ::close(c.fd);
  }

  std::vector<Host> hosts_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What the application holds while it runs, the most seen at once: its descriptors and the bytes
// of the deleted files among them in the temporary folder (the frames that wait). A file being
// written elsewhere (a store's temporary, made without a name in its own folder) is no frame.
class Holdings {
 public:
  explicit Holdings(pid_t pid)
      : watcher_([this, pid, folder = temporary_folder()] {
          while (!done_) {
            std::size_t descriptors = 0, spooled = 0;
            std::error_code ec;
            const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
            // The pass is no snapshot: a frame that ends after it was counted and one begun at a
            // later descriptor would both be counted. A pass is kept only if every file it counted
            // is still open at its descriptor when it ends.
            std::vector<std::pair<std::filesystem::path, ino_t>> counted;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
              ++descriptors;
              std::error_code link_ec;
              const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
              struct stat st {};
              if (target.ends_with(" (deleted)") && std::filesystem::path(target).parent_path() == folder &&
                  ::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                spooled += static_cast<std::size_t>(st.st_size);
                counted.emplace_back(entry.path(), st.st_ino);
              }
            }
            const bool steady = std::ranges::all_of(counted, [](const auto& file) {
              struct stat st {};
              return ::stat(file.first.c_str(), &st) == 0 && st.st_ino == file.second;
            });
            descriptors_ = std::max(descriptors_.load(), descriptors);
            if (steady) spooled_ = std::max(spooled_.load(), spooled);
            resident_ = std::max(resident_.load(), status_bytes(pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Holdings() { stop(); }
  void stop() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  std::size_t descriptors() const { return descriptors_; }
  // The folder the application's frames wait in: the one it inherits, as the test's own.
  static std::filesystem::path temporary_folder() {
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec);
    std::filesystem::path normal = ec ? std::filesystem::path("/tmp") : folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
  }
  std::size_t spooled() const { return spooled_; }
  long long resident() const { return resident_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> descriptors_{0}, spooled_{0};
  std::atomic<long long> resident_{0};
  std::thread watcher_;
};

std::size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The good host: ordinary pages and pages of the body cap's size, each address its own page.
// A feed of three stories of its own for every other address (the default feeds among them),
// the first with a long text: half a MiB, a feed that waits for its reader in a file.
std::string feed_of(const std::string& path) {
  static const std::string long_text = repeated("Its text goes on. ", 30'000);
  std::string feed = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Wire</title>)";
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    feed += "<item><title>Story " + n + " of " + path + "</title><link>https://wire.example" + path + "/" + n +
            "</link><description>" + (i == 0 ? long_text : std::string("Its text.")) +
            "</description><pubDate>Fri, 02 Jan 2026 1" + n + ":00:00 GMT</pubDate></item>";
  }
  return feed + "</channel></rss>";
}

// The slow pages hold their readers without working (HoldingReader).
struct LineHost : HoldingReader, ReadingHost {
  explicit LineHost(std::map<std::string, std::string> env = {}, std::map<std::string, std::string> endpoints = {})
      : ReadingHost(/*tls=*/false, std::move(env), std::move(endpoints), &holding) {
    // Later routes win: the feeds first.
    server.route("GET", "/*", [](const testkit::RecordedRequest& r) {
      return Reply::text(feed_of(r.path), "application/rss+xml");
    });
    server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
    server.route("GET", "/story-*", [](const testkit::RecordedRequest& r) {
      return Reply::text(ordinary_page(r.path), "text/html");
    });
    auto large = std::make_shared<const std::string>(large_page());
    server.route("GET", "/large-*", [large](const testkit::RecordedRequest&) { return Reply::text(*large, "text/html"); });
    server.route("GET", "/slow", Reply::text(slow_page(), "text/html"));
  }
  std::string args_of(const std::string& url) const { return R"({"request":{"url":")" + url + R"("}})"; }
  void send_url(std::uint64_t id, const std::string& url) {
    kova.send(R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"get_news_article","args":)" +
              args_of(url) + "}");
  }
};

class NewsFetchLine : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// The slow pages asked at once, then ordinary pages of the good host from 0.5 s on, one every 2 s
// (or `every`): every ordinary page is read long before a slow fetch could have let it through
// (12 s), and every slow one is answered. The answers, with their times from their asking.
struct BesideSlow {
  std::map<std::uint64_t, TimedAnswer> ordinary, slow;
};

BesideSlow read_beside_slow(LineHost& host, const std::vector<std::string>& slow_urls, int ordinary,
                            std::chrono::milliseconds every = std::chrono::milliseconds(2000)) {
  std::map<std::uint64_t, Clock::time_point> sent;
  for (std::size_t i = 0; i < slow_urls.size(); ++i) {
    sent[100 + i] = Clock::now();
    host.send_url(100 + i, slow_urls[i]);
  }
  const auto started = Clock::now();
  BesideSlow out;
  int asked = 0;
  while (out.ordinary.size() + out.slow.size() < slow_urls.size() + static_cast<std::size_t>(ordinary)) {
    if (asked < ordinary && Clock::now() >= started + std::chrono::milliseconds(500) + every * asked) {
      const std::uint64_t id = 10'000 + static_cast<std::uint64_t>(asked);
      sent[id] = Clock::now();
      host.send_url(id, host.page_url("/story-" + std::to_string(asked)));
      ++asked;
    }
    auto got = host.answers_of_any(sent, std::chrono::milliseconds(50));
    if (!got) {
      if (seconds_since(started) > 120) break;
      continue;
    }
    (got->first >= 10'000 ? out.ordinary : out.slow).insert_or_assign(got->first, std::move(got->second));
  }
  return out;
}

// The answers' texts and how many of each, for the figures.
std::string tally_of(const std::map<std::string, int>& messages) {
  std::string tally;
  for (const auto& [message, n] : messages) tally += " " + std::to_string(n) + " \"" + message + "\";";
  return tally;
}

void check_beside_slow(const BesideSlow& answers, std::size_t slow_count, int ordinary, const char* what) {
  EXPECT_EQ(answers.ordinary.size(), static_cast<std::size_t>(ordinary));
  EXPECT_EQ(answers.slow.size(), slow_count);
  double ordinary_worst = 0, slow_worst = 0;
  std::map<std::string, int> slow_messages;
  for (const auto& [id, a] : answers.ordinary) {
    EXPECT_TRUE(is_read(a)) << a.answer.line.substr(0, 300);
    // Well before one slow fetch's 12 s: it waited behind none.
    EXPECT_LT(a.seconds, 11.0) << id;
    ordinary_worst = std::max(ordinary_worst, a.seconds);
  }
  for (const auto& [id, a] : answers.slow) {
    EXPECT_FALSE(a.answer.ok) << a.answer.line.substr(0, 300);
    EXPECT_LT(a.seconds, 60.0) << id;
    slow_worst = std::max(slow_worst, a.seconds);
    ++slow_messages[message_of(a)];
  }
  const std::string tally = tally_of(slow_messages);
  std::printf("[ figures  ] %s: %d ordinary pages, the worst read in %.2f s; %zu slow ones, the last answered in "
              "%.2f s:%s\n",
              what, ordinary, ordinary_worst, slow_count, slow_worst, tally.c_str());
}

// Hosts that trickle, stall or stay silent, each an address of its own, and 12 ordinary pages of
// the good host asked meanwhile.
TEST_F(NewsFetchLine, SlowHostsHoldOnlyTheirOwnShareOfTheFetches) {
  const std::size_t count = full_size() ? 41 : 11;
  std::vector<Slowness> kinds;
  for (std::size_t i = 0; i < count; ++i) {
    kinds.push_back(i % 11 < 5 ? Slowness::Trickle : i % 11 < 10 ? Slowness::Stall : Slowness::Silent);
  }
  SlowHosts slow(kinds);
  LineHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back(slow.url(i, "/slow-story"));
  const auto answers = read_beside_slow(host, urls, 12);
  check_beside_slow(answers, count, 12, (std::to_string(count) + " slow hosts").c_str());
}

// Many slow pages of one host: that host's own share of the fetches runs, the rest of its pages
// wait up to 30 s and are answered busy; the good host's pages are read meanwhile.
TEST_F(NewsFetchLine, ManySlowPagesOfOneHostWaitOnlyForEachOther) {
  SlowHosts slow({Slowness::Trickle});
  LineHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  const std::size_t count = full_size() ? 40 : 20;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back(slow.url(0, "/slow-" + std::to_string(i)));
  const auto answers = read_beside_slow(host, urls, 12);
  check_beside_slow(answers, count, 12, (std::to_string(count) + " slow pages of one host").c_str());
  std::size_t busy = 0;
  for (const auto& [id, a] : answers.slow) {
    const std::string message = message_of(a);
    EXPECT_TRUE(message == kBusy || message == kUnreachable) << a.answer.line;
    busy += message == kBusy;
  }
  // Four at a time, 12 s each: not all of them had their fetch within 30 s.
  EXPECT_GT(busy, 0u);
}

// Stalled pages of `hosts` hosts asked at once, `each` of every host in turn, then a page of the
// good host every second, `good` of them: every good page is read, however full the line. The
// stalled pages are each answered busy (past the line, displaced, or after their wait) or that
// their publisher could not be reached (their fetch's own clock).
void read_beside_a_full_line(std::size_t hosts, std::size_t each, int good, const char* what) {
  SlowHosts slow(std::vector<Slowness>(hosts, Slowness::Stall));
  LineHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  std::vector<std::string> urls;
  for (std::size_t h = 0; h < hosts; ++h) {
    for (std::size_t i = 0; i < each; ++i) urls.push_back(slow.url(h, "/stalled-" + std::to_string(i)));
  }
  const std::size_t stalled = urls.size();
  const auto answers = read_beside_slow(host, urls, good, std::chrono::milliseconds(1000));
  const auto& good_answers = answers.ordinary;
  const auto& stalled_answers = answers.slow;
  const auto busy_at_once = std::ranges::count_if(stalled_answers, [](const auto& entry) {
    return message_of(entry.second) == kBusy && entry.second.seconds < 1.0;
  });
  ASSERT_EQ(good_answers.size(), static_cast<std::size_t>(good));
  EXPECT_EQ(stalled_answers.size(), stalled);
  double worst = 0;
  for (const auto& [good_id, a] : good_answers) {
    EXPECT_TRUE(is_read(a)) << a.answer.line.substr(0, 300);
    worst = std::max(worst, a.seconds);
  }
  std::map<std::string, int> messages;
  for (const auto& [stalled_id, a] : stalled_answers) {
    const std::string message = message_of(a);
    EXPECT_TRUE(message == kBusy || message == kUnreachable) << a.answer.line.substr(0, 300);
    ++messages[message];
  }
  const std::string tally = tally_of(messages);
  std::printf("[ figures  ] %s: %d good pages, all read, the worst in %.2f s; %zu stalled pages, %td answered busy "
              "within a second of their asking:%s\n",
              what, good, worst, stalled, busy_at_once, tally.c_str());
}

// One host's stalled pages fill the line; the good host's pages take places of that host's newest
// and are read.
TEST_F(NewsFetchLine, OneHostsStalledPagesKeepNoOtherHostOutOfTheLine) {
  read_beside_a_full_line(1, 300, 10, "300 stalled pages of one host");
}

// Many hosts share the full line; a page of another host still has a place.
TEST_F(NewsFetchLine, ManyHostsShareTheLine) {
  const std::size_t hosts = full_size() ? 10 : 3;
  read_beside_a_full_line(hosts, full_size() ? 300 : 100, 3,
                          (std::to_string(hosts) + " hosts of stalled pages").c_str());
}

// Pages of the body cap's size asked at once, every one its own address: each is read or answered
// busy (within 30 s of its asking, with a margin for a loaded machine), the files that wait hold at
// most 256 MiB at any moment, kova's peak stays within 32 MiB of its idle figure.
void read_large_pages_at_once(LineHost& host, int total, const char* what) {
  Holdings holdings(host.kova.pid());
  std::map<std::uint64_t, Clock::time_point> sent;
  const auto started = Clock::now();
  for (int i = 0; i < total; ++i) {
    sent[1000 + static_cast<std::uint64_t>(i)] = Clock::now();
    host.send_url(1000 + static_cast<std::uint64_t>(i), host.page_url("/large-" + std::to_string(i)));
  }
  const auto answers = host.answers_of(sent);
  const double all = seconds_since(started);
  holdings.stop();
  ASSERT_EQ(answers.size(), sent.size()) << host.kova.err().substr(0, 4000);
  std::size_t read = 0, busy = 0;
  double busy_worst = 0;
  for (const auto& [id, a] : answers) {
    if (is_read(a)) {
      ++read;
      continue;
    }
    EXPECT_EQ(message_of(a), kBusy) << a.answer.line.substr(0, 300);
    ++busy;
    busy_worst = std::max(busy_worst, a.seconds);
  }
  EXPECT_LT(busy_worst, 45.0);
  EXPECT_LE(holdings.spooled(), std::size_t{256} << 20);
  EXPECT_LE(host.peak_growth(), 32 * kMiB);
  std::printf("[ figures  ] %s: %d pages of 4 MiB at once, %zu read, %zu busy (the last in %.2f s), all answered in "
              "%.2f s; waiting files at most %zu MiB, descriptors at most %zu; peak %lld MiB above idle (%lld MiB)\n",
              what, total, read, busy, busy_worst, all, holdings.spooled() >> 20, holdings.descriptors(),
              host.peak_growth() / kMiB, host.idle_peak / kMiB);
}

TEST_F(NewsFetchLine, LargePagesAskedAtOnceStayWithinTheWaitingBounds) {
  LineHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  read_large_pages_at_once(host, full_size() ? 1000 : 150, "a temporary folder");
}

// No file can be had for what waits (a temporary folder nothing can be made in): what waits stays
// within the 4 MiB held in memory, and the rest is answered busy. By hand, KOVA_LINE_TMPDIR names
// the temporary folder instead (a full one, a small one of its own).
TEST_F(NewsFetchLine, WithoutATemporaryFolderLargePagesAreAnsweredBusyNotHeldInMemory) {
  const char* folder = std::getenv("KOVA_LINE_TMPDIR");
  LineHost host(std::map<std::string, std::string>{{"TMPDIR", folder ? folder : "/proc"}});
  ASSERT_TRUE(host.start()) << host.kova.err();
  read_large_pages_at_once(host, full_size() ? 300 : 40, folder ? folder : "no temporary folder");
}

// Every reader busy, then many ordinary pages asked at once under a desktop's descriptor limit:
// what waits holds few descriptors and little memory, a credential is stored meanwhile, and no page
// of the good host is answered that it could not be reached.
TEST_F(NewsFetchLine, WaitingReadsLeaveTheApplicationItsDescriptors) {
  const int total = full_size() ? 1000 : 300;
  LineHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  const rlimit desktop{1024, 1024};
  ASSERT_EQ(::prlimit(host.kova.pid(), RLIMIT_NOFILE, &desktop, nullptr), 0);
  // The readers started and idle, then each held by a page it reads for its whole clock.
  ASSERT_TRUE(is_read(host.article("/story-first")));
  std::map<std::uint64_t, Clock::time_point> sent;
  for (std::uint64_t id = 50; id < 56; ++id) {
    sent[id] = Clock::now();
    host.send_url(id, host.page_url("/slow"));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return readers_of(host.kova.pid()).size() == 6; }, std::chrono::seconds(30)));
  const long long resident_before = status_bytes(host.kova.pid(), "VmRSS");
  const std::size_t descriptors_before = descriptors_of(host.kova.pid());
  Holdings holdings(host.kova.pid());
  for (int i = 0; i < total; ++i) {
    const std::uint64_t id = 1000 + static_cast<std::uint64_t>(i);
    sent[id] = Clock::now();
    host.send_url(id, host.page_url("/story-" + std::to_string(i)));
  }
  // Meanwhile, while the pages wait for the slow ones.
  const auto stored = host.kova.call(
      "set_provider_credential", R"({"input":{"providerId":"finnhub","fieldId":"apiKey","value":"key-e2e"}})");
  EXPECT_TRUE(stored.ok) << stored.line;
  const auto answers = host.answers_of(sent);
  holdings.stop();
  ASSERT_EQ(answers.size(), sent.size()) << host.kova.err().substr(0, 4000);
  std::size_t read = 0, busy = 0;
  for (const auto& [id, a] : answers) {
    if (id < 1000) continue;
    EXPECT_NE(message_of(a), kUnreachable) << a.answer.line;
    read += is_read(a);
    busy += message_of(a) == kBusy;
  }
  EXPECT_EQ(read + busy, static_cast<std::size_t>(total));
  EXPECT_LE(holdings.descriptors(), 400u);
  const long long resident_waiting = holdings.resident();
  EXPECT_LE(resident_waiting - resident_before, 16 * kMiB);
  std::printf("[ figures  ] %d pages behind six busy readers under a 1,024-descriptor limit: %zu read, %zu busy; "
              "descriptors %zu before, at most %zu; VmRSS %lld MiB before, at most %lld MiB above it\n",
              total, read, busy, descriptors_before, holdings.descriptors(), resident_before / kMiB,
              (resident_waiting - resident_before) / kMiB);
}

// Every page reader held by a page it reads for its whole clock (`slow` such pages), then `count`
// pages of `path` fetched and waiting for a reader, then the default feeds subscribed to: the
// feeds, which have room of their own, are read, and none is answered that it is no feed; the
// pages are answered.
void feeds_beside_waiting_pages(int slow, const std::string& path, int count, const char* what) {
  LineHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  ASSERT_TRUE(is_read(host.article("/story-first")));
  std::map<std::uint64_t, Clock::time_point> sent;
  for (int i = 0; i < slow; ++i) {
    sent[50 + static_cast<std::uint64_t>(i)] = Clock::now();
    host.send_url(50 + static_cast<std::uint64_t>(i), host.page_url("/slow"));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return readers_of(host.kova.pid()).size() == 6; }, std::chrono::seconds(30)));
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = 1000 + static_cast<std::uint64_t>(i);
    sent[id] = Clock::now();
    host.send_url(id, host.page_url(path + std::to_string(i)));
  }
  // Every page fetched, or answered without its fetch.
  std::map<std::uint64_t, std::string> paths;
  for (int i = 0; i < count; ++i) paths.emplace(1000 + static_cast<std::uint64_t>(i), path + std::to_string(i));
  std::map<std::uint64_t, TimedAnswer> early;
  std::string seen;
  ASSERT_TRUE(host.wait_fetched_or_answered(paths, sent, early, &seen)) << seen;
  const auto fetched_pages = [&] {
    std::size_t n = 0;
    for (const auto& r : host.server.requests()) {
      for (const auto& [id, p] : paths) n += r.path == p;
    }
    return n;
  };
  const std::size_t fetched = fetched_pages();
  const std::size_t answered_first = early.size();
  const auto started = Clock::now();
  const auto merged = subscribed_cycle(host.kova, "beside", 7);
  const double cycle = seconds_since(started);
  ASSERT_TRUE(merged.has_value()) << host.kova.err().substr(0, 4000);
  std::size_t read = 0, sources = 0;
  std::map<std::string, int> errors;
  for (const auto& source : merged->find("sources")->as_array()) {
    ++sources;
    const json::Value* error = source.find("error");
    if (error && error->is_string()) {
      ++errors[error->as_string()];
      EXPECT_NE(error->as_string(), "that feed's answer could not be read as RSS or Atom") << json::to_string(source);
    } else {
      read += source.find("lastSuccessAt")->is_string();
    }
  }
  EXPECT_GT(sources, 0u);
  EXPECT_EQ(read, sources);
  std::map<std::uint64_t, Clock::time_point> unanswered;
  for (const auto& [id, at] : sent) {
    if (!early.contains(id)) unanswered.emplace(id, at);
  }
  auto answers = host.answers_of(unanswered);
  answers.merge(early);
  EXPECT_EQ(answers.size(), sent.size());
  const std::string tally = tally_of(errors);
  std::printf("[ figures  ] %s: %zu fetched and %zu answered before the feeds; %zu of %zu feeds read, their cycle "
              "merged in %.2f s;%s\n",
              what, fetched, answered_first, read, sources, cycle, tally.c_str());
}

// The news stream's post whose text kova keeps: its article is read from that text while every
// page reader is held and the pages waiting for them fill their room, never sent on to its
// publisher (whose pages the test environment cannot reach) for want of room.
TEST_F(NewsFetchLine, AKeptStoryTextIsReadWhilePagesFillTheReadersRoom) {
  const std::string story_url = "https://www.benzinga.com/kept-story";
  const std::string post = R"({"T":"n","id":1,"headline":"Acme wins a contract","summary":"A deal.","author":"a",)"
                           R"("created_at":"2026-01-02T10:00:00Z","updated_at":"2026-01-02T10:00:00Z","url":")" +
                           story_url + R"(","content":"<p>)" + repeated(kStoryText + " ", 10) +
                           R"(</p>","symbols":["ACME"],"source":"benzinga"})";
  testkit::FakeServer stream;
  testkit::WsRoute route;
  route.greeting = {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"success","msg":"connected"}])"}};
  route.on_message = [post](const testkit::Frame& f) -> std::vector<testkit::Frame> {
    if (f.data.find("\"auth\"") != std::string::npos) {
      return {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"success","msg":"authenticated"}])"}};
    }
    if (f.data.find("\"subscribe\"") != std::string::npos) {
      return {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"subscription","news":["*"]}])"},
              testkit::Frame{testkit::FrameKind::Binary, "[" + post + "]"}};
    }
    return {};
  };
  stream.websocket("/v1beta1/news", route);
  LineHost host({}, {{"alpaca.stream", stream.ws_url()}});
  ASSERT_TRUE(host.start()) << host.kova.err();
  for (const auto& [field, value] : {std::pair{"apiKeyId", "key-id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    const auto stored = host.kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                                      field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  auto kept_story = [&] {
    const auto started = Clock::now();
    auto answer = host.kova.call("get_news_article", host.args_of(story_url), "main", std::chrono::seconds(60));
    return TimedAnswer{std::move(answer), seconds_since(started)};
  };
  // The stream starts with the news service; the post is kept once it has come.
  ASSERT_TRUE(testkit::wait_until([&] { return is_read(kept_story()); }, std::chrono::seconds(60)))
      << host.kova.err().substr(0, 4000);
  std::map<std::uint64_t, Clock::time_point> sent;
  for (int i = 0; i < 24; ++i) {
    sent[50 + static_cast<std::uint64_t>(i)] = Clock::now();
    host.send_url(50 + static_cast<std::uint64_t>(i), host.page_url("/slow"));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return readers_of(host.kova.pid()).size() == 6; }, std::chrono::seconds(30)));
  for (int i = 0; i < 232; ++i) {
    sent[1000 + static_cast<std::uint64_t>(i)] = Clock::now();
    host.send_url(1000 + static_cast<std::uint64_t>(i), host.page_url("/story-" + std::to_string(i)));
  }
  std::map<std::uint64_t, std::string> paths;
  for (int i = 0; i < 232; ++i) paths.emplace(1000 + static_cast<std::uint64_t>(i), "/story-" + std::to_string(i));
  std::map<std::uint64_t, TimedAnswer> early;
  std::string seen;
  ASSERT_TRUE(host.wait_fetched_or_answered(paths, sent, early, &seen)) << seen;
  const auto beside = kept_story();
  EXPECT_TRUE(is_read(beside) || message_of(beside) == kBusy) << beside.answer.line.substr(0, 300);
  EXPECT_NE(message_of(beside), kUnreachable);
  std::map<std::uint64_t, Clock::time_point> unanswered;
  for (const auto& [id, at] : sent) {
    if (!early.contains(id)) unanswered.emplace(id, at);
  }
  auto answers = host.answers_of(unanswered);
  answers.merge(early);
  EXPECT_EQ(answers.size(), sent.size());
  std::printf("[ figures  ] the kept text of a stream story asked while 256 pages wait for six readers: %s in %.2f s\n",
              is_read(beside) ? "read" : message_of(beside).c_str(), beside.seconds);
}

TEST_F(NewsFetchLine, FeedsAreReadWhilePagesWaitForTheirReaders) {
  feeds_beside_waiting_pages(24, "/story-", 232, "232 ordinary pages and 24 slow ones waiting for six readers");
}

TEST_F(NewsFetchLine, FeedsAreReadWhilePagesFillTheWaitingFiles) {
  feeds_beside_waiting_pages(6, "/large-", 62, "62 pages of 4 MiB waiting behind six slow ones");
}

// Reads piped in and the end of input right after them, as a script would: every page is read,
// and the process then ends.
TEST_F(NewsFetchLine, ReadsPipedBeforeTheEndOfInputAreRead) {
  for (int count : {1, 6, 20}) {
    SCOPED_TRACE(count);
    LineHost host;
    ASSERT_TRUE(host.start()) << host.kova.err();
    std::map<std::uint64_t, Clock::time_point> sent;
    for (int i = 0; i < count; ++i) {
      sent[200 + static_cast<std::uint64_t>(i)] = Clock::now();
      host.send_url(200 + static_cast<std::uint64_t>(i), host.page_url("/story-" + std::to_string(i)));
    }
    host.kova.close_input();
    const auto answers = host.answers_of(sent);
    EXPECT_EQ(host.kova.wait_exit(std::chrono::seconds(30)), 0);
    ASSERT_EQ(answers.size(), sent.size());
    double worst = 0;
    for (const auto& [id, a] : answers) {
      EXPECT_TRUE(is_read(a)) << a.answer.line.substr(0, 300);
      worst = std::max(worst, a.seconds);
    }
    std::printf("[ figures  ] %d reads piped, then the end of input: all read, the last in %.2f s\n", count, worst);
  }
}

}  // namespace
}  // namespace kova::app::news_line_e2e
