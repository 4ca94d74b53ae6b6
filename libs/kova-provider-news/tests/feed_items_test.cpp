// A feed item whose HTML stops the parser (its assertions end the reader process) costs that
// item's HTML only: the process says which item it was reading, the feed is read again with that
// item's text taken without the parser, and the feed keeps its other items as they read and the
// item its title and link. A reader that says so falsely, or without end, is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "feed_text.hpp"
#include "kova/async/runtime.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "reader_pool.hpp"
#include "reader_wire.hpp"

namespace kova::provider::news {
namespace {

const bool kReaderProgram = (reader::use_program(KOVA_PAGE_READER), true);

auto soon() { return std::chrono::steady_clock::now() + kArticleReadLimit; }

// Markup at which the parser's assertions end the process that reads it.
constexpr std::string_view kStopsTheParser = "<table><td><math><select><mtext><table><table>";
constexpr std::string_view kFeedUrl = "https://feeds.example/f";

std::string xml_escaped(std::string_view html) {
  std::string out;
  for (const char c : html) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// An RSS feed of `count` items, the latest first, each a description of `filler` and a paragraph
// of its own; `markup` replaces the descriptions of the items it names, or their titles.
struct FeedOf {
  std::size_t count = 20;
  std::vector<std::size_t> stopping;  // the items whose description stops the parser
  std::vector<std::size_t> stopping_titles;
  std::string filler;
};
std::string rss(const FeedOf& f) {
  std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Wire</title>)";
  auto holds = [](const std::vector<std::size_t>& v, std::size_t i) { return std::ranges::find(v, i) != v.end(); };
  for (std::size_t i = 0; i < f.count; ++i) {
    const std::string n = std::to_string(i);
    const std::string title = holds(f.stopping_titles, i) ? xml_escaped(std::string(kStopsTheParser) + " Story " + n)
                                                          : "Story " + n;
    const std::string description = holds(f.stopping, i) ? std::string(kStopsTheParser) + "Its text " + n
                                                         : f.filler + "<p>Paragraph <b>" + n + "</b></p>";
    body += "<item><title>" + title + "</title><link>https://wire.example/story/" + n + "</link><description>" +
            xml_escaped(description) + "</description><pubDate>Fri, 02 Jan 2026 " + std::to_string(10 + i % 10) +
            ":" + std::to_string(10 + i) + ":00 GMT</pubDate></item>";
  }
  return body + "</channel></rss>";
}

// The same document as this process reads it with those items' HTML read without the parser.
std::vector<FeedEntry> read_without_parser(const std::string& feed, std::vector<std::uint32_t> items,
                                           bool none = false) {
  return parse::parse_feed(feed, kFeedUrl, "", {.without_parser = items, .none_by_parser = none}).value();
}

TEST(FeedItemsStoppingTheParser, TheOtherItemsAreReadAndItKeepsItsTitleAndLink) {
  const std::string feed = rss({.stopping = {7}});
  log::Capture capture;
  const auto there = reader::read_feed_through(feed, kFeedUrl, "", soon(), {});
  ASSERT_TRUE(there.has_value()) << reader::failure_text(there.error());
  ASSERT_TRUE(there->has_value());
  const std::vector<FeedEntry>& entries = **there;
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries, read_without_parser(feed, {7}));
  std::size_t paragraphs = 0;
  for (const auto& e : entries) {
    if (e.title == "Story 7") {
      EXPECT_EQ(e.link, "https://wire.example/story/7");
      EXPECT_EQ(e.summary, "Its text 7");
    } else {
      paragraphs += e.summary == "Paragraph " + e.title.substr(6);
    }
  }
  EXPECT_EQ(paragraphs, 19u);
  const auto warned = capture.events("feed_item_not_parsed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].line.find(std::string(kFeedUrl)), std::string::npos) << warned[0].line;
  EXPECT_NE(warned[0].line.find("item=7"), std::string::npos) << warned[0].line;
}

// The titles are HTML as well, in RSS and in Atom: an item whose title stops the parser keeps the
// title's text.
TEST(FeedItemsStoppingTheParser, ATitleThatStopsTheParserIsReadWithoutIt) {
  const std::string atom = std::string(R"(<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom">)") +
                           "<entry><title type=\"html\">" + xml_escaped(std::string(kStopsTheParser) + " Fed holds") +
                           "</title><link href=\"https://wire.example/fed\"/><summary type=\"html\">&lt;p&gt;Rates "
                           "stay.&lt;/p&gt;</summary></entry>"
                           "<entry><title>Oil slips</title><link href=\"https://wire.example/oil\"/></entry></feed>";
  for (const std::string& feed : {rss({.count = 3, .stopping_titles = {0}}), atom}) {
    const auto there = reader::read_feed_through(feed, kFeedUrl, "", soon(), {});
    ASSERT_TRUE(there.has_value()) << reader::failure_text(there.error());
    ASSERT_TRUE(there->has_value());
    EXPECT_EQ(**there, read_without_parser(feed, {0}));
  }
  const auto entries = *reader::read_feed_through(atom, kFeedUrl, "", soon(), {}).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Fed holds");
  EXPECT_EQ(entries[0].link, "https://wire.example/fed");
  EXPECT_EQ(entries[0].summary, "Rates stay.");
  EXPECT_EQ(entries[1].title, "Oil slips");
}

// Past the items a request may list, the feed is read with no item's HTML parsed: still every
// item, each asked again within the read's own time.
TEST(FeedItemsStoppingTheParser, ManyItemsThatStopItAreAllReadWithoutIt) {
  const std::string feed = rss({.stopping = {0, 2, 3, 5, 8, 13, 19}});
  log::Capture capture;
  const auto there = reader::read_feed_through(feed, kFeedUrl, "", soon(), {});
  ASSERT_TRUE(there.has_value()) << reader::failure_text(there.error());
  ASSERT_TRUE(there->has_value());
  EXPECT_EQ(**there, read_without_parser(feed, {}, true));
  EXPECT_EQ((*there)->size(), 20u);
  EXPECT_EQ(capture.events("feed_item_not_parsed").size(), reader::kItemsWithoutParser + 1);
}

// A reader that answered that the parser stopped is ending: the read asked again goes to another
// process, never to it, so that no request waits on a process that is gone. A feed of 100 items
// of which 10 of those kept stop the parser, read a few times: every item kept each time, in the
// reads the items ask for, and no request left untaken.
TEST(FeedItemsStoppingTheParser, AReaderThatAnsweredAStopIsGivenNoOtherRequest) {
  // The latest twenty are kept (the items whose place ends in 6 to 9, of the first fifty).
  const std::string feed = rss({.count = 100, .stopping = {6, 7, 8, 9, 16, 17, 18, 19, 26, 27}});
  log::Capture capture;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const auto there = reader::read_feed_through(feed, kFeedUrl, "", soon(), {});
    ASSERT_TRUE(there.has_value()) << round << ": " << reader::failure_text(there.error());
    ASSERT_TRUE(there->has_value());
    EXPECT_EQ((*there)->size(), parse::kEntriesKept);
  }
  EXPECT_EQ(capture.events("page_reader_not_taking").size(), 0u);
  EXPECT_EQ(capture.events("feed_item_not_parsed").size(), kRounds * (reader::kItemsWithoutParser + 1));
}

// Through the feed fetch, whose body waits for its turn as a frame: in memory, and in a file (a
// large feed), read back for the read again.
TEST(FeedItemsStoppingTheParser, AFetchedFeedKeepsItsOtherItems) {
  testkit::FakeServer server;
  server.route("GET", "/feeds.example/small.rss", testkit::Reply::text(rss({.stopping = {4}}), "application/rss+xml"));
  const std::string large = rss({.stopping = {4}, .filler = "<p>" + std::string(8'000, 'w') + "</p>"});
  ASSERT_GT(large.size(), reader::kHeldFrameAtMost);
  server.route("GET", "/feeds.example/large.rss", testkit::Reply::text(large, "application/rss+xml"));
  auto client = new_client("Mozilla/5.0 (compatible; KovaZirurur/1.0)",
                           std::make_shared<const CatalogIndex>(catalog::index_rows({})),
                           NewsClientOptions{.feed_base = server.base_url()});
  ASSERT_TRUE(client.has_value());
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  for (const char* name : {"small", "large"}) {
    SCOPED_TRACE(name);
    const NewsSource source{
        .name = "Wire", .url = std::string("https://feeds.example/") + name + ".rss", .category = "markets"};
    const auto items = *testkit::block_on(rt, fetch_feed(**client, source, {}));
    ASSERT_TRUE(items.has_value()) << items.error();
    ASSERT_EQ(items->size(), 20u);
    EXPECT_EQ(std::ranges::count_if(*items, [](const domain::NewsItem& i) { return i.headline == "Story 4"; }), 1);
  }
}

// A reader that says the parser stopped at an item it was told not to parse, or at one more item
// each time, is refused after a bounded number of reads.
TEST(FeedItemsStoppingTheParser, AReaderThatKeepsSayingSoIsRefused) {
  reader::use_program(KOVA_PAGE_READER_STANDIN);
  for (const char* how : {"stops-again", "stops-each"}) {
    SCOPED_TRACE(how);
    log::Capture capture;
    const auto there = reader::read_feed_through(rss({}), std::string("https://feeds.example/") + how, "", soon(), {});
    ASSERT_FALSE(there.has_value());
    EXPECT_EQ(there.error(), reader::Failure::Malformed);
    EXPECT_EQ(capture.events("feed_item_not_parsed").size(),
              std::string_view(how) == "stops-again" ? 1u : reader::kItemsWithoutParser + 1);
  }
  reader::use_program(KOVA_PAGE_READER);
}

TEST(FeedItemsStoppingTheParser, TheFramesSayWhichItems) {
  std::string frame;
  const reader::FeedRequest asked{
      .bytes = "<rss/>", .url = kFeedUrl, .charset = "utf-8", .without_parser = {3, 9}, .none_by_parser = false};
  const std::string tail(reader::encode_request({.time_ms = 900, .what = asked}, frame));
  // The decoded request's texts are views of the bytes it was read from, which live on here.
  const std::string sent = frame + tail;
  const auto decoded = reader::decode_request(std::string_view(sent).substr(reader::kFrameHeader));
  ASSERT_TRUE(decoded.has_value());
  const auto* feed = std::get_if<reader::FeedRequest>(&decoded->what);
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->bytes, "<rss/>");
  EXPECT_EQ(feed->charset, "utf-8");
  EXPECT_EQ(feed->without_parser, (std::vector<std::uint32_t>{3, 9}));
  // No more items than a request may list.
  reader::FeedRequest too_many = asked;
  too_many.without_parser.assign(reader::kItemsWithoutParser + 1, 1);
  const std::string more_tail(reader::encode_request({.time_ms = 900, .what = too_many}, frame));
  const std::string more_sent = frame + more_tail;
  EXPECT_FALSE(reader::decode_request(std::string_view(more_sent).substr(reader::kFrameHeader)));

  std::array<char, reader::kParserStopFrame> stop{};
  reader::encode_parser_stop(70'000, stop);
  const std::string_view payload(stop.data() + reader::kFrameHeader, stop.size() - reader::kFrameHeader);
  EXPECT_EQ(reader::frame_length(stop.data()), payload.size());
  EXPECT_EQ(reader::decode_parser_stop(payload), 70'000u);
  // Neither answer is taken for the other.
  EXPECT_FALSE(reader::decode_feed_answer(payload).has_value());
  reader::encode_answer(std::vector<FeedEntry>{}, frame);
  EXPECT_FALSE(reader::decode_parser_stop(std::string_view(frame).substr(reader::kFrameHeader)).has_value());
}

TEST(FeedItemsStoppingTheParser, TextWithoutTheParser) {
  const struct {
    std::string_view html;
    std::string_view text;
  } kCases[] = {
      {"<p>One</p><p>two &amp; <b>three</b></p>", "One two & three"},
      {"a<br>b<hr/>c", "a b c"},
      {"x<script>var a = '<p>no</p>';</script>y<STYLE>p{}</style>z", "xyz"},
      {"<template><p>no</p></template>yes", "yes"},
      {"a<!-- <p>no</p> -->b<!-->c<!--->d<!DOCTYPE html>e<?php no ?>f", "abcdef"},
      {"<a href='x>y' title=\"<p>\">link</a>", "link"},
      {"1 < 2 and 3 <= 4, </ x> done", "1 < 2 and 3 <= 4, done"},
      {"kept <unfinished attr='", "kept"},
      {"<script>never closed", ""},
      {kStopsTheParser, ""},
      {"  spaced\n\tout  ", "spaced out"},
  };
  for (const auto& c : kCases) EXPECT_EQ(detail::html_text_without_parser(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace kova::provider::news
