// The two hot paths of the Telegram library, each beside its yardstick in the same iteration:
// parse_posts on a 2 MiB preview page beside gumbo's parse of it, and drop_near_duplicates on
// 500, 2,000 and 10,000 headlines of one 30-minute window beside the plain pairwise pass of the
// rule (the results are checked equal first). Reports the ratios and peak memory.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/telegram/dedupe.hpp"
#include "kova/provider/telegram/parse.hpp"

namespace {

using namespace kova::provider::telegram;

// Adds posts until the page is within 2 KiB of 2 MiB. The size is tested before a post is added,
// and the margin leaves room for that last post and the closing tags.
std::string preview_page() {
  std::string page = R"html(<!DOCTYPE html><html><head><meta property="og:title" content="Market Wire &#x1F4C8;"></head><body>)html";
  for (std::size_t i = 0; page.size() < 2u * 1024 * 1024 - 2048; ++i) {
    // The pieces join into one format string, so a literal brace in the markup would have to be
    // doubled. The index makes each post's address, photo, text and links distinct; the minute
    // wraps at 60 to stay a valid time.
    page += fmt::format(
        R"html(<div class="tgme_widget_message_wrap js-widget_message_wrap"><div class="tgme_widget_message text_not_supported_wrap js-widget_message" data-post="wire/{}" data-view="abc">)html"
        R"html(<div class="tgme_widget_message_bubble"><a class="tgme_widget_message_photo_wrap" style="width:800px;background-image:url('https://cdn.example/file/{}.jpg')"></a>)html"
        R"html(<div class="tgme_widget_message_text js-message_text" dir="auto">&#x1F6A8; <b>Oil jumps</b> as supply tightens; $XOM and $CVX rally {}<br/>Second line with <a href="https://t.me/wire">@wire</a><br/><a href="https://example.com/{}">...</a></div>)html"
        R"html(<div class="tgme_widget_message_footer"><a class="tgme_widget_message_date" href="https://t.me/wire/{}"><time datetime="2026-03-05T14:{:02d}:00+00:00" class="time">14:30</time></a></div></div></div></div>)html",
        i, i, i, i, i, i % 60);
  }
  return page + "</body></html>";
}

void BM_ParsePosts(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count, and the page needs building just once.
  static const std::string page = preview_page();
  const double ratio = kova::benchkit::time_beside(
      state, [&] { return !parse_posts(page).empty(); },
      [&] {
        // The tree must be freed with the same options it was parsed with, since they carry the
        // allocator. Freeing happens inside the timed callable, as does the release of our own
        // posts, so both sides pay for their clean-up.
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
        const bool ok = output != nullptr;
        if (output) gumbo_destroy_output(&kGumboDefaultOptions, output);
        return ok;
      });
  state.counters["gumbo_over_ours"] = ratio;
  // Counts the page once per iteration although both parsers read it, so the throughput figure
  // stands for one parse.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  kova::benchkit::report_peak_memory(state);
}
// Both passes run within one iteration, so the library's own clock would add them together; manual
// time lets the measured part be reported by itself.
BENCHMARK(BM_ParsePosts)->UseManualTime()->Unit(benchmark::kMillisecond);

// Headlines as wires write them: a subject, a verb, an object and a tail, with repeats that
// carry a hashtag or a source, all within 30 minutes.
std::vector<kova::domain::NewsItem> headlines(std::size_t n) {
  static const std::vector<std::string> subjects{"Fed", "ECB", "Oil", "Gold", "Apple", "Nvidia", "Treasury yields",
                                                 "The dollar", "Bitcoin", "China", "Tesla", "Copper", "Brent", "The yen",
                                                 "European stocks", "Wall Street", "Microsoft", "Amazon", "OPEC", "BOJ"};
  static const std::vector<std::string> verbs{"rises", "falls", "holds", "jumps", "slides", "surges", "steadies",
                                              "extends gains", "pares losses", "hits record"};
  static const std::vector<std::string> objects{"after jobs data", "on rate outlook", "as inflation cools",
                                                "ahead of earnings", "on supply worries", "after policy meeting",
                                                "as traders weigh tariffs", "on China demand", "amid growth fears",
                                                "after guidance raise", "before payrolls report", "on strong sales"};
  // A fixed seed gives the same headlines on each call, so runs of one build can be compared.
  std::mt19937 rng(42);
  std::vector<kova::domain::NewsItem> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    kova::domain::NewsItem item;
    item.id = fmt::format("id{}", i);
    // 20 subjects, 10 verbs, 12 objects and 400 sessions make 960,000 combinations, so exact
    // repeats are rare and the work lies in headlines that share most of their words.
    std::string headline = subjects[rng() % subjects.size()] + " " + verbs[rng() % verbs.size()] + " " +
                           objects[rng() % objects.size()] + fmt::format(" in session {}", rng() % 400);
    // A quarter get the hashtag, a quarter the source, and half stay plain.
    switch (rng() % 4) {
      case 0: headline = "#MARKETS " + headline; break;
      case 1: headline += " - Example Wire"; break;
      default: break;
    }
    item.headline = std::move(headline);
    // At most 1799, which becomes 29:59, so any two items lie within the 1,800-second window and
    // time never spares the pairwise pass a comparison.
    const unsigned second = static_cast<unsigned>(rng() % 1800);
    item.published_at = fmt::format("2026-03-05T10:{:02d}:{:02d}Z", second / 60, second % 60);
    items.push_back(std::move(item));
  }
  return items;
}

// The rule as written: every item against every kept signature, sets of token texts.
std::vector<std::string> pairwise(std::vector<kova::domain::NewsItem> items) {
  // Oldest first, so that of several similar headlines the first published is kept. The stable
  // sort leaves items of the same second in input order.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return dedupe::published_secs(a.published_at) < dedupe::published_secs(b.published_at);
  });
  struct Signature {
    std::unordered_set<std::string> tokens;
    std::int64_t secs;
  };
  std::vector<Signature> kept_signatures;
  // Points into items, which must not be resized or reordered from here on; the ids are copied out
  // before the function returns.
  std::vector<const kova::domain::NewsItem*> kept;
  std::unordered_set<std::string> dropped;
  for (const auto& item : items) {
    if (dropped.contains(item.id)) continue;
    const auto list = dedupe::headline_tokens(dedupe::normalize_headline(item.headline));
    Signature s{{list.begin(), list.end()}, dedupe::published_secs(item.published_at)};
    bool duplicate = false;
    // Headlines with fewer than four distinct tokens are too short to judge and are kept without
    // being compared.
    if (s.tokens.size() >= dedupe::MIN_TOKENS) {
      for (const auto& k : kept_signatures) {
        // A time of 0 on either side lifts the window test. Otherwise exactly 1,800 seconds apart
        // still counts as within it.
        if (!(s.secs == 0 || k.secs == 0 || std::llabs(s.secs - k.secs) <= dedupe::COMPARE_WINDOW_SECS)) continue;
        if (k.tokens.size() < dedupe::MIN_TOKENS) continue;
        const auto& small = s.tokens.size() < k.tokens.size() ? s.tokens : k.tokens;
        const auto& large = s.tokens.size() < k.tokens.size() ? k.tokens : s.tokens;
        std::size_t inter = 0;
        for (const auto& t : small) inter += large.contains(t);
        const double u = static_cast<double>(s.tokens.size() + k.tokens.size() - inter);
        // Either measure is enough. With 4 and 8 tokens sharing 4, the union is 8 and Jaccard just
        // 0.5, but the overlap is 4/4, so it is a duplicate. With 10 and 10 sharing 8, Jaccard is
        // 8/12 and the overlap 0.8, so both are kept. The token minimum rules out division by
        // zero.
        if (inter / u >= dedupe::JACCARD_THRESHOLD || inter / static_cast<double>(small.size()) >= dedupe::OVERLAP_THRESHOLD) {
          duplicate = true;
          break;
        }
      }
    }
    if (duplicate) {
      dropped.insert(item.id);
      continue;
    }
    // Kept items alone leave a signature, so a headline that resembles a dropped one but no kept
    // one stays in.
    kept_signatures.push_back(std::move(s));
    kept.push_back(&item);
  }
  // Compares the texts themselves, which sorts by time here because the generated timestamps share
  // one fixed-width format.
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->published_at > b->published_at; });
  std::vector<std::string> ids;
  for (const auto* item : kept) ids.push_back(item->id);
  return ids;
}

void BM_DropNearDuplicates(benchmark::State& state) {
  const auto items = headlines(static_cast<std::size_t>(state.range(0)));
  {
    auto memory = dedupe::empty_memory();
    std::vector<std::string> ours;
    for (const auto& item : dedupe::drop_near_duplicates(memory, items, kova::async::Instant{})) ours.push_back(item.id);
    // Compares the ids in order, outside the timed part, so a faster pass that keeps other items
    // or orders them differently is reported as an error.
    if (ours != pairwise(items)) state.SkipWithError("the indexed pass differs from the pairwise pass");
  }
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        // A new memory for each run: a reused one would remember the ids dropped before, and later
        // runs would measure less work. Both sides take the items by value, so each pays for one
        // copy.
        auto memory = dedupe::empty_memory();
        return !dedupe::drop_near_duplicates(memory, items, kova::async::Instant{}).empty();
      },
      [&] { return !pairwise(items).empty(); });
  state.counters["pairwise_over_ours"] = ratio;
  kova::benchkit::report_peak_memory(state);
}
// The three sizes show how the ratio moves as the pairwise work grows with the square of the kept
// items.
BENCHMARK(BM_DropNearDuplicates)->Arg(500)->Arg(2000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
