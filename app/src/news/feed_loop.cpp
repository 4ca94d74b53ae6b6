// The feed poll loop of the news hub and the fetch of one source for a cycle.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/timetext/timetext.hpp"
#include "news/news_hub.hpp"

namespace kova::app::news_feed {

namespace {

using namespace std::chrono_literals;
using provider::news::NewsSource;

constexpr std::size_t kChunk = 8;
constexpr async::Duration kSnapshotEvery = 300s;

async::Duration priority_interval(bool active) { return active ? async::Duration(15s) : async::Duration(60s); }
async::Duration broad_interval(bool active) { return active ? async::Duration(120s) : async::Duration(300s); }

std::string now_text() { return timetext::format_rfc3339(async::wall_now(), timetext::Offset::PlusZero); }

}  // namespace

async::Task<void> store_feed_snapshot_off_runtime(std::shared_ptr<NewsHub> hub) {
  auto work = [hub] { store_feed_snapshot(*hub); };
  co_await async::run_blocking(std::move(work));
}

async::Task<SourcePollResult> fetch_source(const provider::news::NewsClient& client, NewsSource source,
                                           std::shared_ptr<const provider::news::tag::TagLexicon> lexicon,
                                           async::CancellationToken token) {
  SourcePollResult result{source.name, source.url, source.tier, std::string()};
  auto fetched = co_await provider::news::fetch_feed(client, source, std::move(token));
  if (!fetched) {
    result.outcome = std::move(fetched.error());
    co_return result;
  }
  for (auto& item : *fetched) {
    if (item.symbols.empty() && lexicon)
      item.symbols = provider::news::tag::tag_symbols(*lexicon, item.headline, item.summary.value_or(std::string()));
  }
  result.outcome = std::move(*fetched);
  co_return result;
}

namespace {

// The loop's schedule: when each tier is due next, and when the feed was last stored.
struct Schedule {
  async::Instant next_priority;
  async::Instant next_broad;
  async::Instant last_snapshot;
};

// Whether a fetch ended with what its feed answered (its items, a status, an unreadable body)
// rather than by the cut-off: a fetch still waiting when the cycle's token fired ends "cancelled".
bool answered(const SourcePollResult& r) {
  const auto* error = std::get_if<std::string>(&r.outcome);
  return error == nullptr || *error != "cancelled";
}

// A cycle cut off by the end of the input: every due source it did not ask, or whose answer was
// still to come, says so; one that was answered keeps its answer.
void mark_not_read(const std::vector<const NewsSource*>& due, std::vector<SourcePollResult>& results) {
  std::vector<SourcePollResult> marked;
  marked.reserve(due.size());
  for (const NewsSource* source : due) {
    auto read = std::find_if(results.begin(), results.end(), [&](const SourcePollResult& r) { return r.url == source->url; });
    if (read != results.end() && answered(*read)) {
      marked.push_back(std::move(*read));
    } else {
      marked.push_back(SourcePollResult{source->name, source->url, source->tier, std::string(kNotReadAtEnd)});
    }
  }
  results = std::move(marked);
}

// One cycle: the due tiers fetched eight at a time, merged and published. False when the feed
// can no longer be merged (its lock is broken). `hold` counts it as under way (the loop's first
// brings its own); once the input has ended no cycle begins.
async::Task<bool> run_cycle(std::shared_ptr<NewsHub> hub, const std::vector<NewsSource>& priority,
                            const std::vector<NewsSource>& broad, async::watch::Receiver<bool>& activity,
                            Schedule& schedule, const async::CancellationToken& token,
                            std::optional<RefreshHold> hold = std::nullopt) {
  if (!hold) hold = RefreshHold::begin(*hub);
  if (!hold) co_return true;
  const async::Instant now = async::now();
  const bool active = *activity.borrow_and_update();
  const bool priority_due = now >= schedule.next_priority;
  const bool broad_due = now >= schedule.next_broad;
  // Neither due (an activity change moved no deadline to now): back to the wait. A due tier
  // without sources still merges and publishes.
  if (!priority_due && !broad_due) co_return true;
  std::vector<const NewsSource*> due;
  if (priority_due) {
    for (const auto& s : priority) due.push_back(&s);
    schedule.next_priority = now + priority_interval(active);
  }
  if (broad_due) {
    for (const auto& s : broad) due.push_back(&s);
    schedule.next_broad = now + broad_interval(active);
  }
  const auto lexicon = tag_lexicon_snapshot(*hub);
  const auto cycle = token.child_token();
  hold->watch(cycle);
  std::vector<SourcePollResult> results;
  for (std::size_t start = 0; start < due.size(); start += kChunk) {
    std::vector<async::JoinHandle<SourcePollResult>> tasks;
    for (std::size_t i = start; i < std::min(due.size(), start + kChunk); ++i)
      tasks.push_back(async::spawn(hub->fetcher->fetch(*due[i], lexicon, cycle.child_token())));
    // Collected in spawn order, so the merged order of sources is the hub's order.
    for (auto& task : tasks) {
      auto joined = co_await task.join();
      if (joined) results.push_back(std::move(*joined));
    }
    if (cycle.is_cancelled()) break;
  }
  if (hold->cut_off()) mark_not_read(due, results);
  if (!publish_source_results(*hub, std::move(results), now_text())) co_return false;
  hold.reset();  // published: what is left is the forwarders' to pass on
  const async::Instant after = async::now();
  if (after - schedule.last_snapshot >= kSnapshotEvery) {
    schedule.last_snapshot = after;
    co_await store_feed_snapshot_off_runtime(hub);
  }
  co_return true;
}

}  // namespace

async::Task<void> run_feed_loop(std::shared_ptr<NewsHub> hub, std::vector<NewsSource> priority,
                                std::vector<NewsSource> broad, async::watch::Receiver<bool> activity,
                                async::CancellationToken token, std::optional<RefreshHold> first) {
  const async::Instant start = async::now();
  Schedule schedule{start, start, start};
  bool running = co_await run_cycle(hub, priority, broad, activity, schedule, token, std::move(first));
  while (running) {
    const async::Instant wake = std::min(schedule.next_priority, schedule.next_broad);
    std::optional<bool> cancelled;
    std::optional<std::expected<void, async::watch::Closed>> changed;
    std::optional<bool> slept;
    {
      std::vector<async::Task<void>> waits;
      waits.push_back(async::into(token.cancelled(), cancelled));
      waits.push_back(async::into(activity.changed(), changed));
      waits.push_back(async::into(async::sleep_until(wake), slept));
      co_await async::first_of(std::move(waits));
    }
    // Several ready together: looked at in a fresh random order, so none is always preferred.
    bool end = false;
    bool cycle = false;
    for (const auto branch : async::random_order(3)) {
      if (branch == 0 && cancelled) {
        end = true;
        break;
      }
      if (branch == 1 && changed) {
        if (!*changed) {
          end = true;
          break;
        }
        const bool active = *activity.borrow_and_update();
        const async::Instant now = async::now();
        schedule.next_priority = std::min(schedule.next_priority, now + priority_interval(active));
        schedule.next_broad = std::min(schedule.next_broad, now + broad_interval(active));
        cycle = true;
        break;
      }
      if (branch == 2 && slept) {
        cycle = true;
        break;
      }
    }
    if (end || token.is_cancelled()) break;
    if (cycle) running = co_await run_cycle(hub, priority, broad, activity, schedule, token);
  }
  co_await store_feed_snapshot_off_runtime(hub);
}

}  // namespace kova::app::news_feed
