// The page reader's whole life (its confinement, its loop of requests and answers), for its main and
// for a test's stand-in that answers some requests its own way and passes the rest to serve().
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova/libgumbo/library.hpp"
#include "kova/libicu/library.hpp"
#include "charset.hpp"
#include "kova/provider/news/parse.hpp"
#include "page.hpp"
#include "page_read.hpp"
#include "page_reader.hpp"
#include "reader_process.hpp"
#include "reader_wire.hpp"

namespace {

namespace news = kova::provider::news;
namespace wire = kova::provider::news::reader;

constexpr int kIn = 0;
constexpr int kOut = 1;
// Above what the densest page within the body cap needs; what passes it ends the process (and
// costs its one answer).
constexpr rlim_t kAddressSpace = rlim_t{512} << 20;
// CPU seconds over the process's life: kova's clock ends a read after 5 s, and kova starts a
// fresh process before this is reached; this only backs the clock up.
constexpr rlim_t kCpuSeconds = 120;

bool read_all(int fd, char* at, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// The place of the feed item whose HTML the parser reads now, -1 when none.
volatile std::sig_atomic_t item_read = -1;

// An abort while the parser reads an item's HTML: the answer says which item, then the process
// ends. Only what a signal handler may do: one write, then the end. Any other abort (or the
// signal sent from outside) ends the process as before: the handler is the default again once
// it runs, and the signal raised again is taken as it returns.
void parser_stopped(int) {
  const std::sig_atomic_t item = item_read;
  if (item < 0) {
    (void)::raise(SIGABRT);
    return;
  }
  std::array<char, wire::kParserStopFrame> frame;
  wire::encode_parser_stop(static_cast<std::uint32_t>(item), frame);
  (void)::write(kOut, frame.data(), frame.size());
  ::_exit(3);
}

void limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  (void)::setrlimit(resource, &r);
}

// Everything the parse reaches lazily (the charset converters, the allocator's first arenas),
// touched once before the filter closes the system to it.
void warm_up() {
  static constexpr std::string_view kFeed =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>t</title><item><title>&lt;b&gt;a&lt;/b&gt;</title>"
      "<pubDate>Tue, 05 Mar 2024 10:20:09 GMT</pubDate></item></channel></rss>";
  for (const char* charset : {"", "windows-1251", "shift_jis", "utf-16le", "koi8-r", "gb18030"}) {
    (void)news::parse::parse_feed(kFeed, "https://feed.example/", charset);
  }
  (void)news::read_page_data({.body = "<html><body><form action=/consent><button>Agree</button></form><p>x</p>",
                             .url = "https://a.example/",
                             .page_url = "https://a.example/",
                             .consent_wanted = true},
                            {});
}

// The filter: what parsing a page needs and nothing else. A refused call fails with EPERM (the
// libraries' own fallbacks see an error rather than a killed process); an executable mapping
// is refused as well.
std::string install_filter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return "the system call filter could not be made";
  int rc = ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 1);
  auto allow = [&](int call) {
    if (rc == 0) rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
  };
  auto allow_if = [&](int call, scmp_arg_cmp cmp) {
    if (rc == 0) rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, cmp);
  };
  allow_if(SCMP_SYS(read), SCMP_A0(SCMP_CMP_EQ, kIn));
  allow_if(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, kOut));
  allow_if(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  allow_if(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise), SCMP_SYS(futex),
                   SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask),
                   SCMP_SYS(rt_sigaction), SCMP_SYS(restart_syscall), SCMP_SYS(clock_gettime),
                   SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(getpid), SCMP_SYS(gettid)}) {
    allow(call);
  }
  // abort() signals its own thread, and nothing else.
  allow_if(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  if (rc == 0) rc = ::seccomp_load(ctx);
  ::seccomp_release(ctx);
  if (rc != 0) return std::string("the system refused the system call filter: ") + std::strerror(-rc);
  return {};
}

int probe_errno(int result) { return result < 0 ? errno : 0; }

wire::ProbeReport probe() {
  wire::ProbeReport report;
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  report.socket_error = probe_errno(s);
  if (s >= 0) ::close(s);
  const int f = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  report.open_error = probe_errno(f);
  if (f >= 0) ::close(f);
  // Only reached when the filter lets it through: a refused exec returns at once.
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve("/bin/true", argv, envp);
    ::_exit(127);
  }
  report.exec_error = child < 0 ? errno : 0;
  return report;
}

// A read that runs past its own time, until it is ended from outside (or a minute passed), and
// one that keeps what a large page would have taken.
void hold(const wire::HoldRequest& what) {
  static std::vector<std::string> kept;
  if (what.keep_mib > 0) kept.emplace_back(std::size_t{what.keep_mib} << 20, 'k');
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (what.spin && std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

namespace kova::provider::news::reader {

void serve(const wire::Request& request, std::string& answer) {
  const std::chrono::milliseconds time(request.time_ms);
  const auto used = news::page::process_cpu_time();
  const news::page::StopWhen stop{
      .deadline = std::chrono::steady_clock::now() + time * wire::kClockStretch,
      .cpu_deadline = used == std::chrono::nanoseconds::max() ? used : used + time};
  std::visit(
      [&](const auto& what) {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, wire::PageRequest>) {
          auto data = news::read_page_data(what.page, stop);
          // A page that read as no text in a process without ICU: its encoding's converter was
          // what it needed (ICU was opened at the start, so only its failure is read here).
          if (!data.view && !data.consent && kova::libicu::loaded() == nullptr) {
            std::string decoded;
            if (!news::detail::page_text(what.page.body, what.page.charset, decoded)) {
              data.undecoded = kova::libicu::needed().error();
            }
          }
          wire::encode_answer(data, answer);
        } else if constexpr (std::is_same_v<T, wire::WireTextRequest>) {
          wire::encode_answer(news::article::truncate_text_data(what.html, what.url, stop), answer);
        } else if constexpr (std::is_same_v<T, wire::FeedRequest>) {
          bool undecoded = false;
          const news::parse::ItemHtml items{.without_parser = what.without_parser,
                                            .none_by_parser = what.none_by_parser,
                                            .reading = &item_read,
                                            .undecoded = &undecoded};
          auto entries = news::parse::parse_feed(what.bytes, what.url, what.charset, items);
          if (entries) {
            wire::encode_answer(std::move(*entries), answer);
          } else {
            // Bytes that read as no text in a process without ICU: its converters were what they
            // needed (opened at the start, so only its failure is read here).
            wire::NotFeed no;
            if (undecoded) {
              if (auto icu = kova::libicu::needed(); !icu) no.undecoded = std::move(icu.error());
            }
            wire::encode_answer(no, answer);
          }
        } else if constexpr (std::is_same_v<T, wire::HoldRequest>) {
          hold(what);
          wire::encode_answer(wire::NoAnswer{}, answer);
        } else {
          wire::encode_answer(probe(), answer);
        }
      },
      request.what);
}

int run_reader(Serve serve_request) {
  // Nothing but the two ends of the channel: no error stream (an assertion's text goes nowhere).
  // It ends with kova through its input: kova alone holds the other end, and its end closes it
  // (no parent-death signal, which follows the thread that started it, not kova).
  ::close_range(2, ~0u, 0);
  ::clearenv();
  if (::chdir("/") != 0) return 2;
  // The HTML parser is opened while files still can be: the limits and the filter below close
  // them. Without it this process reads nothing, and says why.
  if (const auto& gumbo = kova::libgumbo::load(); !gumbo) {
    std::string frame;
    wire::encode_hello({.unable = kova::libgumbo::unavailable_text(gumbo.error())}, frame);
    (void)write_all(kOut, frame);
    return 2;
  }
  (void)kova::libicu::load();  // ICU, for the feeds' charsets, while files may still be opened
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_FSIZE, 0);
  limit(RLIMIT_NPROC, 0);
  limit(RLIMIT_NOFILE, 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow memory alone maps far more; such builds go without this one.)
  limit(RLIMIT_AS, kAddressSpace);
#endif
  const rlimit cpu{kCpuSeconds, kCpuSeconds + 1};
  (void)::setrlimit(RLIMIT_CPU, &cpu);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 2;
  struct sigaction on_abort {};
  on_abort.sa_handler = parser_stopped;
  on_abort.sa_flags = SA_RESETHAND;
  ::sigemptyset(&on_abort.sa_mask);
  (void)::sigaction(SIGABRT, &on_abort, nullptr);
  warm_up();

  std::string frame;
  const std::string refused = install_filter();
  wire::encode_hello({.filtered = refused.empty(), .note = refused}, frame);
  if (!write_all(kOut, frame)) return 0;

  std::string request;
  for (;;) {
    char header[wire::kFrameHeader];
    if (!read_all(kIn, header, sizeof header)) return 0;
    const std::uint32_t n = wire::frame_length(header);
    if (n > wire::kMaxRequestBytes) return 2;
    // The buffer only grows; what it held of a read is cleared once the read is answered.
    if (request.size() < n) request.resize(n);
    if (!read_all(kIn, request.data(), n)) return 0;
    const auto decoded = wire::decode_request(std::string_view(request).substr(0, n));
    if (!decoded) return 2;
    serve_request(*decoded, frame);
    if (!write_all(kOut, frame)) return 0;
    std::memset(request.data(), 0, n);
    std::memset(frame.data(), 0, frame.size());
    frame.clear();
  }
}

}  // namespace kova::provider::news::reader
