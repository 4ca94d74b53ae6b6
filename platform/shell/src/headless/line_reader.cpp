// Bounded line reading for the headless front end.
#include "headless/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova::shell {

namespace {
constexpr std::size_t chunk_bytes = 64 * 1024;
// A line kept after a large one gives its memory back instead of holding it for good.
constexpr std::size_t keep_capacity = 1024 * 1024;
}  // namespace

bool LineReader::fill() {
  if (ended_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + chunk_bytes);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + old, chunk_bytes);
    if (n < 0 && errno == EINTR) continue;
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) ended_ = true;
    return n > 0;
  }
}

std::optional<LineReader::Line> LineReader::next() {
  Line line;
  std::uint64_t skipped = 0;  // bytes of an over-long line dropped so far
  std::size_t searched = 0;   // bytes after pos_ known to hold no line feed
  const auto take = [&](std::size_t length) {
    if (skipped > 0 || length > limit_) {
      line.skipped_bytes = skipped + length;
    } else {
      line.text.assign(buffer_, pos_, length);
    }
  };
  for (;;) {
    const char* start = buffer_.data() + pos_;
    const std::size_t held = buffer_.size() - pos_;
    if (const void* found = std::memchr(start + searched, '\n', held - searched); found != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - start);
      take(length);
      pos_ += length + 1;
      break;
    }
    searched = held;
    if (held > limit_) {
      // Over the limit with no end in sight: drop what is held and only count the rest.
      skipped += held;
      pos_ = buffer_.size();
      searched = 0;
    }
    if (!fill()) {
      // The input ended: the last line may lack its line feed.
      const std::size_t length = buffer_.size() - pos_;
      if (skipped == 0 && length == 0) return std::nullopt;
      take(length);
      pos_ = buffer_.size();
      break;
    }
  }
  if (buffer_.capacity() > keep_capacity && buffer_.size() - pos_ < keep_capacity) {
    std::string rest(buffer_, pos_);
    buffer_.swap(rest);
    pos_ = 0;
  }
  return line;
}

}  // namespace kova::shell
