// The reader process: its answers are the reads this process would make, a malformed answer or a
// process that ends midway costs one read and the next goes on, and its confinement holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/libicu/library.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "kova/testkit/time_limit.hpp"
#include "page_read.hpp"
#include "page_reader.hpp"
#include "reader_pool.hpp"
#include "reader_wire.hpp"

namespace kova::provider::news {
namespace {

using namespace std::chrono_literals;

// Every read of this program goes through the process where it is built.
const bool kReaderProgram = (reader::use_program(KOVA_PAGE_READER), true);

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(pid_t pid, std::string_view name) {
  std::istringstream lines(proc_file(pid, "status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string(name) + ":")) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

auto soon() { return std::chrono::steady_clock::now() + kArticleReadLimit; }

std::string long_article() {
  std::string html = "<html><head><title>Rates</title></head><body><article>";
  for (int i = 0; i < 12; ++i) {
    html += "<p>Paragraph " + std::to_string(i) +
            ": the committee kept its target range and said inflation had eased while growth held up "
            "through the quarter.</p>";
  }
  return html + "</article></body></html>";
}

// Polls `done` from a task until it holds or the wait's limit passes.
bool wait_until(async::Runtime& rt, std::function<bool()> done) {
  auto poll = [](std::function<bool()> done) -> async::Task<bool> {
    while (!done()) co_await async::sleep_for(5ms);
    co_return true;
  };
  auto r = testkit::block_on(rt, poll(std::move(done)));
  return r && *r;
}

struct PageCase {
  const char* name;
  std::string body;
  bool consent_wanted = false;
  bool consent_host = false;
};

TEST(ReaderProcess, PagesReadAsInThisProcess) {
  const std::vector<PageCase> cases = {
      {"article", long_article()},
      {"consent form on a consent host",
       "<html><body><form action=\"/v2/collectConsent\" method=post><input type=hidden name=csrf value=\"t\xc3\xa9\">"
       "<button name=agree value=yes>Accept all</button></form></body></html>",
       true, true},
      {"consent wanted, none there", long_article(), true, false},
      {"short page", "<p>too short</p>"},
      {"empty", ""},
      {"not UTF-8", "<p>caf\xe9 \xff\xfe</p>" + long_article()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageToRead page{.body = c.body,
                          .url = "https://www.paper.example/a?x=1",
                          .page_url = "https://consent.paper.example/a",
                          .consent_wanted = c.consent_wanted,
                          .consent_host = c.consent_host};
    const PageRead here = read_page_now(page, {});
    const PageRead there = reader::read_page_through(page, soon(), {});
    EXPECT_TRUE(here.view || here.consent);
    EXPECT_EQ(there, here);
  }
}

TEST(ReaderProcess, WireTextsReadAsInThisProcess) {
  for (const std::string& html : {long_article(), std::string("<p>short</p>"), std::string(600, 'w')}) {
    const auto here = article::truncate_text(html, "https://wire.example/s", page::StopWhen{});
    EXPECT_EQ(reader::read_wire_text_through(html, "https://wire.example/s", soon(), {}), here);
    EXPECT_EQ(read_wire_text_now(html, "https://wire.example/s"), here);
  }
}

TEST(ReaderProcess, FeedsReadAsInThisProcess) {
  struct FeedCase {
    const char* name;
    std::string bytes;
    std::string charset;
  };
  const std::vector<FeedCase> cases = {
      {"rss", fixture("feed_rss.xml"), ""},
      {"atom", fixture("feed_atom.xml"), ""},
      {"windows-1251 by the answer's charset",
       "<?xml version=\"1.0\"?><rss><channel><item><title>\xcf\xf0\xe8\xe2\xe5\xf2 &lt;b&gt;x&lt;/b&gt;</title>"
       "<pubDate>Tue, 05 Mar 2024 10:20:09 GMT</pubDate></item></channel></rss>",
       "windows-1251"},
      {"no feed", "<html><body>not a feed</body></html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto here = parse::parse_feed(c.bytes, "https://feeds.example/f", c.charset);
    const auto there = reader::read_feed_through(c.bytes, "https://feeds.example/f", c.charset, soon(), {});
    ASSERT_TRUE(there.has_value());
    EXPECT_EQ(*there, here);
  }
}

// Answers a process could give that are not answers to what was asked.
TEST(ReaderProcess, MalformedAnswersAreRefused) {
  const PageToRead page{.body = "", .url = "https://a.example/x", .page_url = "https://a.example/y"};
  const article::ViewData good{
      .view = {.url = "https://a.example/x", .resolved_url = "https://a.example/y", .site = "a.example"},
      .blocks = {{.kind = article::BlockKind::Paragraph, .text = "t"}}};
  std::string frame;
  auto payload = [&](const reader::Answer& a) {
    reader::encode_answer(a, frame);
    return frame.substr(reader::kFrameHeader);
  };
  const std::string ok = payload(PageData{.view = good});
  const auto read = reader::decode_page_answer(ok, page);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->view.has_value());
  EXPECT_EQ(read->view->html, "<p>t</p>");

  auto view_with = [&](auto change) {
    article::ViewData d = good;
    change(d);
    return payload(PageData{.view = d});
  };
  using article::BlockKind;
  struct Bad {
    const char* name;
    std::string payload;
  };
  const std::vector<Bad> bad = {
      {"empty", ""},
      {"unknown kind", "\x09"},
      {"cut short", ok.substr(0, ok.size() - 1)},
      {"trailing bytes", ok + "x"},
      {"length past the end", std::string("\x01\xff\xff\xff\x7f", 5)},
      {"not UTF-8", view_with([](auto& d) { d.blocks[0].text = "\xc3"; })},
      {"another page's view", view_with([](auto& d) { d.view.url = "https://b.example/"; })},
      {"another address read", view_with([](auto& d) { d.view.resolved_url = "https://b.example/"; })},
      {"a note of the page's own", view_with([](auto& d) { d.view.notes = {"click here"}; })},
      {"a title past what is kept", view_with([](auto& d) { d.view.title = std::string(kTextBytesKept + 1, 't'); })},
      {"a block of no kind", view_with([](auto& d) { d.blocks[0].kind = static_cast<BlockKind>(9); })},
      {"a heading of level 1", view_with([](auto& d) { d.blocks[0] = {BlockKind::Heading, 1, "t"}; })},
      {"a paragraph with a level", view_with([](auto& d) { d.blocks[0].level = 2; })},
      {"a blocked view with text", view_with([](auto& d) { d.view.blocked = true; })},
      {"a view of no text, not blocked", view_with([](auto& d) { d.blocks.clear(); })},
      {"more HTML than the cap", view_with([](auto& d) {
         d.blocks = {{BlockKind::Paragraph, 0, std::string(article::kReaderHtmlCap / 2, 'a')},
                     {BlockKind::Paragraph, 0, std::string(article::kReaderHtmlCap / 2, 'b')}};
       })},
      {"a flag not 0 or 1", [&] {
         std::string p = ok;
         p[p.size() - 16] = '\x02';  // blocked, before the counts of notes and blocks and the block
         return p;
       }()},
      {"consent not asked for", payload(PageData{.consent = ConsentForm{.action = "https://a.example/c"}})},
      {"entries to a page", payload(std::vector<FeedEntry>{})},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(reader::decode_page_answer(b.payload, page).has_value());
  }
  // Each kind in its own tags, every text escaped, at the limits of what is kept.
  const auto kinds = reader::decode_page_answer(
      view_with([](auto& d) {
        d.view.title = std::string(kTextBytesKept, 't');
        d.blocks = {{BlockKind::Paragraph, 0, "<b onclick=x>&"}, {BlockKind::Heading, 2, "h2"},
                    {BlockKind::Heading, 4, "h4"},         {BlockKind::Quotation, 0, "\"q\""},
                    {BlockKind::ListItem, 0, "'li'"}};
      }),
      page);
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->view->html,
            "<p>&lt;b onclick=x&gt;&amp;</p><h2>h2</h2><h4>h4</h4><blockquote>&quot;q&quot;</blockquote>"
            "<ul><li>&#39;li&#39;</li></ul>");

  const PageToRead consent_page{.body = "", .url = page.url, .page_url = page.page_url, .consent_wanted = true};
  EXPECT_TRUE(reader::decode_page_answer(payload(PageData{.consent = ConsentForm{.action = "https://a.example/c"}}),
                                         consent_page));
  EXPECT_FALSE(reader::decode_page_answer(payload(PageData{.consent = ConsentForm{.action = "javascript:x"}}),
                                          consent_page));
  const ConsentForm kept_form{.action = "https://a.example/c",
                              .fields = std::vector<std::pair<std::string, std::string>>(
                                  kConsentFieldsKept, {std::string(kConsentNameBytesKept, 'n'),
                                                       std::string(kConsentValueBytesKept, 'v')})};
  EXPECT_TRUE(reader::decode_page_answer(payload(PageData{.consent = kept_form}), consent_page));
  ConsentForm too_many = kept_form;
  too_many.fields.emplace_back("n", "v");
  EXPECT_FALSE(reader::decode_page_answer(payload(PageData{.consent = too_many}), consent_page));
  ConsentForm too_long = kept_form;
  too_long.fields[0].second.push_back('v');
  EXPECT_FALSE(reader::decode_page_answer(payload(PageData{.consent = too_long}), consent_page));

  std::vector<FeedEntry> entries{{.title = "b", .published_at = "2024-03-05T10:20:09+00:00"}, {.title = "a"}};
  EXPECT_TRUE(reader::decode_feed_answer(payload(entries)).has_value());
  const std::vector<FeedEntry> at_the_limits{{.title = std::string(kTextBytesKept, 't'),
                                              .link = std::string(kAddressBytesKept, 'l'),
                                              .summary = std::string(kSummaryChars, 's'),
                                              .symbols = std::vector<std::string>(
                                                  parse::kSymbolsKept, std::string(parse::kSymbolBytesKept, 'A'))}};
  EXPECT_TRUE(reader::decode_feed_answer(payload(at_the_limits)).has_value());
  struct BadFeed {
    const char* name;
    std::vector<FeedEntry> entries;
  };
  const std::vector<BadFeed> bad_feeds = {
      {"more than are kept", std::vector<FeedEntry>(parse::kEntriesKept + 1, FeedEntry{.title = "t"})},
      {"an untitled entry", {{.title = ""}}},
      {"a date the reader never writes", {{.title = "t", .published_at = "yesterday"}}},
      {"out of order", {{.title = "a"}, {.title = "b", .published_at = "2024-03-05T10:20:09+00:00"}}},
      {"text not UTF-8", {{.title = "t\xff"}}},
      {"a title past what is kept", {{.title = std::string(kTextBytesKept + 1, 't')}}},
      {"a summary past what is kept", {{.title = "t", .summary = std::string(kSummaryChars + 1, 's')}}},
      {"an address past what is kept", {{.title = "t", .link = std::string(kAddressBytesKept + 1, 'l')}}},
      {"more tickers than are kept", {{.title = "t", .symbols = std::vector<std::string>(parse::kSymbolsKept + 1, "A")}}},
      {"a ticker past what is kept", {{.title = "t", .symbols = {std::string(parse::kSymbolBytesKept + 1, 'A')}}}},
  };
  for (const auto& b : bad_feeds) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(reader::decode_feed_answer(payload(b.entries)).has_value());
  }
}

// A program that greets as the reader does and then answers every request with a view cut short.
TEST(ReaderProcess, AMalformedAnswerCostsTheReadAndItsProcess) {
  const auto dir = std::filesystem::temp_directory_path() / ("kova-bad-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "kova-page-reader";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '\\006\\000\\000\\000\\006\\001\\000\\000\\000\\000'\n"
              "while head -c 1 >/dev/null; do printf '\\003\\000\\000\\000\\001\\377\\377'; done\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  reader::use_program(program);
  const std::size_t started = reader::page_pool().started();
  EXPECT_EQ(reader::read_wire_text_through(long_article(), "https://wire.example/s", soon(), {}), std::nullopt);
  EXPECT_EQ(reader::page_pool().started(), started + 1);
  EXPECT_TRUE(reader::page_pool().idle().empty());
  reader::use_program(KOVA_PAGE_READER);
  // The next read is a fresh process's.
  EXPECT_TRUE(reader::read_wire_text_through(long_article(), "https://wire.example/s", soon(), {}).has_value());
  EXPECT_EQ(reader::page_pool().started(), started + 2);
  std::filesystem::remove_all(dir);
}

// A read that never had its turn never reached a process: Busy once its wait runs out, Cancelled
// at once when its request is cancelled or the waiting reads are ended; one with a turn is read.
TEST(ReaderProcess, AReadWithoutItsTurnIsBusyOrCancelled) {
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  int reads = 0;
  auto read = [&](std::chrono::steady_clock::time_point, const async::CancellationToken&) {
    ++reads;
    return std::expected<int, reader::Failure>(7);
  };
  auto run = [&](const async::Semaphore& turns, async::CancellationToken token) {
    return *testkit::block_on(rt, reader::read_in_turn(turns, 1s, read, std::move(token), 200ms));
  };
  const async::Semaphore turns(1);
  EXPECT_EQ(run(turns, {}), 7);
  auto taken = turns.try_acquire();
  ASSERT_TRUE(taken);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(turns, {}), std::unexpected(reader::Failure::Busy));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(run(turns, cancelled), std::unexpected(reader::Failure::Cancelled));
  turns.close();
  EXPECT_EQ(run(turns, {}), std::unexpected(reader::Failure::Cancelled));
  EXPECT_EQ(reads, 1);
}

// A frame waits in memory while small and while the frames held stay under their bound, in a file
// otherwise; it reads the same from either.
TEST(ReaderProcess, FramesWaitInMemoryOrInAFileAndReadTheSame) {
  std::string large = long_article();
  while (large.size() < 3'000'000) large += "<p>More of the same words in a paragraph of their own.</p>";
  for (const std::string* body : {&large, new std::string(long_article())}) {
    const PageToRead page{.body = *body, .url = "https://www.paper.example/a", .page_url = "https://www.paper.example/a"};
    const reader::Frame frame = reader::page_frame(page);
    EXPECT_EQ(frame.in_file(), body == &large);
    PageToRead addresses = page;
    addresses.body = {};
    const auto there = reader::read_page_frame(frame, addresses, soon(), {});
    ASSERT_TRUE(there.has_value()) << reader::failure_text(there.error());
    EXPECT_EQ(*there, read_page_now(page, {}));
    if (body != &large) delete body;
  }
  // Small frames past the bound of those held together go to files.
  std::vector<reader::Frame> held;
  const std::string small(60'000, 'w');
  for (std::size_t i = 0; i < reader::kHeldFrameBytes / small.size() + 2; ++i) {
    held.push_back(reader::wire_text_frame(small, "https://wire.example/s"));
  }
  EXPECT_FALSE(held.front().in_file());
  EXPECT_TRUE(held.back().in_file());
  held.clear();
  EXPECT_FALSE(reader::wire_text_frame(small, "https://wire.example/s").in_file());
}

// Frames past their count, or that neither a file nor the bytes held in memory can take, are not
// held and their reads are answered busy at once; with no file to be had, a frame that fits the
// bytes in memory waits there.
TEST(ReaderProcess, FramesPastTheirBoundsAreNotHeld) {
  const std::string url = "https://wire.example/s";
  const std::string small(100, 'w');
  std::vector<reader::Frame> frames;
  while (frames.size() < reader::kFramesAtOnce) frames.push_back(reader::wire_text_frame(small, url));
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const reader::Frame& f) { return f.held(); }));
  const reader::Frame past = reader::wire_text_frame(small, url);
  EXPECT_FALSE(past.held());
  EXPECT_EQ(reader::read_wire_text_frame(past, url, soon(), {}), std::unexpected(reader::Failure::Busy));
  frames.pop_back();
  EXPECT_TRUE(reader::wire_text_frame(small, url).held());
  frames.clear();
  EXPECT_EQ(reader::frames_now().frames, 0u);

  const char* tmpdir = std::getenv("TMPDIR");
  const std::string kept = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", "/proc", 1);  // a folder nothing can be made in
  const std::string mib(std::size_t{1} << 20, 'w');
  for (int i = 0; i < 3; ++i) {
    frames.push_back(reader::wire_text_frame(mib, url));
    EXPECT_TRUE(frames.back().held() && !frames.back().in_file()) << i;
  }
  // The fourth passes the 4 MiB with the heads; a frame larger than them all never fits.
  EXPECT_FALSE(reader::wire_text_frame(mib + mib, url).held());
  EXPECT_FALSE(reader::wire_text_frame(std::string(std::size_t{5} << 20, 'w'), url).held());
  EXPECT_LE(reader::frames_now().held_bytes, reader::kHeldFrameBytes);
  frames.clear();
  if (tmpdir) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  const reader::Frame spooled = reader::wire_text_frame(mib, url);
  EXPECT_TRUE(spooled.in_file());
  EXPECT_EQ(reader::frames_now().spooled_bytes, spooled.size());
}

// Gives `body` to a frame body in pieces as a connection would.
reader::FrameBody gathered(std::string_view body, std::size_t piece = 16 * 1024) {
  reader::FrameBody gathering;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!gathering.append(body.substr(at, piece))) break;
  }
  return gathering;
}

// A page's body gathered piece by piece as it arrives: a small one in memory, a large one in a file
// from the piece that passes what memory holds of one; its frame reads as the frame of the whole
// body does, and every byte counted goes back with it.
TEST(ReaderProcess, ABodyGatheredAsItArrivesReadsAsTheWholeBodyDoes) {
  std::string large = long_article();
  while (large.size() < 3'000'000) large += "<p>More of the same words in a paragraph of their own.</p>";
  const std::string small = long_article();
  for (const std::string* body : std::array<const std::string*, 2>{&large, &small}) {
    SCOPED_TRACE(body->size());
    const PageToRead page{.body = *body, .url = "https://www.paper.example/a", .page_url = "https://www.paper.example/b"};
    PageToRead addresses = page;
    addresses.body = {};
    {
      reader::FrameBody gathering = gathered(*body);
      EXPECT_EQ(gathering.in_file(), body == &large);
      EXPECT_EQ(gathering.start(), body->substr(0, reader::FrameBody::kStartKept));
      // What memory holds of a body in a file is nothing; of a small one, itself.
      EXPECT_EQ(reader::frames_now().held_bytes, body == &large ? 0 : body->size());
      const reader::Frame whole = reader::page_frame(page);
      const reader::Frame frame = reader::page_frame(addresses, std::move(gathering));
      ASSERT_TRUE(frame.held());
      EXPECT_EQ(frame.in_file(), body == &large);
      EXPECT_EQ(frame.size(), whole.size());
      // Its head counted with its body, wherever that is, as the head of the frame made whole.
      if (body == &large) {
        EXPECT_EQ(reader::frames_now().spooled_bytes, whole.size() + frame.size());
      } else {
        EXPECT_EQ(reader::frames_now().held_bytes, whole.size() + frame.size());
      }
      const auto there = reader::read_page_frame(frame, addresses, soon(), {});
      ASSERT_TRUE(there.has_value()) << reader::failure_text(there.error());
      EXPECT_EQ(*there, read_page_now(page, {}));
    }
    EXPECT_EQ(reader::frames_now().frames, 0u);
    EXPECT_EQ(reader::frames_now().held_bytes, 0u);
    EXPECT_EQ(reader::frames_now().spooled_bytes, 0u);
  }
}

// With no file to be had, a large body is held in memory within the bytes held together; one
// that passes them is refused as it arrives (its frame not held, its read busy) and gives its bytes
// back at once.
TEST(ReaderProcess, ABodyWithNoRoomLeftIsRefusedAsItArrives) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string kept = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", "/proc", 1);  // a folder nothing can be made in
  const std::string mib3(std::size_t{3} << 20, 'w');
  {
    reader::FrameBody first = gathered(mib3);
    EXPECT_FALSE(first.refused());
    EXPECT_FALSE(first.in_file());
    EXPECT_EQ(reader::frames_now().held_bytes, mib3.size());
    reader::FrameBody second = gathered(mib3);
    EXPECT_TRUE(second.refused());
    EXPECT_FALSE(second.append("more"));
    EXPECT_EQ(reader::frames_now().held_bytes, mib3.size());
    const reader::Frame refused =
        reader::page_frame({.url = "https://www.paper.example/a", .page_url = "https://www.paper.example/a"},
                           std::move(second));
    EXPECT_FALSE(refused.held());
    EXPECT_EQ(reader::read_page_frame(refused, {}, soon(), {}), std::unexpected(reader::Failure::Busy));
  }
  EXPECT_EQ(reader::frames_now().held_bytes, 0u);
  if (tmpdir) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// The kept process stopped from outside, or gone, before it took the next request: that request
// goes to a fresh process, within the read's own clock, and is read.
TEST(ReaderProcess, ARequestTheKeptProcessDidNotTakeGoesToAFreshOne) {
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  const reader::Frame frame = reader::wire_text_frame(long_article(), "https://wire.example/s");
  for (int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(reader::read_wire_text_frame(frame, "https://wire.example/s", soon(), {}).has_value());
    ASSERT_FALSE(reader::page_pool().idle().empty());
    // The kept one the next read takes now reads nothing, or is no more.
    const pid_t kept = reader::page_pool().idle().back();
    const std::size_t started = reader::page_pool().started();
    ASSERT_EQ(::kill(kept, signal), 0);
    // Stopped, or gone, before the request is written (not while it reads it).
    ASSERT_TRUE(wait_until(rt, [&] {
      return signal == SIGSTOP ? testkit::process_state(kept) == 'T' : !testkit::process_running(kept);
    }));
    const auto view = reader::read_wire_text_frame(frame, "https://wire.example/s", soon(), {});
    ASSERT_TRUE(view.has_value()) << reader::failure_text(view.error());
    EXPECT_TRUE(view->has_value());
    EXPECT_EQ(reader::page_pool().started(), started + 1);
    EXPECT_TRUE(wait_until(rt, [&] { return !testkit::process_running(kept); }));
  }
}

// One feed served from a fixture, fetched through a news client.
struct FeedFetch {
  FeedFetch() {
    server.route("GET", "/feeds.example/a.rss", testkit::Reply::text(fixture("feed_rss.xml"), "application/rss+xml"));
  }
  std::expected<std::vector<domain::NewsItem>, std::string> operator()() {
    return *testkit::block_on(rt, fetch_feed(**client, source, {}));
  }
  testkit::FakeServer server;
  std::expected<std::shared_ptr<const NewsClient>, std::string> client =
      new_client("Mozilla/5.0 (compatible; KovaZirurur/1.0)", std::make_shared<const CatalogIndex>(catalog::index_rows({})),
                 NewsClientOptions{.feed_base = server.base_url()});
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  const NewsSource source{.name = "Wire", .url = "https://feeds.example/a.rss", .category = "markets"};
};

// A feed whose reader fails is a feed that could not be read, said in the log with its address;
// the next refresh is read.
TEST(ReaderProcess, AFeedWhoseReaderFailsIsABadFeed) {
  FeedFetch fetch;
  ASSERT_TRUE(fetch.client.has_value());

  const auto dir = std::filesystem::temp_directory_path() / ("kova-dead-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "kova-page-reader";
  {
    // Greets, then ends in the middle of its first read.
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '\\006\\000\\000\\000\\006\\001\\000\\000\\000\\000'\n"
              "head -c 1 >/dev/null\nkill -SEGV $$\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  reader::use_program(program);
  {
    log::Capture capture;
    const auto failed = fetch();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "that feed's answer could not be read as RSS or Atom");
    const auto warned = capture.events("feed_unreadable");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_NE(warned[0].line.find("https://feeds.example/a.rss"), std::string::npos) << warned[0].line;
  }
  reader::use_program(KOVA_PAGE_READER);
  const auto read = fetch();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->empty());
  std::filesystem::remove_all(dir);
}

// A process that could not open a library it reads with says so in its first frame and ends: each
// read it was started for is refused with its reason, logged once per process, never taken for a
// bad page or feed; the reason survives the frame's bound.
TEST(ReaderProcess, AProcessThatCannotReadIsTheReadsClearError) {
  const std::string reason =
      "the HTML library could not be opened: cannot load libgumbo.so.1: libgumbo.so.1: cannot open shared object file";
  std::string hello;
  reader::encode_hello({.unable = reason}, hello);
  const auto decoded = reader::decode_hello(std::string_view(hello).substr(reader::kFrameHeader));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->unable, reason);
  std::string long_hello;
  reader::encode_hello({.unable = std::string(300, 'x') + "\u00e9"}, long_hello);
  const auto cut = reader::decode_hello(std::string_view(long_hello).substr(reader::kFrameHeader));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->unable, std::string(256, 'x'));

  FeedFetch fetch;
  ASSERT_TRUE(fetch.client.has_value());

  const auto dir = std::filesystem::temp_directory_path() / ("kova-unable-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "kova-page-reader";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '";
    for (const char c : hello) script << '\\' << std::oct << int{static_cast<unsigned char>(c)};
    script << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  reader::use_program(program);
  {
    log::Capture capture;
    const auto failed = fetch();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "that feed could not be read: the page reader cannot read, since " + reason);
    const auto warned = capture.events("page_reader_not_started");
    ASSERT_FALSE(warned.empty());
    EXPECT_NE(warned[0].line.find("libgumbo.so.1"), std::string::npos) << warned[0].line;
    EXPECT_TRUE(capture.events("feed_unreadable").empty());
    const auto text = reader::read_wire_text_through(long_article(), "https://wire.example/s", soon(), {});
    EXPECT_EQ(text, std::nullopt);
  }
  reader::use_program(KOVA_PAGE_READER);
  const auto read = fetch();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->empty());
  std::filesystem::remove_all(dir);
}

// A reader that could not open ICU (a file of its soname that is no library first on its library
// path, in its process alone) still reads the feeds whose charset has a decoder of kova's own; a
// feed whose charset is read through ICU's converters says the Unicode library could not be
// opened, and why, where it would otherwise be no feed.
TEST(ReaderProcess, AReaderWithoutTheUnicodeLibrarySaysSoForTheFeedsThatNeedIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("kova-no-icu-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / kova::libicu::kSoname) << "no library here\n";
  const auto program = dir / "kova-page-reader";
  std::ofstream(program) << "#!/bin/sh\nLD_LIBRARY_PATH='" << dir.string() << "' exec '" << KOVA_PAGE_READER << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  reader::use_program(program);
  const std::string said = std::string("the Unicode library could not be opened: cannot load ") + kova::libicu::kSoname;
  struct Case {
    const char* charset;
    std::string title;  // in the charset
    bool needs_icu;
  };
  const Case cases[] = {
      {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", true},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", true},
      {"iso-8859-1", "caf\xe9", false},  // windows-1252, a table of kova's own
      {"shift_jis", "\x93\xfa\x96\x7b", false},
      {"utf-8", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    FeedFetch fetch;
    ASSERT_TRUE(fetch.client.has_value());
    fetch.server.route("GET", "/feeds.example/a.rss",
                       testkit::Reply::text("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>t</title>"
                                            "<item><title>" + c.title + "</title><link>https://a.example/1</link></item>"
                                            "</channel></rss>",
                                            std::string("application/rss+xml; charset=") + c.charset));
    log::Capture capture;
    const auto read = fetch();
    if (c.needs_icu) {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().starts_with(said)) << read.error();
      const auto warned = capture.events("feed_unreadable");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].line.find(said), std::string::npos) << warned[0].line;
    } else {
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_EQ(read->size(), 1u);
      EXPECT_FALSE((*read)[0].headline.empty());
    }
  }
  reader::use_program(KOVA_PAGE_READER);
  std::filesystem::remove_all(dir);
}

// The process ended from outside in the middle of a read, each way a parser can end: that read
// has no answer, the next is read.
TEST(ReaderProcess, AProcessEndedMidReadCostsThatReadOnly) {
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  ASSERT_TRUE(reader::read_wire_text_through(long_article(), "https://wire.example/s", soon(), {}).has_value());
  for (int signal : {SIGKILL, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(signal);
    std::expected<void, reader::Failure> held;
    std::atomic<bool> done{false};
    std::thread reading([&] {
      held = reader::hold_through(std::chrono::steady_clock::now() + 60s, {});
      done = true;
    });
    // The process in the read, once it runs: where it had not taken the request in time (a loaded
    // machine), or was ended before it did, the read went on to a fresh process, which is ended too.
    std::vector<pid_t> ended;
    ASSERT_TRUE(wait_until(rt, [&] {
      if (done) return true;
      const auto now = reader::page_pool().reading();
      if (now.empty() || std::ranges::find(ended, now.front()) != ended.end()) return false;
      if (testkit::process_state(now.front()) != 'R') return false;
      if (::kill(now.front(), signal) == 0) ended.push_back(now.front());
      return false;
    }));
    reading.join();
    EXPECT_FALSE(ended.empty());
    EXPECT_LE(ended.size(), 2u);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), reader::Failure::Ended);
    EXPECT_TRUE(reader::read_wire_text_through(long_article(), "https://wire.example/s", soon(), {}).has_value());
  }
}

TEST(ReaderProcess, ItsClockAndItsCancellationEndIt) {
  // A read that does not answer in time is ended.
  const auto timed_out = reader::hold_through(std::chrono::steady_clock::now() + 300ms, {});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), reader::Failure::TimedOut);
  EXPECT_TRUE(reader::page_pool().reading().empty());
  async::CancellationToken token;
  std::expected<void, reader::Failure> held;
  std::thread reading([&] { held = reader::hold_through(std::chrono::steady_clock::now() + 60s, token); });
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  ASSERT_TRUE(wait_until(rt, [] { return !reader::page_pool().reading().empty(); }));
  const pid_t pid = reader::page_pool().reading().front();
  token.cancel();
  reading.join();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), reader::Failure::Cancelled);
  EXPECT_TRUE(wait_until(rt, [&] { return ::kill(pid, 0) != 0; }));
}

TEST(ReaderProcess, AProcessThatGrewIsEndedAfterItsAnswerOrAtItsLimit) {
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  ASSERT_TRUE(reader::hold_through(soon(), {}, {.spin = false}).has_value());
  ASSERT_FALSE(reader::page_pool().idle().empty());
  const pid_t grown = reader::page_pool().idle().back();
  // An ordinary read's memory is kept; this one's goes back with the process.
  ASSERT_TRUE(reader::hold_through(soon(), {}, {.spin = false, .keep_mib = 16}).has_value());
  EXPECT_EQ(reader::page_pool().idle().back(), grown);
  ASSERT_TRUE(reader::hold_through(soon(), {}, {.spin = false, .keep_mib = 128}).has_value());
  const auto idle = reader::page_pool().idle();
  EXPECT_EQ(std::find(idle.begin(), idle.end(), grown), idle.end());
  EXPECT_TRUE(wait_until(rt, [&] { return ::kill(grown, 0) != 0; }));
  EXPECT_TRUE(reader::read_wire_text_through(long_article(), "https://wire.example/s", soon(), {}).has_value());
  // Past the process's own limit the read ends it, and costs only that read.
  const auto past = reader::hold_through(soon(), {}, {.spin = false, .keep_mib = 600});
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), reader::Failure::Ended);
  EXPECT_TRUE(reader::read_wire_text_through(long_article(), "https://wire.example/s", soon(), {}).has_value());
}

TEST(ReaderProcess, ConfinedToItsChannel) {
  if (status_field(::getpid(), "Seccomp").empty()) GTEST_SKIP() << "this kernel has no system call filters";
  const auto report = reader::probe_through(soon());
  ASSERT_TRUE(report.has_value());
  const auto idle = reader::page_pool().idle();
  ASSERT_FALSE(idle.empty());
  const pid_t pid = idle.back();
  EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(status_field(pid, "Seccomp"), "2");
  // Its own filter, beside any this program runs under.
  EXPECT_GT(std::stoi("0" + status_field(pid, "Seccomp_filters")),
            std::stoi("0" + status_field(::getpid(), "Seccomp_filters")));
  EXPECT_EQ(report->socket_error, EPERM);
  EXPECT_EQ(report->open_error, EPERM);
  EXPECT_EQ(report->exec_error, EPERM);
  // Its input and output, two pipes, and nothing else.
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path()).string());
  }
  std::sort(fds.begin(), fds.end());
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_TRUE(fds[0].starts_with("0 pipe:")) << fds[0];
  EXPECT_TRUE(fds[1].starts_with("1 pipe:")) << fds[1];
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
  EXPECT_EQ(proc_file(pid, "environ"), "");
  EXPECT_NE(proc_file(pid, "limits").find("Max address space         536870912"), std::string::npos);
}

}  // namespace
}  // namespace kova::provider::news
