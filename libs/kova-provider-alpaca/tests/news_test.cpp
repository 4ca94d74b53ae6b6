// The news stream's frames, messages and items.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/foreign_addresses.hpp"

namespace kova::provider::alpaca {
namespace {

TEST(NewsStreamClientSettings, UrlAndSecret) {
  // The base is given without a path; the client adds the path of the news stream itself.
  const NewsStreamClient client("key-id", "s3cret", "wss://stream.example");
  EXPECT_EQ(client.url, "wss://stream.example/v1beta1/news");
  EXPECT_EQ(client.key_id, "key-id");
  EXPECT_EQ(client.secret->view(), "s3cret");
}

TEST(NewsFramePayload, DataFramesGiveBytesClosesAreUnavailable) {
  EXPECT_EQ(news::frame_payload(ws::Message{ws::MessageKind::Text, "[1]"}).value(), "[1]");
  EXPECT_EQ(news::frame_payload(ws::Message{ws::MessageKind::Binary, "{}"}).value(), "{}");
  // A closed socket, an I/O fault and a timeout all become the same provider error, so callers
  // need not tell them apart.
  for (auto kind : {ws::ErrorKind::Closed, ws::ErrorKind::Io, ws::ErrorKind::TimedOut}) {
    auto closed = news::frame_payload(std::unexpected(ws::Error{kind, {}, 1000, {}, true}));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, ProviderErrorKind::Unavailable);
    EXPECT_EQ(closed.error().provider, ProviderId::Alpaca);
  }
}

TEST(DecodeNewsFrame, ArraysObjectsAndSkippedElements) {
  log::Capture capture;
  // Five elements, of which three read: the success, the story and the error. The one without a
  // type and the one whose headline is a number are skipped, without losing their neighbours.
  auto messages = news::decode_news_frame(
      R"([{"T":"success","msg":"connected"},{"T":"n","id":24918784,"headline":"Apple rises","summary":null,)"
      R"("symbols":["aapl"," msft "],"created_at":"2024-01-02T04:04:05+01:00","unknown":{"x":[1]}},)"
      R"({"msg":"no type"},{"T":"n","headline":7},{"T":"error","code":406,"msg":"connection limit exceeded"}])");
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].type, "success");
  EXPECT_EQ((*messages)[0].msg, "connected");
  // A null summary counts as absent on the stream, whereas the REST reader fails the whole body
  // for it.
  EXPECT_EQ((*messages)[1].summary, std::nullopt);
  EXPECT_EQ((*messages)[1].id, 24918784);
  EXPECT_EQ((*messages)[2].code, 406);
  // One warning for the frame, with the count and the first failure.
  const auto skipped = capture.events("alpaca_news_message_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].target, "kova.news");
  EXPECT_NE(skipped[0].line.find("count=2 detail="), std::string::npos) << skipped[0].line;
  // The element without `T` comes before the one with the bad headline, so the detail must speak
  // of `T`.
  EXPECT_NE(skipped[0].line.find("`T`"), std::string::npos) << skipped[0].line;

  // A bare object is treated as a list of one message, so callers handle a single form.
  auto single = news::decode_news_frame(R"({"T":"subscription","news":["*"]})");
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].type, "subscription");
  EXPECT_TRUE(news::decode_news_frame("[]").value().empty());

  auto bad = news::decode_news_frame("not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ProviderErrorKind::MalformedResponse);
}

// However many elements of a frame do not read, the frame gives one warning with their count,
// and the message among them still reads. A frame that is not JSON as a whole gives nothing,
// not even the messages before its fault.
TEST(DecodeNewsFrame, ElementsThatDoNotReadAreCountedInOneWarning) {
  constexpr const char* kStory = R"({"T":"n","headline":"After the noise"})";
  // Puts a comma after each copy and the story last, so the frame stays valid JSON: many("1", 2)
  // gives [1,1,story]. With the story at the end, reading it proves that the bad elements did not
  // stop the decoder.
  const auto many = [&](std::string_view element, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out.append(element).push_back(',');
    return out + kStory + "]";
  };
  struct Case {
    std::string frame;
    std::size_t skipped;
  };
  // Four ways for an element not to read: no object at all, no type, a headline of the wrong type,
  // and symbols given as a string instead of a list. The large counts show that the log does not
  // grow with the frame.
  const Case cases[] = {
      {many("1", 200'000), 200'000},
      {many("{}", 100'000), 100'000},
      {many(R"({"T":"n","headline":[1,2,3]})", 10'000), 10'000},
      {many(R"({"T":"n","symbols":"AAPL"})", 3), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipped);
    // A new capture for each case, so the single warning counted below belongs to this frame
    // alone.
    log::Capture capture;
    auto messages = news::decode_news_frame(c.frame);
    ASSERT_TRUE(messages.has_value());
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0].headline, "After the noise");
    const auto skipped = capture.events("alpaca_news_message_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    // The blank after the number is part of the search: without it, count=3 would also match
    // count=30.
    EXPECT_NE(skipped[0].line.find("count=" + std::to_string(c.skipped) + " "), std::string::npos) << skipped[0].line;
  }

  log::Capture capture;
  // An array that never closes, a second value after the array, and a brace too many. Each starts
  // with a message that would read on its own.
  for (const char* broken : {R"([{"T":"n","headline":"a"},1)", R"([{"T":"n","headline":"a"}] [])",
                             R"({"T":"n","headline":"a"}})"}) {
    SCOPED_TRACE(broken);
    // The fault has to surface on opening, before a single message can be taken from the reader.
    auto reader = news::NewsFrameReader::open(broken);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind, ProviderErrorKind::MalformedResponse);
  }
  // Broken frames are reported by the returned error and don't count as skipped elements.
  EXPECT_TRUE(capture.events("alpaca_news_message_skipped").empty());
}

TEST(NewsHandshake, ARefusalCarriesTheKindAndRetryMarkOfItsCode) {
  struct Case {
    std::optional<int> code;
    ProviderErrorKind kind;
    bool retryable;
  };
  // The codes must not be taken for HTTP statuses: 403 is a passing fault worth a retry here,
  // while 401, 402, 408 and 409 are final. A code outside the 401 to 409 group, or none at all,
  // falls back to Unavailable with a retry.
  const Case cases[] = {
      {401, ProviderErrorKind::Unauthorized, false}, {402, ProviderErrorKind::Unauthorized, false},
      {403, ProviderErrorKind::Unavailable, true},   {404, ProviderErrorKind::Unavailable, true},
      {405, ProviderErrorKind::Unavailable, true},   {406, ProviderErrorKind::RateLimited, true},
      {407, ProviderErrorKind::RateLimited, true},   {408, ProviderErrorKind::Unauthorized, false},
      {409, ProviderErrorKind::Unauthorized, false}, {500, ProviderErrorKind::Unavailable, true},
      {std::nullopt, ProviderErrorKind::Unavailable, true},
  };
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "no code");
    testkit::FakeServer server;
    // Spliced into the greeting with its leading comma, so that no code leaves the JSON valid.
    // Code 406 gives {"T":"error","code":406,"msg":"no"}.
    const std::string code = c.code ? R"(,"code":)" + std::to_string(*c.code) : "";
    server.websocket("/v1beta1/news",
                     testkit::WsRoute{{{testkit::FrameKind::Text, R"([{"T":"error")" + code + R"(,"msg":"no"}])"}},
                                      [](const testkit::Frame&) { return std::vector<testkit::Frame>{}; }});
    // The URL is a by-value parameter, so the coroutine's frame owns it and needs nothing from the
    // loop once it is running.
    auto answer = runtime.block_on([](std::string url) -> async::Task<ProviderResult<void>> {
      ws::Options options;  // named: a braced temporary in the co_await is destroyed twice by GCC 12
      options.url = std::move(url);
      auto connecting = ws::Connection::connect(std::move(options));
      auto socket = co_await std::move(connecting);
      // Internal is a kind the table doesn't contain, so a failed connection can't pass for one of
      // the expected refusals.
      if (!socket) co_return std::unexpected(ProviderError{true, ProviderId::Alpaca, ProviderErrorKind::Internal});
      // The handshake waits for "connected", but the server's greeting is the error, so the
      // refusal comes back in place of the welcome.
      co_return co_await news::handshake(*socket, "connected");
    }(server.ws_url() + "/v1beta1/news"));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().kind, c.kind);
    EXPECT_EQ(answer->error().retryable, c.retryable);
    EXPECT_EQ(answer->error().provider, ProviderId::Alpaca);
  }
}

TEST(NewsToItem, ALinkThatIsNoWebAddressIsLeftOut) {
  // A refused link costs the item its link and nothing more: the story with its headline is still
  // delivered.
  for (const auto& a : testkit::every_refused_address()) {
    SCOPED_TRACE(a.read);
    const NewsMessage m{.type = "n", .headline = "Apple rises", .url = std::string(a.read)};
    const auto item = news::to_news_item(m);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->headline, "Apple rises");
    EXPECT_EQ(item->url, std::nullopt);
  }
}

TEST(NewsToItem, MapsAMessage) {
  // Each field shows one rule. The headline is trimmed, a blank summary becomes absent, symbols
  // are trimmed and upper-cased with blank ones dropped, and the time moves to UTC: 04:04:05 at
  // +01:00 is 03:04:05.
  NewsMessage m{.type = "n",
                .headline = "  Apple rises \n",
                .summary = "  ",
                .created_at = "2024-01-02T04:04:05+01:00",
                .updated_at = "2024-01-03T00:00:00Z",
                .url = "https://news.example/a",
                .content = "<p>Body</p>",
                .symbols = std::vector<std::string>{"aapl", " ", " brk.b "},
                .source = ""};
  auto item = news::to_news_item(m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, (AlpacaNewsItem{.headline = "Apple rises",
                                   .source = "Alpaca",
                                   .symbols = {"AAPL", "BRK.B"},
                                   .published_at = "2024-01-02T03:04:05+00:00",
                                   .summary = std::nullopt,
                                   .content = "<p>Body</p>",
                                   .url = "https://news.example/a"}));

  // An unreadable creation time falls back to the update time. With that gone as well, the item is
  // still given, so a story is not lost for want of a date.
  m.created_at = "yesterday";
  EXPECT_EQ(news::to_news_item(m)->published_at, "2024-01-03T00:00:00+00:00");
  m.updated_at.reset();
  EXPECT_EQ(news::to_news_item(m)->published_at, "");
  m.source = "  ";
  EXPECT_EQ(news::to_news_item(m)->source, "  ");  // a source of blanks stays as received
  // The headline is the one text an item can't do without: blanks alone trim to nothing, and no
  // item is made.
  m.headline = "   ";
  EXPECT_FALSE(news::to_news_item(m).has_value());
  // Restored first, so that the type alone is the reason for the refusal that follows.
  m.headline = "Fine";
  m.type = "error";
  EXPECT_FALSE(news::to_news_item(m).has_value());
}

}  // namespace
}  // namespace kova::provider::alpaca
