// The reader processes: started with the pipes of their channel and nothing else, spoken to
// under the read's clock, and ended when a read goes wrong.
#include "reader_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kova/log/log.hpp"
#include "kova/process/process.hpp"
#include "reader_wire.hpp"

namespace kova::provider::news::reader {

namespace {

constexpr std::string_view kLogTarget = "kova.news";
// How often a process's wait looks at its cancellation.
constexpr int kCancelLookMs = 20;
// A process is retired once its reads took this long in all, before its CPU limit ends it.
constexpr auto kRetireAfter = std::chrono::seconds(60);
// The pipes of the channel take a large page in few writes.
constexpr int kPipeBytes = 1 << 20;

// Set before main by a test program's own statics, so made on first use.
struct ProgramChoice {
  std::mutex mu;
  std::filesystem::path program;
};

ProgramChoice& program_choice() {
  static ProgramChoice* choice = new ProgramChoice;
  return *choice;
}

std::filesystem::path current_program() {
  auto& choice = program_choice();
  std::lock_guard lock(choice.mu);
  return choice.program.empty() ? shipped_program() : choice.program;
}

using Clock = std::chrono::steady_clock;

// Writes what is left of `out` and reads the answer's frame, within the deadline; SIGPIPE is
// held off for this thread while it writes to a process that may have gone.
class Talk {
 public:
  Talk(int to, int from) : to_(to), from_(from) {}

  std::expected<std::string, Failure> run(std::string_view out, std::string_view then, Clock::time_point deadline,
                                          const async::CancellationToken* token) {
    process::SigpipeHold hold;
    auto result = loop(out, then, deadline, token);
    if (broke_pipe_) hold.write_broke();
    return result;
  }

 private:
  std::expected<std::string, Failure> loop(std::string_view out, std::string_view then, Clock::time_point deadline,
                                           const async::CancellationToken* token) {
    char header[kFrameHeader];
    std::size_t header_got = 0;
    std::string payload;
    std::size_t payload_got = 0;
    bool sized = false;
    for (;;) {
      if (out.empty()) std::swap(out, then);
      if (token && token->is_cancelled()) return std::unexpected(Failure::Cancelled);
      const auto now = Clock::now();
      if (now >= deadline) return std::unexpected(Failure::TimedOut);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      const int wait = static_cast<int>(std::min<long long>(left, token ? kCancelLookMs : left));
      pollfd fds[2] = {{out.empty() ? -1 : to_, POLLOUT, 0}, {from_, POLLIN, 0}};
      const int n = ::poll(fds, 2, wait);
      if (n < 0 && errno != EINTR) return std::unexpected(Failure::Ended);
      if (n <= 0) continue;
      if (!out.empty() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        // The pipe takes the body's pages as they are (no copy): they stay untouched until the
        // answer, and a process that did not answer is ended with the pipe.
        iovec piece{const_cast<char*>(out.data()), out.size()};
        ssize_t put = ::vmsplice(to_, &piece, 1, SPLICE_F_NONBLOCK);
        if (put < 0 && (errno == EINVAL || errno == ENOSYS)) put = ::write(to_, out.data(), out.size());
        if (put > 0) {
          out.remove_prefix(static_cast<std::size_t>(put));
          if (out.empty()) std::swap(out, then);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          broke_pipe_ = errno == EPIPE;
          return std::unexpected(Failure::Ended);
        }
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      for (;;) {
        ssize_t got;
        if (!sized) {
          got = ::read(from_, header + header_got, kFrameHeader - header_got);
        } else {
          got = ::read(from_, payload.data() + payload_got, payload.size() - payload_got);
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) return std::unexpected(Failure::Ended);
        if (!sized) {
          header_got += static_cast<std::size_t>(got);
          if (header_got < kFrameHeader) continue;
          const std::uint32_t length = frame_length(header);
          if (length > kMaxAnswerBytes) return std::unexpected(Failure::Malformed);
          // An answer before the whole request was taken is no answer to it.
          if (!out.empty()) return std::unexpected(Failure::Malformed);
          payload.resize(length);
          sized = true;
        } else {
          payload_got += static_cast<std::size_t>(got);
        }
        if (sized && payload_got == payload.size()) return payload;
      }
    }
  }

  int to_, from_;
  bool broke_pipe_ = false;
};

}  // namespace

struct Pool::Process {
  process::Child child;
  process::UniqueFd to, from;
  Clock::duration busy{};
};

std::filesystem::path shipped_program() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path(ec) : exe.parent_path()) / "kova-page-reader";
}

void use_program(std::filesystem::path program) {
  {
    auto& choice = program_choice();
    std::lock_guard lock(choice.mu);
    choice.program = std::move(program);
  }
  page_pool().end_idle();
  feed_pool().end_idle();
}

std::string_view failure_text(Failure failure) {
  switch (failure) {
    case Failure::NotStarted: return "the reader process could not be started";
    case Failure::Ended: return "the reader process ended before its answer";
    case Failure::TimedOut: return "the read ran past its time limit";
    case Failure::Cancelled: return "cancelled";
    case Failure::Malformed: return "the reader process's answer was malformed";
  }
  return "unknown";
}

Pool::Pool(std::size_t processes, std::string name) : processes_(processes), name_(std::move(name)) {}

Pool::~Pool() = default;

std::unique_ptr<Pool::Process> Pool::take(Clock::time_point deadline, const async::CancellationToken& token,
                                          std::expected<void, Failure>& why) {
  std::unique_ptr<Process> process;
  {
    std::unique_lock lock(mu_);
    while (out_ >= processes_) {
      if (token.is_cancelled()) {
        why = std::unexpected(Failure::Cancelled);
        return nullptr;
      }
      const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(kCancelLookMs));
      if (freed_.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= deadline) {
        why = std::unexpected(Failure::TimedOut);
        return nullptr;
      }
    }
    ++out_;
    // One that ended while it waited (killed from outside) is not taken.
    while (!idle_.empty() && !process) {
      process = std::move(idle_.back());
      idle_.pop_back();
      if (!process->child.is_running()) process.reset();
    }
    if (process) reading_.push_back(process->child.pid());
  }
  if (process) return process;

  // A new process: its input and output are the channel, nothing else reaches it.
  process::Command command;
  command.program = current_program();
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Null;
  command.own_session = true;
  // Without this process's environment.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    command.env_remove.emplace_back(entry.substr(0, entry.find('=')));
  }
  auto child = process::spawn(command);
  if (!child) {
    log::warn(kLogTarget, "page_reader_not_started",
              {{"pool", name_}, {"program", command.program.string()}, {"reason", child.error().text()}});
    give_back(nullptr, false);
    why = std::unexpected(Failure::NotStarted);
    return nullptr;
  }
  process = std::make_unique<Process>();
  process->to = child->take_stdin();
  process->from = child->take_stdout();
  process->child = std::move(*child);
  for (int fd : {process->to.get(), process->from.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  }
  {
    std::lock_guard lock(mu_);
    ++started_;
    reading_.push_back(process->child.pid());
  }
  // Its first frame says how it is confined.
  Talk talk(process->to.get(), process->from.get());
  auto hello_frame = talk.run({}, {}, deadline, &token);
  const auto hello = hello_frame ? decode_hello(*hello_frame) : std::nullopt;
  if (!hello) {
    const Failure failure = hello_frame ? Failure::Malformed : hello_frame.error();
    if (failure != Failure::Cancelled) {
      log::warn(kLogTarget, "page_reader_not_started",
                {{"pool", name_}, {"program", command.program.string()}, {"reason", failure_text(failure)}});
    }
    give_back(std::move(process), false);
    why = std::unexpected(failure);
    return nullptr;
  }
  if (!hello->filtered) {
    log::warn(kLogTarget, "page_reader_without_filter", {{"pool", name_}, {"reason", hello->note}});
  }
  return process;
}

void Pool::give_back(std::unique_ptr<Process> process, bool keep) {
  std::unique_ptr<Process> ending;
  {
    std::lock_guard lock(mu_);
    if (process) std::erase(reading_, process->child.pid());
    if (keep) {
      idle_.push_back(std::move(process));
    } else {
      ending = std::move(process);
    }
    --out_;
  }
  freed_.notify_one();
  // Killed and reaped outside the lock.
  if (ending) ending->child.kill();
}

std::expected<void, Failure> Pool::exchange(std::string_view request_head, std::string_view request_tail,
                                            Clock::time_point deadline,
                                            const async::CancellationToken& token,
                                            const std::function<bool(std::string_view)>& accept) {
  std::expected<void, Failure> why;
  auto process = take(deadline, token, why);
  if (!process) return std::unexpected(why.error());
  const auto started = Clock::now();
  Talk talk(process->to.get(), process->from.get());
  auto answer = talk.run(request_head, request_tail, deadline, &token);
  process->busy += Clock::now() - started;
  if (answer && !accept(*answer)) answer = std::unexpected(Failure::Malformed);
  if (!answer) {
    const pid_t pid = process->child.pid();
    process->child.kill();
    const auto status = process->child.try_wait();
    if (answer.error() != Failure::Cancelled) {
      log::warn(kLogTarget, "page_reader_failed",
                {{"pool", name_},
                 {"pid", pid},
                 {"reason", failure_text(answer.error())},
                 {"signal", status ? status->signal : 0},
                 {"code", status ? status->code : -1}});
    }
    give_back(std::move(process), false);
    return std::unexpected(answer.error());
  }
  // A process that grew is started afresh, so that its memory goes back.
  const auto resident = process::resident_bytes(process->child.pid());
  const bool keep = resident && *resident <= kKeptResidentBytes && process->busy < kRetireAfter;
  give_back(std::move(process), keep);
  return {};
}

std::vector<pid_t> Pool::reading() const {
  std::lock_guard lock(mu_);
  return reading_;
}

std::vector<pid_t> Pool::idle() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> pids;
  for (const auto& p : idle_) pids.push_back(p->child.pid());
  return pids;
}

void Pool::end_idle() {
  std::vector<std::unique_ptr<Process>> ending;
  {
    std::lock_guard lock(mu_);
    ending.swap(idle_);
  }
  for (auto& p : ending) p->child.kill();
}

std::size_t Pool::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

// Never destroyed: the processes end with the end of their input when the application ends.
Pool& page_pool() {
  static Pool* pool = new Pool(kPagesReadAtOnce, "pages");
  return *pool;
}

Pool& feed_pool() {
  static Pool* pool = new Pool(kFeedsReadAtOnce, "feeds");
  return *pool;
}

namespace {

// The time a process gives a read of its own: a little under kova's, so that it answers that it
// gave up (and stays) before it is ended.
std::uint32_t own_time_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(left - 100, 1, 60'000));
}

}  // namespace

PageRead read_page_through(const PageToRead& page, TimePoint deadline, const async::CancellationToken& token) {
  std::string frame;
  const auto tail = encode_request({.time_ms = own_time_ms(deadline), .what = PageRequest{page}}, frame);
  PageRead read;
  (void)page_pool().exchange(frame, tail, deadline, token, [&](std::string_view answer) {
    auto decoded = decode_page_answer(answer, page);
    if (decoded) read = std::move(*decoded);
    return decoded.has_value();
  });
  return read;
}

std::optional<domain::NewsArticleView> read_wire_text_through(std::string_view html, std::string_view url,
                                                              TimePoint deadline,
                                                              const async::CancellationToken& token) {
  std::string frame;
  const auto tail =
      encode_request({.time_ms = own_time_ms(deadline), .what = WireTextRequest{.html = html, .url = url}}, frame);
  std::optional<domain::NewsArticleView> view;
  (void)page_pool().exchange(frame, tail, deadline, token, [&](std::string_view answer) {
    auto decoded = decode_wire_answer(answer, url);
    if (decoded) view = std::move(*decoded);
    return decoded.has_value();
  });
  return view;
}

std::expected<std::optional<std::vector<FeedEntry>>, Failure> read_feed_through(std::string_view bytes,
                                                                                std::string_view url,
                                                                                std::string_view charset,
                                                                                TimePoint deadline,
                                                                                const async::CancellationToken& token) {
  std::string frame;
  const auto tail = encode_request(
      {.time_ms = own_time_ms(deadline), .what = FeedRequest{.bytes = bytes, .url = url, .charset = charset}}, frame);
  std::optional<std::vector<FeedEntry>> entries;
  auto done = feed_pool().exchange(frame, tail, deadline, token, [&](std::string_view answer) {
    auto decoded = decode_feed_answer(answer);
    if (decoded) entries = std::move(*decoded);
    return decoded.has_value();
  });
  if (!done) return std::unexpected(done.error());
  return entries;
}

std::expected<void, Failure> hold_through(TimePoint deadline, const async::CancellationToken& token,
                                          HoldRequest what) {
  std::string frame;
  const auto tail = encode_request({.time_ms = own_time_ms(deadline), .what = what}, frame);
  return page_pool().exchange(frame, tail, deadline, token, [](std::string_view) { return true; });
}

std::expected<ProbeReport, Failure> probe_through(TimePoint deadline) {
  std::string frame;
  const auto tail = encode_request({.time_ms = own_time_ms(deadline), .what = ProbeRequest{}}, frame);
  ProbeReport report;
  auto done = page_pool().exchange(frame, tail, deadline, async::CancellationToken(), [&](std::string_view answer) {
    auto decoded = decode_probe_answer(answer);
    if (decoded) report = *decoded;
    return decoded.has_value();
  });
  if (!done) return std::unexpected(done.error());
  return report;
}

const async::Semaphore& page_turns() {
  static const async::Semaphore turns(kPagesReadAtOnce);
  return turns;
}

const async::Semaphore& feed_turns() {
  static const async::Semaphore turns(kFeedsReadAtOnce);
  return turns;
}

}  // namespace kova::provider::news::reader
