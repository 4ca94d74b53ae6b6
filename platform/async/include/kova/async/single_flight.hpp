// Single-flight loads by key: concurrent callers asking for the same key share one load (one
// outside request). The load runs as a task of its own, so a caller that gives up leaves it
// running for the others; when the last caller has left, the load is stopped and forgotten.
// Nothing is kept after the load ends, so a failure is never served to a later caller: the
// next one loads again. Keep answers in a TtlCache when they should outlive the load.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"

namespace kova::async {

namespace detail {
// Starts `body` apart from the caller: as a task of the current runtime, else on the caller's
// executor. Completes as soon as it is started.
Task<void> launch_detached(Task<void> body);
}  // namespace detail

template <class Key, class T>
class KeyedSingleFlight {
 public:
  KeyedSingleFlight() : core_(std::make_shared<Core>()) {}
  KeyedSingleFlight(const KeyedSingleFlight&) = delete;
  KeyedSingleFlight& operator=(const KeyedSingleFlight&) = delete;

  // The answer of the load of `key`: the one already running, else `load(stop)` started now
  // (`load` returns Task<T>; its token fires when every caller has left). Cancelled when the
  // caller's token fires first (the load goes on for the others) or when the load was
  // stopped. An exception of the load reaches every caller that waited for it.
  template <class F>
  Task<std::expected<T, Cancelled>> run(Key key, CancellationToken token, F load) const {
    if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
    auto core = core_;
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(core->mu);
      auto it = core->flights.find(key);
      if (it == core->flights.end()) {
        it = core->flights.emplace(key, std::make_shared<Flight>()).first;
        leader = true;
      }
      flight = it->second;
      ++flight->waiters;
    }
    const Leave leave{core, key, flight};
    if (leader) co_await detail::launch_detached(fly(core, key, flight, std::move(load)));
    auto done = flight->done;
    auto waited = co_await token.run_until_cancelled(done.cancelled());
    if (!waited) co_return std::unexpected(Cancelled{});
    std::unique_lock lock(core->mu);
    if (flight->failure) {
      auto failure = flight->failure;
      lock.unlock();
      std::rethrow_exception(failure);
    }
    if (!flight->answer) co_return std::unexpected(Cancelled{});
    co_return *flight->answer;
  }

  // Callers waiting for the load of `key` now.
  std::size_t waiters(const Key& key) const {
    std::lock_guard lock(core_->mu);
    auto it = core_->flights.find(key);
    return it == core_->flights.end() ? 0 : it->second->waiters;
  }

  // Keys whose load is running now.
  std::size_t in_flight() const {
    std::lock_guard lock(core_->mu);
    return core_->flights.size();
  }

 private:
  struct Flight {
    CancellationToken stop;  // fired when the last caller left before the end
    CancellationToken done;  // fired once the load has ended
    std::optional<T> answer;
    std::exception_ptr failure;
    std::size_t waiters = 0;
    bool ended = false;
  };
  struct Core {
    std::mutex mu;
    std::map<Key, std::shared_ptr<Flight>, std::less<>> flights;
  };

  static void forget(Core& core, const Key& key, const std::shared_ptr<Flight>& flight) {
    if (auto it = core.flights.find(key); it != core.flights.end() && it->second == flight) core.flights.erase(it);
  }

  // A caller leaving, however it leaves (answered, cancelled, unwound).
  struct Leave {
    std::shared_ptr<Core> core;
    Key key;
    std::shared_ptr<Flight> flight;
    ~Leave() {
      bool stop = false;
      {
        std::lock_guard lock(core->mu);
        stop = --flight->waiters == 0 && !flight->ended;
        if (stop) forget(*core, key, flight);
      }
      if (stop) flight->stop.cancel();
    }
  };

  template <class F>
  static detail::DependentTask<void, F> fly(std::shared_ptr<Core> core, Key key, std::shared_ptr<Flight> flight,
                                            F load) {
    std::optional<T> answer;
    std::exception_ptr failure;
    try {
      auto stop = flight->stop;
      auto loaded = co_await stop.run_until_cancelled(load(stop));
      if (loaded) answer.emplace(std::move(*loaded));
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(core->mu);
      forget(*core, key, flight);
      flight->ended = true;
      flight->answer = std::move(answer);
      flight->failure = failure;
    }
    flight->done.cancel();
  }

  std::shared_ptr<Core> core_;
};

}  // namespace kova::async
