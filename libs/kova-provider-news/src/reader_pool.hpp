// The page reader processes kova keeps: started on first need, kept for later reads, ended and
// started again when one fails, runs out of time, or grew past what an ordinary read needs.
#pragma once

#include <sys/types.h>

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

// kova-page-reader beside the running executable, where it is shipped.
std::filesystem::path shipped_program();
// From now on the processes run `program` (an empty path: the shipped one). For programs that
// do not sit beside it, the library's tests. The processes kept idle are ended.
void use_program(std::filesystem::path program);

// Why a read through a process gave no answer.
enum class Failure {
  NotStarted,  // the program could not be started
  Ended,       // it ended (or closed its output) before its answer
  TimedOut,
  Cancelled,
  Malformed,  // its answer was not one it may give
};
std::string_view failure_text(Failure failure);

// A process that answered and whose resident memory is past this is ended, so that what the
// read took goes back to the system.
inline constexpr std::uint64_t kKeptResidentBytes = std::uint64_t{96} << 20;

class Pool {
 public:
  // At most `processes` at once; `name` in the log.
  Pool(std::size_t processes, std::string name);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends one request frame (reader_wire.hpp: its head, then the bytes that follow) and hands the
  // answer's payload to `accept`. Blocks until then, `deadline` or the token's cancellation,
  // whichever comes first; then the process is killed. Waits for a free process first when all
  // are reading. An answer `accept` refuses is a failed read (Malformed), as is one that breaks
  // the frame.
  std::expected<void, Failure> exchange(std::string_view request_head, std::string_view request_tail,
                                        std::chrono::steady_clock::time_point deadline,
                                        const async::CancellationToken& token,
                                        const std::function<bool(std::string_view)>& accept);

  // The processes now reading, and those kept idle.
  std::vector<pid_t> reading() const;
  std::vector<pid_t> idle() const;
  // Processes started so far.
  std::size_t started() const;
  // Ends the processes kept idle.
  void end_idle();

  struct Process;

 private:
  std::unique_ptr<Process> take(std::chrono::steady_clock::time_point deadline, const async::CancellationToken& token,
                                std::expected<void, Failure>& why);
  void give_back(std::unique_ptr<Process> process, bool keep);

  const std::size_t processes_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Process>> idle_;
  std::vector<pid_t> reading_;
  std::size_t out_ = 0;  // processes taken
  std::size_t started_ = 0;
};

// Page reads (the stream's article texts among them), at most two at once; feeds have their own.
Pool& page_pool();
Pool& feed_pool();

// The reads through the processes: what the read in this process would give, or nothing when the
// read failed there (the failure is in the log).
using TimePoint = std::chrono::steady_clock::time_point;
PageRead read_page_through(const PageToRead& page, TimePoint deadline, const async::CancellationToken& token);
std::optional<domain::NewsArticleView> read_wire_text_through(std::string_view html, std::string_view url,
                                                              TimePoint deadline,
                                                              const async::CancellationToken& token);
// The entries, or none for a body that is no feed.
std::expected<std::optional<std::vector<FeedEntry>>, Failure> read_feed_through(std::string_view bytes,
                                                                                std::string_view url,
                                                                                std::string_view charset,
                                                                                TimePoint deadline,
                                                                                const async::CancellationToken& token);
// For the tests: a read of a page process that runs until `deadline` unless ended from outside,
// and the report of what a page process's confinement refuses.
std::expected<void, Failure> hold_through(TimePoint deadline, const async::CancellationToken& token,
                                          HoldRequest what = {});
std::expected<ProbeReport, Failure> probe_through(TimePoint deadline);

// Pages read at once, and feeds: a read holds a thread of the blocking pool while its process
// reads, for up to the read limit.
inline constexpr std::size_t kPagesReadAtOnce = 2;
inline constexpr std::size_t kFeedsReadAtOnce = 2;

const async::Semaphore& page_turns();
const async::Semaphore& feed_turns();

// Runs `read(deadline, token)` on the blocking pool as one of the reads `turns` lets run at
// once; it waits for a turn up to the read limit, then reads up to the read limit from its turn
// (a read queued behind two that run out their clock is still read once a turn is free), and
// gives up when the request is cancelled, so that an abandoned read holds neither the request
// nor the application's end. A default result (or the failure) when it never ran.
template <class Read>
async::Task<std::invoke_result_t<Read&, std::chrono::steady_clock::time_point, const async::CancellationToken&>>
read_in_turn(const async::Semaphore& turns, std::chrono::milliseconds limit, Read read,
             async::CancellationToken token) {
  using Result =
      std::invoke_result_t<Read&, std::chrono::steady_clock::time_point, const async::CancellationToken&>;
  auto turn = co_await token.run_until_cancelled(async::with_timeout(turns.acquire(), limit));
  if (!turn || !*turn || !**turn) {
    if constexpr (requires { Result(std::unexpected(Failure::TimedOut)); }) {
      co_return std::unexpected(turn ? Failure::TimedOut : Failure::Cancelled);
    } else {
      co_return Result{};
    }
  }
  const async::SemaphorePermit permit = std::move(***turn);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto job = [read = std::move(read), token = std::move(token), deadline]() mutable -> Result {
    return read(deadline, token);
  };
  co_return co_await async::run_blocking(std::move(job));
}

}  // namespace kova::provider::news::reader
