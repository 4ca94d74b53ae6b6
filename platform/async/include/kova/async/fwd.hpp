// Light header of the async layer: the task type, time types and forward declarations.
// Include this (not Asio) wherever a coroutine signature is all that is needed; sources that
// define, call or co_await coroutines include kova/async/task.hpp for the complete type.
#pragma once

#include <chrono>

// Declared as Asio declares them, so that naming a task does not pull Asio into every
// source. Asio's own declaration adds the default executor; ours spells it in Task.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace kova::async {

// A task body: a coroutine run on the runtime (an Asio awaitable).
template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

namespace detail {
// Task<R> spelled so that it depends on T: a template's coroutine returning it then needs the
// complete task type where it is instantiated, not where the template is defined.
template <class R, class T>
struct DependentOn {
  using type = R;
};
template <class R, class T>
using DependentTask = Task<typename DependentOn<R, T>::type>;
}  // namespace detail

using Duration = std::chrono::nanoseconds;
// Monotonic instant: time limits, ages, timers.
using Instant = std::chrono::steady_clock::time_point;
// Wall-clock time: what results and logs show.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Runtime;
class Clock;
class ManualClock;
class CancellationToken;
class Semaphore;
class SemaphorePermit;
class Notify;
template <class T>
class JoinHandle;
template <class T>
class OnceCell;
template <class T>
class MarkedLock;

}  // namespace kova::async
