// Application state: the command guard, installs, the health report, the single-flight build,
// the service slots, the shutdown phase arbitration and the ending of child processes.
#include "core/state.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "chart_sources/chart_history.hpp"
#include "core/command_error.hpp"
#include "startup/shutdown.hpp"
#include "workspace/graceful_shutdown.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/process/process.hpp"
#include "kova/storage/store.hpp"
#include "providers/lse_reference_state.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::open_test_store;
using test_support::TempDir;

// The guard looks at two things, the phase and the shutdown token. The first state is refused
// after its token is cancelled, the second after its phase is set to Finishing, so each cause is
// seen on its own.
TEST(CommandGuard, StartingPassesFinishingAndCancelledRefuse) {
  AppState state(AppConfig{});
  EXPECT_TRUE(state.ensure_accepting_commands());
  // The phase moves only if the current one equals the first argument, so this also proves that a
  // new state begins in Starting.
  ASSERT_TRUE(state.advance_phase(ShutdownPhase::Starting, ShutdownPhase::Running));
  EXPECT_TRUE(state.ensure_accepting_commands());
  state.cancel_shutdown_token();
  ASSERT_FALSE(state.ensure_accepting_commands());
  EXPECT_EQ(state.ensure_accepting_commands().error().kind(), AppErrorKind::ShuttingDown);

  AppState finishing(AppConfig{});
  finishing.store_phase(ShutdownPhase::Finishing);
  EXPECT_FALSE(finishing.ensure_accepting_commands());
}

TEST(Installs, SecondStoreIsRefusedAndTheFirstKept) {
  TempDir tmp;
  AppState state(AppConfig{});
  // Before an install the accessor answers with an error and not with a null store, so callers
  // have one failure to handle.
  ASSERT_FALSE(state.store());
  EXPECT_EQ(state.store().error().kind(), AppErrorKind::StorageUnavailable);
  auto first = open_test_store(tmp.path());
  ASSERT_TRUE(state.install_store(first));
  fs::create_directories(tmp.path() / "b");
  // The second store is opened in a folder of its own, so the refusal comes from the slot being
  // taken and not from two stores meeting on one database file.
  auto second = state.install_store(open_test_store(tmp.path() / "b"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), AppErrorKind::StorageUnavailable);
  EXPECT_EQ(state.store()->get(), first.get());
  // Unlike the store, the data root reports no refusal: the second call is dropped silently and
  // the first path stays.
  state.install_data_root("/a");
  state.install_data_root("/b");
  EXPECT_EQ(*state.data_root(), fs::path("/a"));
}

TEST(HealthReport, EntriesAndStatusFollowTheStateAndTheHub) {
  // The entry count is two fixed entries, plus one with a store, plus one with a hub: store and
  // hub together give 4, a hub alone gives 3. A closed hub lowers the status only when someone
  // uses it: with 0 consumers the report stays Ready, with 2 it is Unavailable. Stale and
  // Reconnecting give Degraded.
  struct Case {
    const char* name;
    bool store;
    std::optional<StreamHubHealth> hub;
    HealthStatus overall;
    std::size_t entries;
  } cases[] = {
      {"before set-up", false, std::nullopt, HealthStatus::Ready, 2},
      {"with store", true, std::nullopt, HealthStatus::Ready, 3},
      {"hub closed without consumers", true, StreamHubHealth{StreamHubState::Closed, 0, 0, 0}, HealthStatus::Ready, 4},
      {"hub closed with consumers", false, StreamHubHealth{StreamHubState::Closed, 2, 1, 0}, HealthStatus::Unavailable, 3},
      {"hub stale", true, StreamHubHealth{StreamHubState::Stale, 1, 1, 3}, HealthStatus::Degraded, 4},
      {"hub reconnecting", true, StreamHubHealth{StreamHubState::Reconnecting, 1, 1, 3}, HealthStatus::Degraded, 4},
      {"hub connected", true, StreamHubHealth{StreamHubState::Connected, 3, 12, 0}, HealthStatus::Ready, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_health_report(std::chrono::milliseconds(5), c.store, c.hub);
    EXPECT_EQ(r.status, c.overall);
    // The count is asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(r.subsystems.size(), c.entries);
    EXPECT_EQ(r.subsystems[0].name, "applicationCore");
    EXPECT_EQ(r.subsystems[1].name, "ipcBoundary");
    EXPECT_EQ(r.subsystems[1].detail, "Typed commands available");
  }
  auto hub = stream_hub_entry({StreamHubState::Connected, 3, 12, 0});
  EXPECT_EQ(hub.detail, "state=Connected consumers=3 symbols=12 reconnects=0");
  auto r = build_health_report(std::chrono::milliseconds(0), false, std::nullopt);
  // The whole text is compared, so the order of the keys, the absence of spaces and the lower-case
  // status names are part of what the reader of this JSON gets.
  EXPECT_EQ(health_report_json(r),
            "{\"status\":\"ready\",\"uptimeMs\":0,\"subsystems\":[{\"name\":\"applicationCore\",\"status\":\"ready\","
            "\"detail\":\"The local core is initialized.\"},{\"name\":\"ipcBoundary\",\"status\":\"ready\","
            "\"detail\":\"Typed commands available\"}]}");
}

// A database file deleted or replaced under the store makes storage, and the report, unavailable.
TEST(HealthReport, LostDatabaseFileIsUnavailableWithItsReason) {
  const std::string problem = "the database file /d/kova-zirurur.sqlite3 was deleted while the application ran";
  // The hub is connected and the store present, so the reason given as the last argument is the
  // one thing that can make the report unavailable.
  auto r = build_health_report(std::chrono::milliseconds(5), true,
                               StreamHubHealth{StreamHubState::Connected, 1, 1, 0}, problem);
  EXPECT_EQ(r.status, HealthStatus::Unavailable);
  ASSERT_EQ(r.subsystems.size(), 4u);
  // Storage comes directly after the two fixed entries and before the hub, so its index is 2
  // whenever a store is present.
  EXPECT_EQ(r.subsystems[2].name, "sqliteStorage");
  EXPECT_EQ(r.subsystems[2].status, HealthStatus::Unavailable);
  EXPECT_EQ(r.subsystems[2].detail, "Changes are refused: " + problem + ". Restart Kova Zirurur to open it again.");
  // Without a store there is nothing to report about its file.
  EXPECT_EQ(build_health_report(std::chrono::milliseconds(5), false, std::nullopt, problem).status,
            HealthStatus::Ready);
}

TEST(HealthReport, UptimeMilliseconds) {
  EXPECT_EQ(uptime_ms(std::chrono::nanoseconds(0)), 0u);
  // Part milliseconds are cut off, not rounded: 1,999,999,999 ns is 1999 ms, and 999,999 ns is
  // still 0.
  EXPECT_EQ(uptime_ms(std::chrono::nanoseconds(1'999'999'999)), 1999u);
  EXPECT_EQ(uptime_ms(std::chrono::nanoseconds(999'999)), 0u);
  // Six weeks are 3,628,800,000 ms, which is more than a signed 32-bit number can hold, so a
  // narrower step in the calculation would show here.
  EXPECT_EQ(uptime_ms(std::chrono::hours(24 * 7 * 6)), 6ull * 7 * 24 * 3600 * 1000);
}

// The build of a lazily built member that takes a resource existing once (the news hub takes the
// Telegram update receiver): concurrent first calls run one build and all get its value.
async::Task<std::expected<std::shared_ptr<int>, AppError>> take_receiver(std::atomic<int>& receivers,
                                                                          std::atomic<int>& builds) {
  // The exchange hands the single receiver to whoever comes first and leaves 0. A second build
  // would therefore carry 0 as its value, besides raising the build count.
  ++builds;
  int taken = receivers.exchange(0);
  co_await async::sleep_for(std::chrono::milliseconds(5));  // other callers arrive meanwhile
  co_return std::make_shared<int>(taken);
}

// The cell and the counters are taken by reference and used after the coroutine suspends, so they
// must outlive the task. A successful result points at the value stored in the cell, and the
// double dereference copies the shared pointer out; a failed build becomes null.
async::Task<std::shared_ptr<int>> first_use(SetOnce<std::shared_ptr<int>>& cell, std::atomic<int>& receivers,
                                            std::atomic<int>& builds) {
  auto r = co_await cell.get_or_try_init([&] { return take_receiver(receivers, builds); });
  co_return r ? **r : nullptr;
}

TEST(LazyMembers, ConcurrentFirstBuildsRunOnceAndTheReceiverIsTakenOnce) {
  async::Runtime rt;
  std::atomic<int> receivers{1}, builds{0};
  SetOnce<std::shared_ptr<int>> cell;
  std::vector<async::JoinHandle<std::shared_ptr<int>>> calls;
  // Eight tasks start on one empty cell. The sleep inside the build keeps it unfinished long
  // enough for the others to find it under way and wait for it.
  for (int i = 0; i < 8; ++i) calls.push_back(rt.spawn(first_use(cell, receivers, builds)));
  std::vector<std::shared_ptr<int>> got;
  for (auto& c : calls) {
    auto r = c.join_blocking();
    ASSERT_TRUE(r);
    got.push_back(*r);
  }
  EXPECT_EQ(builds.load(), 1);
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    // Equal addresses show that all callers share one object, not eight objects with equal
    // contents.
    EXPECT_EQ(g.get(), got[0].get());
    EXPECT_EQ(*g, 1);  // the one build holds the receiver
  }
}

async::Task<std::expected<std::shared_ptr<int>, AppError>> failing_build() {
  co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
}

TEST(LazyMembers, FailedBuildLeavesTheCellEmptyForTheNextCall) {
  async::Runtime rt;
  SetOnce<std::shared_ptr<int>> cell;
  auto failed = rt.block_on(cell.get_or_try_init([] { return failing_build(); }));
  // There are two layers of result: the outer one says that the task itself ran to its end, the
  // inner one carries the build's error.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> receivers{1}, builds{0};
  // The same cell is used again with a build that succeeds. If the failure had been stored, this
  // call would return null.
  auto ok = rt.block_on(first_use(cell, receivers, builds));
  ASSERT_TRUE(ok);
  ASSERT_NE(*ok, nullptr);
  EXPECT_EQ(**ok, 1);
}

// A feature's getter hands out what its slot holds: an offer made before the first use is the
// service from then on, a later offer is dropped, and an empty slot keeps the getter's build.
TEST(ServiceSlots, TheFirstOfferIsKept) {
  AppState state(AppConfig{});
  auto offered = std::make_shared<LseReferenceState>();
  // An offer returns what the slot holds afterwards, so the caller learns from the returned
  // pointer whether its own object was taken.
  EXPECT_EQ(state.lse_reference_state_slot().offer(offered), offered);
  EXPECT_EQ(lse_reference_state(state), offered);
  EXPECT_EQ(state.lse_reference_state_slot().offer(std::make_shared<LseReferenceState>()), offered);
  EXPECT_EQ(lse_reference_state(state), offered);

  EXPECT_FALSE(state.chart_history_cache_slot().is_set());
  // The getter finds the slot empty, builds the cache and stores it. The offer that follows comes
  // too late and gets the built one back.
  auto built = chart_history_cache(state);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(state.chart_history_cache_slot().offer(std::make_shared<chart_history::ChartHistoryCache>()), built);
  EXPECT_EQ(chart_history_cache(state), built);
}

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The graceful shutdown as a task of a runtime, waited for from the calling thread.
std::expected<Instant, CommandError> run_graceful(AppState& state, SaveStateFn save) {
  // One runtime serves all calls and is never destroyed, so no teardown runs at process exit.
  // Initialisation of a local static is thread-safe, which matters because several threads of the
  // arbitration test may arrive here first.
  static auto* runtime = new async::Runtime(async::RuntimeOptions{2, 4, nullptr});
  auto done = runtime->block_on(graceful_shutdown(state, std::move(save)));
  // A task that did not finish gets a code of its own, so it cannot be mistaken for an error that
  // the shutdown itself answered.
  if (!done) return std::unexpected(CommandError{"task_failed", std::string(done.error().text()), false});
  return std::move(*done);
}

TEST(FinishShutdown, RunsOnceAndOnlyFromRunning) {
  TempDir tmp;
  AppState state(AppConfig{});
  ASSERT_TRUE(state.install_store(open_test_store(tmp.path())));
  int stops = 0;
  test_support::observe_stream_hub_stops(state, [&] { ++stops; });
  state.finish_shutdown();  // Starting: nothing happens
  EXPECT_EQ(state.shutdown_phase(), ShutdownPhase::Starting);
  EXPECT_FALSE(state.shutdown_cancelled());
  ASSERT_TRUE(state.advance_phase(ShutdownPhase::Starting, ShutdownPhase::Running));
  // The second call finds the phase no longer Running and does nothing, which the single stop
  // counted below confirms.
  state.finish_shutdown();
  state.finish_shutdown();
  EXPECT_EQ(state.shutdown_phase(), ShutdownPhase::Finished);
  EXPECT_TRUE(state.shutdown_cancelled());
  EXPECT_EQ(stops, 1);
  // The store was closed: later operations answer Closed.
  auto guard = (*state.store())->lock_connection();
  EXPECT_FALSE(guard);
}

TEST(GracefulShutdown, ArbitrationWithConcurrentCallersFinishesOnce) {
  // Which thread wins differs from run to run, so the race is repeated, each time with a new
  // state, because a finished one cannot be used again.
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    AppState state(AppConfig{});
    ASSERT_TRUE(state.install_store(open_test_store(tmp.path())));
    ASSERT_TRUE(state.advance_phase(ShutdownPhase::Starting, ShutdownPhase::Running));
    std::atomic<int> stops{0};
    test_support::observe_stream_hub_stops(state, [&] { ++stops; });
    constexpr int kGraceful = 3, kFinishers = 3;
    // The barrier holds all six threads until the last has been created, so that they really
    // compete and do not simply run one after the other.
    std::barrier start(kGraceful + kFinishers);
    std::atomic<int> completed{0}, shutting_down{0}, other{0};
    std::vector<std::thread> threads;
    SaveStateFn save = [](storage::Store&) -> std::expected<Instant, storage::StorageError> {
      return Instant(std::chrono::seconds(1'700'000'000));
    };
    for (int i = 0; i < kGraceful; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto r = run_graceful(state, save);
        if (r) ++completed;
        else if (r.error().code == "application_shutting_down") ++shutting_down;
        else ++other;
      });
    }
    for (int i = 0; i < kFinishers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        state.finish_shutdown();
      });
    }
    for (auto& t : threads) t.join();
    SCOPED_TRACE(round);
    // Zero is allowed as well: when a finisher wins, no graceful caller completes.
    EXPECT_LE(completed.load(), 1);
    EXPECT_EQ(stops.load(), 1);  // the stream hub was stopped by exactly one path
    EXPECT_EQ(state.shutdown_phase(), ShutdownPhase::Finished);
    // A caller that lost either answers shutting down, or found the store closed by the winner.
    EXPECT_EQ(completed.load() + shutting_down.load() + other.load(), kGraceful);
  }
}

TEST(GracefulShutdown, AnswersAndLogLines) {
  TempDir tmp;
  log::Capture capture;
  {
    AppState no_store(AppConfig{});
    // The empty save function must not be reached, because the missing store is answered first.
    // This run also logs no start, which the count of start events further down relies on.
    auto r = run_graceful(no_store, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "storage_unavailable");
  }
  AppState state(AppConfig{});
  ASSERT_TRUE(state.install_store(open_test_store(tmp.path())));
  ASSERT_TRUE(state.advance_phase(ShutdownPhase::Starting, ShutdownPhase::Running));
  // A save that ends without a result leaves everything as it was.
  auto panicked = run_graceful(
      state, [](storage::Store&) -> std::expected<Instant, storage::StorageError> { throw std::runtime_error("boom"); });
  // An exception from the save becomes an error answer, and the phase is Running again afterwards.
  // That return is what lets the next attempt below succeed on the same state.
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().code, "shutdown_failed");
  EXPECT_EQ(state.shutdown_phase(), ShutdownPhase::Running);
  auto events = capture.events("graceful_shutdown_save_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].line.find("save task panicked: boom"), std::string::npos);

  Instant t(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  int children_before = 0;
  // The child would sleep for 30 seconds, longer than the test takes, so it can be gone afterwards
  // only because the shutdown ended it.
  auto pid = state.child_processes().spawn({"sleep", "30"});
  ASSERT_TRUE(pid);
  children_before = static_cast<int>(state.child_processes().size());
  auto ok = run_graceful(
      state, [&](storage::Store&) -> std::expected<Instant, storage::StorageError> { return t; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, t);
  EXPECT_EQ(children_before, 1);
  EXPECT_EQ(state.child_processes().size(), 0u);
  EXPECT_FALSE(kova::process::group_alive(*pid));
  EXPECT_EQ(state.shutdown_phase(), ShutdownPhase::Finished);
  // The two starts are the failed save and the successful one; a single completion belongs to the
  // latter.
  EXPECT_EQ(capture.events("graceful_shutdown_started").size(), 2u);
  EXPECT_EQ(capture.events("graceful_shutdown_completed").size(), 1u);

  auto again = run_graceful(
      state, [&](storage::Store&) -> std::expected<Instant, storage::StorageError> { return t; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "application_shutting_down");
  EXPECT_TRUE(again.error().retryable);
}

TEST(ChildProcesses, FinishShutdownEndsTheWholeGroup) {
  AppState state(AppConfig{});
  // The phase has to be Running first, since finishing from Starting does nothing and would leave
  // the children alive.
  ASSERT_TRUE(state.advance_phase(ShutdownPhase::Starting, ShutdownPhase::Running));
  // A shell that starts a grandchild in the same group: both must end.
  auto pid = state.child_processes().spawn({"sh", "-c", "sleep 30 & wait"});
  ASSERT_TRUE(pid);
  state.finish_shutdown();
  // The group counts as alive while any member remains, so ending the shell alone would leave the
  // background sleep and fail here.
  EXPECT_FALSE(kova::process::group_alive(*pid));
}

// Children never write into the process's standard output: in headless mode it is the protocol.
TEST(ChildProcesses, ChildrenGetNoStandardOutput) {
  ChildProcesses children;
  int pipe_fds[2];
  // Non-blocking mode lets the final read return at once even if something still holds the write
  // end. Close-on-exec keeps the pipe's own descriptors out of the child, leaving descriptor 1 as
  // the one way in.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Text that the test framework has buffered must go out before descriptor 1 is redirected, or it
  // could end up in the pipe and look like a leak.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(pipe_fds[1], 1);
  // While descriptor 1 is the pipe, a child that simply inherited it would write "leaked" there.
  // The script also reads a line, so it ends by itself only if its standard input does not keep it
  // waiting.
  auto pid = children.spawn({"sh", "-c", "echo leaked; read line; echo $line"});
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  // The check comes after descriptor 1 is restored, so a failure is reported on the real output,
  // and the early return leaves nothing redirected.
  ASSERT_TRUE(pid);
  for (int i = 0; i < 1000000 && kova::process::group_alive(*pid); ++i) std::this_thread::yield();
  EXPECT_FALSE(kova::process::group_alive(*pid));
  children.terminate_all();
  char buf[64];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  // Zero means the end of the pipe and -1 that nothing was there to read; a positive count is
  // leaked text, which the message then shows.
  EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace
}  // namespace kova::app
