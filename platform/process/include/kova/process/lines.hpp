// A child's pipes on the asynchronous runtime: its output read line by line through 8,192-byte
// reads, its input written whole. No thread waits on a pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/fwd.hpp"
#include "kova/process/process.hpp"

namespace kova::process {

// The longest line kept; a longer one is dropped whole (never held past this) and counted.
inline constexpr std::size_t max_line_bytes = 16u * 1024 * 1024;

// One bound on the room that the unfinished lines of many readers hold together (every kernel's
// output and error output, say), so that readers within their own bound of a line cannot
// together hold more. A line may always hold a small floor; beyond it, at most half of the room
// that the other lines leave: a line that grows without end never takes all of it, and another
// reader's line still finds room. A line refused its room is the reader's to drop.
class LineBudget {
 public:
  static constexpr std::size_t default_floor = 64 * 1024;
  explicit LineBudget(std::size_t limit, std::size_t floor = default_floor) : limit_(limit), floor_(floor) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Room for a line that holds `held` bytes of it and needs `need` more: `want` more (at least
  // `need`) when the line may have that, else as much as it may. 0 when it may not have `need`.
  std::size_t take(std::size_t held, std::size_t need, std::size_t want) noexcept;
  void give_back(std::size_t bytes) noexcept;
  // The room all lines hold now.
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  const std::size_t floor_;
  std::atomic<std::size_t> held_{0};
};

class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t max_line = max_line_bytes);
  ~LineReader();
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed and one carriage return before it. None at the end of
  // the stream or at a read failure; a last line without a line feed still counts.
  async::Task<std::optional<std::string>> next();
  // Whatever comes next as it comes, at most `max` bytes, lines or not (what a line read left over
  // first); none at the end of the stream or at a read failure.
  async::Task<std::optional<std::string>> next_chunk(std::size_t max);
  // Lines dropped for their length so far.
  std::size_t skipped() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One end of a pipe written on the runtime, every byte taken before the next write.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd);
  ~PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes the whole text; a pipe whose reader is gone fails with EPIPE, one that takes nothing
  // fails as "write zero".
  async::Task<std::expected<void, std::string>> write_all(std::string text);
  // Closes the pipe: the reader sees the end of its input.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::process
