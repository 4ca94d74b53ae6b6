// A child's pipes on the asynchronous runtime: its output read line by line through 8,192-byte
// reads, its input written whole. No thread waits on a pipe.
#pragma once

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
