// The market digest archive: its window, the search of the digest channel's pages and the reply.
#include "news/market_digest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/state.hpp"
#include "providers/endpoint_reach.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "kova/json/writer.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/telegram/digest.hpp"
#include "kova/storage/market_digests.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app {

namespace market_digest {

namespace {

using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;
namespace digest = provider::telegram::digest;

// The length and both dashes are checked first, so the fixed offsets below stay inside the text.
// ok() then refuses days the calendar lacks, such as 2023-02-29.
std::optional<year_month_day> parse_date(std::string_view text) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (std::from_chars(text.data(), text.data() + 4, y).ec != std::errc{} ||
      std::from_chars(text.data() + 5, text.data() + 7, m).ec != std::errc{} ||
      std::from_chars(text.data() + 8, text.data() + 10, d).ec != std::errc{})
    return std::nullopt;
  const year_month_day out{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!out.ok()) return std::nullopt;
  return out;
}

// Drops the fraction towards zero: 1.9 s counts as 1, and -1.9 s as -1.
std::int64_t whole_seconds(UtcTime::duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

}  // namespace

// 0 becomes 1, and anything above kMaxDays becomes kMaxDays, so the window built from it holds at
// least one day.
std::uint8_t effective_days(std::uint8_t days) { return std::clamp<std::uint8_t>(days, 1, kMaxDays); }

// Padded with zeros, so that for four-digit years the order of the texts is the order of the
// dates. day_pages sorts by this text.
std::string date_text(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// Walks back from today's date, evening before morning on each day. search_pages works through the
// keys in this order, so the first ones have first call on its page budget.
std::vector<EditionKey> due_missing_editions(const std::vector<MarketDigestEdition>& stored, UtcTime now,
                                             std::uint8_t days) {
  const year_month_day today = digest::to_eastern_time(now);
  // The search may reach back fewer days than the reply shows: older gaps in the archive are not
  // reported as missing.
  const int n = std::min<int>(days, kSearchedDays);
  std::set<EditionKey> have;
  for (const auto& e : stored) have.insert(EditionKey{e.digest_date, e.session});
  std::vector<EditionKey> out;
  for (int m = 0; m < n; ++m) {
    const year_month_day date{sys_days(today) - std::chrono::days(m)};
    for (const auto session : {MarketDigestSession::Evening, MarketDigestSession::Morning}) {
      // An edition is missing only once kDueAfter has passed since its time; until then its
      // absence is expected and costs no search.
      const UtcTime due = digest::edition_time(date, session) + kDueAfter;
      EditionKey key{date_text(date), session};
      if (due <= now && !have.contains(key)) out.push_back(std::move(key));
    }
  }
  return out;
}

// Removes the keys that have used up their searches; a key without an entry has not been counted
// yet and stays. market_digests raises the counts, which keeps an edition that never appears from
// being searched for again and again.
void next_unseen(std::vector<EditionKey>& keys, const Attempts& attempts) {
  std::erase_if(keys, [&](const EditionKey& key) {
    const auto it = attempts.find(key);
    return it != attempts.end() && it->second >= kSearchesPerEdition;
  });
}

// The post's number is what follows the last "/" of data_post: "channel/123" gives 123. A post
// without a readable number or time gives nothing, and scan_digest_page passes over it.
std::optional<std::pair<std::int64_t, UtcTime>> post_position(const provider::telegram::ChannelPost& post) {
  std::string_view number = post.data_post;
  if (const auto slash = number.rfind('/'); slash != std::string_view::npos) number.remove_prefix(slash + 1);
  // std::from_chars does not accept a leading plus sign, so it is taken off here.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole rest must be digits std::from_chars can use: "12a" stops early and is refused, and a
  // number too large for 64 bits reports an error.
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  auto at = timetext::parse_rfc3339(post.published_at);
  if (!at) return std::nullopt;
  return std::pair{value, *at};
}

// Guesses the post number to page back from so that the page lands near `target`. The guess is
// drawn from the posts indexed so far, so it improves with each page read. None when no post is
// indexed.
std::optional<std::int64_t> estimate_cursor(const PostIndex& index, UtcTime target) {
  if (index.empty()) return std::nullopt;
  std::optional<std::pair<std::int64_t, UtcTime>> floor;
  std::optional<std::pair<std::int64_t, UtcTime>> ceiling;
  for (const auto& [number, at] : index) {
    // The closest known posts on either side of the target. A post exactly at the target becomes
    // both, which makes the span below zero.
    if (at <= target && (!floor || at > floor->second)) floor = std::pair{number, at};
    if (at >= target && (!ceiling || at < ceiling->second)) ceiling = std::pair{number, at};
  }
  std::int64_t estimate = 0;
  if (floor && ceiling) {
    // Both sides known: a straight line between them. With post 100 at 0 s, post 200 at 1000 s and
    // the target at 250 s, the estimate is 125 and the result 137. A span of zero takes the
    // floor's number and avoids dividing by zero.
    const std::int64_t span = whole_seconds(ceiling->second - floor->second);
    estimate = span <= 0 ? floor->first
                         : floor->first + (ceiling->first - floor->first) * whole_seconds(target - floor->second) / span;
  } else if (floor) {
    // Every indexed post is older than the target, so the newest of them is the best guess.
    estimate = floor->first;
  } else {
    // Every indexed post is newer than the target, so the guess goes back from the oldest at the
    // average posting rate of the index. With post 1000 as the oldest, post 2000 coming 2000 s
    // later and the target 100 s before post 1000, the rate is 0.5, the step back 50 and the
    // result 962.
    const auto& first = *index.begin();
    const auto& last = *index.rbegin();
    const std::int64_t dt = whole_seconds(last.second - first.second);
    // With a single post, or no time between first and last, no rate can be measured; one post a
    // minute is assumed.
    const double rate = dt > 0 ? static_cast<double>(last.first - first.first) / static_cast<double>(dt) : 1.0 / 60.0;
    const double product = static_cast<double>(whole_seconds(ceiling->second - target)) * rate;
    std::int64_t back = 0;
    // In C++, casting a double that does not fit the integer type is undefined, so NaN and values
    // near the 64-bit limits are handled before the cast.
    if (std::isnan(product)) {
      back = 0;
    } else if (product >= 9.2e18) {
      back = std::numeric_limits<std::int64_t>::max();
    } else if (product <= -9.2e18) {
      back = std::numeric_limits<std::int64_t>::min();
    } else {
      back = static_cast<std::int64_t>(product);
    }
    estimate = ceiling->first - back;
  }
  // Estimates below 3 all give 14, so the cursor stays positive even when the step back goes past
  // the channel's first post.
  return estimate < 3 ? std::int64_t{14} : estimate + 12;
}

// Compares date and session, not the exact time, because a post seldom appears at the very moment
// `at` names.
bool edition_present(const std::vector<MarketDigestEdition>& editions, UtcTime at, MarketDigestSession session) {
  const std::string date = date_text(digest::to_eastern_time(at));
  return std::any_of(editions.begin(), editions.end(),
                     [&](const MarketDigestEdition& e) { return e.digest_date == date && e.session == session; });
}

// Groups the editions by date, adds the days that have none, and returns the days newest first.
// Should two editions share date and session, the later one in the input wins.
std::vector<Day> day_pages(std::vector<MarketDigestEdition> editions, year_month_day newest, std::uint8_t days) {
  std::map<std::string, Day> by_date;
  for (auto& e : editions) {
    Day& day = by_date[e.digest_date];
    // The date is copied before the edition is moved away on the next line.
    day.date = e.digest_date;
    (e.session == MarketDigestSession::Evening ? day.evening : day.morning) = std::move(e);
  }
  for (int h = 0; h < days; ++h) {
    const std::string date = date_text(year_month_day{sys_days(newest) - std::chrono::days(h)});
    // Creates an empty day where the date has no edition; a day already filled keeps its editions.
    // With `newest` 2024-03-01 and 2 days, both 2024-03-01 and 2024-02-29 appear.
    by_date[date].date = date;
  }
  std::vector<Day> out;
  for (auto it = by_date.rbegin(); it != by_date.rend(); ++it) out.push_back(std::move(it->second));
  return out;
}

namespace {

// Ends with a colon and a space because search_pages appends the fetch error's text.
constexpr std::string_view kUnreadable = "Telegram could not be read: ";
constexpr std::string_view kStopped = "Telegram stopped answering mid-search.";
constexpr std::string_view kBudgetSpent = "The page budget ran out before every edition was found.";
constexpr std::string_view kNotWritten = "The digest archive could not be written.";

// One preview page of the digest channel: its posts indexed, its editions collected.
async::Task<std::expected<std::optional<PageSpan>, provider::telegram::ChannelFetchError>> scan_digest_page(
    const MarketDigestClient& client, std::optional<std::int64_t> before, async::CancellationToken token,
    PostIndex& index, std::vector<MarketDigestEdition>& found) {
  // No request is made in this case; search_pages turns the error into a warning, and the reply is
  // still built from the archive.
  if (!client.reachable)
    co_return std::unexpected(provider::telegram::ChannelFetchError{"the channel host is not reachable here", true});
  auto fetching = provider::telegram::fetch_channel_page(client.client, client.site,
                                                         std::string(digest::DIGEST_CHANNEL), before, std::move(token));
  auto page = co_await std::move(fetching);
  if (!page) co_return std::unexpected(std::move(page.error()));
  // Stays empty when no post on the page had a usable position, which tells the caller that the
  // page says nothing about its target.
  std::optional<PageSpan> span;
  for (const auto& post : page->posts) {
    auto position = post_position(post);
    if (!position) continue;
    const auto [number, at] = *position;
    // Every post with a position is indexed, edition or not, since estimate_cursor needs the times
    // of ordinary posts too.
    index[number] = at;
    if (!span) span = PageSpan{at, at};
    span->oldest = std::min(span->oldest, at);
    span->newest = std::max(span->newest, at);
    auto edition = digest::build_edition(number, at, post.text);
    // Pages can overlap, so an edition already collected from an earlier page is recognised by its
    // message id and not added twice.
    if (edition && std::none_of(found.begin(), found.end(), [&](const MarketDigestEdition& e) {
          return e.message_id == edition->message_id;
        }))
      found.push_back(std::move(*edition));
  }
  co_return span;
}

// The page search for the keys, newest first, within the page budget.
async::Task<std::vector<MarketDigestEdition>> search_pages(const MarketDigestClient& client,
                                                           const std::vector<EditionKey>& keys,
                                                           const async::CancellationToken& token,
                                                           std::vector<std::string>& warnings) {
  // The budget covers the whole call, including the first page. The index and the finds are shared
  // by all keys, so a page read for one edition may answer another without a further request.
  std::size_t budget = kPageBudget;
  PostIndex index;
  std::vector<MarketDigestEdition> found;
  // The newest page comes first because estimate_cursor needs at least one indexed post to start
  // from.
  auto newest = co_await scan_digest_page(client, std::nullopt, token, index, found);
  if (!newest) {
    warnings.push_back(std::string(kUnreadable) + newest.error().message);
    co_return found;
  }
  --budget;
  for (const auto& key : keys) {
    const auto date = parse_date(key.date);
    if (!date) continue;
    const auto edition = timetext::to_instant(digest::edition_time(*date, key.session));
    if (!edition) continue;
    const UtcTime target = *edition;
    // Counts the pages read for this key alone, so that one edition that cannot be found does not
    // use up the whole budget.
    std::size_t pages = 0;
    for (;;) {
      // Checked before the limits, so an edition that came with the last allowed page, or with an
      // earlier key's page, counts as found.
      if (edition_present(found, target, key.session)) break;
      if (budget == 0) {
        warnings.emplace_back(kBudgetSpent);
        // Leaves only this key's loop: later keys may still be met by pages already read.
        break;
      }
      if (pages >= kPagesPerEdition) break;
      const auto cursor = estimate_cursor(index, target);
      if (!cursor) {
        warnings.emplace_back(kStopped);
        co_return found;
      }
      auto span = co_await scan_digest_page(client, cursor, token, index, found);
      if (!span) {
        warnings.emplace_back(kStopped);
        // A failed page ends the search for all keys, but the editions found until then are kept
        // and get stored.
        co_return found;
      }
      --budget;
      ++pages;
      // The page missed the target, but its posts are now in the index, so the next estimate
      // starts from better neighbours. kPagesPerEdition and the budget bound these rounds.
      if (!*span || target < (*span)->oldest || target > (*span)->newest) continue;
      break;  // the page spans the target, whether or not the edition was on it
    }
  }
  co_return found;
}

// Clears the search-in-progress mark when the search ends, also when its task is dropped.
class SearchMark {
 public:
  // Does not set the mark: market_digests has set it already, under the memory lock. The
  // referenced flag must outlive this object.
  explicit SearchMark(std::atomic<bool>& mark) : mark_(mark) {}
  ~SearchMark() { mark_.store(false); }
  SearchMark(const SearchMark&) = delete;
  SearchMark& operator=(const SearchMark&) = delete;

 private:
  std::atomic<bool>& mark_;
};

// The storage read blocks its thread, so it runs through run_blocking rather than on a runtime
// worker.
async::Task<std::expected<std::vector<MarketDigestEdition>, storage::StorageError>> read_archive(
    std::shared_ptr<storage::Store> store, std::string since) {
  auto read = [&store, &since] { return storage::digests::editions_since(*store, digest::DIGEST_CHANNEL, since); };
  co_return co_await async::run_blocking(std::move(read));
}

}  // namespace
}  // namespace market_digest

// The store is asked for first, and its own error is passed on. No failure is kept in the slot, so
// a later call starts afresh.
std::expected<std::shared_ptr<MarketDigestClient>, AppError> digest_client(AppState& state) {
  auto& slot = state.digest_client_slot();
  if (const auto* existing = slot.get()) return *existing;
  auto store = state.store();
  if (!store) return std::unexpected(store.error());
  auto builder = provider::clients::builder(provider::clients::market_digest());
  auto client = builder.build();
  if (!client) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  provider::telegram::PreviewSite site{state.config().endpoints.base_url("telegram.preview")};
  auto made = std::make_shared<MarketDigestClient>(std::move(*client), std::move(site), std::move(*store));
  made->reachable = endpoint_reachable(state.config(), "telegram.preview");
  return slot.offer(std::move(made));
}

// Answers from the archive and, when due editions are missing and a search is allowed, first
// searches the channel and stores what it finds. Only a failed first archive read fails the call;
// trouble after it shows up as warnings or as gaps in the pages.
async::Task<std::expected<MarketDigestReply, AppError>> market_digests(MarketDigestClient& client, std::uint8_t days,
                                                                      market_digest::UtcTime now,
                                                                      async::CancellationToken token) {
  namespace md = market_digest;
  MarketDigestReply reply;
  reply.days = md::effective_days(days);
  const auto today = provider::telegram::digest::to_eastern_time(now);
  // The window includes today, hence the minus one: with 7 days and today 2024-03-10 it starts on
  // 2024-03-04.
  const std::string since =
      md::date_text(std::chrono::year_month_day{std::chrono::sys_days(today) - std::chrono::days(reply.days - 1)});
  auto stored = co_await md::read_archive(client.store, since);
  if (!stored) co_return std::unexpected(AppError(AppErrorKind::StorageUnavailable));
  auto missing = md::due_missing_editions(*stored, now, reply.days);
  bool search = false;
  if (!missing.empty()) {
    // The checks and the setting of the mark happen under this one lock, so two calls cannot both
    // start a search. The lock ends with the block and is not held during the search.
    auto memory = co_await client.memory.lock();
    md::next_unseen(missing, memory->attempts);
    const auto started = async::now();
    // A search in progress refuses like the 60 s gate: this call answers from its archive read.
    const bool allowed = !client.searching.load() &&
                         (!memory->last_search_started || started - *memory->last_search_started >= md::kSearchGap);
    // Checked again, because next_unseen may have removed every key.
    if (allowed && !missing.empty()) {
      client.searching.store(true);
      search = true;
      memory->last_search_started = started;
      // Counted at the start, so a search that fails or is dropped half-way uses up an attempt as
      // well.
      for (const auto& key : missing) {
        auto& count = memory->attempts[key];
        // Stops at 255: wrapping round to 0 would make a spent edition look new.
        if (count < std::numeric_limits<std::uint8_t>::max()) ++count;
      }
    }
  }
  if (search) {
    // Follows the setting of the mark with no co_await in between, so a dropped task cannot leave
    // the mark set. It lasts to the end of this block, which covers the storing and the second
    // read.
    const md::SearchMark mark(client.searching);
    auto searching = md::search_pages(client, missing, token, reply.warnings);
    auto found = co_await std::move(searching);
    if (!found.empty()) {
      {
        auto memory = co_await client.memory.lock();
        // Forgets the attempts of everything found, including editions picked up by chance that no
        // key asked for.
        for (const auto& e : found) memory->attempts.erase(md::EditionKey{e.digest_date, e.session});
      }
      auto write = [&client, &found] { return storage::digests::save_edition(*client.store, found); };
      auto written = co_await async::run_blocking(std::move(write));
      if (!written) reply.warnings.emplace_back(md::kNotWritten);
      // The reply is built from the archive, not from the finds directly, hence the second read.
      // If it fails, the first read's editions are used.
      auto again = co_await md::read_archive(client.store, since);
      if (again) stored = std::move(again);
    }
  }
  reply.pages = md::day_pages(std::move(*stored), today, reply.days);
  const auto next = provider::telegram::digest::edition_of(now);
  reply.next_session = next.first;
  reply.next_at = next.second;
  co_return reply;
}

// Writes one object whose pages keep the reply's order, newest day first.
std::string market_digests_to_json(const MarketDigestReply& reply) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("channel").string(provider::telegram::digest::DIGEST_CHANNEL);
  w.key("days").integer(static_cast<unsigned>(reply.days)).key("pages").begin_array();
  for (const auto& day : reply.pages) {
    w.begin_object().key("date").string(day.date);
    for (const auto* edition : {&day.morning, &day.evening}) {
      // The address tells which of the two editions is being written. Both keys appear for every
      // day, with null for an edition that is absent.
      w.key(edition == &day.morning ? "morning" : "evening");
      if (*edition) {
        w.raw(json::to_json(**edition));
      } else {
        w.null();
      }
    }
    w.end_object();
  }
  w.end_array().key("nextPublish").begin_object().key("session").string(json::enum_name(reply.next_session));
  w.key("at").string(timetext::format_rfc3339(reply.next_at, timetext::Offset::PlusZero)).end_object();
  w.key("warnings").begin_array();
  for (const auto& warning : reply.warnings) w.string(warning);
  w.end_array().end_object();
  return out;
}

}  // namespace kova::app
