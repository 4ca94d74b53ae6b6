// Light header of the async layer: the task type, time types and forward declarations.
// Include this (not Asio) wherever a coroutine signature is all that is needed.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace kova::async {

// A task body: a coroutine run on the runtime (an Asio awaitable).
template <class T = void>
using Task = boost::asio::awaitable<T>;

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
