// News: the scan of a 4 MiB live page (decoded and searched for its watch link and title) and a
// burst of 1,000 Alpaca posts merged into a full feed one by one, as the relay merges them; each
// reports the time per run and the peak memory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/tag.hpp"
#include "news/live_tv.hpp"
#include "news/news_hub.hpp"

namespace kova::app {
namespace {

void BM_LivePageScan(benchmark::State& state) {
  // Markup up to the limit, the watch link and title in its last kilobytes.
  std::string page;
  page.reserve(live_tv::kMaxLivePageBytes + 4096);
  while (page.size() < live_tv::kMaxLivePageBytes - 4096) page += R"(<div class="x">Markets é news</div>)";
  page += R"(<meta name="title" content="Markets &amp; more"><link rel="canonical" href="https://www.youtube.com/watch?v=abcDEF12_-x">)";
  for (auto _ : state) {
    auto found = live_tv::parse_live_page(live_tv::live_page_text(page));
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_LivePageScan)->Unit(benchmark::kMillisecond);

void BM_AlpacaBurst(benchmark::State& state) {
  auto catalog = provider::news::catalog::load_catalog();
  auto client = provider::news::new_client("bench-agent", catalog);
  std::vector<provider::alpaca::AlpacaNewsItem> posts;
  for (int i = 0; i < 1000; ++i) {
    provider::alpaca::AlpacaNewsItem post;
    post.headline = "Company " + std::to_string(i) + " wins a contract";
    post.source = "benzinga";
    post.symbols = {"ACME"};
    post.published_at = "2026-01-02T10:" + std::to_string(10 + i % 50) + ":00+00:00";
    post.content = std::string(2048, 'x');
    post.url = "https://www.benzinga.com/story/" + std::to_string(i);
    posts.push_back(std::move(post));
  }
  const provider::news::tag::TagLexicon lexicon;
  for (auto _ : state) {
    state.PauseTiming();
    auto hub = news_feed::create_hub(*client, catalog, nullptr);
    hub->alpaca_stream_url = "wss://stream.example/v1beta1/news";
    state.ResumeTiming();
    std::size_t updates = 0;
    for (const auto& post : posts) updates += news_feed::alpaca_post_to_item(*hub, post, lexicon) ? 1 : 0;
    benchmark::DoNotOptimize(updates);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_AlpacaBurst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app
