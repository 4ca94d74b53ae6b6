// The kernel supervisor: three threads per kernel (writer, stdout reader, stderr reader), no
// lock held across a pipe operation, and the whole process group ended whenever the kernel
// stops being read or written.
#include "kova/python/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kova/async/clock.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/process/installation.hpp"
#include "kova/process/lines.hpp"
#include "kova/text/utf8.hpp"

namespace kova::python::supervisor {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;  // a whole pipe's worth per read
// The longest list of events taken that goes back to the reader for its next events to be read in.
constexpr std::size_t kReusedPlaces = 1024;
constexpr std::size_t kWritePiece = 64 * 1024;  // a long line's progress is counted by this much
// The kernel's stdout pipe is widened to this (where the system allows): a kernel printing
// without pause writes on while a read's lines are parsed. Reads stay at 64 KiB, so that the
// events of one hand-over (a few hundred bytes each) are still in the cache when the pump takes
// them.
constexpr int kEventPipeBytes = 1024 * 1024;
// Log lines quote at most this much of a kernel line.
constexpr std::size_t kLoggedLineBytes = 4096;

std::string quoted_line(std::string_view line) {
  if (line.size() <= kLoggedLineBytes) return std::string(line);
  std::size_t cut = kLoggedLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "... (" + std::to_string(line.size()) + " bytes)";
}

void log_line(log::Level level, std::string_view line) { log::write_line(level, kLogTarget, line); }

// A kernel's threads run plain bodies: what one throws is logged and ends that thread only, never
// the application (its channel ends with it, which the kernel's owner reads as the kernel's end).
template <class Body>
void run_guarded(std::string_view thread, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_line(log::Level::Error, fmt::format("the kernel's {} stopped: {}", thread, e.what()));
  } catch (...) {
    log_line(log::Level::Error, fmt::format("the kernel's {} stopped", thread));
  }
}

}  // namespace

std::string KernelError::text() const {
  switch (kind) {
    case Kind::Start: return "the kernel could not be started: " + detail;
    case Kind::NotRunning: return "the kernel is not running";
    case Kind::Unreachable: return "the kernel could not be reached: " + detail;
    case Kind::Containment: return "the kernel process could not be contained: " + detail;
  }
  return "the kernel is not running";
}

// ---- the event queue ----

std::size_t EventBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool EventBudget::take(std::size_t bytes, const std::atomic<bool>& gone, bool alone) {
  std::unique_lock lock(mu_);
  const auto fits = [&] { return held_ == 0 || held_ + bytes <= limit_; };
  if (alone || (turns_.empty() && fits())) {
    held_ += bytes;
    return true;
  }
  const std::uint64_t turn = next_turn_++;
  turns_.push_back(turn);
  room_.wait(lock, [&] { return gone.load(std::memory_order_acquire) || (turns_.front() == turn && fits()); });
  turns_.erase(std::find(turns_.begin(), turns_.end(), turn));
  room_.notify_all();  // the next in turn may fit as well
  if (gone.load(std::memory_order_acquire)) return false;
  held_ += bytes;
  return true;
}

void EventBudget::add(std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ += bytes;
}

void EventBudget::give_back(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  held_ -= std::min(held_, bytes);
  if (!turns_.empty()) room_.notify_all();
}

void EventBudget::wake_all() {
  std::lock_guard lock(mu_);
  room_.notify_all();
}

const std::shared_ptr<EventBudget>& shared_event_budget() {
  static const auto budget = std::make_shared<EventBudget>(kEventBytesInAll);
  return budget;
}

namespace detail {

struct EventQueue {
  explicit EventQueue(std::shared_ptr<EventBudget> b) : budget(std::move(b)) {}

  std::mutex mu;
  std::condition_variable room;   // the reader waits here while the kernel's events have no room
  std::condition_variable ready;  // blocking receivers wait here
  // Unread events from `head` on: a list that keeps its room (a flood costs no allocation per
  // event), its read front dropped once it is most of the list.
  std::vector<std::pair<Event, std::size_t>> events;
  std::size_t head = 0;
  std::size_t bytes = 0;
  // The costs of the events the receiver took all at once and has not handed back: they wait for
  // it as the unread ones do, and share their bound.
  std::size_t taken = 0;
  // What the receiver keeps of earlier takings (its own count, try_recv_all's `kept`).
  std::size_t kept = 0;
  bool sender_done = false;
  bool receiver_gone = false;
  // Whether what the events hold counts against the budget: no more once the kernel is ending.
  bool counted = true;
  std::size_t interrupts = 0;  // the interrupts of the kernel under way
  // Ends a sender's wait on the budget: the receiver is gone, the events count there no more, or
  // an interrupt lets them past it.
  std::atomic<bool> budget_wait_ends{false};
  bool woken = false;  // set by the waker, taken by next_or_woken
  // Events the receiver has done with, handed back to the reader to destroy: their texts were
  // made on its thread, and freed there they are its to reuse.
  std::vector<std::pair<Event, std::size_t>> spent;
  async::Notify notify;
  // What this kernel's events count against beside their own bound: bytes, taken and kept.
  std::shared_ptr<EventBudget> budget;

  // Under mu, which it gives up while it waits on the budget: room for `cost` in the kernel's
  // bound, then in the budget's (unless the events count there no more), both held once it
  // returns true; false once the receiver is gone.
  bool wait_room(std::unique_lock<std::mutex>& lock, std::size_t cost) {
    for (;;) {
      room.wait(lock, [&] { return has_room_locked(cost) || receiver_gone; });
      if (receiver_gone) return false;
      if (!counted) return true;
      const bool alone = held_locked() == 0 || interrupts > 0;
      lock.unlock();
      const bool took = budget->take(cost, budget_wait_ends, alone);
      lock.lock();
      // Gone or left meanwhile: what was counted was given back, but not this.
      if (took && (receiver_gone || !counted)) budget->give_back(cost);
      if (receiver_gone) return false;
      if (took || !counted) return true;
      // An interrupt began: the kernel's room is looked at again.
    }
  }
  void end_budget_wait_locked() {
    budget_wait_ends.store(receiver_gone || !counted || interrupts > 0, std::memory_order_release);
  }
  // A change of the room the events have (`change` runs under mu): the sender's waits look again.
  template <class Change>
  void change_room(Change&& change) {
    {
      std::lock_guard lock(mu);
      change(*this);
      end_budget_wait_locked();
      room.notify_all();
    }
    budget->wake_all();
  }
  // False when the receiver is gone (the event is dropped).
  bool push(Event ev, std::size_t cost) {
    std::unique_lock lock(mu);
    if (!wait_room(lock, cost)) return false;
    events.emplace_back(std::move(ev), cost);
    bytes += cost;
    notify.notify_one();
    ready.notify_one();
    return true;
  }
  bool push_all(std::vector<std::pair<Event, std::size_t>>& batch) {
    if (batch.empty()) return !receiver_gone_now();
    std::size_t cost = 0;
    for (const auto& entry : batch) cost += entry.second;
    std::unique_lock lock(mu);
    if (!wait_room(lock, cost)) {
      batch.clear();
      return false;
    }
    bytes += cost;
    if (empty_locked()) {
      // Nothing unread: the batch becomes the list (no event moved), and the list's room goes
      // back to the reader for its next batch.
      events.clear();
      head = 0;
      events.swap(batch);
    } else {
      for (auto& entry : batch) events.push_back(std::move(entry));
      batch.clear();
    }
    batch.swap(spent);  // for the caller to write over or destroy, outside the lock
    notify.notify_one();
    ready.notify_one();
    return true;
  }
  bool receiver_gone_now() {
    std::lock_guard lock(mu);
    return receiver_gone;
  }
  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    notify.notify_one();
  }
  void close_sender() {
    std::lock_guard lock(mu);
    sender_done = true;
    notify.notify_one();
    ready.notify_all();
  }
  // Under mu. An event is taken alone, however large, when the kernel's events hold nothing.
  std::size_t held_locked() const { return bytes + taken + kept; }
  bool has_room_locked(std::size_t cost) const {
    const std::size_t held = held_locked();
    const std::size_t bound = budget->per_kernel() + (interrupts > 0 ? kInterruptEventBytes : 0);
    return held == 0 || held + cost <= bound;
  }
  bool empty_locked() const { return head == events.size(); }
  std::size_t size_locked() const { return events.size() - head; }
  // Every unread event into `out` (empty), in order: the list itself when nothing of it was
  // read yet, so no event is moved. The lot taken before goes back, `now_kept` of it kept.
  void take_all_locked(std::vector<std::pair<Event, std::size_t>>& out, std::size_t now_kept) {
    const std::size_t before = taken + kept;
    taken = 0;
    kept = now_kept;
    if (now_kept > before) {
      if (counted) budget->add(now_kept - before);
    } else if (now_kept < before) {
      if (counted) budget->give_back(before - now_kept);
      room.notify_one();
    }
    if (empty_locked()) return;
    if (head == 0) {
      out.swap(events);
    } else {
      out.reserve(events.size() - head);
      for (std::size_t i = head; i < events.size(); ++i) out.push_back(std::move(events[i]));
      events.clear();
    }
    head = 0;
    taken = bytes;
    bytes = 0;
  }
  std::optional<Event> pop_locked() {
    if (empty_locked()) return std::nullopt;
    auto& [ev, cost] = events[head++];
    std::optional<Event> out(std::move(ev));
    bytes -= cost;
    if (counted) budget->give_back(cost);
    if (head == events.size()) {
      // Caught up: the room a flood took is given back, a usual run's is kept.
      if (events.capacity() > 4096) {
        std::vector<std::pair<Event, std::size_t>>().swap(events);
      } else {
        events.clear();
      }
      head = 0;
    } else if (head >= 1024 && head * 2 >= events.size()) {
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    room.notify_one();
    return out;
  }
};

}  // namespace detail

KernelEventReceiver& KernelEventReceiver::operator=(KernelEventReceiver&& o) noexcept {
  if (this != &o) {
    this->~KernelEventReceiver();
    queue_ = std::move(o.queue_);
  }
  return *this;
}

KernelEventReceiver::~KernelEventReceiver() {
  if (!queue_) return;
  std::vector<std::pair<Event, std::size_t>> dropped;
  std::lock_guard lock(queue_->mu);
  queue_->receiver_gone = true;
  queue_->end_budget_wait_locked();
  dropped.swap(queue_->events);
  if (queue_->counted) queue_->budget->give_back(queue_->held_locked());
  queue_->head = 0;
  queue_->bytes = 0;
  queue_->taken = 0;
  queue_->kept = 0;
  queue_->room.notify_all();
  queue_->budget->wake_all();
}

async::Task<std::optional<Event>> KernelEventReceiver::recv() {
  auto q = queue_;
  for (;;) {
    {
      std::lock_guard lock(q->mu);
      if (auto ev = q->pop_locked()) co_return ev;
      if (q->sender_done) co_return std::nullopt;
    }
    co_await q->notify.notified();
  }
}

async::Task<KernelEventReceiver::Next> KernelEventReceiver::next_or_woken() {
  auto q = queue_;
  for (;;) {
    {
      std::lock_guard lock(q->mu);
      if (auto ev = q->pop_locked()) co_return Next{std::move(ev), false};
      if (q->sender_done) co_return Next{std::nullopt, true};
      if (q->woken) {
        q->woken = false;
        co_return Next{};
      }
    }
    co_await q->notify.notified();
  }
}

async::Task<bool> KernelEventReceiver::wait_ready(bool wakeable) {
  auto q = queue_;
  for (;;) {
    {
      std::lock_guard lock(q->mu);
      if (!q->empty_locked()) co_return true;
      if (q->sender_done) co_return false;
      if (wakeable && q->woken) {
        q->woken = false;
        co_return true;
      }
    }
    co_await q->notify.notified();
  }
}

void KernelEventWaker::wake() const {
  if (queue_) queue_->wake();
}

void KernelEventBound::leave_all_kernels() const {
  if (!queue_) return;
  queue_->change_room([](detail::EventQueue& q) {
    if (!q.counted) return;
    q.counted = false;
    if (!q.receiver_gone) q.budget->give_back(q.held_locked());
  });
}

void KernelEventBound::interrupt_started() const {
  if (queue_) queue_->change_room([](detail::EventQueue& q) { ++q.interrupts; });
}

void KernelEventBound::interrupt_ended() const {
  if (!queue_) return;
  std::lock_guard lock(queue_->mu);
  if (queue_->interrupts > 0) --queue_->interrupts;
  queue_->end_budget_wait_locked();
}

std::optional<Event> KernelEventReceiver::recv_blocking() {
  std::unique_lock lock(queue_->mu);
  queue_->ready.wait(lock, [&] { return !queue_->empty_locked() || queue_->sender_done; });
  return queue_->pop_locked();
}

std::size_t KernelEventReceiver::queued() const {
  std::lock_guard lock(queue_->mu);
  return queue_->size_locked();
}

void KernelEventReceiver::try_recv_all(std::vector<std::pair<Event, std::size_t>>& out, std::size_t kept) {
  // Destroyed here when the reader has not taken the last lot, or when the lot's list is long: the
  // places of a flood's lot would stay beside the events that the bound counts, one list of them
  // in the reader, one here and one in the queue, so only a short list goes back for reuse.
  std::vector<std::pair<Event, std::size_t>> dropped;
  std::lock_guard lock(queue_->mu);
  if (queue_->spent.empty() && out.capacity() <= kReusedPlaces) {
    queue_->spent.swap(out);
  } else {
    dropped.swap(out);
  }
  queue_->take_all_locked(out, kept);
}

std::optional<Event> KernelEventReceiver::try_recv() {
  std::lock_guard lock(queue_->mu);
  return queue_->pop_locked();
}

bool KernelEventSender::send(Event event) {
  const std::size_t cost = event.held_bytes();
  return send(std::move(event), cost);
}

bool KernelEventSender::send(Event event, std::size_t cost) { return queue_ && queue_->push(std::move(event), cost); }

bool KernelEventSender::send_all(std::vector<std::pair<Event, std::size_t>>& batch) {
  if (!queue_) {
    batch.clear();
    return false;
  }
  return queue_->push_all(batch);
}

void KernelEventSender::close() {
  if (queue_) queue_->close_sender();
  queue_.reset();
}

std::pair<KernelEventSender, KernelEventReceiver> make_event_channel(std::shared_ptr<EventBudget> budget) {
  auto q = std::make_shared<detail::EventQueue>(budget ? std::move(budget) : std::make_shared<EventBudget>(kEventBytesInAll));
  return {KernelEventSender(q), KernelEventReceiver(q)};
}

// ---- the writer ----

struct KernelSupervisor::Writer {
  struct Line {
    std::string text;
    bool urgent = false;
  };
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Line> lines;
  std::size_t bytes = 0;
  std::size_t urgent_bytes = 0;
  int fd = -1;                        // closed by the writer thread only, under mu
  bool closed = false;                // killed: nothing more is taken
  std::optional<std::string> broken;  // the write failure that ended the writer
  // Bytes of all lines queued so far and of those written into the pipe, counted from the start.
  std::uint64_t queued_total = 0;
  std::uint64_t written_total = 0;

  std::expected<void, KernelError> enqueue(std::string line, bool urgent = false) {
    auto queued = enqueue_at(std::move(line), urgent);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return {};
  }

  // Queues the line; the count of bytes the kernel must have read for this line to be read.
  std::expected<std::uint64_t, KernelError> enqueue_at(std::string line, bool urgent = false) {
    std::lock_guard lock(mu);
    if (closed) return std::unexpected(KernelError{KernelError::Kind::NotRunning, {}});
    if (broken) return std::unexpected(KernelError{KernelError::Kind::Unreachable, *broken});
    if (fd >= 0) {
      // A kernel that has closed its input is seen at once, not one request later.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) {
        broken = process::OsError{EPIPE}.text();
        return std::unexpected(KernelError{KernelError::Kind::Unreachable, *broken});
      }
    }
    // The cap bounds what waits behind the kernel: one line alone is always taken (a long host
    // reply is already in memory once), anything beyond the cap is refused. Short urgent lines
    // have a room of their own beside it.
    if (urgent) {
      if (line.size() > kUrgentLineBytes || urgent_bytes + line.size() > kUrgentBytes) {
        return std::unexpected(KernelError{KernelError::Kind::Unreachable, "its input is full"});
      }
      urgent_bytes += line.size();
    } else {
      if (bytes > 0 && bytes + line.size() > kQueueCapBytes) {
        return std::unexpected(KernelError{KernelError::Kind::Unreachable, "its input is full"});
      }
      bytes += line.size();
    }
    queued_total += line.size();
    const std::uint64_t end = queued_total;
    lines.push_back(Line{std::move(line), urgent});
    wake.notify_one();
    return end;
  }

  // How many bytes the kernel has read from its input so far (written, less what still sits in
  // the pipe); none once the writer has ended.
  std::optional<std::uint64_t> read_by_kernel() {
    std::lock_guard lock(mu);
    if (closed || broken || fd < 0) return std::nullopt;
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    return written_total - std::min<std::uint64_t>(written_total, static_cast<std::uint64_t>(unread));
  }

  void close() {
    std::lock_guard lock(mu);
    closed = true;
    lines.clear();
    bytes = 0;
    urgent_bytes = 0;
    wake.notify_one();
  }

  static void run(std::shared_ptr<Writer> self) {
    for (;;) {
      Line line;
      int fd = -1;
      {
        std::unique_lock lock(self->mu);
        self->wake.wait(lock, [&] { return self->closed || !self->lines.empty(); });
        if (self->closed) break;
        line = std::move(self->lines.front());
        self->lines.pop_front();
        fd = self->fd;
      }
      // In pieces, so that a long line's progress is seen while it is on its way.
      std::expected<void, process::OsError> written;
      for (std::size_t at = 0; at < line.text.size() && written;) {
        const std::size_t n = std::min(kWritePiece, line.text.size() - at);
        written = process::write_all(fd, std::string_view(line.text).substr(at, n));
        at += n;
        std::lock_guard lock(self->mu);
        if (written) self->written_total += n;
      }
      std::lock_guard lock(self->mu);
      auto& counted = line.urgent ? self->urgent_bytes : self->bytes;
      counted -= std::min(counted, line.text.size());
      if (!written) {
        self->broken = written.error().text();
        self->lines.clear();
        self->bytes = 0;
        self->urgent_bytes = 0;
        break;
      }
    }
    std::lock_guard lock(self->mu);
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
  }
};

// ---- the runs asked ----

void AskedRuns::ask(std::string cell) {
  std::lock_guard lock(mu_);
  cells_.push_back(std::move(cell));
}

void AskedRuns::withdraw(const std::string& cell) {
  std::lock_guard lock(mu_);
  const auto it = std::find(cells_.rbegin(), cells_.rend(), cell);
  if (it != cells_.rend()) cells_.erase(std::next(it).base());
}

std::optional<std::string> AskedRuns::running() const {
  std::lock_guard lock(mu_);
  if (cells_.empty()) return std::nullopt;
  return cells_.front();
}

bool AskedRuns::end(std::string_view cell) {
  std::lock_guard lock(mu_);
  if (cells_.empty() || cells_.front() != cell) return false;
  cells_.pop_front();
  return true;
}

// ---- readers ----

namespace {

std::string counted_lines(std::size_t lines, std::size_t bytes, std::string_view what) {
  return fmt::format("{} {}line{} ({} bytes)", lines, what, lines == 1 ? "" : "s", bytes);
}

// The warnings of one stream's dropped lines: the first at once, then at most one in each
// kDroppedLineWarningEvery, which also counts the lines dropped since the last one; what is
// left untold is told when the stream ends. A kernel refused line after line cannot fill the
// log, which would start over and lose what came before.
class DropWarnings {
 public:
  explicit DropWarnings(std::string_view stream) : stream_(stream) {}
  ~DropWarnings() { tell_untold(); }
  // The lines not told yet, in one warning.
  void tell_untold() {
    if (untold_lines_ == 0) return;
    log_line(log::Level::Warn, fmt::format("{} on the kernel's {} were dropped since the last such warning",
                                           counted_lines(untold_lines_, untold_bytes_, "more "), stream_));
    untold_lines_ = 0;
    untold_bytes_ = 0;
  }
  DropWarnings(const DropWarnings&) = delete;
  DropWarnings& operator=(const DropWarnings&) = delete;

  // A line dropped: its warning (`text()`, made only when written) now, or counted for the next.
  // True when told.
  template <class Text>
  bool dropped(Text&& text) {
    const auto now = std::chrono::steady_clock::now();
    if (warned_ && now - last_ < kDroppedLineWarningEvery) {
      ++untold_lines_;
      return false;
    }
    std::string line = text();
    if (untold_lines_ > 0) {
      line += fmt::format("; {} on the kernel's {} were dropped since the last such warning",
                          counted_lines(untold_lines_, untold_bytes_, "more "), stream_);
    }
    log_line(log::Level::Warn, line);
    warned_ = true;
    last_ = now;
    untold_lines_ = 0;
    untold_bytes_ = 0;
    return true;
  }
  // The end of a dropped line, with its length.
  void ended(std::size_t bytes, bool told) {
    if (!told) untold_bytes_ += bytes;
  }

 private:
  std::string_view stream_;
  bool warned_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::size_t untold_lines_ = 0;
  std::size_t untold_bytes_ = 0;
};

// Splits a stream into lines: a line ends at a line feed (a carriage return before it goes with
// it); the last line may end at the end of the stream. Lines longer than the cap are passed
// over, and so is a line that the budget of all kernels' unfinished lines refuses room: it is
// dropped as soon as it is refused, its room given back. Each dropped line is warned of (within
// DropWarnings' bound) and, once it ends, handed to on_dropped with its length.
class LineSplitter {
 public:
  LineSplitter(std::shared_ptr<process::LineBudget> budget, std::string_view stream)
      : budget_(std::move(budget)), stream_(stream), warnings_(stream) {}
  ~LineSplitter() { release(); }
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // Calls on_line(line) for each complete line in the bytes; false from it stops.
  template <class F, class D>
  bool feed(std::string_view bytes, F&& on_line, D&& on_dropped) {
    while (!bytes.empty()) {
      const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
      const std::size_t take = nl ? static_cast<const char*>(nl) - bytes.data() : bytes.size();
      if (!skipping_) {
        if (partial_.size() + take > kQueueCapBytes) {
          skip(event::DropReason::TooLong, bytes.substr(0, take));
        } else if (!(nl && partial_.empty()) && !room_for(take)) {
          const std::size_t at = partial_.size() + take;
          told_ = warnings_.dropped([&] {
            return fmt::format("a line on the kernel's {} was dropped at {} bytes: the unfinished lines of all "
                               "kernels together hold as much as they may ({} bytes)",
                               stream_, at, budget_->limit());
          });
          skip(event::DropReason::NoRoom, bytes.substr(0, take));
        }
      }
      if (skipping_) {
        skipped_ += take;
      } else if (nl && partial_.empty()) {
        // The whole line is in the buffer: no copy.
        if (!emit(bytes.substr(0, take), on_line)) return false;
        bytes.remove_prefix(take + 1);
        continue;
      } else {
        partial_.append(bytes.data(), take);
      }
      if (!nl) return true;
      bytes.remove_prefix(take + 1);
      if (skipping_) {
        end_skip(on_dropped);
        continue;
      }
      std::string line = std::move(partial_);
      partial_.clear();
      release();
      if (!emit(line, on_line)) return false;
    }
    return true;
  }

  // The end of the stream: the last line, when it has no line feed.
  template <class F, class D>
  void finish(F&& on_line, D&& on_dropped) {
    if (skipping_) {
      end_skip(on_dropped);
    } else if (!partial_.empty()) {
      std::string line = std::move(partial_);
      partial_.clear();
      release();
      emit(line, on_line);
    }
  }
  // The reading has ended (at the end of the stream or not): what is left to warn of is told.
  void tell_untold() { warnings_.tell_untold(); }
  // A whole line the reader dropped itself, of that length: warned of within the same bound as
  // the lines passed over here.
  template <class Text>
  void warn_dropped(Text&& text, std::size_t bytes) {
    warnings_.ended(bytes, warnings_.dropped(std::forward<Text>(text)));
  }

 private:
  template <class F>
  static bool emit(std::string_view line, F& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  }

  // The end of a line being passed over: its warning, when it is one for its length, and its
  // report.
  template <class D>
  void end_skip(D& on_dropped) {
    const std::size_t bytes = skipped_;
    if (reason_ == event::DropReason::TooLong) {
      told_ = warnings_.dropped([&] {
        return "a kernel line of " + std::to_string(bytes) + " bytes is longer than the 64 MiB a line may hold and was skipped";
      });
    }
    warnings_.ended(bytes, told_);
    skipping_ = false;
    skipped_ = 0;
    told_ = false;
    on_dropped(event::LineDropped{bytes, reason_, host_call_id_of(head_)});
  }

  // Room in the partial line for `more` bytes, taken from the budget ahead of the string's own
  // growth (doubling, or as much as the budget grants, within a line's cap), and made exactly that
  // large, so that what the line holds is what it was granted.
  bool room_for(std::size_t more) {
    const std::size_t need = partial_.size() + more;
    if (need <= granted_) return true;
    const std::size_t want =
        std::max(need, std::min(std::max(2 * granted_, process::LineBudget::default_floor), kQueueCapBytes));
    const std::size_t more_room = budget_->take(granted_, need - granted_, want - granted_);
    if (more_room == 0) return false;
    granted_ += more_room;
    std::string larger;
    larger.reserve(granted_);  // from empty: exactly this much
    larger.append(partial_);
    partial_.swap(larger);
    return true;
  }
  void release() {
    if (granted_ == 0) return;
    budget_->give_back(granted_);
    granted_ = 0;
  }
  // `more`: the bytes of the line read after the partial line.
  void skip(event::DropReason reason, std::string_view more) {
    skipping_ = true;
    reason_ = reason;
    head_.assign(partial_, 0, std::min(partial_.size(), kHeadBytes));
    head_.append(more.substr(0, std::min(more.size(), kHeadBytes - head_.size())));
    skipped_ = partial_.size();
    partial_.clear();
    partial_.shrink_to_fit();
    release();
  }

  std::shared_ptr<process::LineBudget> budget_;
  std::string_view stream_;
  DropWarnings warnings_;
  std::string partial_;
  std::size_t granted_ = 0;  // the room the budget granted the partial line
  bool skipping_ = false;
  event::DropReason reason_ = event::DropReason::NoRoom;
  bool told_ = false;  // the line being passed over was warned of
  std::size_t skipped_ = 0;
  // The start of the line being passed over, which may say what it was.
  static constexpr std::size_t kHeadBytes = 256;
  std::string head_;
};

}  // namespace

// What cell runs wrote past the protocol, counted: one warning at the end of a run, but at most
// one in each kDroppedLineWarningEvery (a kernel can say its run ended on every line it writes);
// what is held back is told with the next, or when the kernel's output ends.
struct StrayOutput {
  std::mutex mu;
  std::size_t stderr_lines = 0, stderr_bytes = 0;
  std::size_t unparseable_lines = 0, unparseable_bytes = 0;
  std::size_t runs = 0;  // the runs that wrote what is counted
  bool fresh = false;    // written to since the last run's end
  bool told = false;
  std::chrono::steady_clock::time_point last_told{};

  void add_stderr(std::size_t bytes) {
    std::lock_guard lock(mu);
    ++stderr_lines;
    stderr_bytes += bytes;
    fresh = true;
  }
  void add_unparseable(std::size_t bytes) {
    std::lock_guard lock(mu);
    ++unparseable_lines;
    unparseable_bytes += bytes;
    fresh = true;
  }
  // A run's end (or, `closing`, the output's): one warning for what was counted since the last
  // one, when the bound allows; none when nothing was.
  void report(bool closing = false) {
    std::string parts;
    std::size_t of_runs = 0;
    {
      std::lock_guard lock(mu);
      if (fresh) ++runs;
      fresh = false;
      if (runs == 0) return;
      const auto now = std::chrono::steady_clock::now();
      if (!closing && told && now - last_told < kDroppedLineWarningEvery) return;
      told = true;
      last_told = now;
      if (stderr_lines > 0) parts = counted_lines(stderr_lines, stderr_bytes, "") + " to the kernel's stderr";
      if (unparseable_lines > 0) {
        parts += parts.empty() ? "" : " and ";
        parts += counted_lines(unparseable_lines, unparseable_bytes, "unparseable ") +
                 (stderr_lines > 0 ? " to its stdout" : " to the kernel's stdout");
      }
      of_runs = runs;
      stderr_lines = stderr_bytes = unparseable_lines = unparseable_bytes = runs = 0;
    }
    const std::string who = of_runs == 1 ? std::string("a cell run") : std::to_string(of_runs) + " cell runs";
    log_line(log::Level::Warn, who + " wrote " + parts + "; their text is logged at debug level");
  }
};

std::shared_ptr<StrayOutput> make_stray_output() { return std::make_shared<StrayOutput>(); }

const std::shared_ptr<process::LineBudget>& shared_line_budget() {
  static const auto budget = std::make_shared<process::LineBudget>(kUnfinishedLinesBytes);
  return budget;
}

namespace {

// The cell an event names (none when it names none); null for an event that names no cell.
const std::optional<std::string>* cell_named(const Event& ev) {
  static const std::optional<std::string> none;
  return std::visit(
      [](const auto& e) -> const std::optional<std::string>* {
        if constexpr (requires { e.id; }) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.id)>, std::optional<std::string>>) return &e.id;
        }
        return &none;
      },
      ev.value);
}

bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

}  // namespace

void read_events(process::UniqueFd out, process::Child child, std::shared_ptr<std::atomic<bool>> busy,
                 KernelEventSender events, std::shared_ptr<StrayOutput> stray,
                 std::shared_ptr<process::LineBudget> budget, std::shared_ptr<const OutputRefusals> refusals,
                 std::shared_ptr<AskedRuns> runs) {
  LineSplitter splitter(budget ? std::move(budget) : shared_line_budget(), "stdout");
  int undecodable = 0;
  bool stop = false;
  std::vector<std::pair<Event, std::size_t>> batch;
  std::size_t filled = 0;  // the events of this batch; the rest of it, events to write over
  // The cell kova asked the kernel to run and whose run has not ended: what names no cell is its.
  std::optional<std::string> running;
  const auto look_up_running = [&] {
    if (runs) running = runs->running();
  };
  // The runs of refused lines of this batch since the last event that ends the owner's gathering,
  // one a cell: a refused line is counted in its cell's, so that cells by turns cost what one does.
  constexpr std::size_t kGatheredCells = 8;
  std::array<std::size_t, kGatheredCells> gathered{};
  std::size_t gathered_cells = 0;
  // A refused line counted in its cell's run, else in a new one in the line's place. `own`: the
  // cell the line names (none for a line the reader dropped, which is the running cell's).
  auto gather = [&](std::uint8_t reason, std::uint64_t bytes, std::uint64_t field_bytes,
                    const std::optional<std::string>* own) {
    const std::optional<std::string>& cell = own && *own ? *own : running;
    for (std::size_t i = 0; i < gathered_cells; ++i) {
      auto& lines = std::get<event::RefusedLines>(batch[gathered[i]].first.value);
      if (lines.cell == cell && lines.add(reason, bytes, field_bytes)) return;
    }
    // Taken before the line's own event (in the place the run takes) is written over.
    std::optional<std::string> owner = cell;
    if (filled == batch.size()) batch.emplace_back();
    auto& [ev, cost] = batch[filled];
    auto* lines = std::get_if<event::RefusedLines>(&ev.value);
    if (lines) {
      lines->reasons = 0;  // over a run the owner has done with
    } else {
      lines = &ev.value.emplace<event::RefusedLines>();
    }
    lines->cell = std::move(owner);
    lines->add(reason, bytes, field_bytes);
    cost = ev.held_bytes();
    if (gathered_cells < kGatheredCells) gathered[gathered_cells++] = filled;
    ++filled;
  };
  // A dropped line reaches the pump in its place among the events, so that whoever shows the
  // kernel's output can say so.
  auto on_dropped = [&](event::LineDropped dropped) {
    if (refusals && !dropped.host_call) {
      gather(refusals->of_drop(dropped.reason), dropped.bytes, 0, nullptr);
      return;
    }
    if (filled == batch.size()) batch.emplace_back();
    auto& [ev, cost] = batch[filled++];
    dropped.cell = running;
    ev.value = std::move(dropped);
    cost = ev.held_bytes();
  };
  auto on_line = [&](std::string_view line) -> bool {
    if (!valid_utf8(line)) {
      if (undecodable < 16) {
        ++undecodable;
        on_dropped(event::LineDropped{line.size(), event::DropReason::Undecodable, host_call_id_of(line)});
        // A file name Python escaped, printed in a loop, is a line like this each time: its
        // warnings share the stream's bound with every other dropped line.
        splitter.warn_dropped(
            [&] {
              return "undecodable bytes on the kernel's stdout, line skipped (" + std::to_string(undecodable) +
                     " in a row): stream did not contain valid UTF-8";
            },
            line.size());
        return true;
      }
      log_line(log::Level::Error,
               "the kernel's stdout could not be read, so the kernel will be reported as stopped: kind=InvalidData "
               "os=None: stream did not contain valid UTF-8");
      stop = true;
      return false;
    }
    undecodable = 0;
    if (blank(line)) return true;
    // Read in place in the batch, over an event the pump has done with where there is one: no
    // event is moved on its way to the pump, and printed text reuses the room of the text before.
    if (filled == batch.size()) batch.emplace_back();
    auto& [ev, cost] = batch[filled];
    if (auto read = Event::parse_line_into(line, ev); !read) {
      stray->add_unparseable(line.size());
      if (log::enabled(log::Level::Debug)) {
        log_line(log::Level::Debug, "unparseable kernel line: " + read.error().text() + ": " + quoted_line(line));
      }
      return true;  // the place is written over by the next line
    }
    if (refusals) {
      // What the owner will not show is counted here, not handed on: the place is written over
      // by the next line.
      if (std::holds_alternative<event::Unknown>(ev.value)) return true;
      if (auto refused = refusals->of_event(ev)) {
        gather(refused->reason, line.size(), refused->field_bytes, cell_named(ev));
        return true;
      }
    }
    if (auto* text = std::get_if<event::Stream>(&ev.value); text && !text->id) text->id = running;
    // The line's bytes stand for its JSON values, which its document holds; the event's texts
    // may hold more, when they were read over longer ones.
    cost = std::max(line.size() + sizeof(Event), ev.held_bytes());
    ++filled;
    // Printed text, host calls and statuses are gathered past; any other event ends the owner's
    // gathering, and the runs of refused lines after it are new ones.
    const bool gathered_past = std::holds_alternative<event::Stream>(ev.value) ||
                               std::holds_alternative<event::HostCall>(ev.value) ||
                               std::holds_alternative<event::Status>(ev.value);
    if (const auto* status = ev.get<event::Status>()) {
      if (status->state == KernelState::Busy) busy->store(true, std::memory_order_release);
      if (status->state == KernelState::Idle || status->state == KernelState::Shutdown) {
        busy->store(false, std::memory_order_release);
        stray->report();
      }
    }
    if (const auto* reply = ev.get<event::ExecuteReply>(); reply && runs && reply->id && runs->end(*reply->id)) {
      look_up_running();
    }
    if (!gathered_past) gathered_cells = 0;
    return true;
  };
  // The lines of one read go over together: one hand-over and one wake-up of the pump.
  auto hand_over = [&] {
    batch.resize(filled);
    if (!events.send_all(batch)) stop = true;
    filled = 0;
    gathered_cells = 0;
  };

  (void)::fcntl(out.get(), F_SETPIPE_SZ, kEventPipeBytes);  // a narrower pipe still works
  std::string buffer(kReadBuffer, '\0');
  int exit_fd = child.exit_fd();
  while (!stop) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int n = ::poll(fds, exit_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      log_line(log::Level::Error, "the kernel's stdout could not be read, so the kernel will be reported as stopped: kind=Other os=Some(" +
                                      std::to_string(code) + "): " + process::OsError{code}.text());
      break;
    }
    if (exit_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      // The kernel has ended: what it left in its group goes too, so the pipe reaches its end.
      child.try_wait();
      exit_fd = -1;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(out.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int code = errno;
      log_line(log::Level::Error, "the kernel's stdout could not be read, so the kernel will be reported as stopped: kind=Other os=Some(" +
                                      std::to_string(code) + "): " + process::OsError{code}.text());
      break;
    }
    // A cell asked to run before its output was written: asked before it was read.
    look_up_running();
    if (got == 0) {
      splitter.finish(on_line, on_dropped);
      hand_over();
      break;
    }
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), on_line, on_dropped);
    // What was read before a line that ends the reading still reaches the pump.
    hand_over();
  }
  out.reset();
  // Told before the kernel's end is seen.
  splitter.tell_untold();
  // A kernel whose output is no longer read is of no use and must not run on.
  child.kill();
  events.close();
  stray->report(true);
}

void read_stderr(process::UniqueFd err, std::shared_ptr<StrayOutput> stray,
                 std::shared_ptr<process::LineBudget> budget) {
  LineSplitter splitter(budget ? std::move(budget) : shared_line_budget(), "stderr");
  // A library's warning in Latin-1 is still a warning: its ill-formed bytes are read as U+FFFD
  // and the reading goes on, for a closed end would fail every later write of the kernel to fd 2.
  auto on_line = [&](std::string_view line) -> bool {
    stray->add_stderr(line.size());
    if (!log::enabled(log::Level::Debug)) return true;
    if (valid_utf8(line)) {
      log_line(log::Level::Debug, "kernel stderr: " + quoted_line(line));
    } else {
      log_line(log::Level::Debug, "kernel stderr: " + quoted_line(text::to_valid_utf8(line)));
    }
    return true;
  };
  // What the kernel writes here is never shown: its dropped lines are only warned of.
  auto on_dropped = [](const event::LineDropped&) {};
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    const ssize_t got = ::read(err.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) splitter.finish(on_line, on_dropped);
      break;
    }
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), on_line, on_dropped);
  }
  splitter.tell_untold();
  stray->report(true);
}

// ---- the supervisor ----

namespace {

// kova-kernel-init in the installation folder, where it is shipped, or why it cannot be found.
std::expected<std::filesystem::path, std::string> shipped_init() { return process::shipped_path("kova-kernel-init"); }

}  // namespace

std::string_view road_name(KernelRoad road) {
  return road == KernelRoad::Namespace ? "namespace" : "subreaper";
}

KernelRoad kernel_road(bool force_subreaper) {
  static const bool namespaces = process::own_pid_namespaces_work();
  return namespaces && !force_subreaper ? KernelRoad::Namespace : KernelRoad::Subreaper;
}

namespace {

// The road a kernel takes, told once for each road when it is first taken.
void tell_road(KernelRoad road, bool forced) {
  static std::once_flag told[2];
  std::call_once(told[road == KernelRoad::Namespace ? 0 : 1], [&] {
    if (road == KernelRoad::Namespace) {
      log_line(log::Level::Info, "kernels run in user and PID namespaces of their own");
    } else if (forced) {
      log_line(log::Level::Info, "kernels run under a child subreaper of their own, as the configuration asks");
    } else {
      log_line(log::Level::Info, "this system offers no unprivileged PID namespaces: kernels run under a child "
                                 "subreaper of their own");
    }
  });
}

}  // namespace

std::expected<KernelSupervisor::Started, KernelError> KernelSupervisor::start(const StartOptions& options) {
  // The init starts the interpreter: that it can be run is seen here, where its error is told.
  if (::access(options.interpreter.c_str(), X_OK) != 0) {
    return std::unexpected(KernelError{KernelError::Kind::Start, process::OsError{errno}.text()});
  }
  const KernelRoad road = kernel_road(options.force_subreaper);
  process::Command command;
  const auto init = options.init.empty() ? shipped_init() : std::expected<std::filesystem::path, std::string>(options.init);
  if (!init) return std::unexpected(KernelError{KernelError::Kind::Start, "no kernel is started: " + init.error()});
  command.program = *init;
  command.args = {std::string(road_name(road)), options.interpreter.string(), "-I", "-u", options.script.string()};
  command.env_set = {{"MPLBACKEND", "Agg"}, {"MATPLOTLIBRC", (options.script.parent_path() / "matplotlibrc").string()}};
  command.env_set.insert(command.env_set.end(), options.environment.begin(), options.environment.end());
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  if (road == KernelRoad::Namespace) {
    command.own_pid_namespace = true;
  } else {
    // The subreaper ends the tree itself when asked; its group goes after it. Should it be
    // stopped or killed first, what its tree leaves comes to this process, which ends whatever
    // comes to it from outside its own session: the init leads a session of its own, and
    // nothing of its tree can join ours.
    command.end_signal = SIGTERM;
    command.end_grace = std::chrono::seconds(2);
    command.own_session = true;
    static const bool last_resort = [] {
      const bool taken = process::become_subreaper_of_last_resort();
      if (!taken) {
        log_line(log::Level::Warn,
                 "the system refused this process a child subreaper: what a killed kernel init leaves is the system's");
      }
      return taken;
    }();
    (void)last_resort;
  }
  tell_road(road, options.force_subreaper && kernel_road(false) == KernelRoad::Namespace);
  auto child = process::spawn(command, options.tracker);
  if (!child) return std::unexpected(KernelError{KernelError::Kind::Containment, child.error().text()});

  std::shared_ptr<KernelSupervisor> sup(new KernelSupervisor());
  sup->child_ = *child;
  sup->pid_ = child->pid();
  sup->road_ = road;
  sup->writer_ = std::make_shared<Writer>();
  auto in = child->take_stdin();
  sup->writer_->fd = in.release();
  auto [sender, receiver] = make_event_channel(options.event_budget ? options.event_budget : shared_event_budget());
  sup->events_bound_ = sender.bound();
  try {
    std::thread([writer = sup->writer_] { run_guarded("input writer", [&] { Writer::run(writer); }); }).detach();
    auto stray = make_stray_output();
    const auto& budget = options.line_budget ? options.line_budget : shared_line_budget();
    std::thread([out = child->take_stdout(), kernel = *child, busy = sup->busy_, sender = std::move(sender), stray,
                 budget, refusals = options.refusals, runs = sup->runs_]() mutable {
      run_guarded("output reader",
                  [&] { read_events(std::move(out), kernel, busy, std::move(sender), stray, budget, refusals, runs); });
    }).detach();
    std::thread([err = child->take_stderr(), stray, budget]() mutable {
      run_guarded("error output reader", [&] { read_stderr(std::move(err), stray, budget); });
    }).detach();
  } catch (const std::system_error& e) {
    sup->kill();
    return std::unexpected(KernelError{KernelError::Kind::Start, e.what()});
  }
  return Started{std::move(sup), std::move(receiver)};
}

std::expected<void, KernelError> KernelSupervisor::send(const KernelRequest& request) {
  std::string line;
  line.reserve(128);
  encode_kernel_request(request, line);
  // A run is asked before its request can be read, so that its output is never read first.
  const auto* run = std::get_if<request::Execute>(&request);
  if (run) runs_->ask(run->id);
  auto sent = send_line(std::move(line));
  if (!sent && run) runs_->withdraw(run->id);
  return sent;
}

std::expected<void, KernelError> KernelSupervisor::send_urgent(const KernelRequest& request) {
  std::string line;
  line.reserve(128);
  encode_kernel_request(request, line);
  line.push_back('\n');
  if (!killed_.load(std::memory_order_acquire) && !child_.is_running()) {
    return std::unexpected(KernelError{KernelError::Kind::Unreachable, process::OsError{EPIPE}.text()});
  }
  return writer_->enqueue(std::move(line), true);
}

std::expected<void, KernelError> KernelSupervisor::send_line(std::string line) {
  line.push_back('\n');
  // A kernel that has ended may leave a child holding its input open: no write would fail.
  if (!killed_.load(std::memory_order_acquire) && !child_.is_running()) {
    return std::unexpected(KernelError{KernelError::Kind::Unreachable, process::OsError{EPIPE}.text()});
  }
  return writer_->enqueue(std::move(line));
}

async::Task<bool> KernelSupervisor::interrupt(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  // Its output is read on to its idle meanwhile, however far behind the reader of the channels is.
  struct Interrupting {
    const KernelEventBound& bound;
    explicit Interrupting(const KernelEventBound& b) : bound(b) { bound.interrupt_started(); }
    ~Interrupting() { bound.interrupt_ended(); }
  };
  const KernelEventBound bound = events_bound_.value_or(KernelEventBound(nullptr));
  Interrupting interrupting(bound);
  std::string line;
  encode_kernel_request(request::Interrupt{}, line);
  line.push_back('\n');
  std::optional<std::uint64_t> end;
  if (killed_.load(std::memory_order_acquire) || child_.is_running()) {
    if (auto queued = writer_->enqueue_at(std::move(line))) end = *queued;
  }
  if (!end) {
    kill();
    co_return false;
  }
  // Whatever the kernel does with its input, the answer comes within the limit from here.
  const auto sent = async::now();
  const auto end_by = sent + std::max(grace, limit);
  // The grace starts once the kernel has read the request: a long line ahead of it is not the
  // kernel ignoring it while the kernel goes on reading. A kernel that reads nothing for a grace
  // is killed, and so is one that has not read it by the limit.
  auto last_read = sent;
  std::uint64_t seen = 0;
  for (;;) {
    if (!busy()) co_return true;
    const auto read = writer_->read_by_kernel();
    if (!read) {
      kill();
      co_return false;
    }
    if (*read >= *end) break;
    const auto now = async::now();
    if (*read != seen) {
      seen = *read;
      last_read = now;
    } else if (now - last_read >= grace) {
      co_await kill_off_runtime();
      co_return false;
    }
    if (now >= end_by) break;
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
  const auto deadline = std::min(end_by, async::now() + grace);
  for (;;) {
    if (async::now() >= deadline) break;
    if (!busy()) co_return true;
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
  co_await kill_off_runtime();
  co_return false;
}

async::Task<void> KernelSupervisor::shutdown() {
  // Ending: the other kernels go on as if it were gone already.
  if (events_bound_) events_bound_->leave_all_kernels();
  (void)send(request::Shutdown{});
  const auto deadline = async::now() + std::chrono::milliseconds(1500);
  for (;;) {
    if (async::now() >= deadline) {
      co_await kill_off_runtime();
      co_return;
    }
    if (!is_running()) co_return;
    co_await async::sleep_for(std::chrono::milliseconds(25));
  }
}

async::Task<void> KernelSupervisor::kill_off_runtime() {
  // The kill waits (the init's grace on the subreaper road, then at most the reap's bound):
  // never on a runtime worker.
  co_await async::run_blocking([this] { kill(); });
}

bool KernelSupervisor::is_running() {
  if (killed_.load(std::memory_order_acquire)) return false;
  return child_.is_running();
}

void KernelSupervisor::kill() {
  killed_.store(true, std::memory_order_release);
  if (events_bound_) events_bound_->leave_all_kernels();
  if (writer_) writer_->close();
  child_.kill();
}

std::optional<KernelMemoryUsage> KernelSupervisor::memory_usage() {
  if (!is_running()) return std::nullopt;
  // The kernel is the init's first child: every other one came to it later.
  pid_t kernel = kernel_pid_.load(std::memory_order_acquire);
  if (kernel <= 0) {
    unsigned long long earliest = 0;
    for (pid_t child : process::children_of(pid_)) {
      auto start = process::start_time_of(child);
      if (start && (kernel <= 0 || *start < earliest)) {
        kernel = child;
        earliest = *start;
      }
    }
    if (kernel <= 0) return std::nullopt;
    kernel_pid_.store(kernel, std::memory_order_release);
  }
  auto rss = process::resident_bytes(kernel);
  auto total = process::total_physical_bytes();
  if (!rss || !total) return std::nullopt;
  return KernelMemoryUsage{*rss, *total};
}

KernelSupervisor::~KernelSupervisor() { kill(); }

}  // namespace kova::python::supervisor
