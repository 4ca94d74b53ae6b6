// The two roads of a read held together: every document the read in this process answers is
// answered the same through the reader process (the view's HTML written there by the application
// from the reader's blocks, here as the read renders it), for html5lib's tree-construction inputs
// and the drawn corpus, each as a page alone, as a page with an article around it, as a news
// wire's text and escaped in a feed. The one difference allowed is a refusal of a page or a wire
// text where the parser itself stops the read (it does so in a process of the test's own here);
// a feed item that stops it is read through the process with its text taken without the parser,
// and here the same way.
//
// A share of the drawn corpus runs by default; more by hand (KOVA_NEWS_DIFF_FIRST starts at
// another index):
//   KOVA_NEWS_DIFF_DOCS=200000 build/app/kova_app_tests --gtest_filter='NewsReaderDifferential.*'
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/testkit/time_limit.hpp"
#include "news/news_corpus.hpp"
#include "page_read.hpp"
#include "page_reader.hpp"
#include "reader_pool.hpp"

namespace kova::app::news_reader_differential {
namespace {

namespace news = kova::provider::news;
namespace reader = kova::provider::news::reader;

constexpr std::uint64_t kCorpusInCi = 5'000;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::strtoull(value, nullptr, 10);
}

auto soon() { return std::chrono::steady_clock::now() + news::kArticleReadLimit; }

// How the read in this process ends, run in a child: 0 with no answer, 1 with one, a signal when
// the parser stopped it.
struct Outcome {
  bool stopped = false;
  bool answered = false;
};
Outcome here_in_a_child(const std::function<bool()>& read) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::_exit(read() ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return {};
  if (WIFSIGNALED(status)) return {.stopped = true};
  return {.answered = WIFEXITED(status) && WEXITSTATUS(status) == 1};
}

struct Tally {
  std::size_t same = 0;
  std::size_t with_text = 0;  // of them, views with text (their HTML compared)
  std::size_t stopped = 0;    // refused through the process where the parser stops the read
  std::size_t feeds_without_parser = 0;  // feeds whose item stopped the parser, read without it
  std::size_t differ = 0;
};

std::string wrapped(const std::string& doc) {
  std::string filler;
  while (filler.size() < 450) filler += "The committee kept its target range and said inflation had eased. ";
  return "<html><head><title>Wrapped</title></head><body><article><p>" + filler + "</p>" + doc + "<p>" + filler +
         "</p></article></body></html>";
}

std::string xml_text(std::string_view html) { return news_corpus::xml_escaped(html); }

// Reads one document on every road, both ways.
void compare(const std::string& name, const std::string& doc, Tally& tally) {
  SCOPED_TRACE(name);
  const std::string url = "https://www.paper.example/story";
  auto differs = [&](const char* road) {
    ++tally.differ;
    ADD_FAILURE() << road << " differs: " << doc.substr(0, 400);
  };
  for (const bool around : {false, true}) {
    const std::string body = around ? wrapped(doc) : doc;
    const news::PageToRead page{.body = body, .url = url, .page_url = url, .consent_wanted = true};
    const news::PageRead there = reader::read_page_through(page, soon(), {});
    if (there == news::PageRead{}) {
      const Outcome here = here_in_a_child([&] { return news::read_page_now(page, {}) != news::PageRead{}; });
      if (here.stopped) {
        ++tally.stopped;
      } else if (here.answered) {
        differs(around ? "the page around an article" : "the page");
      } else {
        ++tally.same;
      }
      continue;
    }
    const news::PageRead here = news::read_page_now(page, {});
    if (there != here) {
      differs(around ? "the page around an article" : "the page");
      continue;
    }
    ++tally.same;
    tally.with_text += there.view && !there.view->html.empty();
  }
  {
    const std::string text = wrapped(doc);
    const auto there = reader::read_wire_text_through(text, url, soon(), {});
    if (!there) {
      const Outcome here = here_in_a_child([&] { return news::article::truncate_text(text, url, {}).has_value(); });
      if (here.stopped) {
        ++tally.stopped;
      } else if (here.answered) {
        differs("the wire text");
      } else {
        ++tally.same;
      }
    } else if (*there != news::article::truncate_text(text, url, {})) {
      differs("the wire text");
    } else {
      ++tally.same;
      tally.with_text += !there->html.empty();
    }
  }
  {
    const std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><item><title>" + xml_text(doc) +
                             " (headline)</title><description>" + xml_text(doc) +
                             "</description><pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate></item></channel></rss>";
    const log::Capture capture;
    const auto there = reader::read_feed_through(feed, "https://feeds.example/f", "", soon(), {});
    // Read here as the process read it: the item whose HTML stopped the parser there is read
    // without the parser (a read with the parser would stop this process).
    const bool stopped = !capture.events("feed_item_not_parsed").empty();
    static constexpr std::uint32_t kTheItem[] = {0};
    const auto here = stopped ? news::parse::parse_feed(feed, "https://feeds.example/f", "", {.without_parser = kTheItem})
                              : news::parse::parse_feed(feed, "https://feeds.example/f");
    if (!there || *there != here) {
      differs("the feed");
    } else {
      ++tally.same;
      tally.feeds_without_parser += stopped;
    }
  }
}

void print(const char* what, std::size_t docs, const Tally& t) {
  std::printf("[ figures  ] %s: %zu documents, %zu reads the same both ways (%zu views with text), %zu refused "
              "where the parser stops, %zu feeds read without it where it stops, %zu differ\n",
              what, docs, t.same, t.with_text, t.stopped, t.feeds_without_parser, t.differ);
}

TEST(NewsReaderDifferential, Html5libInputsReadTheSameBothWays) {
  testkit::extend_test_limit(std::chrono::seconds(900));
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/../../libs/kova-provider-news/tests/fixtures/html_tree_construction_inputs.jsonl",
                   std::ios::binary);
  Tally tally;
  std::size_t docs = 0;
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    compare(value->find("file")->as_string() + " #" + value->find("case")->number_text(),
            value->find("input")->as_string(), tally);
    ++docs;
    if (tally.differ > 20) break;
  }
  EXPECT_EQ(docs, 1'604u);
  EXPECT_EQ(tally.differ, 0u);
  print("html5lib inputs", docs, tally);
}

TEST(NewsReaderDifferential, DrawnDocumentsReadTheSameBothWays) {
  const std::uint64_t first = env_number("KOVA_NEWS_DIFF_FIRST", 0);
  const std::uint64_t count = env_number("KOVA_NEWS_DIFF_DOCS", kCorpusInCi);
  testkit::extend_test_limit(std::chrono::seconds(900 + count / 5));
  const auto started = std::chrono::steady_clock::now();
  Tally tally;
  for (std::uint64_t n = first; n < first + count && tally.differ <= 20; ++n) {
    compare("drawn document " + std::to_string(n), news_corpus::document(n), tally);
  }
  EXPECT_EQ(tally.differ, 0u);
  print("drawn corpus", count, tally);
  std::printf("[ figures  ] documents %llu to %llu in %.1f s\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + count),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace kova::app::news_reader_differential
