// The pipe reader and writer on Asio stream descriptors of the runtime's executor, made at the
// first use so that a reader can be built off the runtime and handed to a task.
#include "kova/process/lines.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kova/async/task.hpp"

namespace kova::process {

namespace asio = boost::asio;
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_size = 8192;
}  // namespace

std::size_t LineBudget::take(std::size_t held, std::size_t need, std::size_t want) noexcept {
  want = std::max(want, need);
  std::size_t total = held_.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t others = total - std::min(total, held);
    const std::size_t left = limit_ > others ? limit_ - others : 0;
    const std::size_t most = std::max(floor_, left / 2);
    if (held > most || most - held < need) return 0;
    const std::size_t granted = std::min(want, most - held);
    if (held_.compare_exchange_weak(total, total + granted, std::memory_order_relaxed)) return granted;
  }
}

void LineBudget::give_back(std::size_t bytes) noexcept {
  std::size_t total = held_.load(std::memory_order_relaxed);
  while (!held_.compare_exchange_weak(total, total - std::min(total, bytes), std::memory_order_relaxed)) {
  }
}

struct LineReader::Impl {
  UniqueFd fd;
  std::size_t max_line;
  std::optional<asio::posix::stream_descriptor> stream;
  std::string buffer;    // bytes read and not handed out yet
  std::size_t scanned = 0;  // bytes of the buffer known to hold no line feed
  bool dropping = false;    // inside a line that is too long
  bool ended = false;
  std::size_t skipped = 0;

  ~Impl() {
    // The descriptor is closed once, by the stream when it was made.
    if (stream) fd.release();
  }
};

LineReader::LineReader(UniqueFd fd, std::size_t max_line) : impl_(std::make_unique<Impl>()) {
  impl_->fd = std::move(fd);
  impl_->max_line = max_line;
}
LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

std::size_t LineReader::skipped() const noexcept {
  return impl_ ? impl_->skipped : 0;
}

async::Task<std::optional<std::string>> LineReader::next() {
  Impl& s = *impl_;
  if (!s.stream && s.fd) {
    s.stream.emplace(co_await asio::this_coro::executor, s.fd.get());
  }
  std::array<char, read_size> chunk;
  for (;;) {
    const auto feed = s.buffer.find('\n', s.scanned);
    if (feed != std::string::npos) {
      std::string line = s.buffer.substr(0, feed);
      s.buffer.erase(0, feed + 1);
      s.scanned = 0;
      if (s.dropping || feed > s.max_line) {
        if (!s.dropping) ++s.skipped;
        s.dropping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    s.scanned = s.buffer.size();
    if (s.buffer.size() > s.max_line) {
      // Too long to keep: drop what is held and everything up to the next line feed.
      if (!s.dropping) ++s.skipped;
      s.dropping = true;
      s.buffer.clear();
      s.scanned = 0;
    }
    if (s.ended || !s.stream) {
      if (s.buffer.empty() || s.dropping) co_return std::nullopt;
      std::string line = std::move(s.buffer);
      s.buffer.clear();
      s.scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    auto [ec, n] = co_await s.stream->async_read_some(asio::buffer(chunk), use_tuple);
    if (n > 0) s.buffer.append(chunk.data(), n);
    if (ec) s.ended = true;
  }
}

async::Task<std::optional<std::string>> LineReader::next_chunk(std::size_t max) {
  Impl& s = *impl_;
  if (!s.buffer.empty()) {
    std::string out = s.buffer.substr(0, max);
    s.buffer.erase(0, out.size());
    s.scanned = 0;
    co_return out;
  }
  if (s.ended || !s.fd) co_return std::nullopt;
  if (!s.stream) s.stream.emplace(co_await asio::this_coro::executor, s.fd.get());
  std::string out(max, '\0');
  auto [ec, n] = co_await s.stream->async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
  if (ec) s.ended = true;
  if (n == 0) co_return std::nullopt;
  out.resize(n);
  co_return out;
}

struct PipeWriter::Impl {
  UniqueFd fd;
  std::optional<asio::posix::stream_descriptor> stream;
  ~Impl() {
    if (stream) fd.release();
  }
};

PipeWriter::PipeWriter(UniqueFd fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = std::move(fd);
}
PipeWriter::~PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;

void PipeWriter::close() {
  if (!impl_) return;
  if (impl_->stream) {
    boost::system::error_code ignored;
    impl_->stream->close(ignored);
    impl_->stream.reset();
    impl_->fd.release();
  } else {
    impl_->fd.reset();
  }
}

async::Task<std::expected<void, std::string>> PipeWriter::write_all(std::string text) {
  Impl& s = *impl_;
  if (!s.stream) {
    if (!s.fd) co_return std::unexpected(std::string("the pipe is closed"));
    s.stream.emplace(co_await asio::this_coro::executor, s.fd.get());
  }
  std::size_t done = 0;
  while (done < text.size()) {
    auto [ec, n] = co_await s.stream->async_write_some(asio::buffer(text.data() + done, text.size() - done), use_tuple);
    if (ec) co_return std::unexpected(OsError{ec.value()}.text());
    if (n == 0) co_return std::unexpected(std::string("write zero"));
    done += n;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kova::process
