// The asynchronous runtime: worker threads running tasks, a blocking pool, the clock.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kova/async/fwd.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kova::async {

// Why a task has no result.
struct JoinError {
  enum class Kind : unsigned char {
    Cancelled,  // aborted, or stopped by the runtime's shutdown
    Failed,     // an exception escaped the task body
  };
  Kind kind = Kind::Cancelled;
  std::string message;  // the escaped exception's text, for Failed

  std::string_view text() const noexcept {
    return kind == Kind::Cancelled ? std::string_view("task cancelled") : std::string_view(message);
  }
  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
};

namespace detail {

// Shared between a running task and its handles.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void abort();
  bool is_finished() const noexcept;
  // Completes when the task has finished (never throws unless the waiter is cancelled).
  static Task<void> finished(std::shared_ptr<TaskCore> core);
  // False (without waiting) on a runtime worker thread, where waiting could hang.
  bool wait_finished_blocking();
  // Waits at most `limit` of real time: whether the task finished; none on a worker thread.
  std::optional<bool> wait_finished_blocking_for(Duration limit);
  // Valid once finished: none for success.
  std::optional<JoinError> error() const;

  struct Inner;
  Inner& inner() noexcept { return *inner_; }

 private:
  std::unique_ptr<Inner> inner_;
};

template <class T>
class TaskSlot final : public TaskCore {
 public:
  std::optional<T> value;
};

template <>
class TaskSlot<void> final : public TaskCore {};

template <class T>
DependentTask<void, T> run_into(Task<T> body, std::shared_ptr<TaskSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    slot->value.emplace(co_await std::move(body));
  }
}

template <class T>
std::expected<T, JoinError> take_result(TaskSlot<T>& slot) {
  if (auto err = slot.error()) return std::unexpected(std::move(*err));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    if (!slot.value) return std::unexpected(JoinError{JoinError::Kind::Failed, "task result already taken"});
    std::expected<T, JoinError> out(std::move(*slot.value));
    slot.value.reset();
    return out;
  }
}

Task<void> run_blocking_erased(std::function<void()>& job);

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task; it keeps running.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskSlot<T>> slot) : slot_(std::move(slot)) {}

  // Waits for the task and takes its result (once).
  Task<std::expected<T, JoinError>> join() const { return join_impl(slot_); }
  // Same, for threads outside the runtime (tests, start-up); never call on a worker.
  std::expected<T, JoinError> join_blocking() const {
    if (!slot_->wait_finished_blocking()) {
      return std::unexpected(JoinError{JoinError::Kind::Failed, "blocking join on a runtime worker"});
    }
    return detail::take_result(*slot_);
  }
  // Same, waiting at most `limit` of real time: none when the task had not finished by then.
  std::optional<std::expected<T, JoinError>> join_blocking_for(Duration limit) const {
    const auto finished = slot_->wait_finished_blocking_for(limit);
    if (!finished) {
      return std::expected<T, JoinError>(
          std::unexpected(JoinError{JoinError::Kind::Failed, "blocking join on a runtime worker"}));
    }
    if (!*finished) return std::nullopt;
    return detail::take_result(*slot_);
  }
  // Cancels the task at its current or next wait; it finishes with JoinError Cancelled.
  void abort() const { slot_->abort(); }
  bool is_finished() const noexcept { return slot_->is_finished(); }
  bool valid() const noexcept { return slot_ != nullptr; }

 private:
  static Task<std::expected<T, JoinError>> join_impl(std::shared_ptr<detail::TaskSlot<T>> slot) {
    co_await detail::TaskCore::finished(slot);
    co_return detail::take_result(*slot);
  }
  std::shared_ptr<detail::TaskSlot<T>> slot_;
};

// The pools' limits. Their threads start as work comes: one worker at first, another whenever
// work waits or the last idle worker takes a handler; a blocking thread for each job that finds
// none idle, ending after two idle seconds.
struct RuntimeOptions {
  unsigned worker_threads = 0;    // at most; 0: one per core, at least 2
  unsigned blocking_threads = 8;  // threads of the blocking pool, at most
  std::shared_ptr<Clock> clock;   // null: the system's steady clock
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down: cancels every task, waits for them, stops the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Idempotent. Tasks see their waits cancelled and unwind; then the threads stop.
  void shutdown();

  template <class T>
  JoinHandle<T> spawn(Task<T> body) {
    auto slot = std::make_shared<detail::TaskSlot<T>>();
    start(detail::run_into(std::move(body), slot), slot);
    return JoinHandle<T>(std::move(slot));
  }

  // Runs a task to its end from a thread outside the runtime.
  template <class T>
  std::expected<T, JoinError> block_on(Task<T> body) {
    return spawn(std::move(body)).join_blocking();
  }

  // For I/O objects (sockets, timers) that must run on the runtime.
  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& io_context() const;

  Clock& clock() const noexcept;
  std::shared_ptr<Clock> clock_handle() const noexcept;

  // Tasks not finished yet.
  std::size_t live_tasks() const;

  // The runtime whose worker (or blocking-pool) thread this is; null elsewhere.
  static Runtime* current() noexcept;

  struct Impl;

 private:
  void start(Task<void> body, std::shared_ptr<detail::TaskCore> core);
  std::unique_ptr<Impl> impl_;
  friend Task<void> detail::run_blocking_erased(std::function<void()>& job);
};

// Spawns on the current runtime (call from a task or a blocking job).
template <class T>
JoinHandle<T> spawn(Task<T> body) {
  return Runtime::current()->spawn(std::move(body));
}

// Runs `fn` on the blocking pool and resumes on the calling task's executor. The job is
// not interrupted by cancellation; the task notices it at its next wait.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_blocking_erased(job);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    std::function<void()> job = [&] {
      try {
        out.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_blocking_erased(job);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

}  // namespace kova::async
