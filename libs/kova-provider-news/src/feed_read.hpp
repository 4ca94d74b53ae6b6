// A feed's read through a reader process when an item's HTML stops the parser: the process says
// which item it was reading, and the read is asked again with that item's HTML read without the
// parser, its other items as before, within the read's own deadline.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/provider/news/parse.hpp"
#include "reader_pool.hpp"
#include "reader_wire.hpp"

namespace kova::provider::news::reader {

// What a feed read answered: its entries (none for a body that is no feed, and why it read as no
// text when a library its charset needs could not be opened), or the item whose HTML stopped the
// parser.
struct FeedAnswer {
  std::optional<std::vector<FeedEntry>> entries;
  std::string undecoded;
  std::optional<std::uint32_t> stopped_at;

  // As Pool::exchange's `accept`: false for an answer a feed read may not give.
  bool take(std::string_view payload);
};

using FeedRead = std::expected<std::optional<std::vector<FeedEntry>>, Failure>;

// The entries of a read whose first answer is `first`, to the request `asked` (sent whole, or as
// the frame it waited in). Each item that stops the parser is read without it in the next
// request, up to kItemsWithoutParser of them; a read that stops once more is asked with every
// item's HTML read without the parser, and one that stops then is a malformed answer. The last
// answer's `undecoded` goes to `undecoded` when given.
FeedRead feed_entries(FeedAnswer first, Pool& pool, const FeedRequest& asked, std::uint32_t time_ms,
                      TimePoint deadline, const async::CancellationToken& token, std::string* undecoded = nullptr);
FeedRead feed_entries(FeedAnswer first, Pool& pool, const Frame& asked, TimePoint deadline,
                      const async::CancellationToken& token, std::string* undecoded = nullptr);

}  // namespace kova::provider::news::reader
