// The live feed under load: one polling cycle of 53 sources × 20 items (half already seen)
// tagged with a 12,000-term lexicon, rated and admitted into a full feed, with the p99 of the
// feed lock's hold; one full update written once and handed to 32 forwarders, beside
// nlohmann-json's dump of the same update; and the memory of a hub with every cap full.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/shell/invoke.hpp"
#include "news/news_hub.hpp"

namespace kova::app {
namespace {

using domain::NewsItem;
using news_feed::FeedState;
using news_feed::NewsFeedUpdate;
using news_feed::SourcePollResult;

constexpr int kSources = 53;
constexpr int kItemsPerSource = 20;
constexpr std::size_t kForwarders = 32;

// The id and URL depend on n alone, so calling this again with the same n gives a story the feed
// has already seen, and a new n gives a fresh one. Headlines repeat after 997 stories.
NewsItem story(int n) {
  NewsItem item;
  item.id = "id-" + std::to_string(n);
  item.headline = "Company " + std::to_string(n % 997) + " raises guidance as demand for chips holds up in Europe";
  item.summary = "Shares of the maker rose after it said orders from data centres kept growing through the quarter.";
  item.url = "https://wire.example/markets/" + std::to_string(n);
  item.source = "Wire " + std::to_string(n % kSources);
  item.category = "markets";
  item.source_type = "news";
  item.region = "us";
  // Hours run from 10 to 19 and minutes from 10 to 59, so both have two digits without padding.
  // The pair takes 50 distinct values, so many stories share a time.
  item.published_at = "2026-01-02T" + std::to_string(10 + n % 10) + ":" + std::to_string(10 + n % 50) + ":00+00:00";
  return item;
}

provider::news::tag::TagLexicon lexicon_of(std::size_t terms) {
  provider::news::tag::TermMap map;
  // Each round adds two terms, a company name and a ticker form, both pointing to the same symbol.
  // 12,000 terms take 6,000 rounds; an odd number would end one above the request. The stories'
  // text contains neither form, so tagging pays for the search over a large lexicon without
  // finding these terms.
  for (std::size_t i = 0; map.size() < terms; ++i) {
    const std::string name = "company" + std::to_string(i);
    map.emplace(name + " holdings", "T" + std::to_string(i));
    map.emplace("$t" + std::to_string(i), "T" + std::to_string(i));
  }
  return provider::news::tag::TagLexicon(std::move(map));
}

// A feed at its caps: 500 stories and 5,000 remembered ids.
FeedState full_feed() {
  FeedState feed;
  std::vector<NewsItem> batch;
  // Ids go in from 0 upwards, so the highest numbers are the last ones admitted. The cycle
  // benchmark counts on this when it picks ids that are already known.
  for (int n = 0; n < static_cast<int>(news_feed::kMaxSeenIds); ++n) batch.push_back(story(n));
  (void)news_feed::admit_new_items(feed, std::move(batch));
  return feed;
}

void BM_FeedCycleAdmission(benchmark::State& state) {
  const auto lexicon = lexicon_of(12'000);
  const FeedState base = full_feed();
  // Half of each source's items were admitted before (the newest ids of the full feed).
  std::vector<SourcePollResult> fetched;
  // Far above the ids in the full feed, so these can't collide with a remembered one.
  int fresh = 1'000'000;
  // Counts down from the last id admitted. 53 sources take 10 each, 530 in total, which stays well
  // inside the remembered range.
  int seen = static_cast<int>(news_feed::kMaxSeenIds) - 1;
  for (int s = 0; s < kSources; ++s) {
    SourcePollResult result{"Wire " + std::to_string(s), "https://wire.example/feed/" + std::to_string(s),
                            domain::NewsFeedTier::Broad, std::vector<NewsItem>{}};
    // The outcome was set to an empty story list just above, so this get can't throw, and the
    // reference fills that list in place.
    auto& items = std::get<std::vector<NewsItem>>(result.outcome);
    // Even positions get a new story and odd ones a known story, so each source brings ten of
    // both.
    for (int i = 0; i < kItemsPerSource; ++i) items.push_back(story(i % 2 == 0 ? fresh++ : seen--));
    fetched.push_back(std::move(result));
  }
  std::mutex feed_lock;
  std::vector<double> holds;
  for (auto _ : state) {
    state.PauseTiming();
    // Admission changes the feed and consumes the results, so each iteration works on its own
    // copies. Without them the second iteration would find its fresh stories already seen. The
    // copying is kept out of the time.
    FeedState feed = base;
    auto results = fetched;
    state.ResumeTiming();
    for (auto& result : results) {
      for (auto& item : std::get<std::vector<NewsItem>>(result.outcome)) {
        // Tagging and rating finish before the lock is taken, so the hold below measures admission
        // without the text search.
        item.symbols = provider::news::tag::tag_symbols(lexicon, item.headline, item.summary.value_or(std::string()));
        item.impact = provider::news::tag::headline_impact(item.headline);
      }
    }
    // The clock runs from just before the lock to just after its release, so a sample includes
    // taking the lock, here without contention, and destroying the merged result.
    const auto locked = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(feed_lock);
      auto merged = news_feed::apply_source_results(feed, std::move(results), "2026-01-02T12:00:00+00:00");
      benchmark::DoNotOptimize(merged);
    }
    holds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - locked).count());
  }
  std::sort(holds.begin(), holds.end());
  // Index of the 99th percentile in the sorted holds: 200 samples give index 198, and a single one
  // gives 0. The min keeps the index inside the vector.
  if (!holds.empty()) state.counters["lock_hold_p99_us"] = holds[std::min(holds.size() - 1, holds.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSources * kItemsPerSource);
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_FeedCycleAdmission)->Unit(benchmark::kMillisecond);

// Builds the tree once, outside the timed parts, so the comparison covers nlohmann-json's writing
// and not the building of its values. Source kind, tier and impact are fixed strings.
nlohmann::json nlohmann_of(const NewsFeedUpdate& update) {
  // A default-constructed json value is null, so an absent optional still writes its key.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json items = nlohmann::json::array();
  for (const auto& i : update.items) {
    // nlohmann-json turns a braced list into an object when each element is a pair that starts
    // with a string. One element of another shape would make the whole list an array.
    items.push_back({{"id", i.id},
                     {"headline", i.headline},
                     {"summary", text_or_null(i.summary)},
                     {"url", text_or_null(i.url)},
                     {"source", i.source},
                     {"sourceKind", "rss"},
                     {"category", i.category},
                     {"sourceType", text_or_null(i.source_type)},
                     {"region", text_or_null(i.region)},
                     {"publishedAt", i.published_at},
                     {"symbols", i.symbols},
                     {"imageUrl", text_or_null(i.image_url)},
                     {"impact", "normal"}});
  }
  nlohmann::json sources = nlohmann::json::array();
  for (const auto& s : update.sources) {
    sources.push_back({{"name", s.name}, {"url", s.url}, {"tier", "broad"}, {"items", s.items},
                       {"lastSuccessAt", text_or_null(s.last_success_at)}, {"error", text_or_null(s.error)}});
  }
  return {{"reset", update.reset},        {"items", std::move(items)},
          {"sources", std::move(sources)}, {"fetchedAt", text_or_null(update.fetched_at)},
          {"live", update.live},           {"storedAt", text_or_null(update.stored_at)}};
}

void BM_FullUpdateFanOut32(benchmark::State& state) {
  auto catalog = provider::news::catalog::load_catalog();
  auto client = provider::news::new_client("bench-agent", catalog);
  auto hub = news_feed::create_hub(*client, catalog, nullptr);
  FeedState feed = full_feed();
  for (int s = 0; s < kSources; ++s) {
    const std::string url = "https://wire.example/feed/" + std::to_string(s);
    // The order list and the map must name the same URL, since the map is keyed by it.
    feed.source_order.push_back(url);
    feed.sources.emplace(url, news_feed::NewsSourceStatus{"Wire", url, domain::NewsFeedTier::Broad, 20,
                                                          "2026-01-02T12:00:00+00:00", std::nullopt});
  }
  const NewsFeedUpdate update = news_feed::feed_snapshot(feed);
  const nlohmann::json peer = nlohmann_of(update);
  // All receivers subscribe before the first publish; a broadcast reaches those already
  // subscribed.
  std::vector<async::broadcast::Receiver<news_feed::SharedFeedUpdate>> receivers;
  for (std::size_t i = 0; i < kForwarders; ++i) receivers.push_back(hub->feed_updates.subscribe());
  // Each forwarder's window channel as a front end offers it: the text read in place, its size
  // noted (the front end's wrapping of it into its own message is the window's work).
  std::size_t bytes = 0;
  // The sink keeps a reference to bytes, which is declared earlier and so outlives the channels.
  // One sink serves all 32 channels.
  auto front_end = std::make_shared<const shell::Channel::ViewSink>(
      [&bytes](std::uint64_t, std::string_view payload) { bytes += payload.size(); });
  std::vector<shell::Channel> channels;
  for (std::size_t i = 0; i < kForwarders; ++i) channels.emplace_back(i, nullptr, front_end);
  using Clock = std::chrono::steady_clock;
  double ours_s = 0;
  double peer_s = 0;
  std::size_t update_bytes = 0;
  for (auto _ : state) {
    // Publishing consumes its argument, so each iteration needs a copy, made before the clock
    // starts.
    NewsFeedUpdate published = update;  // the loop's own value, made before it publishes
    bytes = 0;
    const auto t0 = Clock::now();
    news_feed::publish_update(*hub, std::move(published), news_feed::take_publish_turn(*hub));
    for (std::size_t i = 0; i < kForwarders; ++i) {
      // try_recv doesn't wait, so the update has to be there as soon as publishing returns. The
      // check covers both an empty receiver and a null update. The break leaves this inner loop
      // only; SkipWithError then ends the benchmark loop.
      auto got = receivers[i].try_recv();
      if (!got || !*got) {
        state.SkipWithError("a forwarder got nothing");
        break;
      }
      const auto& shared = **got;  // as the forwarder sends it
      // When the update carries its encoded text, the 32 channels share that one text. Otherwise
      // each forwarder writes the JSON again for itself, which would show up directly in our time.
      if (shared.encoded) channels[i].send_shared(shared.encoded);
      else channels[i].send(json::to_json(shared));
    }
    const auto t1 = Clock::now();
    // The peer writes its text once, while our side is charged for publishing, receiving and 32
    // sends.
    auto dumped = peer.dump();
    benchmark::DoNotOptimize(dumped);
    const auto t2 = Clock::now();
    // bytes was reset at the start of the iteration and all channels got the same update, so the
    // quotient is the size of one text.
    update_bytes = bytes / kForwarders;
    const double k = std::chrono::duration<double>(t1 - t0).count();
    ours_s += k;
    peer_s += std::chrono::duration<double>(t2 - t1).count();
    // Reports our part alone; the peer's dump and the copy of the update stay out of the
    // benchmark's time.
    state.SetIterationTime(k);
  }
  state.counters["bytes"] = static_cast<double>(update_bytes);
  state.counters["nlohmann_over_ours"] = ours_s > 0 ? peer_s / ours_s : 0;  // at least 2: ours at most half its time
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_FullUpdateFanOut32)->UseManualTime()->Unit(benchmark::kMillisecond);

// The writer alone on the same update: the one JSON text of a fan-out beside nlohmann-json's dump.
void BM_FullUpdateJson(benchmark::State& state) {
  FeedState feed = full_feed();
  const NewsFeedUpdate update = news_feed::feed_snapshot(feed);
  const nlohmann::json peer = nlohmann_of(update);
  const double ratio = benchkit::time_beside(
      state,
      [&] {
        // Returns whether any text came out, as the peer's side does, so both sides do the same
        // kind of work around the writer.
        auto text = json::to_json(update);
        benchmark::DoNotOptimize(text);
        return !text.empty();
      },
      [&] {
        auto dumped = peer.dump();
        benchmark::DoNotOptimize(dumped);
        return !dumped.empty();
      });
  state.counters["nlohmann_over_ours"] = ratio;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_FullUpdateJson)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MemoryEveryCapFull(benchmark::State& state) {
  auto catalog = provider::news::catalog::load_catalog();
  auto client = provider::news::new_client("bench-agent", catalog);
  for (auto _ : state) {
    auto hub = news_feed::create_hub(*client, catalog, nullptr);
    {
      // The inner block lets go of the feed lock before the hub is passed to the calls below.
      auto locked = hub->feed.lock();
      **locked = full_feed();
    }
    // A different URL per article, so the texts are kept side by side instead of replacing one
    // another, each at the largest size.
    for (std::size_t i = 0; i < news_feed::kMaxWireArticles; ++i)
      news_feed::keep_article_text(*hub, "https://wire.example/story/" + std::to_string(i),
                                   std::string(news_feed::kMaxWireArticleBytes, 'x'));
    // These receivers never read, so the updates published below stay pending for them.
    std::vector<async::broadcast::Receiver<news_feed::SharedFeedUpdate>> subscribers;
    for (std::size_t i = 0; i < kForwarders; ++i) subscribers.push_back(hub->feed_updates.subscribe());
    // A new snapshot in each round, so the channel fills with separate updates, not with many
    // references to one.
    for (std::size_t i = 0; i < kNewsEventRoom; ++i)
      news_feed::publish_update(*hub, news_feed::snapshot(*hub), news_feed::take_publish_turn(*hub));
    benchmark::DoNotOptimize(subscribers);
    // Counted while the receivers are still alive; they are gone at the end of the iteration.
    state.counters["subscribers"] = static_cast<double>(hub->feed_updates.receiver_count());
  }
  benchkit::report_peak_memory(state);
}
// The peak memory is the result here, and one pass fills the caps.
BENCHMARK(BM_MemoryEveryCapFull)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kova::app
