// The market digest archive: the editions of the last days from the local archive, and a search
// of the digest channel's preview pages for due editions the archive lacks (at most 10 pages, one
// search a minute, two searches per edition and process).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/news.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/telegram/telegram.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app {

class AppState;

namespace market_digest {

using domain::MarketDigestEdition;
using domain::MarketDigestSession;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::uint8_t kMaxDays = 30;
inline constexpr std::uint8_t kSearchedDays = 3;
inline constexpr std::size_t kPageBudget = 10;
inline constexpr std::size_t kPagesPerEdition = 4;
inline constexpr std::uint8_t kSearchesPerEdition = 2;
inline constexpr auto kSearchGap = std::chrono::seconds(60);
inline constexpr auto kDueAfter = std::chrono::seconds(120);

struct EditionKey {
  std::string date;  // YYYY-MM-DD
  MarketDigestSession session = MarketDigestSession::Morning;
  auto operator<=>(const EditionKey&) const = default;
};
using Attempts = std::map<EditionKey, std::uint8_t>;
using PostIndex = std::map<std::int64_t, UtcTime>;
struct PageSpan {
  UtcTime oldest;
  UtcTime newest;
};

struct Day {
  std::string date;
  std::optional<MarketDigestEdition> morning;
  std::optional<MarketDigestEdition> evening;
};

// 0 is 1; 30 and more are 30.
std::uint8_t effective_days(std::uint8_t days);
std::string date_text(std::chrono::year_month_day date);
// Due (120 s past their instant) and not stored, over the last min(days, 3) Eastern dates,
// newest first, the evening before the morning.
std::vector<EditionKey> due_missing_editions(const std::vector<MarketDigestEdition>& stored, UtcTime now,
                                             std::uint8_t days);
// Drops the keys searched for twice or more; the order stays.
void next_unseen(std::vector<EditionKey>& keys, const Attempts& attempts);
// A post's number (after the last "/" of its reference) and time; none without both.
std::optional<std::pair<std::int64_t, UtcTime>> post_position(const provider::telegram::ChannelPost& post);
// The `before` number of the page that should hold the post of `target`; none for an empty index.
std::optional<std::int64_t> estimate_cursor(const PostIndex& index, UtcTime target);
// Whether an edition of the session is dated the Eastern date of `at`.
bool edition_present(const std::vector<MarketDigestEdition>& editions, UtcTime at, MarketDigestSession session);
// One day per date of the window (and per other date an edition has), newest first.
std::vector<Day> day_pages(std::vector<MarketDigestEdition> editions, std::chrono::year_month_day newest,
                           std::uint8_t days);

}  // namespace market_digest

class MarketDigestClient {
 public:
  struct Memory {
    std::optional<async::Instant> last_search_started;
    market_digest::Attempts attempts;
  };

  MarketDigestClient(http::Client client, provider::telegram::PreviewSite site, std::shared_ptr<storage::Store> store)
      : client(std::move(client)), site(std::move(site)), store(std::move(store)) {}

  const http::Client client;
  const provider::telegram::PreviewSite site;
  const std::shared_ptr<storage::Store> store;
  bool reachable = true;  // false: no page is asked for, every read fails at once
  async::Mutex<Memory> memory;
  // Set under the memory's lock while one call searches, so that no second search starts; the
  // lock itself is not held across the page reads, so another call answers from its archive
  // read at once instead of waiting. Cleared however the search ends.
  std::atomic<bool> searching{false};
};

// The application's digest client, built on first use (StorageUnavailable without a database,
// ProviderOperationFailed when its HTTP client cannot be built).
std::expected<std::shared_ptr<MarketDigestClient>, AppError> digest_client(AppState& state);

struct MarketDigestReply {
  std::uint8_t days = 1;
  std::vector<market_digest::Day> pages;
  domain::MarketDigestSession next_session = domain::MarketDigestSession::Morning;
  std::chrono::sys_seconds next_at;
  std::vector<std::string> warnings;
};

// The archive of the last `days` days at `now`, after a search for the due editions it lacks.
async::Task<std::expected<MarketDigestReply, AppError>> market_digests(MarketDigestClient& client, std::uint8_t days,
                                                                      market_digest::UtcTime now,
                                                                      async::CancellationToken token);
// {"channel", "days", "pages", "nextPublish", "warnings"}.
std::string market_digests_to_json(const MarketDigestReply& reply);

}  // namespace kova::app
