// The feed read asked again past the items whose HTML stopped the parser.
#include "feed_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kova/log/log.hpp"
#include "kova/url/userinfo.hpp"

namespace kova::provider::news::reader {

namespace {

constexpr std::string_view kFeedReadTarget = "kova.news";

// The frame's bytes as it was written (a frame in a file read back): the request again.
std::optional<Request> request_of(const Frame& frame, std::string& storage) {
  if (frame.in_file()) {
    storage.resize(frame.size());
    std::size_t got = 0;
    while (got < storage.size()) {
      const ssize_t n = ::pread(frame.file(), storage.data() + got, storage.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
  } else {
    storage.assign(frame.head());
    storage.append(frame.tail());
  }
  if (storage.size() < kFrameHeader) return std::nullopt;
  return decode_request(std::string_view(storage).substr(kFrameHeader));
}

}  // namespace

bool FeedAnswer::take(std::string_view payload) {
  if (auto decoded = decode_feed_answer(payload, &undecoded)) {
    entries = std::move(*decoded);
    return true;
  }
  stopped_at = decode_parser_stop(payload);
  return stopped_at.has_value();
}

FeedRead feed_entries(FeedAnswer first, Pool& pool, const FeedRequest& asked, std::uint32_t time_ms,
                      TimePoint deadline, const async::CancellationToken& token, std::string* undecoded) {
  FeedAnswer answer = std::move(first);
  Request again{.time_ms = time_ms, .what = asked};
  auto& feed = std::get<FeedRequest>(again.what);
  std::string head;
  while (answer.stopped_at) {
    const std::uint32_t item = *answer.stopped_at;
    // The parser never reads what it was asked not to: such an answer is no answer.
    if (feed.none_by_parser || std::ranges::find(feed.without_parser, item) != feed.without_parser.end()) {
      return std::unexpected(Failure::Malformed);
    }
    log::warn(kFeedReadTarget, "feed_item_not_parsed",
              {{"feed", url::without_userinfo(feed.url)}, {"item", item}, {"reason", "its HTML stopped the parser"}});
    if (feed.without_parser.size() < kItemsWithoutParser) {
      feed.without_parser.push_back(item);
    } else {
      feed.none_by_parser = true;
    }
    // What is left of the read's time, as the first request had it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    again.time_ms = static_cast<std::uint32_t>(std::clamp<long long>(left - 100, 1, std::max<std::uint32_t>(time_ms, 1)));
    const std::string_view tail = encode_request(again, head);
    answer = {};
    auto done = pool.exchange(head, tail, deadline, token, [&](std::string_view a) { return answer.take(a); });
    if (!done) return std::unexpected(done.error());
  }
  if (undecoded) *undecoded = std::move(answer.undecoded);
  return std::move(answer.entries);
}

FeedRead feed_entries(FeedAnswer first, Pool& pool, const Frame& asked, TimePoint deadline,
                      const async::CancellationToken& token, std::string* undecoded) {
  if (!first.stopped_at) {
    if (undecoded) *undecoded = std::move(first.undecoded);
    return std::move(first.entries);
  }
  // Only now is the request read back: a read the parser stops is rare.
  std::string storage;
  const auto request = request_of(asked, storage);
  const FeedRequest* feed = request ? std::get_if<FeedRequest>(&request->what) : nullptr;
  if (feed == nullptr) return std::unexpected(Failure::Malformed);
  return feed_entries(std::move(first), pool, *feed, request->time_ms, deadline, token, undecoded);
}

}  // namespace kova::provider::news::reader
