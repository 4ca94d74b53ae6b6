// The runtime: an io_context on worker threads, one strand per task, a blocking pool.
#include "kova/async/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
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

struct Runtime::Impl {
  explicit Impl(RuntimeOptions& o)
      : io(static_cast<int>(o.worker_threads)),
        work(asio::make_work_guard(io)),
        pool(o.blocking_threads),
        clock(o.clock ? std::move(o.clock) : make_system_clock()) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  asio::thread_pool pool;
  std::shared_ptr<Clock> clock;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<detail::TaskCore*, std::weak_ptr<detail::TaskCore>> tasks;
  bool accepting = true;
  bool stopped = false;
};

Runtime::Runtime(RuntimeOptions options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::max(2u, std::thread::hardware_concurrency());
  }
  if (options.blocking_threads == 0) options.blocking_threads = 1;
  impl_ = std::make_unique<Impl>(options);
  for (unsigned i = 0; i < options.worker_threads; ++i) {
    impl_->workers.emplace_back([this] {
      current_runtime = this;
      on_worker_thread = true;
      // A handler that throws ends run() on this worker only: it is logged and the worker
      // goes on, instead of the exception ending the process.
      for (;;) {
        try {
          impl_->io.run();
          break;
        } catch (...) {
          log_unexpected("worker_handler_failed", std::current_exception());
        }
      }
      on_worker_thread = false;
      current_runtime = nullptr;
    });
  }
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
  for (auto& w : impl_->workers) {
    if (w.joinable()) w.join();
  }
  impl_->pool.join();
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
}

void Runtime::start(Task<void> body, std::shared_ptr<detail::TaskCore> core) {
  auto strand = asio::make_strand(impl_->io);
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

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }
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
        asio::post(rt->impl_->pool, [&job, rt, h = std::move(handler)]() mutable {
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
