// The article reader's page read of a 4 MiB article page: the parse beside gumbo's default parse
// (every parse error recorded), the whole read beside the two default parses a fetched page had
// before, the nesting pass alone; the pages of 100,000 nested elements, behind markup that must be
// read as the parser reads it; a page of formatting elements the parser reopens in each
// paragraph; pages dense in elements up to the body cap, with the memory their parse maps; the
// misnested formatting pages whose elements are put back at the cap; a paragraph of a million
// duplicate attributes; the whole read in the reader process beside the same read in this one; and
// the view's writing from the blocks a read answers beside the read.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/news/article.hpp"
#include "page.hpp"
#include "page_read.hpp"
#include "reader_pool.hpp"
#include "page_reader.hpp"

namespace {

using namespace kova::provider::news;
constexpr std::size_t kPageBytes = 4u * 1024 * 1024;

std::string article_document() {
  std::string doc =
      "<!doctype html><html><head><title>Bench story</title><meta property=\"og:site_name\" content=\"Bench\">"
      "<script>window.dataLayer = [];</script><style>p { margin: 0 }</style></head><body><nav><ul>"
      "<li><a href=/a>Markets</a><li><a href=/b>World</a></ul></nav><article>";
  for (std::size_t i = 0; doc.size() < kPageBytes - 1024; ++i) {
    doc += fmt::format(
        "<div class=\"para-{}\"><p>Paragraph {} of the story: the committee <b>kept</b> its target range and "
        "said <a href=\"/r/{}\">inflation</a> had eased &amp; growth held up.</p><figure><img src=\"/i/{}.jpg\">"
        "<figcaption>Photo {}</figcaption></figure></div>",
        i % 7, i, i, i, i);
  }
  return doc + "</article><footer>Footer</footer></body></html>";
}

std::string nested(std::string_view tag) {
  std::string doc = "<html><body><article><p>" + std::string(600, 'w') + "</p>";
  for (int i = 0; i < 100'000; ++i) doc += fmt::format("<{}>", tag);
  doc += "bottom";
  for (int i = 0; i < 100'000; ++i) doc += fmt::format("</{}>", tag);
  return doc + "</article></body></html>";
}

bool gumbo_default_parse(const std::string& doc) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
  if (!out) return false;
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return true;
}

// The parse alone (nesting pass, parse, freeing) beside gumbo's default parse.
void BM_ParseArticlePage(benchmark::State& state) {
  static const std::string doc = article_document();
  const double ratio = kova::benchkit::time_beside(
      state, [&] { return page::Tree::parse(doc).has_value(); }, [&] { return gumbo_default_parse(doc); });
  state.counters["gumbo_default_over_ours"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

// The whole read beside the two default parses a fetched page had before (the consent form's and
// the reader view's), without their walks.
void BM_ReadArticlePage(benchmark::State& state) {
  static const std::string doc = article_document();
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        const auto view = article::extract_article(doc, "https://www.example.com/a", "https://www.example.com/a");
        return !view.blocked;
      },
      [&] { return gumbo_default_parse(doc) && gumbo_default_parse(doc); });
  state.counters["two_default_parses_over_ours"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

// The whole read of a fetched page in the reader process (the bytes sent, the answer read back
// and checked) beside the same read in this process; the process is kept warm, as between reads.
void BM_ReadArticlePageInReader(benchmark::State& state) {
  static const std::string doc = article_document();
  static const bool program = (reader::use_program(KOVA_PAGE_READER), true);
  (void)program;
  const PageToRead page{.body = doc, .url = "https://www.example.com/a", .page_url = "https://www.example.com/a"};
  auto through = [&] {
    const auto read = reader::read_page_through(page, std::chrono::steady_clock::now() + kArticleReadLimit, {});
    return read.view && !read.view->blocked;
  };
  if (!through()) state.SkipWithError("the reader process did not read the page");
  const double ratio = kova::benchkit::time_beside(state, through, [&] {
    const auto read = read_page_now(page, {});
    return read.view && !read.view->blocked;
  });
  state.counters["process_over_in_process"] = ratio > 0 ? 1 / ratio : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

// The view's HTML written from the blocks a read answers (kova's side of a read in the reader
// process: every block's kind checked, its text escaped) beside the whole read of the same page
// in this process; the blocks fill the HTML's cap.
void BM_WriteView(benchmark::State& state) {
  static const std::string doc = article_document();
  const auto tree = page::Tree::parse(doc);
  const auto data = tree ? article::extract_article_data(tree->root(), "https://www.example.com/a",
                                                         "https://www.example.com/a", {})
                         : std::nullopt;
  if (!data || data->blocks.empty()) {
    state.SkipWithError("no blocks read");
    return;
  }
  const double ratio = kova::benchkit::time_beside(
      state, [&] { return article::write_view_html(data->blocks).has_value(); },
      [&] {
        const auto view = article::extract_article(doc, "https://www.example.com/a", "https://www.example.com/a");
        return !view.blocked;
      });
  state.counters["read_over_writing"] = ratio;
  state.counters["blocks"] = static_cast<double>(data->blocks.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * article::kReaderHtmlCap));
  kova::benchkit::report_peak_memory(state);
}

void BM_BoundNesting(benchmark::State& state) {
  static const std::string doc = article_document();
  for (auto _ : state) {
    auto bounded = page::bound_nesting(doc);
    benchmark::DoNotOptimize(bounded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void read_nested(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    const auto view = article::extract_article(doc, "https://www.example.com/a", "https://www.example.com/a");
    if (view.blocked) state.SkipWithError("no text read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

void BM_ReadNestedSpans(benchmark::State& state) {
  static const std::string doc = nested("span");
  read_nested(state, doc);
}
void BM_ReadNestedDivs(benchmark::State& state) {
  static const std::string doc = nested("div");
  read_nested(state, doc);
}
// Divs behind svg's <mi><style>: a style that is an svg element, not raw text.
void BM_ReadNestedDivsBehindForeignStyle(benchmark::State& state) {
  static const std::string doc = "<svg><mi><style>" + nested("div");
  read_nested(state, doc);
}
// Divs behind a script escape that ends as it starts.
void BM_ReadNestedDivsBehindScriptEscape(benchmark::State& state) {
  static const std::string doc = "<script><!--><script></script>" + nested("div");
  read_nested(state, doc);
}

// 3,000 paragraphs each after an unclosed <b> of its own attributes: the reopened ones are bounded.
void BM_ParseReopenedFormatting(benchmark::State& state) {
  static const std::string doc = [] {
    std::string d;
    for (int i = 0; i < 3'000; ++i) d += fmt::format("<b id=f{}><p>x", i);
    return d;
  }();
  for (auto _ : state) {
    if (!page::Tree::parse(doc).has_value()) state.SkipWithError("not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  kova::benchkit::report_peak_memory(state);
}

// ---- pages dense in elements, each within the body cap ----

std::string story() {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "story words ";
  return s;
}

// The article's story, then `fill` repeated up to the body cap, then the bottom paragraph.
std::string up_to_cap(std::string_view open, std::string_view fill, std::string_view close) {
  std::string doc = "<html><body><article><p>" + story() + "</p>" + std::string(open);
  const std::string end = std::string(close) + "<p>Bottom paragraph</p></article></body></html>";
  while (doc.size() + fill.size() + end.size() <= kPageBytes) doc += fill;
  return doc + end;
}

std::string around_bottom(std::string_view open, std::size_t times, std::string_view close) {
  std::string doc = "<html><body><article><p>" + story() + "</p>";
  for (std::size_t i = 0; i < times; ++i) doc += open;
  doc += "<p>Bottom paragraph</p>";
  for (std::size_t i = 0; i < times; ++i) doc += close;
  return doc + "</article></body></html>";
}

struct DensePage {
  const char* name;
  std::string doc;
  std::string_view shows;  // in the reader view
};

const std::vector<DensePage>& dense_pages() {
  static const std::vector<DensePage> pages = [] {
    std::vector<DensePage> p;
    p.push_back({"data table", up_to_cap("<table>", "<tr><td>1.25</td><td>3.50</td><td>AB</td></tr>", "</table>"),
                 "<p>Bottom paragraph</p>"});
    p.push_back({"spans", up_to_cap("<div>", "<span class=\"w\">word</span>", "</div>"), "<p>Bottom paragraph</p>"});
    p.push_back({"link list", up_to_cap("<ul>", "<li><a href=\"/news/2026/story\">Headline</a></li>", "</ul>"),
                 "<li>Headline</li>"});
    p.push_back({"nested cells", around_bottom("<table><tr><td>", 100'000, "</td></tr></table>"),
                 "<p>Bottom paragraph</p>"});
    p.push_back({"misnested b i", around_bottom("<b><i>x</b>y</i>", 100'000, ""), "<p>Bottom paragraph</p>"});
    std::string abbr = "<html><body><article><p>" + story();
    for (int i = 0; i < 600'000; ++i) abbr += "<abbr>";
    p.push_back({"nested abbr", abbr + "the bottom</p></article></body></html>", "the bottom</p>"});
    return p;
  }();
  return pages;
}

// The whole read of `doc`, its reader view holding `shows`; "arena_mib" is the most its parse
// mapped at once.
void read_whole(benchmark::State& state, const std::string& doc, std::string_view shows) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const auto tree = page::Tree::parse(doc, page::StopWhen{});
    if (!tree) {
      state.SkipWithError("refused");
      break;
    }
    peak = tree->memory_peak();
    const auto view = article::extract_article(tree->root(), "https://www.example.com/a", "https://www.example.com/a");
    if (view.html.find(shows) == std::string::npos) state.SkipWithError("its text is not in the view");
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["arena_mib"] = static_cast<double>(peak) / (1 << 20);
  kova::benchkit::report_peak_memory(state);
}

void BM_ReadDensePage(benchmark::State& state) {
  const DensePage& page = dense_pages()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(page.name);
  read_whole(state, page.doc, page.shows);
}

// "<b><i>" n times, then "</b></i>" n times: the formatting elements past the cap are put back
// there, each holding the text up to its end tag.
void BM_ReadMisnestedFormatting(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string doc = "<html><body><article><p>" + story() + "</p>";
  for (std::size_t i = 0; i < n; ++i) doc += "<b><i>";
  for (std::size_t i = 0; i < n; ++i) doc += "</b></i>";
  doc += "<p>Bottom paragraph</p></article></body></html>";
  read_whole(state, doc, "<p>Bottom paragraph</p>");
}

// One paragraph of a million duplicate attributes (2 MB): the tokenizer keeps the first.
void BM_ReadDuplicateAttributes(benchmark::State& state) {
  static const std::string doc = [] {
    std::string d = "<html><body><article><p";
    for (int i = 0; i < 1'000'000; ++i) d += " a";
    return d + ">" + story() + "</p></article></body></html>";
  }();
  read_whole(state, doc, story().substr(0, 40));
}

}  // namespace

BENCHMARK(BM_ParseArticlePage)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadArticlePage)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadArticlePageInReader)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteView)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoundNesting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNestedSpans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNestedDivs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNestedDivsBehindForeignStyle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNestedDivsBehindScriptEscape)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseReopenedFormatting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDensePage)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMisnestedFormatting)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDuplicateAttributes)->Unit(benchmark::kMillisecond);
