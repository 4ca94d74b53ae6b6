// The runtime: an io_context on worker threads, one strand per task, a blocking pool.
#include "kova/async/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/log/log.hpp"
#include "wait_core.hpp"

namespace kova::async {

namespace asio = boost::asio;

namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local bool on_worker_thread = false;

// What a handler of the runtime threw that nothing expected, in the log instead of ending the
// process.
void log_unexpected(std::string_view event, std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("kova.async", event, {{"error", ex.what()}});
    } catch (...) {
      log::error("kova.async", event, {{"error", "unknown failure"}});
    }
  } catch (...) {
    // Nothing is left to report it with.
  }
}
}

namespace detail {

struct TaskCore::Inner {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> finished{false};
  std::optional<JoinError> error;
  WaitList waiters;
  asio::cancellation_signal signal;  // used on the task's strand only
  std::optional<asio::any_io_executor> strand;
  std::atomic<bool> abort_requested{false};

  void post_abort(std::shared_ptr<TaskCore> self) {
    asio::post(*strand, [self = std::move(self)] {
      // The signal belongs to the strand; the finished check keeps a completed task's
      // slot from being touched.
      if (!self->is_finished()) self->inner_->signal.emit(asio::cancellation_type::terminal);
    });
  }

  void complete(std::optional<JoinError> err) {
    {
      std::lock_guard lock(mu);
      error = std::move(err);
      finished.store(true, std::memory_order_release);
    }
    cv.notify_all();
    waiters.notify_all();
  }
};

TaskCore::TaskCore() : inner_(std::make_unique<Inner>()) {}
TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  if (is_finished()) return;
  inner_->abort_requested.store(true, std::memory_order_release);
  bool started;
  {
    std::lock_guard lock(inner_->mu);
    started = inner_->strand.has_value();
  }
  // Not started yet: the runtime delivers the abort once the task is launched.
  if (started) inner_->post_abort(shared_from_this());
}

bool TaskCore::is_finished() const noexcept { return inner_->finished.load(std::memory_order_acquire); }

Task<void> TaskCore::finished(std::shared_ptr<TaskCore> core) {
  for (;;) {
    WaitTicket ticket;
    {
      std::lock_guard lock(core->inner_->mu);
      if (core->inner_->finished.load(std::memory_order_relaxed)) co_return;
      ticket = core->inner_->waiters.prepare();
    }
    co_await WaitTicket::wait(std::move(ticket));
  }
}

bool TaskCore::wait_finished_blocking() {
  if (on_worker_thread && !is_finished()) {
    // Blocking a worker on a task that may need that very worker would hang the runtime.
    log::error("kova.async", "blocking_join_on_worker");
    return false;
  }
  std::unique_lock lock(inner_->mu);
  inner_->cv.wait(lock, [&] { return inner_->finished.load(std::memory_order_relaxed); });
  return true;
}

std::optional<bool> TaskCore::wait_finished_blocking_for(Duration limit) {
  if (on_worker_thread && !is_finished()) {
    log::error("kova.async", "blocking_join_on_worker");
    return std::nullopt;
  }
  std::unique_lock lock(inner_->mu);
  return inner_->cv.wait_for(lock, limit, [&] { return inner_->finished.load(std::memory_order_relaxed); });
}

std::optional<JoinError> TaskCore::error() const {
  std::lock_guard lock(inner_->mu);
  return inner_->error;
}

namespace {

std::optional<JoinError> classify(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return JoinError{JoinError::Kind::Cancelled, {}};
    return JoinError{JoinError::Kind::Failed, se.what()};
  } catch (const asio::multiple_exceptions& many) {
    // A race (`a || b`) whose sides all failed, both cancelled when its task was aborted, say.
    return classify(many.first_exception());
  } catch (const std::exception& ex) {
    return JoinError{JoinError::Kind::Failed, ex.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::Failed, "unknown failure"};
  }
}

}  // namespace

}  // namespace detail

namespace {

// The threads of a pool start when work comes rather than all at once: an idle process keeps
// only the few its work has needed. Each pool grows up to the limit it was given.

// The worker threads: one to begin with, and another whenever work is ready that no idle worker
// can take, or the last idle worker starts a handler, so that while the pool is below its limit
// one worker stays free to watch the sockets and timers and to take what comes next. One thread
// starts at a time: a burst of short handlers that one worker drains before the next would be
// up does not start a thread for each. Workers, once started, stay until the runtime stops.
class WorkerPool {
 public:
  WorkerPool(asio::io_context& io, unsigned limit, Runtime* owner) : io_(io), limit_(limit), owner_(owner) {}

  void start_first() { grow(); }

  // Work posted through the counted executor: it waits for a worker.
  void queued() {
    if (pending_.fetch_add(1) + 1 > idle()) grow();
  }
  // Dropped unrun (the runtime stopping).
  void dropped() noexcept { pending_.fetch_sub(1); }
  // Taken by a worker: busy first, so that no look sees it neither waiting nor running.
  void begin() {
    busy_.fetch_add(1);
    pending_.fetch_sub(1);
    if (idle() < 1 || pending_.load() > idle()) grow();
  }
  void end() noexcept { busy_.fetch_sub(1); }

  // No worker starts after this; the started ones are joined (the io_context is stopped).
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      limit_.store(0);
      threads = std::move(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  int idle() const noexcept { return static_cast<int>(started_.load()) - busy_.load(); }

  void grow() {
    if (starting_.load() || started_.load() >= limit_.load()) return;
    std::lock_guard lock(mu_);
    // Looked at again under the lock: another poster may have started one meanwhile.
    if (starting_.load() || started_.load() >= limit_.load()) return;
    starting_.store(true);
    started_.fetch_add(1);
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      // No thread to spare: the workers started so far serve on.
      started_.fetch_sub(1);
      starting_.store(false);
      log::warn("kova.async", "worker_not_started", {{"error", e.what()}});
    }
  }

  void run() {
    current_runtime = owner_;
    on_worker_thread = true;
    starting_.store(false);
    // A handler that throws ends run() on this worker only: it is logged and the worker
    // goes on, instead of the exception ending the process.
    for (;;) {
      try {
        io_.run();
        break;
      } catch (...) {
        log_unexpected("worker_handler_failed", std::current_exception());
      }
    }
    on_worker_thread = false;
    current_runtime = nullptr;
  }

  asio::io_context& io_;
  std::atomic<unsigned> limit_;
  Runtime* owner_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // under mu_
  std::atomic<bool> starting_{false};  // a worker started and not running yet
  std::atomic<unsigned> started_{0};
  std::atomic<int> busy_{0};
  std::atomic<int> pending_{0};
};

// An executor of the runtime's io_context that tells the worker pool about the work it posts
// and runs: the tasks' strands and the runtime's executor() post through it. Properties are
// those of the io_context's executor underneath.
template <class Inner>
class CountedExecutor {
 public:
  CountedExecutor(Inner inner, WorkerPool* pool) noexcept : inner_(std::move(inner)), pool_(pool) {}

  template <class F>
  void execute(F&& f) const {
    // What may run at once runs at once, as on the io_context's own executor.
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never &&
        inner_.running_in_this_thread()) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    pool_->queued();
    asio::require(inner_, asio::execution::blocking.never)
        .execute([ticket = Ticket(pool_), f = std::decay_t<F>(std::forward<F>(f))]() mutable {
          ticket.begin();
          std::move(f)();
        });
  }

  template <class Property>
    requires asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
    return asio::query(inner_, p);
  }
  template <class Property>
    requires asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& p) const noexcept(asio::is_nothrow_require<const Inner&, const Property&>::value) {
    return CountedExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p), pool_);
  }
  template <class Property>
    requires asio::can_prefer<const Inner&, const Property&>::value
  auto prefer(const Property& p) const noexcept(asio::is_nothrow_prefer<const Inner&, const Property&>::value) {
    return CountedExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p), pool_);
  }

  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

  friend bool operator==(const CountedExecutor& a, const CountedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.pool_ == b.pool_;
  }
  friend bool operator!=(const CountedExecutor& a, const CountedExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class CountedExecutor;

  // Counts the posted work as running once a worker takes it, or as gone when it is dropped.
  class Ticket {
   public:
    explicit Ticket(WorkerPool* pool) noexcept : pool_(pool) {}
    Ticket(Ticket&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), running_(other.running_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (pool_ == nullptr) return;
      if (running_) {
        pool_->end();
      } else {
        pool_->dropped();
      }
    }
    void begin() {
      pool_->begin();
      running_ = true;
    }

   private:
    WorkerPool* pool_;
    bool running_ = false;
  };

  Inner inner_;
  WorkerPool* pool_;
};

using WorkerExecutor = CountedExecutor<asio::io_context::executor_type>;

// The blocking pool: a thread for each job that no idle or starting thread will take, up to the
// limit; a thread idle for this long ends (a new one costs some tens of microseconds, little
// beside a job that blocks).
constexpr auto kBlockingKeepAlive = std::chrono::seconds(2);

class BlockingPool {
 public:
  explicit BlockingPool(unsigned limit) : limit_(limit) {}
  ~BlockingPool() { join(); }

  // Dropped unrun once the pool has been joined.
  void post(std::move_only_function<void()> job) {
    std::unique_lock lock(mu_);
    if (joined_) return;
    jobs_.push_back(std::move(job));
    // Enough idle or starting threads for every job waiting, or all there may be: one of them
    // takes it.
    if (idle_ + starting_ >= jobs_.size() || threads_.size() - ended_.size() >= limit_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    reap(lock);
    try {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { run(self); });
      ++starting_;
    } catch (const std::system_error& e) {
      threads_.pop_back();
      lock.unlock();
      log::warn("kova.async", "blocking_thread_not_started", {{"error", e.what()}});
      // The threads there are take the job in turn; with none, it waits for the next start.
      wake_.notify_one();
    }
  }

  // Runs the jobs posted so far, then stops the threads, as Asio's pool does.
  void join() {
    std::unique_lock lock(mu_);
    if (joined_) return;
    joined_ = true;
    // Queued jobs with no thread left to run them get one.
    while (!jobs_.empty() && threads_.size() == ended_.size()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    wake_.notify_all();
    std::list<std::thread> threads = std::move(threads_);
    threads_.clear();
    ended_.clear();
    lock.unlock();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  using Threads = std::list<std::thread>;

  void run(Threads::iterator self) {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next one
        lock.lock();
        continue;
      }
      if (joined_) return;
      ++idle_;
      const bool woken = wake_.wait_for(lock, kBlockingKeepAlive, [&] { return joined_ || !jobs_.empty(); });
      --idle_;
      if (!woken) {
        // Idle for the keep-alive: the thread ends, and the next start joins it.
        ended_.push_back(self);
        return;
      }
    }
  }

  // Joins the threads that ended idle (the caller holds the lock; they no longer take it).
  void reap(std::unique_lock<std::mutex>&) {
    for (auto it : ended_) {
      if (it->joinable()) it->join();
      threads_.erase(it);
    }
    ended_.clear();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  Threads threads_;
  std::vector<Threads::iterator> ended_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // started, not yet looking for jobs
  unsigned limit_;
  bool joined_ = false;
};

// The cores this process may run on (its affinity, as taskset or a container sets it): more
// workers than those never run at once.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions& o, Runtime* owner)
      : workers(io, o.worker_threads, owner),
        io(static_cast<int>(o.worker_threads)),
        work(asio::make_work_guard(io)),
        pool(o.blocking_threads),
        clock(o.clock ? std::move(o.clock) : make_system_clock()) {}

  WorkerExecutor counted() { return WorkerExecutor(io.get_executor(), &workers); }

  // Before the io_context: the handlers it destroys unrun still tell the pool.
  WorkerPool workers;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  BlockingPool pool;
  std::shared_ptr<Clock> clock;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<detail::TaskCore*, std::weak_ptr<detail::TaskCore>> tasks;
  bool accepting = true;
  bool stopped = false;
};

Runtime::Runtime(RuntimeOptions options) {
  if (options.worker_threads == 0) options.worker_threads = std::max(2u, usable_cores());
  if (options.blocking_threads == 0) options.blocking_threads = 1;
  impl_ = std::make_unique<Impl>(options, this);
  impl_->workers.start_first();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->accepting = false;
    for (auto& [_, weak] : impl_->tasks) {
      if (auto t = weak.lock()) live.push_back(std::move(t));
    }
  }
  for (auto& t : live) t->abort();
  live.clear();
  {
    // A task that swallows its cancellation must not hold the process forever.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->tasks.empty(); });
  }
  impl_->work.reset();
  impl_->io.stop();
  impl_->workers.join();
  impl_->pool.join();
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
}

void Runtime::start(Task<void> body, std::shared_ptr<detail::TaskCore> core) {
  auto strand = asio::make_strand(impl_->counted());
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->accepting) {
      core->inner().complete(JoinError{JoinError::Kind::Cancelled, {}});
      return;
    }
    impl_->tasks.emplace(core.get(), core);
  }
  auto& signal = core->inner().signal;
  auto failure = std::make_shared<std::exception_ptr>();
  asio::co_spawn(
      strand, detail::contained(std::move(body), *failure),
      asio::bind_cancellation_slot(
          signal.slot(), asio::bind_executor(strand, [this, core, failure](std::exception_ptr e) {
            try {
              auto err = detail::classify(e ? e : *failure);
              if (err && err->kind == JoinError::Kind::Failed) {
                log::error("kova.async", "task_failed", {{"error", err->message}});
              }
              core->inner().complete(std::move(err));
            } catch (...) {
              log_unexpected("task_completion_failed", std::current_exception());
            }
            std::lock_guard lock(impl_->mu);
            impl_->tasks.erase(core.get());
            if (impl_->tasks.empty()) impl_->cv.notify_all();
          })));
  // Only now may an abort reach the task, posted to its strand behind the task's own start: an
  // abort emitted before the task's first wait would cancel it before it ever ran, and Asio then
  // throws out of its own frame. An abort that came meanwhile (the runtime's shutdown sees the
  // task from its list) only marked it, and is posted here.
  {
    std::lock_guard lock(core->inner().mu);
    core->inner().strand = asio::any_io_executor(strand);
  }
  if (core->inner().abort_requested.load(std::memory_order_acquire)) core->inner().post_abort(core);
}

asio::any_io_executor Runtime::executor() const { return impl_->counted(); }
asio::io_context& Runtime::io_context() const { return impl_->io; }
Clock& Runtime::clock() const noexcept { return *impl_->clock; }
std::shared_ptr<Clock> Runtime::clock_handle() const noexcept { return impl_->clock; }

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tasks.size();
}

Runtime* Runtime::current() noexcept { return current_runtime; }

namespace detail {

Task<void> run_blocking_erased(std::function<void()>& job) {
  Runtime* rt = Runtime::current();
  if (!rt) {
    job();
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&job, rt](auto handler) {
        rt->impl_->pool.post([&job, rt, h = std::move(handler)]() mutable {
          current_runtime = rt;
          // The job keeps its own failure (run_blocking); anything else is logged, never left
          // to end the pool's thread and the process with it.
          try {
            job();
          } catch (...) {
            log_unexpected("blocking_job_failed", std::current_exception());
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

}  // namespace kova::async
