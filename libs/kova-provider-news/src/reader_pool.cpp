// The reader processes: started with the pipes of their channel and nothing else, spoken to
// under the read's clock, and ended when a read goes wrong.
#include "reader_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "kova/log/log.hpp"
#include "kova/process/installation.hpp"
#include "kova/process/process.hpp"
#include "feed_read.hpp"
#include "kova/provider/news/article.hpp"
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

// Why the last process started could not read.
struct Unable {
  std::mutex mu;
  std::string reason;
};

Unable& last_unable() {
  static Unable* unable = new Unable;
  return *unable;
}

std::expected<std::filesystem::path, std::string> current_program() {
  auto& choice = program_choice();
  std::lock_guard lock(choice.mu);
  if (choice.program.empty()) return shipped_program();
  return choice.program;
}

using Clock = std::chrono::steady_clock;

// When the application's input ended (the clock's maximum until then): kReadsEndWithin after it
// the reads still running are ended, so that the end waits for no read longer than that.
std::atomic<Clock::rep> reads_ended_at{Clock::time_point::max().time_since_epoch().count()};

// The CPU time a process has used, or none where its clock cannot be read.
std::optional<Clock::duration> cpu_time_of(clockid_t clock) {
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(used.tv_sec) +
                                                     std::chrono::nanoseconds(used.tv_nsec));
}

// What a request sends: its head and the bytes after it from memory, or a frame from a file.
struct Source {
  std::string_view head, tail;
  int file = -1;
  std::size_t file_size = 0;
};

// A request is given up as never taken: its process had not read a byte of it in time, or went
// before it did.
constexpr int kNotTaken = -1;

// Writes the request and reads the answer's frame, within the deadline; SIGPIPE is held off for
// this thread while it writes to a process that may have gone.
class Talk {
 public:
  Talk(int to, int from) : to_(to), from_(from) {}

  // The read's time is CPU time of process `pid`, `time` of it from now; the deadline given to
  // run() is then only the clock's limit. Where the process's CPU clock cannot be read, the read
  // has `time` on the clock instead.
  void count_work_of(pid_t pid, Clock::duration time) {
    time_ = time;
    began_ = Clock::now();
    clockid_t clock{};
    if (::clock_getcpuclockid(pid, &clock) == 0) {
      if (const auto used = cpu_time_of(clock)) {
        cpu_clock_ = clock;
        cpu_until_ = *used + time;
      }
    }
  }

  std::expected<std::string, Failure> run(const Source& source, Clock::time_point deadline,
                                          const async::CancellationToken* token) {
    process::SigpipeHold hold;
    auto result = loop(source, deadline, token);
    if (broke_pipe_) hold.write_broke();
    return result;
  }
  // The answer failed before the process had taken a byte of the request (kTakenWithin passed,
  // or the pipe broke).
  bool not_taken() const { return not_taken_; }

 private:
  // The next piece to write: the head, then the tail or the file's bytes through a buffer.
  std::string_view next(const Source& source) {
    if (head_left_ > 0) return source.head.substr(source.head.size() - head_left_);
    if (source.file < 0) return source.tail.substr(source.tail.size() - tail_left_);
    if (buffered_.empty() && tail_left_ > 0) {
      buffer_.resize(std::min<std::size_t>(tail_left_, kFileChunk));
      const std::size_t at = source.file_size - tail_left_;
      ssize_t got;
      do {
        got = ::pread(source.file, buffer_.data(), buffer_.size(), static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return {};
      buffered_ = std::string_view(buffer_.data(), static_cast<std::size_t>(got));
    }
    return buffered_;
  }
  void advance(const Source& source, std::size_t n) {
    written_ += n;
    if (head_left_ > 0) {
      head_left_ -= n;
    } else {
      tail_left_ -= n;
      if (source.file >= 0) buffered_.remove_prefix(n);
    }
  }
  // Some of what was written has left the pipe.
  bool taken() {
    if (taken_) return true;
    int in_pipe = 0;
    if (written_ > 0 && ::ioctl(to_, FIONREAD, &in_pipe) == 0 && static_cast<std::size_t>(in_pipe) < written_) {
      taken_ = true;
    }
    return taken_;
  }

  std::expected<std::string, Failure> loop(const Source& source, Clock::time_point deadline,
                                           const async::CancellationToken* token) {
    head_left_ = source.head.size();
    tail_left_ = source.file >= 0 ? source.file_size : source.tail.size();
    const bool asks = head_left_ + tail_left_ > 0;
    const auto began = Clock::now();
    char header[kFrameHeader];
    std::size_t header_got = 0;
    std::string payload;
    std::size_t payload_got = 0;
    bool sized = false;
    if (time_ && !cpu_clock_) deadline = std::min(deadline, began_ + *time_);
    for (;;) {
      if (token && token->is_cancelled()) return std::unexpected(Failure::Cancelled);
      const auto now = Clock::now();
      if (time_) {
        // A read still running kReadsEndWithin after the end of input is ended there.
        const auto ended = reads_ended_at.load(std::memory_order_relaxed);
        if (ended != Clock::time_point::max().time_since_epoch().count()) {
          const auto cut = Clock::time_point(Clock::duration(ended)) + kReadsEndWithin;
          if (now >= cut) return std::unexpected(Failure::Cancelled);
          cut_ = cut;
        }
        if (cpu_clock_) {
          const auto used = cpu_time_of(*cpu_clock_);
          if (used && *used >= cpu_until_) return std::unexpected(Failure::TimedOut);
        }
      }
      if (now >= deadline) return std::unexpected(Failure::TimedOut);
      if (asks && header_got == 0 && now - began >= kTakenWithin && !taken()) {
        not_taken_ = true;
        return std::unexpected(Failure::Ended);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, cut_) - now).count();
      const int wait = static_cast<int>(std::min<long long>(left, token || asks ? kCancelLookMs : left));
      const std::string_view out = next(source);
      pollfd fds[2] = {{out.empty() ? -1 : to_, POLLOUT, 0}, {from_, POLLIN, 0}};
      const int n = ::poll(fds, 2, wait);
      if (n < 0 && errno != EINTR) return std::unexpected(Failure::Ended);
      if (n <= 0) continue;
      if (!out.empty() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        ssize_t put;
        if (source.file < 0 || head_left_ > 0) {
          // The pipe takes the body's pages as they are (no copy): they stay untouched until the
          // answer, and a process that did not answer is ended with the pipe.
          iovec piece{const_cast<char*>(out.data()), out.size()};
          put = ::vmsplice(to_, &piece, 1, SPLICE_F_NONBLOCK);
          if (put < 0 && (errno == EINVAL || errno == ENOSYS)) put = ::write(to_, out.data(), out.size());
        } else {
          // The buffer is used again for the next piece: copied into the pipe.
          put = ::write(to_, out.data(), out.size());
        }
        if (put > 0) {
          advance(source, static_cast<std::size_t>(put));
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          broke_pipe_ = errno == EPIPE;
          not_taken_ = !taken();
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
        if (got <= 0) {
          not_taken_ = asks && header_got == 0 && !taken();
          return std::unexpected(Failure::Ended);
        }
        if (!sized) {
          header_got += static_cast<std::size_t>(got);
          if (header_got < kFrameHeader) continue;
          const std::uint32_t length = frame_length(header);
          if (length > kMaxAnswerBytes) return std::unexpected(Failure::Malformed);
          // An answer before the whole request was taken is no answer to it.
          if (head_left_ + tail_left_ > 0) return std::unexpected(Failure::Malformed);
          payload.resize(length);
          sized = true;
        } else {
          payload_got += static_cast<std::size_t>(got);
        }
        if (sized && payload_got == payload.size()) return payload;
      }
    }
  }

  static constexpr std::size_t kFileChunk = 64 << 10;
  int to_, from_;
  std::optional<Clock::duration> time_;
  Clock::time_point began_{};
  Clock::time_point cut_ = Clock::time_point::max();
  std::optional<clockid_t> cpu_clock_;
  Clock::duration cpu_until_{};
  std::size_t head_left_ = 0, tail_left_ = 0, written_ = 0;
  std::string buffer_;
  std::string_view buffered_;
  bool taken_ = false;
  bool not_taken_ = false;
  bool broke_pipe_ = false;
};

// Takes `n` of what `used` counts, if that keeps it at most `bound`.
bool take_within(std::atomic<std::size_t>& used, std::size_t bound, std::size_t n) {
  std::size_t now = used.load();
  while (now + n <= bound && !used.compare_exchange_weak(now, now + n)) {
  }
  return now + n <= bound;
}

// An unnamed file for a frame, gone with its descriptor; -1 where none can be made.
int spool_file() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  const std::string path = ec ? std::string("/tmp") : dir.string();
  int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = path + "/kova-read-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

struct Pool::Process {
  process::Child child;
  process::UniqueFd to, from;
  Clock::duration busy{};
};

namespace {

// An idle process has nothing to say: one whose output is readable or closed is ending.
bool quiet(const Pool::Process& process) {
  pollfd out{process.from.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&out, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> shipped_program() { return process::shipped_path("kova-page-reader"); }

std::string unfound_text(std::string_view what) {
  const auto program = current_program();
  return std::string(what) + " could not be read: no page reader is started, since " +
         (program ? "it cannot be found" : program.error());
}

std::string unable_text(std::string_view what) {
  auto& unable = last_unable();
  std::lock_guard lock(unable.mu);
  return std::string(what) + " could not be read: the page reader cannot read, since " + unable.reason;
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
    case Failure::Unfound: return "the reader program cannot be found";
    case Failure::Ended: return "the reader process ended before its answer";
    case Failure::TimedOut: return "the read ran past its time limit";
    case Failure::Cancelled: return "cancelled";
    case Failure::Malformed: return "the reader process's answer was malformed";
    case Failure::Busy: return "every reader process stayed busy";
    case Failure::Unable: return "the reader process cannot read";
  }
  return "unknown";
}

Pool::Pool(std::size_t processes, std::size_t kept, std::string name)
    : processes_(processes), kept_(kept), name_(std::move(name)) {}

Pool::~Pool() = default;

std::unique_ptr<Pool::Process> Pool::take(Clock::time_point deadline, const async::CancellationToken& token,
                                          std::expected<void, Failure>& why, bool fresh) {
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
    // One that ended while it waited (killed from outside), or that is ending, is not taken.
    while (!fresh && !idle_.empty() && !process) {
      process = std::move(idle_.back());
      idle_.pop_back();
      if (!process->child.is_running() || !quiet(*process)) process.reset();
    }
    if (process) reading_.push_back(process->child.pid());
  }
  if (process) return process;

  // A new process: its input and output are the channel, nothing else reaches it.
  process::Command command;
  auto program = current_program();
  if (!program) {
    log::warn(kLogTarget, "page_reader_not_started", {{"pool", name_}, {"reason", program.error()}});
    give_back(nullptr, false);
    why = std::unexpected(Failure::Unfound);
    return nullptr;
  }
  command.program = std::move(*program);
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
  auto hello_frame = talk.run({}, deadline, &token);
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
  if (!hello->unable.empty()) {
    log::warn(kLogTarget, "page_reader_not_started",
              {{"pool", name_}, {"program", command.program.string()}, {"reason", hello->unable}});
    {
      auto& unable = last_unable();
      std::lock_guard lock(unable.mu);
      unable.reason = hello->unable;
    }
    give_back(std::move(process), false);
    why = std::unexpected(Failure::Unable);
    return nullptr;
  }
  if (!hello->filtered) {
    log::warn(kLogTarget, "page_reader_without_filter", {{"pool", name_}, {"reason", hello->note}});
  }
  return process;
}

void Pool::stop_reading(const Process& process) {
  std::lock_guard lock(mu_);
  std::erase(reading_, process.child.pid());
}

void Pool::give_back(std::unique_ptr<Process> process, bool keep) {
  std::unique_ptr<Process> ending;
  {
    std::lock_guard lock(mu_);
    if (process) std::erase(reading_, process->child.pid());
    if (keep && idle_.size() < kept_) {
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

struct Pool::Outgoing {
  Source source;
};

std::expected<void, Failure> Pool::exchange(std::string_view request_head, std::string_view request_tail,
                                            Clock::time_point deadline,
                                            const async::CancellationToken& token,
                                            const std::function<bool(std::string_view)>& accept) {
  return exchange(Outgoing{Source{.head = request_head, .tail = request_tail}}, deadline, token, accept);
}

std::expected<void, Failure> Pool::exchange(const Frame& request, Clock::time_point deadline,
                                            const async::CancellationToken& token,
                                            const std::function<bool(std::string_view)>& accept) {
  if (!request.held()) return std::unexpected(Failure::Busy);
  Source source{.head = request.head(), .tail = request.tail()};
  if (request.in_file()) {
    source = Source{.head = request.head(), .file = request.file(), .file_size = request.size() - request.head().size()};
  }
  return exchange(Outgoing{source}, deadline, token, accept);
}

std::expected<void, Failure> Pool::exchange(const Outgoing& request, Clock::time_point deadline,
                                            const async::CancellationToken& token,
                                            const std::function<bool(std::string_view)>& accept) {
  for (int attempt = 0;; ++attempt) {
    std::expected<void, Failure> why;
    // The second time, a process started for it: the kept one did not take the request.
    auto process = take(deadline, token, why, attempt > 0);
    if (!process) return std::unexpected(why.error());
    const auto started = Clock::now();
    Talk talk(process->to.get(), process->from.get());
    // The read's time counts its process's work; the clock allows for a processor shared.
    const auto time = std::max(deadline - started, Clock::duration::zero());
    talk.count_work_of(process->child.pid(), time);
    auto answer = talk.run(request.source, started + time * kClockStretch, &token);
    process->busy += Clock::now() - started;
    if (answer && !accept(*answer)) answer = std::unexpected(Failure::Malformed);
    if (answer) {
      // A process that grew is started afresh, so that its memory goes back; one that answered that
      // the parser stopped ends after that answer, and is never given another request.
      const bool ending = decode_parser_stop(*answer).has_value() || !process->child.is_running();
      const auto resident = ending ? std::nullopt : process::resident_bytes(process->child.pid());
      const bool keep = resident && *resident <= kKeptResidentBytes && process->busy < kRetireAfter;
      give_back(std::move(process), keep);
      return {};
    }
    const pid_t pid = process->child.pid();
    // No longer in a read from here: reading() never names a process given up on.
    stop_reading(*process);
    process->child.kill();
    const auto status = process->child.try_wait();
    const bool again = talk.not_taken() && attempt == 0;
    if (answer.error() != Failure::Cancelled) {
      log::warn(kLogTarget, again ? "page_reader_not_taking" : "page_reader_failed",
                {{"pool", name_},
                 {"pid", pid},
                 {"reason", again ? std::string_view("it had not taken the request") : failure_text(answer.error())},
                 {"signal", status ? status->signal : 0},
                 {"code", status ? status->code : -1}});
    }
    give_back(std::move(process), false);
    if (!again) return std::unexpected(answer.error());
  }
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
  static Pool* pool = new Pool(kPagesReadAtOnce, kPageReadersKept, "pages");
  return *pool;
}

Pool& feed_pool() {
  static Pool* pool = new Pool(kFeedsReadAtOnce, kFeedsReadAtOnce, "feeds");
  return *pool;
}

Frame::Frame(const Request& request, FrameRoom& room) : room_(&room) {
  if (!take_within(room.frames_, room.frames_at_once_, 1)) {
    log::warn(kLogTarget, "page_read_not_held", {{"reason", "too many reads wait"}});
    return;
  }
  counted_.store(true);
  const std::string_view tail = encode_request(request, head_);
  size_ = head_.size() + tail.size();
  auto hold_in_memory = [&] {
    if (!take_within(room.held_, room.held_bytes_, size_)) return false;
    held_ = size_;
    owned_tail_ = std::string(tail);
    return true;
  };
  if (size_ <= kHeldFrameAtMost && hold_in_memory()) return;
  if (take_within(room.spooled_, room.spooled_bytes_, size_)) {
    const int fd = spool_file();
    if (fd >= 0 && write_all(fd, head_) && write_all(fd, tail)) {
      file_ = fd;
      spooled_ = size_;
      head_ = {};
      return;
    }
    if (fd >= 0) ::close(fd);
    room.spooled_.fetch_sub(size_);
    log::warn(kLogTarget, "page_read_not_spooled", {{"bytes", size_}});
  }
  // No file to be had, or the files hold all they may: in memory only within its bound.
  if (hold_in_memory()) return;
  log::warn(kLogTarget, "page_read_not_held", {{"bytes", size_}});
  std::string().swap(head_);
  room.frames_.fetch_sub(1);
  counted_.store(false);
}

Frame::Frame(Frame&& other) noexcept
    : room_(other.room_),
      head_(std::move(other.head_)),
      owned_tail_(std::move(other.owned_tail_)),
      file_(std::exchange(other.file_, -1)),
      size_(other.size_),
      held_(std::exchange(other.held_, 0)),
      spooled_(std::exchange(other.spooled_, 0)),
      counted_(other.counted_.exchange(false)) {}

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this != &other) {
    release();
    room_ = other.room_;
    head_ = std::move(other.head_);
    owned_tail_ = std::move(other.owned_tail_);
    file_ = std::exchange(other.file_, -1);
    size_ = other.size_;
    held_ = std::exchange(other.held_, 0);
    spooled_ = std::exchange(other.spooled_, 0);
    counted_.store(other.counted_.exchange(false));
  }
  return *this;
}

Frame::~Frame() { release(); }

void Frame::release() {
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  if (held_ > 0) room_->held_.fetch_sub(std::exchange(held_, 0));
  if (spooled_ > 0) room_->spooled_.fetch_sub(std::exchange(spooled_, 0));
  if (counted_.exchange(false)) room_->frames_.fetch_sub(1);
}

FramePlace Frame::give_up_place() const {
  if (!counted_.exchange(false)) return {};
  return FramePlace(room_);
}

FramePlace FramePlace::take(FrameRoom& room) {
  if (!take_within(room.frames_, room.frames_at_once_, 1)) return {};
  return FramePlace(&room);
}

FramePlace& FramePlace::operator=(FramePlace&& other) noexcept {
  if (this != &other) {
    release();
    room_ = std::exchange(other.room_, nullptr);
  }
  return *this;
}

void FramePlace::release() {
  if (room_ != nullptr) std::exchange(room_, nullptr)->frames_.fetch_sub(1);
}

// Never destroyed: a frame may end after the statics of an ending program.
FrameRoom& page_room() {
  static auto* room = new FrameRoom(kFramesAtOnce, kHeldFrameBytes, kSpooledFrameBytes);
  return *room;
}

// (A refused body's place goes back at once.)
Frame::Frame(const Request& request, FrameBody body)
    : Frame(request, std::move(body), FramePlace::take(page_room())) {}

Frame::Frame(const Request& request, FrameBody body, FramePlace place) : room_(&page_room()) {
  if (body.refused()) return;  // its refusal is in the log
  FrameRoom& room = *room_;
  if (!place) {
    log::warn(kLogTarget, "page_read_not_held", {{"reason", "too many reads wait"}});
    return;
  }
  (void)encode_request(request, head_);
  set_last_field_size(head_, body.size());
  // The head (its addresses) waits in memory beside the body, counted with the body's bytes
  // wherever those are, as the head of a frame made whole is.
  const bool in_file = body.in_file();
  if (!take_within(in_file ? room.spooled_ : room.held_, in_file ? room.spooled_bytes_ : room.held_bytes_,
                   head_.size())) {
    log::warn(kLogTarget, "page_read_not_held", {{"bytes", head_.size() + body.size()}});
    std::string().swap(head_);
    return;
  }
  place.room_ = nullptr;
  counted_.store(true);
  size_ = head_.size() + body.size();
  held_ = std::exchange(body.held_count_, 0) + (in_file ? 0 : head_.size());
  spooled_ = std::exchange(body.spooled_count_, 0) + (in_file ? head_.size() : 0);
  file_ = std::exchange(body.file_, -1);
  owned_tail_ = std::move(body.held_);
  owned_tail_.shrink_to_fit();
}

FrameBody::FrameBody(FrameBody&& other) noexcept
    : held_(std::move(other.held_)),
      start_(std::move(other.start_)),
      file_(std::exchange(other.file_, -1)),
      size_(std::exchange(other.size_, 0)),
      held_count_(std::exchange(other.held_count_, 0)),
      spooled_count_(std::exchange(other.spooled_count_, 0)),
      no_file_(other.no_file_),
      refused_(other.refused_) {}

FrameBody& FrameBody::operator=(FrameBody&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    start_ = std::move(other.start_);
    file_ = std::exchange(other.file_, -1);
    size_ = std::exchange(other.size_, 0);
    held_count_ = std::exchange(other.held_count_, 0);
    spooled_count_ = std::exchange(other.spooled_count_, 0);
    no_file_ = other.no_file_;
    refused_ = other.refused_;
  }
  return *this;
}

FrameBody::~FrameBody() { release(); }

void FrameBody::release() {
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  if (held_count_ > 0) page_room().held_.fetch_sub(std::exchange(held_count_, 0));
  if (spooled_count_ > 0) page_room().spooled_.fetch_sub(std::exchange(spooled_count_, 0));
  std::string().swap(held_);
}

bool FrameBody::append(std::string_view piece) {
  if (refused_) return false;
  if (start_.size() < kStartKept) start_.append(piece.substr(0, kStartKept - start_.size()));
  bool taken;
  if (file_ >= 0) {
    taken = spool(piece);
  } else if (held_.size() + piece.size() <= kHeldFrameAtMost && hold(piece)) {
    taken = true;
  } else {
    // Past what memory holds of one: on in a file, or where none can be had (or the files hold
    // all they may), in memory within the bytes held together.
    taken = spool(piece) || hold(piece);
  }
  if (!taken) {
    log::warn(kLogTarget, "page_read_not_held", {{"bytes", size_ + piece.size()}});
    refused_ = true;
    release();
    return false;
  }
  size_ += piece.size();
  return true;
}

bool FrameBody::hold(std::string_view piece) {
  if (!take_within(page_room().held_, page_room().held_bytes_, piece.size())) return false;
  held_count_ += piece.size();
  held_.append(piece);
  return true;
}

bool FrameBody::spool(std::string_view piece) {
  if (file_ >= 0) {
    // A body in a file goes on there or not at all.
    if (!take_within(page_room().spooled_, page_room().spooled_bytes_, piece.size())) return false;
    spooled_count_ += piece.size();
    return write_all(file_, piece);
  }
  if (no_file_) return false;
  const std::size_t moved = held_.size() + piece.size();
  if (!take_within(page_room().spooled_, page_room().spooled_bytes_, moved)) return false;
  const int fd = spool_file();
  if (fd >= 0 && write_all(fd, held_) && write_all(fd, piece)) {
    file_ = fd;
    spooled_count_ += moved;
    page_room().held_.fetch_sub(std::exchange(held_count_, 0));
    std::string().swap(held_);
    return true;
  }
  if (fd >= 0) ::close(fd);
  page_room().spooled_.fetch_sub(moved);
  log::warn(kLogTarget, "page_read_not_spooled", {{"bytes", moved}});
  no_file_ = true;
  return false;
}

FrameRoom& feed_room() {
  static auto* room = new FrameRoom(kFeedFramesAtOnce, kFeedHeldFrameBytes, kFeedSpooledFrameBytes);
  return *room;
}

bool frames_full() { return page_room().full(); }

FramesNow frames_now() { return page_room().now(); }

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

Frame page_frame(const PageToRead& page) {
  return Frame({.time_ms = own_time_ms(Clock::now() + kArticleReadLimit), .what = PageRequest{page}});
}

Frame page_frame(const PageToRead& page, FrameBody body) {
  return page_frame(page, std::move(body), FramePlace::take(page_room()));
}

Frame page_frame(const PageToRead& page, FrameBody body, FramePlace place) {
  PageToRead head = page;
  head.body = {};
  return Frame({.time_ms = own_time_ms(Clock::now() + kArticleReadLimit), .what = PageRequest{head}}, std::move(body),
               std::move(place));
}

Frame wire_text_frame(std::string_view html, std::string_view url) {
  return Frame(
      {.time_ms = own_time_ms(Clock::now() + kArticleReadLimit), .what = WireTextRequest{.html = html, .url = url}});
}

Frame feed_frame(std::string_view bytes, std::string_view url, std::string_view charset) {
  return Frame({.time_ms = own_time_ms(Clock::now() + kArticleReadLimit),
                .what = FeedRequest{.bytes = bytes, .url = url, .charset = charset}},
               feed_room());
}

std::expected<std::optional<std::vector<FeedEntry>>, Failure> read_feed_frame(const Frame& frame, TimePoint deadline,
                                                                              const async::CancellationToken& token,
                                                                              std::string* undecoded) {
  FeedAnswer answer;
  auto done = feed_pool().exchange(frame, deadline, token, [&](std::string_view a) { return answer.take(a); });
  if (!done) return std::unexpected(done.error());
  return feed_entries(std::move(answer), feed_pool(), frame, deadline, token, undecoded);
}

std::expected<PageRead, Failure> read_page_frame(const Frame& frame, const PageToRead& page, TimePoint deadline,
                                                 const async::CancellationToken& token) {
  PageRead read;
  auto done = page_pool().exchange(frame, deadline, token, [&](std::string_view answer) {
    auto decoded = decode_page_answer(answer, page);
    if (decoded) read = std::move(*decoded);
    return decoded.has_value();
  });
  if (!done) return std::unexpected(done.error());
  return read;
}

std::expected<std::optional<domain::NewsArticleView>, Failure> read_wire_text_frame(
    const Frame& frame, std::string_view url, TimePoint deadline, const async::CancellationToken& token) {
  std::optional<domain::NewsArticleView> view;
  auto done = page_pool().exchange(frame, deadline, token, [&](std::string_view answer) {
    auto decoded = decode_wire_answer(answer, url);
    if (decoded) view = std::move(*decoded);
    return decoded.has_value();
  });
  if (!done) return std::unexpected(done.error());
  return view;
}

std::expected<std::optional<domain::NewsArticleView>, Failure> read_wire_text_held(
    std::string_view html, std::string_view url, TimePoint deadline, const async::CancellationToken& token) {
  std::string frame;
  const auto tail =
      encode_request({.time_ms = own_time_ms(deadline), .what = WireTextRequest{.html = html, .url = url}}, frame);
  std::optional<domain::NewsArticleView> view;
  auto done = page_pool().exchange(frame, tail, deadline, token, [&](std::string_view answer) {
    auto decoded = decode_wire_answer(answer, url);
    if (decoded) view = std::move(*decoded);
    return decoded.has_value();
  });
  if (!done) return std::unexpected(done.error());
  return view;
}

std::optional<domain::NewsArticleView> read_wire_text_through(std::string_view html, std::string_view url,
                                                              TimePoint deadline,
                                                              const async::CancellationToken& token) {
  auto read = read_wire_text_held(html, url, deadline, token);
  return read ? std::move(*read) : std::nullopt;
}

std::expected<std::optional<std::vector<FeedEntry>>, Failure> read_feed_through(std::string_view bytes,
                                                                                std::string_view url,
                                                                                std::string_view charset,
                                                                                TimePoint deadline,
                                                                                const async::CancellationToken& token) {
  std::string frame;
  const FeedRequest asked{.bytes = bytes, .url = url, .charset = charset};
  const std::uint32_t time_ms = own_time_ms(deadline);
  const auto tail = encode_request({.time_ms = time_ms, .what = asked}, frame);
  FeedAnswer answer;
  auto done = feed_pool().exchange(frame, tail, deadline, token, [&](std::string_view a) { return answer.take(a); });
  if (!done) return std::unexpected(done.error());
  return feed_entries(std::move(answer), feed_pool(), asked, time_ms, deadline, token);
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

void end_waiting_reads(std::function<void()> at_the_bound) {
  const auto ended = Clock::now();
  auto never = Clock::time_point::max().time_since_epoch().count();
  if (!reads_ended_at.compare_exchange_strong(never, ended.time_since_epoch().count())) return;
  std::thread([at_the_bound = std::move(at_the_bound), bound = ended + kReadsEndWithin] {
    std::this_thread::sleep_until(bound);
    page_turns().close();
    feed_turns().close();
    if (at_the_bound) at_the_bound();
  }).detach();
}

std::chrono::steady_clock::time_point reads_end_by() {
  const auto ended = reads_ended_at.load(std::memory_order_relaxed);
  if (ended == Clock::time_point::max().time_since_epoch().count()) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(ended)) + kReadsEndWithin;
}

namespace {

// A thread for each read that may run at once: a read never waits for one.
boost::asio::thread_pool& reader_threads() {
  static auto* threads = new boost::asio::thread_pool(kPagesReadAtOnce + kFeedsReadAtOnce);
  return *threads;
}

}  // namespace

async::Task<void> run_on_reader_thread(std::function<void()>& job) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&job](auto handler) {
        asio::post(reader_threads(), [&job, h = std::move(handler)]() mutable {
          // A read that threw has no answer (its caller sees none), and the thread goes on.
          try {
            job();
          } catch (...) {
            log::warn(kLogTarget, "page_read_failed", {{"reason", "the read failed in kova"}});
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace kova::provider::news::reader
