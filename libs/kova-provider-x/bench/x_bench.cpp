// parse_feed on 4 MiB of Nitter RSS beside libxml2's xmlTextReader walk of the same bytes (the
// whole document read node by node). Reports the ratio (libxml2's time over ours) and peak memory.
#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>

#include <string>

#include <fmt/format.h>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/x/parse.hpp"

namespace {

constexpr std::size_t kFeedBytes = 4u * 1024 * 1024;

// References libxml2 knows (no &nbsp;, which it takes for an undeclared entity).
std::string nitter_document() {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/"><channel><title>Desk / @desk</title>)";
  for (std::size_t i = 0; doc.size() < kFeedBytes - 1024; ++i) {
    doc += fmt::format(
        "<item><title>Fed holds rates &amp; signals {} cuts as $SPY rallies</title><dc:creator>@desk</dc:creator>"
        "<description><![CDATA[<p>Fed holds rates as expected.</p><img src=\"https://nitter.example/pic/media%2F{}.jpg\" />"
        "<blockquote><b>Example Desk (@exampledesk)</b><p>Quoted text</p><footer>x</footer></blockquote>]]></description>"
        "<pubDate>Thu, {:02d} Mar 2026 {:02d}:{:02d}:00 GMT</pubDate>"
        "<guid>https://nitter.example/desk/status/{}#m</guid><link>https://nitter.example/desk/status/{}#m</link></item>",
        i % 4, i, 1 + i % 28, i % 24, i % 60, 1000000 + i, 1000000 + i);
  }
  return doc + "</channel></rss>";
}

bool libxml2_walk(const std::string& doc) {
  xmlTextReaderPtr reader = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), "feed.xml", nullptr,
                                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (!reader) return false;
  int ret = 0;
  std::size_t nodes = 0;
  while ((ret = xmlTextReaderRead(reader)) == 1) ++nodes;
  xmlFreeTextReader(reader);
  return ret == 0 && nodes > 0;
}

void run_parse(benchmark::State& state, const std::string& doc) {
  xmlInitParser();
  const double ratio = kova::benchkit::time_beside(
      state, [&] { return kova::provider::x::parse_feed(doc).has_value(); }, [&] { return libxml2_walk(doc); });
  state.counters["libxml2_over_ours"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

// A feed longer than a page: the reader stops once twenty items and the title are read.
void BM_ParseFeed(benchmark::State& state) {
  static const std::string doc = nitter_document();
  run_parse(state, doc);
}
BENCHMARK(BM_ParseFeed)->UseManualTime()->Unit(benchmark::kMillisecond);

// The worst case: the channel's title after its items, so the whole body is read.
void BM_ParseFeedTitleLast(benchmark::State& state) {
  static const std::string doc = [] {
    std::string d = nitter_document();
    const auto open = d.find("<title>Desk / @desk</title>");
    d.erase(open, std::string_view("<title>Desk / @desk</title>").size());
    d.insert(d.rfind("</channel>"), "<title>Desk / @desk</title>");
    return d;
  }();
  run_parse(state, doc);
}
BENCHMARK(BM_ParseFeedTitleLast)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
