// Lines of the headless protocol read from a descriptor, never more than the limit of one line
// held in memory: a longer line is skipped to its end and reported by its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kova::shell {

class LineReader {
 public:
  LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  struct Line {
    std::string text;                 // without its line feed; empty for a skipped line
    std::uint64_t skipped_bytes = 0;  // the size of a line over the limit, which was not kept
  };
  // The next line, or nothing at the end of the input (or on a read error).
  std::optional<Line> next();

 private:
  bool fill();

  int fd_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace kova::shell
