// End to end: markup that is hard on an HTML parser, through the real executable, as article
// pages and escaped in the titles and descriptions of feed items. Whatever a document does to
// the parser, the application answers every page (read, or "that page could not be read")
// within the read limit, reads every feed with its other items or refuses it as a bad feed, and
// goes on answering; its own peak memory does not grow with what it reads. A feed item whose
// markup stops the parser costs the feed that item's text only.
//
// A share of the drawn corpus runs by default; the whole of it (200,000 documents a road) by hand:
//   KOVA_NEWS_CORPUS_DOCS=200000 build/app/kova_app_tests --gtest_filter='NewsCorpusEndToEnd.Drawn*'
// KOVA_NEWS_CORPUS_FIRST starts at another index, to run the corpus in slices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "news/news_corpus.hpp"
#include "news/news_read_e2e_support.hpp"

namespace kova::app::news_corpus_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

constexpr std::string_view kBadFeed = "that feed's answer could not be read as RSS or Atom";
// The read limit, and what a loaded machine adds to it (the fetch, a turn, the answer's way out).
constexpr double kAnswerBound = 5.0 + 5.0;
// Documents of the drawn corpus that run by default on each road.
constexpr std::uint64_t kPagesInCi = 5'000;
constexpr std::uint64_t kFeedDocsInCi = 5'300;
// Documents in one feed: each in a description under a plain title, and in a title. Twice that
// many items, which is what a feed read keeps.
constexpr std::uint64_t kDocsPerFeed = 10;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::strtoull(value, nullptr, 10);
}

// The drawn documents this run reads on each road: [first, first + count).
struct Range {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};
Range corpus_range(std::uint64_t default_count) {
  Range r{env_number("KOVA_NEWS_CORPUS_FIRST", 0), env_number("KOVA_NEWS_CORPUS_DOCS", default_count)};
  // A long run by hand gets the time it needs.
  if (r.count > default_count) testkit::extend_test_limit(std::chrono::seconds(600 + r.count / 10));
  return r;
}

// A document shown in a failure: whole when short, its start otherwise.
std::string shown(std::string_view doc, std::size_t most = 600) {
  std::string out;
  for (const char c : doc.substr(0, most)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  if (doc.size() > most) out += "... (" + std::to_string(doc.size()) + " bytes)";
  return out;
}

// Items of one feed as it was served: the documents it carried.
struct ServedFeed {
  std::string path;
  std::uint64_t first = 0;  // position of its first document in the road's list
  std::uint64_t last = 0;
};

std::string plain_headline(std::uint64_t n) { return "Corpus story " + std::to_string(n); }

// Every outside address answers from here: article pages at /drawn/<n> and /smallest/<k>, and
// every feed address (the default feeds and their fallbacks) with the next documents of the
// feed road, until the road's documents run out (then 404). A feed holds each of its documents
// twice: escaped in the description of an item with a plain title, and in a title.
struct CorpusHost : ReadingHost {
  std::mutex mutex;
  std::function<std::string(std::uint64_t)> feed_doc;
  std::uint64_t next_feed_doc = 0;
  std::uint64_t feed_docs_end = 0;
  std::uint64_t docs_per_feed = kDocsPerFeed;
  std::vector<ServedFeed> served;  // in this cycle
  std::optional<std::string> one_feed;  // served instead, to the first feed address asked

  CorpusHost() : ReadingHost(false, {{"KOVA_LOG_LEVEL", "info"}}) {
    // Later routes win: the pages and the directory over the catch-all of the feeds.
    server.route("GET", "/*", [this](const testkit::RecordedRequest& r) { return feed(r.path); });
    server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
    server.route("GET", "/drawn/*", [](const testkit::RecordedRequest& r) {
      return Reply::text(news_corpus::document(std::stoull(r.path.substr(7))), "text/html");
    });
    server.route("GET", "/smallest/*", [](const testkit::RecordedRequest& r) {
      return Reply::text(std::string(news_corpus::kSmallest[std::stoul(r.path.substr(10)) % 3]), "text/html");
    });
  }

  Reply feed(const std::string& path) {
    std::lock_guard lock(mutex);
    if (one_feed) {
      if (!served.empty()) return Reply::status_only(404);
      served.push_back({path, 0, 0});
      return Reply::text(*one_feed, "application/rss+xml");
    }
    if (next_feed_doc >= feed_docs_end) return Reply::status_only(404);
    const std::uint64_t first = next_feed_doc;
    const std::uint64_t last = std::min(feed_docs_end, first + docs_per_feed);
    next_feed_doc = last;
    served.push_back({path, first, last});
    // Every other feed is Atom, whose texts say that they are HTML.
    return (first / docs_per_feed) % 2 == 0 ? rss(first, last) : atom(first, last);
  }
  Reply rss(std::uint64_t first, std::uint64_t last) {
    std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Corpus</title>)";
    const std::string date = "<pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate>";
    for (std::uint64_t n = first; n < last; ++n) {
      body += "\n<item><title>" + plain_headline(n) + "</title><link>https://www.bloomberg.com/news/corpus-" +
              std::to_string(n) + "</link><description>" + news_corpus::xml_escaped(feed_doc(n)) + "</description>" +
              date + "</item>";
    }
    for (std::uint64_t n = first; n < last; ++n) {
      body += "\n<item><title>" + news_corpus::xml_escaped(feed_doc(n)) + " (headline " + std::to_string(n) +
              ")</title><link>https://www.bloomberg.com/news/headline-" + std::to_string(n) +
              "</link><description>The headline of this story is markup.</description>" + date + "</item>";
    }
    return Reply::text(body + "</channel></rss>", "application/rss+xml");
  }
  Reply atom(std::uint64_t first, std::uint64_t last) {
    std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom"><title>Corpus</title>)";
    const std::string date = "<updated>2026-01-02T14:00:00Z</updated>";
    for (std::uint64_t n = first; n < last; ++n) {
      body += "\n<entry><title>" + plain_headline(n) + "</title><link href=\"https://www.bloomberg.com/news/corpus-" +
              std::to_string(n) + "\"/><id>corpus-" + std::to_string(n) + "</id>" + date + "<summary type=\"html\">" +
              news_corpus::xml_escaped(feed_doc(n)) + "</summary></entry>";
    }
    for (std::uint64_t n = first; n < last; ++n) {
      body += "\n<entry><title type=\"html\">" + news_corpus::xml_escaped(feed_doc(n)) + " (headline " +
              std::to_string(n) + ")</title><link href=\"https://www.bloomberg.com/news/headline-" + std::to_string(n) +
              "\"/><id>headline-" + std::to_string(n) + "</id>" + date +
              "<summary>The headline of this story is markup.</summary></entry>";
    }
    return Reply::text(body + "</feed>", "application/atom+xml");
  }
};

class NewsCorpusEndToEnd : public ::testing::Test {
 protected:
  // A process that ends mid-test must fail the test, not end the test program on a write.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// What the page road counted.
struct PageTally {
  std::size_t read = 0;     // a reader view with text
  std::size_t blocked = 0;  // read to its end, no text in it
  std::size_t refused = 0;  // "that page could not be read" and the like
  double slowest = 0;
  std::uint64_t slowest_doc = 0;
};

// Asks for the pages /<prefix>/<n> of [first, last), `window` of them at once, and checks each
// answer; `doc` gives the document for a failure's message. Between every few hundred pages, and
// at the end, the application still answers another command.
void read_pages(CorpusHost& host, std::string_view prefix, std::uint64_t first, std::uint64_t last,
                std::size_t window, const std::function<std::string(std::uint64_t)>& doc, PageTally& tally) {
  constexpr std::uint64_t kIdBase = 1'000'000'000;
  std::map<std::uint64_t, Clock::time_point> in_flight;  // document -> when asked
  std::uint64_t next = first;
  std::size_t since_health = 0;
  auto in_flight_text = [&] {
    std::string out;
    for (const auto& [n, at] : in_flight) out += "\n  document " + std::to_string(n) + ": " + shown(doc(n));
    return out;
  };
  while (next < last || !in_flight.empty()) {
    while (in_flight.size() < window && next < last) {
      in_flight.emplace(next, Clock::now());
      host.send_article(kIdBase + next, std::string(prefix) + std::to_string(next));
      ++next;
    }
    const std::string line = host.kova.next_line(std::chrono::seconds(60));
    if (line.empty()) {
      const int code = host.kova.wait_exit(std::chrono::seconds(2));
      FAIL() << "no answer for a minute (exit code " << code << "); the pages asked for:" << in_flight_text()
             << "\n" << host.kova.err().substr(0, 4000);
    }
    auto value = json::parse(line);
    ASSERT_TRUE(value.has_value()) << line.substr(0, 400);
    const json::Value* id = value->find("id");
    if (!id || !id->is_number()) continue;  // a channel's message
    const std::uint64_t n = std::stoull(id->number_text()) - kIdBase;
    const auto asked = in_flight.find(n);
    if (asked == in_flight.end()) continue;
    const double seconds = seconds_since(asked->second);
    in_flight.erase(asked);
    SCOPED_TRACE("document " + std::to_string(n) + ": " + shown(doc(n)));
    if (seconds > tally.slowest) {
      tally.slowest = seconds;
      tally.slowest_doc = n;
    }
    EXPECT_LT(seconds, kAnswerBound);
    if (const json::Value* ok = value->find("ok")) {
      const json::Value* blocked = ok->find("blocked");
      ASSERT_TRUE(blocked && blocked->is_bool()) << line.substr(0, 400);
      ++(blocked->as_bool() ? tally.blocked : tally.read);
    } else {
      const json::Value* error = value->find("error");
      ASSERT_NE(error, nullptr) << line.substr(0, 400);
      ASSERT_EQ(error->find("code")->as_string(), "news_article_unavailable") << line.substr(0, 400);
      EXPECT_EQ(error->find("message")->as_string(), "that page could not be read");
      ++tally.refused;
    }
    if (++since_health == 250 || (next == last && in_flight.empty())) {
      since_health = 0;
      const auto health = host.kova.call("get_health");
      ASSERT_TRUE(health.ok) << "after document " << n << ": " << health.line;
    }
  }
}

// Checks the process's peak against its idle figure and ends it by its input; answers the peak's
// growth.
long long finish(CorpusHost& host) {
  const long long growth = host.peak_growth();
  EXPECT_LE(growth, 32 * kMiB) << "peak " << growth / kMiB << " MiB above the idle figure";
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0) << host.kova.err().substr(0, 4000);
  return growth;
}

void print_peak(const CorpusHost& host, long long growth, long long resident) {
  std::printf("[ figures  ] peak resident: idle %lld MiB, %lld MiB above it after the reads; resident at the end %lld MiB\n",
              host.idle_peak / kMiB, growth / kMiB, resident / kMiB);
}

// What the feed road counted.
struct FeedTally {
  std::size_t processes = 0;
  std::size_t cycles = 0;
  std::size_t feeds_read = 0;
  std::size_t feeds_refused = 0;
  std::size_t titles_read = 0;  // markup titles that read as a headline
  double slowest_cycle = 0;
  long long largest_growth = 0;
  std::vector<std::uint64_t> refused_docs;
};

// One cycle over the corpus: every feed served is read whole, its plain stories all in the merge
// whatever their neighbours held, or refused as a bad feed.
void corpus_cycle(CorpusHost& host, std::uint64_t cycle, FeedTally& tally) {
  {
    std::lock_guard lock(host.mutex);
    host.served.clear();
  }
  const auto started = Clock::now();
  const auto merge = subscribed_cycle(host.kova, "corpus-" + std::to_string(cycle), 100 + cycle);
  const double seconds = seconds_since(started);
  std::vector<ServedFeed> served;
  {
    std::lock_guard lock(host.mutex);
    served = host.served;
  }
  auto served_text = [&] {
    std::string out;
    for (const auto& f : served) {
      out += "\n  " + f.path + ":";
      for (std::uint64_t n = f.first; n < f.last; ++n) out += "\n    " + std::to_string(n) + ": " + shown(host.feed_doc(n), 120);
    }
    return out;
  };
  if (!merge) {
    const int code = host.kova.wait_exit(std::chrono::seconds(2));
    FAIL() << "cycle " << cycle << " published no merge (exit code " << code << "); the feeds served:" << served_text()
           << "\n" << host.kova.err().substr(0, 4000);
  }
  tally.slowest_cycle = std::max(tally.slowest_cycle, seconds);
  ++tally.cycles;
  ASSERT_FALSE(merge->find("reset")->as_bool());
  std::set<std::string> headlines;
  std::set<std::uint64_t> markup_titles;
  for (const auto& item : merge->find("items")->as_array()) {
    const std::string headline = item.find("headline")->as_string();
    if (const auto at = headline.rfind(" (headline "); at != std::string::npos && headline.ends_with(")")) {
      markup_titles.insert(std::strtoull(headline.c_str() + at + 11, nullptr, 10));
    }
    headlines.insert(headline);
  }
  for (const auto& source : merge->find("sources")->as_array()) {
    const json::Value* error = source.find("error");
    if (error->is_null()) continue;
    const std::string text = error->as_string();
    EXPECT_TRUE(text == kBadFeed || text == "that feed answered 404") << json::to_string(source);
  }
  // The warnings of the log, where a refused feed is named.
  const std::string warnings = log_warnings(host.kova);
  for (const auto& f : served) {
    SCOPED_TRACE(f.path);
    std::size_t plain = 0;
    for (std::uint64_t n = f.first; n < f.last; ++n) plain += headlines.contains(plain_headline(n));
    if (plain == 0) {
      // "/host/path" of the fake is the feed at https://host/path.
      const std::string address = f.path.substr(1);
      EXPECT_NE(warnings.find(address), std::string::npos) << "no warning names " << address;
      ++tally.feeds_refused;
      for (std::uint64_t n = f.first; n < f.last; ++n) tally.refused_docs.push_back(n);
      continue;
    }
    ++tally.feeds_read;
    EXPECT_EQ(plain, f.last - f.first) << served_text();
    for (std::uint64_t n = f.first; n < f.last; ++n) tally.titles_read += markup_titles.contains(n);
  }
  const auto health = host.kova.call("get_health");
  ASSERT_TRUE(health.ok) << "after cycle " << cycle << ": " << health.line;
  // Every subscriber's channel has the merges since it came: those are not read here.
  while (!host.kova.next_line(std::chrono::milliseconds(20)).empty()) {
  }
}

// Runs feed cycles until the documents [first, last) are all served, a few cycles in each
// process. A subscriber comes, the first cycle reads every default feed (each from the host with
// the next documents), the merge it publishes is checked, and the subscriber leaves, so that the
// next one starts a cycle of its own. The first merge since start-up answers the whole feed, cut
// to its newest items, and the later ones what each cycle added, all of it: each process first
// runs a cycle with every feed answering 404.
void read_feeds(const std::function<std::string(std::uint64_t)>& doc, std::uint64_t first, std::uint64_t last,
                FeedTally& tally, std::uint64_t docs_per_feed = kDocsPerFeed) {
  // One cycle in each process: the feed keeps each merge for every subscriber that came (some
  // MiB for a cycle of 1,000 new stories), which is not what the reads cost.
  constexpr std::size_t kCyclesEach = 1;
  std::uint64_t next = first;
  while (next < last) {
    CorpusHost host;
    host.feed_doc = doc;
    host.docs_per_feed = docs_per_feed;
    ASSERT_TRUE(host.start()) << host.kova.err();
    ++tally.processes;
    ASSERT_TRUE(subscribed_cycle(host.kova, "warm-up", 99).has_value()) << host.kova.err().substr(0, 4000);
    {
      std::lock_guard lock(host.mutex);
      host.next_feed_doc = next;
      host.feed_docs_end = last;
    }
    for (std::size_t k = 0; k < kCyclesEach && next < last; ++k) {
      corpus_cycle(host, tally.cycles, tally);
      if (::testing::Test::HasFatalFailure()) return;
      std::lock_guard lock(host.mutex);
      next = host.next_feed_doc;
    }
    tally.largest_growth = std::max(tally.largest_growth, finish(host));
  }
}

TEST_F(NewsCorpusEndToEnd, TheSmallestDocumentsAsPagesAreAnswered) {
  CorpusHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  PageTally tally;
  auto doc = [](std::uint64_t k) { return std::string(news_corpus::kSmallest[k]); };
  // One at a time: a failure names its document.
  read_pages(host, "/smallest/", 0, 3, 1, doc, tally);
  if (HasFatalFailure()) return;
  EXPECT_EQ(tally.read + tally.blocked + tally.refused, 3u);
  // After them an ordinary page is read.
  host.server.route("GET", "/story", Reply::text("<html><body><article><p>" + repeated("The board met and decided. ", 20) +
                                                     "</p></article></body></html>",
                                                 "text/html"));
  const auto story = host.article("/story");
  ASSERT_TRUE(story.answer.ok) << story.answer.line;
  EXPECT_NE(story.answer.result.find("html")->as_string().find("The board met"), std::string::npos);
  const long long resident = status_bytes(host.kova.pid(), "VmRSS");
  print_peak(host, finish(host), resident);
}

TEST_F(NewsCorpusEndToEnd, TheSmallestDocumentsInAFeedLeaveItRead) {
  FeedTally tally;
  // Each in a feed of its own, in a description and in a title, once in RSS and once in Atom;
  // the other feeds answer 404.
  read_feeds([](std::uint64_t k) { return std::string(news_corpus::kSmallest[k % 3]); }, 0, 6, tally, 1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(tally.cycles, 1u);
  EXPECT_EQ(tally.feeds_read + tally.feeds_refused, 6u);
  std::printf("[ figures  ] feed read %zu, refused %zu, markup titles read %zu, cycle %.2f s, peak +%lld MiB\n",
              tally.feeds_read, tally.feeds_refused, tally.titles_read, tally.slowest_cycle,
              tally.largest_growth / kMiB);
}

TEST_F(NewsCorpusEndToEnd, DrawnDocumentsAsPagesAreAnswered) {
  const Range range = corpus_range(kPagesInCi);
  CorpusHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  const auto started = Clock::now();
  PageTally tally;
  read_pages(host, "/drawn/", range.first, range.first + range.count, 4, news_corpus::document, tally);
  if (HasFatalFailure()) return;
  std::printf("[ figures  ] %llu pages from %llu in %.1f s: read %zu, blocked %zu, refused %zu; slowest %.2f s "
              "(document %llu)\n",
              static_cast<unsigned long long>(range.count), static_cast<unsigned long long>(range.first),
              seconds_since(started), tally.read, tally.blocked, tally.refused, tally.slowest,
              static_cast<unsigned long long>(tally.slowest_doc));
  const long long resident = status_bytes(host.kova.pid(), "VmRSS");
  print_peak(host, finish(host), resident);
}

TEST_F(NewsCorpusEndToEnd, DrawnDocumentsInFeedItemsLeaveTheFeedsRead) {
  const Range range = corpus_range(kFeedDocsInCi);
  const auto started = Clock::now();
  FeedTally tally;
  read_feeds(news_corpus::document, range.first, range.first + range.count, tally);
  if (HasFatalFailure()) return;
  std::string refused;
  for (std::size_t i = 0; i < tally.refused_docs.size() && i < 50; ++i) refused += " " + std::to_string(tally.refused_docs[i]);
  std::printf("[ figures  ] %llu documents from %llu in %zu cycles of %zu processes, %.1f s: feeds read %zu, refused %zu "
              "(documents%s), markup titles read %zu; slowest cycle %.2f s; peak at most +%lld MiB\n",
              static_cast<unsigned long long>(range.count), static_cast<unsigned long long>(range.first), tally.cycles,
              tally.processes, seconds_since(started), tally.feeds_read, tally.feeds_refused, refused.c_str(),
              tally.titles_read, tally.slowest_cycle, tally.largest_growth / kMiB);
}

// An RSS feed of `count` stories "Wire story <n>", each with its own link, `markup(n)` as its
// description and `date(n)` ("Fri, 02 Jan 2026 <date>") as its date; served as the next feed asked.
void serve_wire_feed(CorpusHost& host, int count, const std::function<std::string(int)>& markup,
                     const std::function<std::string(int)>& date) {
  std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Wire</title>)";
  for (int n = 0; n < count; ++n) {
    body += "\n<item><title>Wire story " + std::to_string(n) + "</title><link>https://www.bloomberg.com/news/wire-" +
            std::to_string(n) + "</link><description>" + news_corpus::xml_escaped(markup(n)) +
            "</description><pubDate>Fri, 02 Jan 2026 " + date(n) + " GMT</pubDate></item>";
  }
  std::lock_guard lock(host.mutex);
  host.one_feed = body + "</channel></rss>";
  host.served.clear();
}

// A feed of 20 stories, the last of which has a description that stops the parser: the other 19
// are shown as they read, and that one with its headline and link.
TEST_F(NewsCorpusEndToEnd, AnItemThatStopsTheParserCostsItsFeedOnlyThatItem) {
  CorpusHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  ASSERT_TRUE(subscribed_cycle(host.kova, "warm-up", 99).has_value()) << host.kova.err().substr(0, 4000);
  serve_wire_feed(
      host, 20,
      [](int n) {
        return n == 19 ? std::string(news_corpus::kSmallest[0]) : "<p>Paragraph <b>" + std::to_string(n) + "</b></p>";
      },
      [](int n) { return std::to_string(10 + n) + ":00:00"; });
  const auto merge = subscribed_cycle(host.kova, "items", 100);
  ASSERT_TRUE(merge.has_value()) << host.kova.err().substr(0, 4000);
  std::map<std::string, const json::Value*> shown_items;
  for (const auto& item : merge->find("items")->as_array()) shown_items[item.find("headline")->as_string()] = &item;
  std::size_t with_text = 0;
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    const auto at = shown_items.find("Wire story " + std::to_string(n));
    ASSERT_NE(at, shown_items.end()) << json::to_string(*merge);
    EXPECT_EQ(at->second->find("url")->as_string(), "https://www.bloomberg.com/news/wire-" + std::to_string(n));
    const json::Value* summary = at->second->find("summary");
    with_text += summary && summary->is_string() && summary->as_string() == "Paragraph " + std::to_string(n);
  }
  EXPECT_EQ(with_text, 19u);
  EXPECT_NE(log_warnings(host.kova).find("feed_item_not_parsed"), std::string::npos);
  std::printf("[ figures  ] a feed of 20 items, one of which stops the parser: %zu shown, %zu with their text\n",
              shown_items.size(), with_text);
  finish(host);
}

// A feed of 100 stories, ten of the twenty latest with a description that stops the parser: each
// reader that answered a stop ends and is given no other request, so that no request is left
// untaken (a second each) and the feed is read in the reads the stops ask for.
TEST_F(NewsCorpusEndToEnd, ReadersThatAnsweredAStopAreGivenNoOtherRequest) {
  CorpusHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  ASSERT_TRUE(subscribed_cycle(host.kova, "warm-up", 99).has_value()) << host.kova.err().substr(0, 4000);
  serve_wire_feed(
      host, 100,
      [](int n) { return n < 10 ? std::string(news_corpus::kSmallest[0]) : "<p>Paragraph " + std::to_string(n) + "</p>"; },
      [](int n) { return std::string(n < 20 ? "20:" : "08:") + (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":00"; });
  const std::size_t warnings_before = log_warnings(host.kova).size();
  const auto merge = subscribed_cycle(host.kova, "stops", 100);
  ASSERT_TRUE(merge.has_value()) << host.kova.err().substr(0, 4000);
  std::size_t shown = 0;
  for (const auto& item : merge->find("items")->as_array()) shown += item.find("headline")->as_string().starts_with("Wire story ");
  EXPECT_EQ(shown, 20u);
  const std::string warnings = log_warnings(host.kova).substr(warnings_before);
  auto count = [&](std::string_view event) {
    std::size_t n = 0;
    for (std::size_t at = warnings.find(event); at != std::string::npos; at = warnings.find(event, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("page_reader_not_taking"), 0u) << warnings;
  // Each stop asks one read more: the first four items by name, then all without the parser.
  EXPECT_EQ(count("feed_item_not_parsed"), 5u) << warnings;
  std::printf("[ figures  ] a feed of 100 items, ten of which stop the parser: %zu shown, %zu reads, %zu requests "
              "left untaken\n",
              shown, count("feed_item_not_parsed") + 1, count("page_reader_not_taking"));
  finish(host);
}

// The drawn documents of [first, first + count) that stop the parser as an item's description
// and title, each read in a feed of its own in a child process. A child reads the documents in
// turn and names each on a pipe before reading it, so the last one named by a child that was
// stopped is the one that stopped it; the next child starts after it. (A child for every
// document costs a fork of this whole program each, which on a loaded machine is most of the
// test's time.)
std::vector<std::uint64_t> documents_that_stop_the_parser(const Range& range) {
  std::vector<std::uint64_t> found;
  const std::uint64_t end = range.first + range.count;
  for (std::uint64_t next = range.first; next < end;) {
    int names[2];
    if (::pipe2(names, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for the parsing child";
      return found;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(names[0]);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // The assertion's text is not this test's output.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      for (std::uint64_t n = next; n < end; ++n) {
        const std::string markup = news_corpus::xml_escaped(news_corpus::document(n));
        const std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><item><title>" + markup +
                                 " (headline)</title><description>" + markup + "</description></item></channel></rss>";
        if (::write(names[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(3);
        (void)provider::news::parse::parse_feed(feed, "https://feeds.example/f");
      }
      ::_exit(0);
    }
    ::close(names[1]);
    // Eight bytes a name, each written whole (less than a pipe's atomic write).
    std::optional<std::uint64_t> last;
    for (std::uint64_t n = 0;;) {
      const ssize_t got = ::read(names[0], &n, sizeof n);
      if (got == static_cast<ssize_t>(sizeof n)) {
        last = n;
      } else if (!(got < 0 && errno == EINTR)) {
        break;
      }
    }
    ::close(names[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
      ADD_FAILURE() << "the parsing child could not be started or waited for";
      return found;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    if (!WIFSIGNALED(status) || !last) {
      ADD_FAILURE() << "the parsing child ended with status " << status << " after document "
                    << (last ? std::to_string(*last) : std::string("none"));
      return found;
    }
    found.push_back(*last);
    next = *last + 1;
  }
  return found;
}

// The feeds of drawn documents that hold one whose markup stops the parser: the feed road's own
// feeds (ten documents of the corpus in a row, each in a description and in a title), read with
// their other items, at most 1 % of them refused whole.
TEST_F(NewsCorpusEndToEnd, DrawnDocumentsThatStopTheParserLeaveTheirFeedsRead) {
  const Range range = corpus_range(kFeedDocsInCi);
  const auto started = Clock::now();
  const std::vector<std::uint64_t> stopping = documents_that_stop_the_parser(range);
  const double scan_seconds = seconds_since(started);
  // The first document of each feed that holds one.
  std::vector<std::uint64_t> feeds;
  for (const std::uint64_t n : stopping) {
    const std::uint64_t first = n - n % kDocsPerFeed;
    if (feeds.empty() || feeds.back() != first) feeds.push_back(first);
  }
  ASSERT_FALSE(feeds.empty()) << "no drawn document of the range stops the parser";
  FeedTally tally;
  read_feeds([&](std::uint64_t k) { return news_corpus::document(feeds[k / kDocsPerFeed] + k % kDocsPerFeed); }, 0,
             feeds.size() * kDocsPerFeed, tally);
  if (HasFatalFailure()) return;
  EXPECT_EQ(tally.feeds_read + tally.feeds_refused, feeds.size());
  EXPECT_LE(tally.feeds_refused * 100, feeds.size()) << tally.feeds_refused << " of " << feeds.size() << " refused";
  std::printf("[ figures  ] documents %llu to %llu: %zu stop the parser (found in %.1f s), in %zu feeds: read %zu, "
              "refused %zu, markup titles read %zu; slowest cycle %.2f s; peak at most +%lld MiB\n",
              static_cast<unsigned long long>(range.first), static_cast<unsigned long long>(range.first + range.count),
              stopping.size(), scan_seconds, feeds.size(), tally.feeds_read, tally.feeds_refused, tally.titles_read,
              tally.slowest_cycle, tally.largest_growth / kMiB);
}

}  // namespace
}  // namespace kova::app::news_corpus_e2e
