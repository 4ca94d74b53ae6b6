// The two hot paths of the news client, each beside its yardstick in the same iteration:
// parse_feed on 4 MiB of RSS and of Atom beside libxml2's xmlReadMemory of the same bytes, the
// same parses in the reader process beside this process's own, and tag_symbols over 1,000
// headlines with 30,000 terms beside the plain per-term pass. Reports the ratio (yardstick time
// over ours; the reader's time over this process's) and peak memory. And a 2 MB feed whose one
// description holds a paragraph of a million duplicate attributes.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/tag.hpp"
#include "reader_pool.hpp"

namespace {

using namespace kova::provider::news;
// Upper bound for both generated feeds. The generators stop adding once they are within 1,024
// bytes of it, so the last item and the closing tags still fit below it.
constexpr std::size_t kFeedBytes = 4u * 1024 * 1024;

// The description is HTML escaped as XML text, so reading it means decoding the entities and then
// handling the markup they spell.
std::string rss_document() {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:media="http://search.yahoo.com/mrss/"><channel><title>Bench</title>)";
  for (std::size_t i = 0; doc.size() < kFeedBytes - 1024; ++i) {
    // The remainders keep every date field in range while varying it: item 59 gets day 1 + 59 % 28
    // = 4, hour 59 % 24 = 11 and minute 59.
    doc += fmt::format(
        "<item><title>Company {} beats estimates &amp; raises guidance as shares jump</title>"
        "<link>https://wire.example/story/{}?ref=rss&amp;x=1</link>"
        "<description>&lt;p&gt;Shares of company {} rose after the report. Analysts had expected "
        "less; the &lt;b&gt;guidance&lt;/b&gt; was raised for the year.&lt;/p&gt;</description>"
        "<pubDate>Tue, {:02d} Mar 2024 {:02d}:{:02d}:09 GMT</pubDate>"
        "<media:content url=\"https://img.example/{}.jpg\" medium=\"image\"/></item>",
        i, i, i, 1 + i % 28, i % 24, i % 60, i);
  }
  return doc + "</channel></rss>";
}

std::string atom_document() {
  std::string doc = R"(<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom"><title>Bench</title>)";
  for (std::size_t i = 0; doc.size() < kFeedBytes - 1024; ++i) {
    // Unlike the RSS links, the href here is relative, so it has no host without the feed's
    // address.
    doc += fmt::format(
        "<entry><title type=\"html\">Chip maker {} &lt;i&gt;soars&lt;/i&gt; on results</title>"
        "<link rel=\"alternate\" href=\"/stories/{}\"/><id>urn:story:{}</id>"
        "<summary>Shares of the chip maker jumped after quarterly results beat forecasts.</summary>"
        "<published>2024-03-{:02d}T{:02d}:30:00Z</published><updated>2024-03-10T09:00:00Z</updated></entry>",
        i, i, i, 1 + i % 28, i % 24);
  }
  return doc + "</feed>";
}

bool libxml2_read(const std::string& doc) {
  // No encoding is passed, so libxml2 goes by the document's own declaration. XML_PARSE_HUGE lifts
  // its built-in size limits, and the no-error and no-warning flags keep message printing out of
  // the timing.
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "feed.xml", nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (!parsed) return false;
  // The tree is freed inside the timed call, so the yardstick pays for building and releasing it.
  xmlFreeDoc(parsed);
  return true;
}

void run_parse(benchmark::State& state, const std::string& doc) {
  // Does libxml2's one-time global setup before the clock starts; otherwise its first parse would
  // carry that cost.
  xmlInitParser();
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        const auto entries = parse::parse_feed(doc, "https://wire.example/feed");
        // A parse counts as good only with exactly kEntriesKept entries, so the generated feed
        // must hold at least that many.
        return entries && entries->size() == parse::kEntriesKept;
      },
      [&] { return libxml2_read(doc); });
  state.counters["libxml2_over_ours"] = ratio;
  // Counts the document once per iteration, although both sides parse it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

// parse_feed in the reader process (the bytes sent, the entries read back and checked) beside the
// same parse in this process; the process is kept warm, as between feeds.
void run_parse_in_reader(benchmark::State& state, const std::string& doc) {
  // The static initializer sets the program once for both reader benchmarks, however often they
  // are called; the comma expression only gives the static a value.
  static const bool program = (reader::use_program(KOVA_PAGE_READER), true);
  (void)program;
  auto through = [&] {
    // The deadline is computed on each call, so every read gets the full limit rather than a share
    // of one.
    const auto entries = reader::read_feed_through(doc, "https://wire.example/feed", {},
                                                   std::chrono::steady_clock::now() + kArticleReadLimit, {});
    return entries && *entries && (*entries)->size() == parse::kEntriesKept;
  };
  // One untimed read first, so that start-up work in the reader process stays out of the
  // measurement.
  if (!through()) state.SkipWithError("the reader process did not read the feed");
  const double ratio = kova::benchkit::time_beside(state, through, [&] {
    const auto entries = parse::parse_feed(doc, "https://wire.example/feed");
    return entries && entries->size() == parse::kEntriesKept;
  });
  // time_beside gives the second callable's time over the first's, here this process over the
  // reader, so it is inverted: 0.8 becomes 1.25. A zero ratio is reported as 0 instead of being
  // divided by.
  state.counters["process_over_in_process"] = ratio > 0 ? 1 / ratio : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

void BM_ParseFeedRss(benchmark::State& state) {
  // Static, because the library may call the function several times while settling the iteration
  // count; the feed is built once.
  static const std::string doc = rss_document();
  run_parse(state, doc);
}
void BM_ParseFeedAtom(benchmark::State& state) {
  static const std::string doc = atom_document();
  run_parse(state, doc);
}
void BM_ParseFeedRssInReader(benchmark::State& state) {
  static const std::string doc = rss_document();
  run_parse_in_reader(state, doc);
}
void BM_ParseFeedAtomInReader(benchmark::State& state) {
  static const std::string doc = atom_document();
  run_parse_in_reader(state, doc);
}

void BM_ParseFeedManyAttributes(benchmark::State& state) {
  static const std::string doc = [] {
    // The paragraph's tag is escaped, so the XML parser sees plain text and the million attributes
    // only appear once the description is read as HTML.
    std::string d = R"(<?xml version="1.0"?><rss version="2.0"><channel><item><title>Many</title><description>&lt;p)";
    for (int i = 0; i < 1'000'000; ++i) d += " a";
    return d + "&gt;Lead text&lt;/p&gt;</description><link>https://wire.example/1</link></item></channel></rss>";
  }();
  for (auto _ : state) {
    const auto entries = parse::parse_feed(doc, "https://wire.example/feed");
    // The exact summary shows that the text after the huge tag was reached and none of the
    // attributes leaked into it.
    if (!entries || entries->size() != 1 || entries->front().summary != "Lead text") state.SkipWithError("not read");
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  kova::benchkit::report_peak_memory(state);
}

// 30,000 company terms and 1,000 headlines that name a few of them.
struct TaggingInput {
  tag::TagLexicon lexicon;
  std::vector<std::string> headlines;
};

TaggingInput tagging_input() {
  // A fixed seed, so repeated runs of one build tag the same names and headlines.
  std::mt19937 rng(38);
  const char* syllables[] = {"ka", "ro", "vi", "ne", "tal", "mor", "sen", "dux", "lio", "pra", "qua", "zen"};
  // Both bounds are inclusive: 0 to 11 indexes the twelve syllables, and the word and name lengths
  // include their upper ends.
  std::uniform_int_distribution<int> syl(0, 11), len(2, 4), words(1, 3);
  auto word = [&] {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += syllables[syl(rng)];
    return w;
  };
  tag::TermMap terms;
  std::vector<std::string> names;
  // Runs on the map's size, so a repeated name is simply drawn again. A failed insert uses up no
  // symbol either, leaving T0 to T29999 without gaps.
  while (terms.size() < 30'000) {
    std::string name = word();
    for (int i = words(rng) - 1; i > 0; --i) name += " " + word();
    const std::string symbol = fmt::format("T{}", terms.size());
    // The names are kept apart because the map is moved into the lexicon before the headlines are
    // written.
    if (terms.try_emplace(name, symbol).second) names.push_back(name);
  }
  TaggingInput input{tag::TagLexicon(std::move(terms)), {}};
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  for (int i = 0; i < 1000; ++i) {
    input.headlines.push_back(fmt::format("Shares of {} climb after {} deal; {} and peers watch closely", names[pick(rng)],
                                          names[pick(rng)], word()));
  }
  return input;
}

void BM_TagSymbols(benchmark::State& state) {
  static const TaggingInput input = tagging_input();
  // Same symbols, headline by headline, before anything is timed.
  for (const auto& h : input.headlines) {
    // The plain pass searches the lexicon's own terms, so both sides work from the same data;
    // comparing per headline catches differences that equal totals would hide.
    if (tag::tag_symbols(input.lexicon, h, "") !=
        tag::symbols_of(tag::collect_symbol_matches(tag::tagging_text(h, ""), input.lexicon.terms()))) {
      state.SkipWithError("the two searches found different symbols");
      return;
    }
  }
  std::size_t ours_found = 0, plain_found = 0;
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        // Reset on each run, since the callable runs once per iteration and the total must cover a
        // single pass.
        ours_found = 0;
        for (const auto& h : input.headlines) ours_found += tag::tag_symbols(input.lexicon, h, "").size();
        return true;
      },
      [&] {
        plain_found = 0;
        for (const auto& h : input.headlines) {
          plain_found += tag::symbols_of(tag::collect_symbol_matches(tag::tagging_text(h, ""), input.lexicon.terms())).size();
        }
        return true;
      });
  // Rechecks the totals of the last timed passes; using them here also keeps the searches' results
  // from being discarded as unused.
  if (ours_found != plain_found) state.SkipWithError("the two searches found different symbols");
  state.counters["plain_over_ours"] = ratio;
  state.counters["symbols"] = static_cast<double>(ours_found);
  kova::benchkit::report_peak_memory(state);
}

}  // namespace

// Manual time, because an iteration also runs the yardstick and the ordinary clock would count
// both.
BENCHMARK(BM_ParseFeedRss)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFeedAtom)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFeedRssInReader)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFeedAtomInReader)->UseManualTime()->Unit(benchmark::kMillisecond);
// Ordinary timing here: the loop holds a single parse and sets no time of its own.
BENCHMARK(BM_ParseFeedManyAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagSymbols)->UseManualTime()->Unit(benchmark::kMillisecond);
