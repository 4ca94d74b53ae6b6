// The page reader processes kova keeps: started on first need, more of them while reads wait (up
// to a bound on all), a few kept for later reads, ended and started again when one fails, runs
// out of time, or grew past what an ordinary read needs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/news.hpp"
#include "kova/provider/news/parse.hpp"
#include "page_read.hpp"
#include "reader_wire.hpp"

namespace kova::provider::news::reader {

// kova-page-reader in the installation folder, where it is shipped, or why it cannot be found.
std::expected<std::filesystem::path, std::string> shipped_program();
// From now on the processes run `program` (an empty path: the shipped one). For programs that
// do not sit beside it, the library's tests. The processes kept idle are ended.
void use_program(std::filesystem::path program);

// Why a read through a process gave no answer.
enum class Failure {
  NotStarted,  // the program could not be started
  Unfound,     // the shipped program cannot be found: no process is started
  Ended,       // it ended (or closed its output) before its answer
  TimedOut,
  Cancelled,
  Malformed,  // its answer was not one it may give
  Busy,       // every process stayed busy for as long as a read waits for its turn
  Unable,     // the process started cannot read (a library it needs could not be opened)
};
std::string_view failure_text(Failure failure);
// The answer to a read of `what` ("that page") that failed Unfound: it could not be read, and why.
std::string unfound_text(std::string_view what);
// The same for a read that failed Unable: "<what> could not be read: the page reader cannot
// read, since <the reason the last process gave>".
std::string unable_text(std::string_view what);

// A process that answered and whose resident memory is past this is ended, so that what the
// read took goes back to the system.
inline constexpr std::uint64_t kKeptResidentBytes = std::uint64_t{96} << 20;

// The frames of one road of reads: how many may be at once and the bytes they may hold in memory
// and in files, and what they hold now. The pages (the stream's article texts among them) and the
// feeds each have their own, so that what waits on one road never keeps the other's reads out.
struct FramesNow {
  std::size_t frames = 0, held_bytes = 0, spooled_bytes = 0;
};
class FrameRoom {
 public:
  FrameRoom(std::size_t frames, std::size_t held_bytes, std::size_t spooled_bytes)
      : frames_at_once_(frames), held_bytes_(held_bytes), spooled_bytes_(spooled_bytes) {}
  FrameRoom(const FrameRoom&) = delete;
  FrameRoom& operator=(const FrameRoom&) = delete;

  FramesNow now() const { return {.frames = frames_.load(), .held_bytes = held_.load(), .spooled_bytes = spooled_.load()}; }
  // No frame can be made now: as many as may be are.
  bool full() const { return frames_.load() >= frames_at_once_; }

 private:
  friend class Frame;
  friend class FrameBody;
  friend class FramePlace;
  const std::size_t frames_at_once_, held_bytes_, spooled_bytes_;
  std::atomic<std::size_t> frames_{0}, held_{0}, spooled_{0};
};

// The frames held in memory at once, together; a frame of more than kHeldFrameAtMost is in a file
// whenever one can be had.
inline constexpr std::size_t kHeldFrameBytes = std::size_t{4} << 20;
inline constexpr std::size_t kHeldFrameAtMost = std::size_t{64} << 10;
// The frames in files at once, together, and the frames at once (each a read that waits or runs:
// a descriptor at most, and little of kova's memory besides its bytes).
inline constexpr std::size_t kSpooledFrameBytes = std::size_t{256} << 20;
inline constexpr std::size_t kFramesAtOnce = 256;
// The feeds' own: a cycle reads eight at a time through two readers, and a feed is 4 MiB at most.
inline constexpr std::size_t kFeedHeldFrameBytes = std::size_t{2} << 20;
inline constexpr std::size_t kFeedSpooledFrameBytes = std::size_t{64} << 20;
inline constexpr std::size_t kFeedFramesAtOnce = 32;
FrameRoom& page_room();
FrameRoom& feed_room();
// The page room's frames and their bytes now, for the tests.
FramesNow frames_now();
// No page frame can be made now: kFramesAtOnce are.
bool frames_full();

// A request frame (reader_wire.hpp: its head, then the bytes that follow) as it waits for its
// turn: in memory while it is small and the frames held so far stay under its room's bytes in
// memory, in an unnamed file otherwise (the files together under its room's bytes in files), so
// that what waits costs kova's memory no more than that. Where no file can be had, a frame that
// fits the bytes held in memory waits there. A frame that neither takes, or one past its room's
// count, is not held: its read is answered Busy at once. A frame counts against its room from its
// making to its end.
class FrameBody;

// One of a room's frames, taken before its frame is made: a page's frame is made in it, and the
// place of a waiting page that gives up its frame goes to another page as one of these.
class FramePlace {
 public:
  FramePlace() = default;
  // One of the room's frames if one is free now; none otherwise.
  static FramePlace take(FrameRoom& room);
  FramePlace(FramePlace&& other) noexcept : room_(std::exchange(other.room_, nullptr)) {}
  FramePlace& operator=(FramePlace&& other) noexcept;
  FramePlace(const FramePlace&) = delete;
  FramePlace& operator=(const FramePlace&) = delete;
  ~FramePlace() { release(); }
  explicit operator bool() const { return room_ != nullptr; }

 private:
  friend class Frame;
  explicit FramePlace(FrameRoom* room) : room_(room) {}
  void release();
  FrameRoom* room_ = nullptr;
};

class Frame {
 public:
  explicit Frame(const Request& request, FrameRoom& room = page_room());
  // The frame of a page request whose last field (left empty in it) is `body`, gathered before:
  // the body stays where it was gathered, the head is held in memory beside it (counted with the
  // body's bytes, in memory or in files, as a whole frame's head is), all in the page room.
  Frame(const Request& request, FrameBody body);
  // The same frame made in `place` (none: the frame is not held).
  Frame(const Request& request, FrameBody body, FramePlace place);
  Frame(Frame&&) noexcept;
  Frame& operator=(Frame&&) noexcept;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

  bool held() const { return counted_.load(); }
  // Gives this frame's place among its room's frames to another page's frame (none when it has
  // none): a frame whose read has not begun, whose read is then never sent. Its bytes stay counted
  // until it ends.
  FramePlace give_up_place() const;
  bool in_file() const { return file_ >= 0; }
  std::size_t size() const { return size_; }
  // In memory: the head and the bytes after it (their owner outlives the frame's use).
  std::string_view head() const { return head_; }
  std::string_view tail() const { return owned_tail_; }
  // In a file: the bytes after the head, `size() - head().size()` of them at its start (the head
  // is in the file too when head() is empty).
  int file() const { return file_; }

 private:
  void release();
  FrameRoom* room_;
  std::string head_;
  std::string owned_tail_;
  int file_ = -1;
  std::size_t size_ = 0;
  std::size_t held_ = 0;     // counted against the room's bytes in memory
  std::size_t spooled_ = 0;  // counted against the room's bytes in files
  mutable std::atomic<bool> counted_{false};  // counted against the room's frames
};

// A frame's last field (a fetched page's body) gathered piece by piece as it arrives, before its
// frame is made: its first kHeldFrameAtMost bytes in memory (within the bytes the page room's
// frames hold there together), the rest in an unnamed file (within the bytes of its files), so that what
// is being fetched costs kova's memory no more than what waits. Where no file can be had, the body
// is held in memory within those bytes. A piece that neither can take is refused, and the body
// with it: its read is answered Busy. Its bytes count against those bounds until it is dropped
// or its frame ends.
class FrameBody {
 public:
  FrameBody() = default;
  FrameBody(FrameBody&&) noexcept;
  FrameBody& operator=(FrameBody&&) noexcept;
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;
  ~FrameBody();

  // Takes the next piece; false once a piece was refused.
  bool append(std::string_view piece);
  bool refused() const { return refused_; }
  bool in_file() const { return file_ >= 0; }
  std::size_t size() const { return size_; }
  // The body's first bytes (up to kStartKept of them), wherever the rest is.
  std::string_view start() const { return start_; }
  static constexpr std::size_t kStartKept = 16;

 private:
  friend class Frame;
  bool hold(std::string_view piece);
  bool spool(std::string_view piece);
  void release();
  std::string held_;
  std::string start_;
  int file_ = -1;
  std::size_t size_ = 0;
  std::size_t held_count_ = 0;     // counted against the page room's bytes in memory
  std::size_t spooled_count_ = 0;  // counted against the page room's bytes in files
  bool no_file_ = false;           // none could be had: the rest is held in memory
  bool refused_ = false;
};
class Pool {
 public:
  // At most `processes` at once, of which `kept` are kept idle after their read; `name` in the log.
  Pool(std::size_t processes, std::size_t kept, std::string name);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends one request frame (reader_wire.hpp: its head, then the bytes that follow) and hands the
  // answer's payload to `accept`. Blocks until then, `deadline` or the token's cancellation,
  // whichever comes first; then the process is killed. Waits for a free process first when all
  // are reading. An answer `accept` refuses is a failed read (Malformed), as is one that breaks
  // the frame.
  // A process that had not taken the request after kTakenWithin (stopped from outside) or that
  // had gone before it took it is ended, and the request given to a fresh process once, under the
  // same deadline.
  std::expected<void, Failure> exchange(std::string_view request_head, std::string_view request_tail,
                                        std::chrono::steady_clock::time_point deadline,
                                        const async::CancellationToken& token,
                                        const std::function<bool(std::string_view)>& accept);
  std::expected<void, Failure> exchange(const Frame& request, std::chrono::steady_clock::time_point deadline,
                                        const async::CancellationToken& token,
                                        const std::function<bool(std::string_view)>& accept);

  // The processes now in a read, from their taking to their answer or their end (a process given
  // up on leaves them before it is ended), and those kept idle.
  std::vector<pid_t> reading() const;
  std::vector<pid_t> idle() const;
  // Processes started so far.
  std::size_t started() const;
  // Ends the processes kept idle.
  void end_idle();

  struct Process;

 private:
  struct Outgoing;
  std::expected<void, Failure> exchange(const Outgoing& request, std::chrono::steady_clock::time_point deadline,
                                        const async::CancellationToken& token,
                                        const std::function<bool(std::string_view)>& accept);
  std::unique_ptr<Process> take(std::chrono::steady_clock::time_point deadline, const async::CancellationToken& token,
                                std::expected<void, Failure>& why, bool fresh);
  void give_back(std::unique_ptr<Process> process, bool keep);
  void stop_reading(const Process& process);

  const std::size_t processes_;
  const std::size_t kept_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Process>> idle_;
  std::vector<pid_t> reading_;
  std::size_t out_ = 0;  // processes taken
  std::size_t started_ = 0;
};

// A read's request that sits in its process's pipe untaken this long was never taken.
inline constexpr std::chrono::milliseconds kTakenWithin{1000};

// Page reads (the stream's article texts among them); feeds have their own.
Pool& page_pool();
Pool& feed_pool();

// The reads through the processes: what the read in this process would give, or nothing when the
// read failed there (the failure is in the log).
using TimePoint = std::chrono::steady_clock::time_point;
PageRead read_page_through(const PageToRead& page, TimePoint deadline, const async::CancellationToken& token);
std::optional<domain::NewsArticleView> read_wire_text_through(std::string_view html, std::string_view url,
                                                              TimePoint deadline,
                                                              const async::CancellationToken& token);
// The same read with its failure: for a text kova holds already, sent from there without a frame.
std::expected<std::optional<domain::NewsArticleView>, Failure> read_wire_text_held(
    std::string_view html, std::string_view url, TimePoint deadline, const async::CancellationToken& token);
// The entries, or none for a body that is no feed.
std::expected<std::optional<std::vector<FeedEntry>>, Failure> read_feed_through(std::string_view bytes,
                                                                                std::string_view url,
                                                                                std::string_view charset,
                                                                                TimePoint deadline,
                                                                                const async::CancellationToken& token);
// The same reads of a frame (a page's made of `page`, whose body may be gone since; its addresses
// not), with the failure when there was no answer.
std::expected<PageRead, Failure> read_page_frame(const Frame& frame, const PageToRead& page, TimePoint deadline,
                                                 const async::CancellationToken& token);
std::expected<std::optional<domain::NewsArticleView>, Failure> read_wire_text_frame(
    const Frame& frame, std::string_view url, TimePoint deadline, const async::CancellationToken& token);
// A feed's: why a body that is no feed read as no text goes to `undecoded`, when given (a
// library its charset needs could not be opened in the process; empty otherwise).
std::expected<std::optional<std::vector<FeedEntry>>, Failure> read_feed_frame(const Frame& frame, TimePoint deadline,
                                                                              const async::CancellationToken& token,
                                                                              std::string* undecoded = nullptr);
// The frames of those reads, with the read's own time of a whole read limit.
Frame page_frame(const PageToRead& page);
// A page's frame of its body gathered before (`page.body` is not read), made in a place of the
// page room's frames free now or in `place`.
Frame page_frame(const PageToRead& page, FrameBody body);
Frame page_frame(const PageToRead& page, FrameBody body, FramePlace place);
Frame wire_text_frame(std::string_view html, std::string_view url);
Frame feed_frame(std::string_view bytes, std::string_view url, std::string_view charset);
// For the tests: a read of a page process that runs until `deadline` unless ended from outside,
// and the report of what a page process's confinement refuses.
std::expected<void, Failure> hold_through(TimePoint deadline, const async::CancellationToken& token,
                                          HoldRequest what = {});
std::expected<ProbeReport, Failure> probe_through(TimePoint deadline);

// Page reads at once, a process each (the bound on all page readers), of which two are kept idle
// between reads; and feed reads. The reads run on threads of their own, not the blocking pool's.
inline constexpr std::size_t kPagesReadAtOnce = 6;
inline constexpr std::size_t kPageReadersKept = 2;
inline constexpr std::size_t kFeedsReadAtOnce = 2;
// How long a read waits for its turn before it is answered that the readers are busy.
inline constexpr std::chrono::seconds kTurnWait{30};

const async::Semaphore& page_turns();
const async::Semaphore& feed_turns();
// After the end of the application's input the reads go on as before, for kReadsEndWithin: then
// the reads waiting for a turn, and those asked later, are answered Cancelled, those reading are
// ended (Cancelled too), and `at_the_bound` is called (once, on a thread of its own). Only the
// first call counts.
inline constexpr std::chrono::seconds kReadsEndWithin{5};
void end_waiting_reads(std::function<void()> at_the_bound = {});
// That bound once the input has ended; the clock's end before.
std::chrono::steady_clock::time_point reads_end_by();

// Runs `job` on the readers' own threads and resumes on the calling task's executor.
async::Task<void> run_on_reader_thread(std::function<void()>& job);

// Runs `read(deadline, token)` as one of the reads `turns` lets run at once; it waits for a turn
// up to `wait` (then Busy), reads up to `limit` from its turn, and gives up when the request is
// cancelled or the waiting reads are ended (then Cancelled), so that an abandoned read holds
// neither the request nor the application's end. `read` answers an expected of Failure.
template <class Read>
async::Task<std::invoke_result_t<Read&, std::chrono::steady_clock::time_point, const async::CancellationToken&>>
read_in_turn(const async::Semaphore& turns, std::chrono::milliseconds limit, Read read,
             async::CancellationToken token, std::chrono::milliseconds wait = kTurnWait) {
  using Result =
      std::invoke_result_t<Read&, std::chrono::steady_clock::time_point, const async::CancellationToken&>;
  if (token.is_cancelled() || turns.is_closed()) co_return Result(std::unexpected(Failure::Cancelled));
  // A free turn is taken at once, even with no time left to wait for one.
  std::optional<async::SemaphorePermit> free = turns.try_acquire();
  if (!free && wait <= std::chrono::milliseconds::zero()) co_return Result(std::unexpected(Failure::Busy));
  if (!free) {
    auto turn = co_await token.run_until_cancelled(async::with_timeout(turns.acquire(), wait));
    if (!turn || !*turn || !**turn) co_return Result(std::unexpected(turn && !*turn ? Failure::Busy : Failure::Cancelled));
    free = std::move(***turn);
  }
  const async::SemaphorePermit permit = std::move(*free);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Result> result;
  std::function<void()> job = [&] { result.emplace(read(deadline, token)); };
  co_await run_on_reader_thread(job);
  if (!result) co_return Result(std::unexpected(Failure::Ended));
  co_return std::move(*result);
}

}  // namespace kova::provider::news::reader
