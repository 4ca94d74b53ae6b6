// One Python kernel as a contained child process: requests written as whole lines in order by
// a writer of its own, events read on a thread of their own and handed over through a queue,
// its standard error logged, its busy flag kept, and interrupt, shutdown, kill and memory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/process/process.hpp"
#include "kova/python/protocol.hpp"

namespace kova::process {
class LineBudget;
}

namespace kova::python::supervisor {

inline constexpr std::string_view kLogTarget = "kova_python::supervisor";

// The most a kernel's unwritten requests may hold (beyond a single request alone, which is always
// taken); a kernel line longer than this is skipped.
inline constexpr std::size_t kQueueCapBytes = 64u * 1024 * 1024;
// What a kernel's events may hold between its output's reader and their owner (unread, taken and
// kept), and what all kernels' events may hold together: the reader waits for room, and reads
// nothing meanwhile, so the kernel waits on its own writes as on a full pipe. The events of one
// read of a kernel whose events hold nothing go in at once, however large (a single line up to
// kQueueCapBytes), so that a kernel whose events are not taken (its owner gone quiet) keeps no
// other from going on; readers waiting for the room of all kernels are let in in their turn.
inline constexpr std::size_t kEventBytesPerKernel = 1u * 1024 * 1024;
inline constexpr std::size_t kEventBytesInAll = 4u * 1024 * 1024;
// What a kernel's events may take past their own bound and past all kernels' while an interrupt
// of the kernel is under way: its output is read on to the kernel's idle (the rest of its pipe,
// its last line, the error and the end of its run) whatever their owner has taken, so that the
// interrupt is seen however far behind the reader of the channels is.
inline constexpr std::size_t kInterruptEventBytes = 8u * 1024 * 1024;
// The room of urgent lines beyond that cap, and the longest urgent line.
inline constexpr std::size_t kUrgentBytes = 1024 * 1024;
inline constexpr std::size_t kUrgentLineBytes = 64 * 1024;
// The room that the lines all kernels have begun and not ended (on their output and their error
// output alike) may hold together, beyond each line's own cap; a line refused its room is dropped
// with a warning, and the others go on. A dropped line of the kernel's output reaches its events
// as a LineDropped in its place.
inline constexpr std::size_t kUnfinishedLinesBytes = 128u * 1024 * 1024;
// The warnings of dropped lines: one at once, then at most one per kernel and stream in this
// long, with the count of the lines dropped since the last.
inline constexpr std::chrono::seconds kDroppedLineWarningEvery{10};
// An interrupt answers within this from its sending (or within its grace, when that is longer),
// however the kernel reads its input.
inline constexpr std::chrono::milliseconds kInterruptLimit{3000};

struct KernelMemoryUsage {
  std::uint64_t rss_bytes = 0;             // the kernel process's resident memory
  std::uint64_t total_physical_bytes = 0;  // the machine's physical memory
};

struct KernelError {
  enum class Kind : std::uint8_t { Start, NotRunning, Unreachable, Containment };
  Kind kind = Kind::NotRunning;
  std::string detail;  // the cause, for Start, Unreachable and Containment

  // "the kernel could not be started: ...", "the kernel is not running",
  // "the kernel could not be reached: ...", "the kernel process could not be contained: ...".
  std::string text() const;
};

namespace detail {
struct EventQueue;
}

// The bound of what all the kernels' events that share it may hold together (kEventBytesInAll
// for the process's kernels), senders waiting for its room in the order they came, and of what
// each kernel's may hold.
class EventBudget {
 public:
  explicit EventBudget(std::size_t limit, std::size_t per_kernel = kEventBytesPerKernel)
      : limit_(limit), per_kernel_(per_kernel) {}
  EventBudget(const EventBudget&) = delete;
  EventBudget& operator=(const EventBudget&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t per_kernel() const noexcept { return per_kernel_; }
  // What the events hold now.
  std::size_t held() const;

  // Waits in turn until `bytes` fit (or nothing is held), then holds them; at once when `alone`
  // (the kernel's events hold nothing). False, holding nothing, once `gone` is set (a wait sees it
  // at wake_all).
  bool take(std::size_t bytes, const std::atomic<bool>& gone, bool alone = false);
  // Holds `bytes` without waiting: what an owner keeps of events it has taken.
  void add(std::size_t bytes);
  void give_back(std::size_t bytes);
  // Wakes every wait, to look at its `gone` again.
  void wake_all();

 private:
  const std::size_t limit_;
  const std::size_t per_kernel_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  std::deque<std::uint64_t> turns_;  // the waiting takes, first in first out
  std::uint64_t next_turn_ = 0;
};

// The bound of kEventBytesInAll over the events of all the process's kernels.
const std::shared_ptr<EventBudget>& shared_event_budget();

// Wakes the receiver's `next_or_woken` from anywhere (a timer task, another thread); a wake
// with nobody waiting is kept for the next such wait.
class KernelEventWaker {
 public:
  explicit KernelEventWaker(std::shared_ptr<detail::EventQueue> q) : queue_(std::move(q)) {}
  void wake() const;

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

// A kernel's place in the bound of its events, for its supervisor. A kernel that is ending (shut
// down, replaced, killed) leaves the bound of all kernels at once: what its events hold is given
// back, and what they take after counts against their own bound alone, so that the others go on
// as if it had not been there. While an interrupt is under way its events take past both bounds,
// within kInterruptEventBytes.
class KernelEventBound {
 public:
  explicit KernelEventBound(std::shared_ptr<detail::EventQueue> q) : queue_(std::move(q)) {}
  void leave_all_kernels() const;
  // Counted: each start is matched by an end.
  void interrupt_started() const;
  void interrupt_ended() const;

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

// The receiving end of a kernel's events: its lines in order, then the end once the kernel's
// output has ended (or could not be read). Dropping it ends the reader at its next event.
class KernelEventReceiver {
 public:
  explicit KernelEventReceiver(std::shared_ptr<detail::EventQueue> q) : queue_(std::move(q)) {}
  KernelEventReceiver(KernelEventReceiver&&) noexcept = default;
  KernelEventReceiver& operator=(KernelEventReceiver&&) noexcept;
  KernelEventReceiver(const KernelEventReceiver&) = delete;
  KernelEventReceiver& operator=(const KernelEventReceiver&) = delete;
  ~KernelEventReceiver();

  // The next event; none at the end.
  async::Task<std::optional<Event>> recv();
  // The same for threads outside the runtime (tests, benchmarks).
  std::optional<Event> recv_blocking();
  // An event that is ready now, if any.
  std::optional<Event> try_recv();
  // Every event that is ready now, in order, into `out` (cleared first; none when none is
  // ready), each with the cost it was sent with. One taking for the lot, and no event moved
  // when the reader's last hand-over is all there is. What is taken counts against the sender's
  // bound until the next taking hands it back (`out` as it comes in): a receiver takes again
  // before it waits. `kept`: the bytes the receiver still holds of what it took before (text it
  // gathers), which count against the bound in their place until a later taking says less.
  void try_recv_all(std::vector<std::pair<Event, std::size_t>>& out, std::size_t kept = 0);
  // The next event; `ended` at the end; neither when the waker woke this wait first. Lets a
  // reader that also keeps a time limit wait without a timer of its own per event.
  struct Next {
    std::optional<Event> event;
    bool ended = false;
  };
  async::Task<Next> next_or_woken();
  // Waits, taking nothing, until events are ready (true) or the end has come with none left
  // (false); when `wakeable`, the waker also ends the wait (true, perhaps with none ready).
  async::Task<bool> wait_ready(bool wakeable);
  KernelEventWaker waker() const { return KernelEventWaker(queue_); }
  // Events waiting to be taken.
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

// How a kernel's tree is held. Either way the kernel runs under kova-kernel-init, which reaps
// whatever comes to it and ends with the kernel and with the application: as the first process
// of a user and PID namespace of its own (its end ends everything inside), or as the child
// subreaper of the kernel's tree alone (it kills every process below it before it ends), in a
// session of its own, with this process the subreaper of last resort for what it leaves should
// it be killed.
enum class KernelRoad : std::uint8_t { Namespace, Subreaper };
// "namespace", "subreaper": the init's first argument.
std::string_view road_name(KernelRoad road);
// Namespace where the system lets an unprivileged process start one (tried once), Subreaper
// otherwise, and always when forced. A kernel's start logs the road the first time it is taken.
KernelRoad kernel_road(bool force_subreaper);

// What the owner of a kernel's events will not show, told to the reader of the kernel's output:
// such lines are counted where they are read, the lines of each cell between two events that end
// the owner's gathering one RefusedLines, and so are the lines the reader drops itself (but for a dropped data request, which goes on as
// its LineDropped to be answered); events of no known type are dropped there. A kernel refusing
// lines without pause then costs no more than one printing. Without it every line goes on as its
// own event.
struct OutputRefusals {
  struct Refusal {
    std::uint8_t reason = 0;          // in the owner's numbering, as RefusedLines carries it
    std::uint64_t field_bytes = 0;    // the length of the text it is refused for
  };
  // The owner's refusal of an event, if it refuses it.
  std::function<std::optional<Refusal>(const Event&)> of_event;
  // The owner's reason for a line the reader dropped.
  std::function<std::uint8_t(event::DropReason)> of_drop;
};

// The cells a kernel was asked to run, in the order they were sent: the first not yet ended is
// the one whose output the kernel writes, whatever its own frames say (a status naming another
// cell moves nothing). The reader of the kernel's output ends each run at its execute_reply.
class AskedRuns {
 public:
  void ask(std::string cell);
  // An ask whose request could not be sent: the last ask of that cell is taken back.
  void withdraw(const std::string& cell);
  // The first cell asked and not yet ended; none when none waits.
  std::optional<std::string> running() const;
  // An execute_reply naming `cell`: the running run ends when it is that cell's (true).
  bool end(std::string_view cell);

 private:
  mutable std::mutex mu_;
  std::deque<std::string> cells_;
};

struct StartOptions {
  std::filesystem::path interpreter;
  std::filesystem::path script;
  // Adopts the kernel's process group while it lives (the application's child list).
  process::GroupTracker* tracker = nullptr;
  // kova-kernel-init; empty: the one beside the running executable, where it is shipped.
  std::filesystem::path init;
  // Takes the subreaper road where namespaces would work too.
  bool force_subreaper = false;
  // Variables the kernel gets beside MPLBACKEND and MATPLOTLIBRC.
  std::vector<std::pair<std::string, std::string>> environment;
  // The bound that the kernel's unfinished lines share with others; none: the one of all the
  // process's kernels (shared_line_budget).
  std::shared_ptr<process::LineBudget> line_budget;
  // Refused lines counted where they are read; none: every line goes on as its event.
  std::shared_ptr<const OutputRefusals> refusals;
  // The bound that the kernel's events share with others; none: the one of all the process's
  // kernels (shared_event_budget).
  std::shared_ptr<EventBudget> event_budget;
};

class KernelSupervisor {
 public:
  struct Started;

  // Starts `interpreter -I -u script` with MPLBACKEND=Agg and MATPLOTLIBRC naming "matplotlibrc"
  // beside the script, its three streams piped, under the init in a process group of its own.
  // Start when the interpreter cannot be run, Containment when the init cannot be started.
  static std::expected<Started, KernelError> start(const StartOptions& options);

  // Queues one request as one line; the writer writes whole lines in order. NotRunning once
  // killed; Unreachable when its input broke or holds too much already. Never waits.
  std::expected<void, KernelError> send(const KernelRequest& request);
  // The same for a request already written as one line of JSON (no line feed inside; the
  // line feed is added here).
  std::expected<void, KernelError> send_line(std::string line);
  // Queues a short request (a line of at most 64 KiB) also when the input holds too much: the
  // answer that ends a data request must reach a kernel whose input is full of long replies.
  // Such lines have 1 MiB of room of their own; Unreachable past that.
  std::expected<void, KernelError> send_urgent(const KernelRequest& request);

  // Asks the kernel to stop its run; true when it was seen not busy within the grace (checked at
  // once, then every 10 ms on runtime timers), false when it was killed instead. The grace runs
  // from the kernel's reading of the request, and the whole wait ends by `limit` (or the grace,
  // when longer) from the sending, then the kill. Callers keep kInterruptLimit; a test that
  // times a slow reading against the grace alone may give a longer one.
  async::Task<bool> interrupt(std::chrono::milliseconds grace, std::chrono::milliseconds limit = kInterruptLimit);
  // Asks the kernel to end and waits up to 1.5 s (checks every 25 ms), then kills it (off the
  // runtime's workers): it always answers within those and the kill's bound.
  async::Task<void> shutdown();

  bool is_running();
  // Ends the kernel's whole process group and reaps it; never waits for the writer. Waits at
  // most the init's grace to end its tree (subreaper road, none when the init is stopped) and
  // process::kReapLimit for the reap: an init that cannot be reaped by then is the reaper
  // thread's. A blocking call.
  void kill();
  std::optional<KernelMemoryUsage> memory_usage();

  bool busy() const noexcept { return busy_->load(std::memory_order_acquire); }
  // Stores the busy flag as a Status event does.
  void set_busy(bool busy) noexcept { busy_->store(busy, std::memory_order_release); }
  // The cells it was asked to run, as its output's reader follows them.
  const std::shared_ptr<AskedRuns>& asked_runs() const noexcept { return runs_; }
  // The init's process id, which leads the kernel's process group.
  pid_t pid() const noexcept { return pid_; }
  KernelRoad road() const noexcept { return road_; }

  ~KernelSupervisor();
  KernelSupervisor(const KernelSupervisor&) = delete;
  KernelSupervisor& operator=(const KernelSupervisor&) = delete;

  struct Writer;

 private:
  KernelSupervisor() = default;
  async::Task<void> kill_off_runtime();

  process::Child child_;
  std::shared_ptr<Writer> writer_;
  std::optional<KernelEventBound> events_bound_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AskedRuns> runs_ = std::make_shared<AskedRuns>();
  std::atomic<bool> killed_{false};
  pid_t pid_ = -1;
  KernelRoad road_ = KernelRoad::Namespace;
  std::atomic<pid_t> kernel_pid_{0};  // found on the first memory reading
};

struct KernelSupervisor::Started {
  std::shared_ptr<KernelSupervisor> supervisor;
  KernelEventReceiver events;
};

// The sending end of a kernel's events (the stdout reader's; tests feed their own). Waits while
// what the receiver holds unread, taken and not handed back, or kept (try_recv_all) leaves no
// room within its budget's bound for one kernel, or the budget has none in all, each event counted at its
// cost (what it holds in memory, Event::held_bytes, unless told); false once the receiver is
// gone. The receiver sees the end once the sender is closed or dropped.
class KernelEventSender {
 public:
  explicit KernelEventSender(std::shared_ptr<detail::EventQueue> q) : queue_(std::move(q)) {}
  KernelEventSender(KernelEventSender&&) noexcept = default;
  KernelEventSender& operator=(KernelEventSender&&) noexcept = default;
  KernelEventSender(const KernelEventSender&) = delete;
  KernelEventSender& operator=(const KernelEventSender&) = delete;
  ~KernelEventSender() { close(); }

  bool send(Event event);
  bool send(Event event, std::size_t cost);
  // Events with their costs handed over at once, in order, with one wake-up for the lot (the
  // reader's lines of one read). `batch` comes back holding events the receiver has done with
  // (or none), for the caller to write over or destroy.
  bool send_all(std::vector<std::pair<Event, std::size_t>>& batch);
  void close();
  KernelEventBound bound() const { return KernelEventBound(queue_); }

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

// A channel within `budget` (none: a budget of kEventBytesInAll of its own).
std::pair<KernelEventSender, KernelEventReceiver> make_event_channel(std::shared_ptr<EventBudget> budget = nullptr);

// The bodies of the reader threads, on a kernel's standard output and standard error (exposed
// for the benchmarks). read_events ends the kernel (`child`) when it stops reading.
// What a kernel writes outside its protocol (raw standard error, unparseable stdout lines) may
// be anything a cell printed: its text goes to the log at debug level only, and both readers
// count it here; each run's end (and the end of the streams) reports the counts in one warning.
struct StrayOutput;
std::shared_ptr<StrayOutput> make_stray_output();
// The bound of kUnfinishedLinesBytes over the unfinished lines of all the process's kernels.
const std::shared_ptr<process::LineBudget>& shared_line_budget();
// The readers' unfinished lines hold their room in `budget` (none: shared_line_budget()). A line
// of the output that is dropped (refused its room, too long, not UTF-8) is sent as a LineDropped
// in its place; what is dropped of the error output is only warned of.
// With `refusals`, the lines they refuse are counted as OutputRefusals says. Each counted line,
// dropped line and printed text naming no cell is the running cell's of `runs` (none's without):
// every such event reaches the owner naming its cell.
void read_events(process::UniqueFd out, process::Child child, std::shared_ptr<std::atomic<bool>> busy,
                 KernelEventSender events, std::shared_ptr<StrayOutput> stray = make_stray_output(),
                 std::shared_ptr<process::LineBudget> budget = nullptr,
                 std::shared_ptr<const OutputRefusals> refusals = nullptr, std::shared_ptr<AskedRuns> runs = nullptr);
void read_stderr(process::UniqueFd err, std::shared_ptr<StrayOutput> stray = make_stray_output(),
                 std::shared_ptr<process::LineBudget> budget = nullptr);

}  // namespace kova::python::supervisor
