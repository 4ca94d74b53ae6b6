// Stream frames, ticks, refusals, connection sentences, delays and symbol sets.
#include <gtest/gtest.h>

#include "kova/provider/lse/realtime/messages.hpp"
#include "test_support.hpp"

namespace kova::provider::lse::realtime {
namespace {

using test::parse;
using namespace std::chrono;

// The text protocol of the price stream is checked in both directions without a connection.
// Outgoing frames are compared as exact strings, so key order and spacing count. Incoming ticks
// are either read completely or refused with one retryable error, while error frames yield both a
// kind for the program and a sentence for the user. Reconnect delays and symbol sets are covered
// too, as plain functions.
TEST(LseStreamMessages, ClientFramesAreCompactWithActionFirst) {
  EXPECT_EQ(auth_frame("k\"1"), R"({"action":"auth","api_key":"k\"1"})");
  EXPECT_EQ(list_symbols_frame(), R"({"action":"list_symbols"})");
  EXPECT_EQ(subscribe_frame("AAPL"), R"({"action":"subscribe","symbol":"AAPL"})");
  EXPECT_EQ(unsubscribe_frame("AAPL"), R"({"action":"unsubscribe","symbol":"AAPL"})");
  EXPECT_EQ(ping_frame(), R"({"action":"ping"})");
}

TEST(LseStreamMessages, TicksReadEveryFieldOrFail) {
  auto tick = parse_tick(parse(R"({"type":"tick","symbol":" msft ","ts":1700000000,"price":"415.10"})"));
  ASSERT_TRUE(tick);
  // Symbols are trimmed and put in upper case.
  EXPECT_EQ(tick->symbol, "MSFT");
  EXPECT_EQ(tick->ts, timetext::Instant(sys_days(2023y / 11 / 14) + 22h + 13min + 20s));
  // The price keeps its trailing zero, so the quoted text is read as a decimal and not through a
  // double.
  EXPECT_EQ(tick->price.to_string(), "415.10");
  EXPECT_FALSE(tick->bid);
  auto full = parse_tick(parse(R"({"symbol":"caf\u00e9","ts":"2024-03-01","price":101.25,"bid":null,"ask":"101.3","volume":"1e3"})"));
  ASSERT_TRUE(full);
  // Upper-casing touches ASCII letters and leaves the accented one alone.
  EXPECT_EQ(full->symbol, "CAF\u00e9");
  EXPECT_EQ(full->price.to_string(), "101.25");
  // A null bid counts as absent, whereas a null price fails the tick, as the list below shows.
  EXPECT_FALSE(full->bid);
  EXPECT_EQ(full->volume->to_string(), "1000");
  // One bad field refuses the whole tick, even an optional one: a bid of "abc" is not treated as
  // missing. A time in digits must be a bare whole number, so the quoted and the fractional forms
  // both fail.
  const char* refused[] = {
      R"({"ts":1,"price":1})",
      R"({"symbol":"  ","ts":1,"price":1})",
      R"({"symbol":"A","ts":"1700000000","price":1})",
      R"({"symbol":"A","ts":1700000000.5,"price":1})",
      R"({"symbol":"A","ts":1,"price":null})",
      R"({"symbol":"A","ts":1,"price":true})",
      R"({"symbol":"A","ts":1,"price":1,"bid":"abc"})",
      R"({"symbol":"A","ts":1,"price":1,"volume":[]})",
  };
  for (const char* json : refused) {
    SCOPED_TRACE(json);
    auto t = parse_tick(parse(json));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (ProviderError{true, ProviderId::LondonStrategicEdge, ProviderErrorKind::MalformedResponse}));
  }
}

TEST(LseStreamMessages, ErrorFramesAndTheirSentences) {
  struct Case {
    const char* json;
    ProviderErrorKind kind;
    bool retryable;
    const char* text;
  };
  // Codes match exactly, case included: "invalid_key" falls through to the retryable default. A
  // known code has a fixed sentence and ignores the server's message ("nope" never shows).
  // Otherwise the trimmed message is appended, and a blank one leaves the plain sentence. The
  // numeric 401 is no code either.
  const Case cases[] = {
      {R"({"type":"error","code":"INVALID_KEY","message":"nope"})", ProviderErrorKind::Unauthorized, false,
       "The price server rejected the LSE API key. Check it in the KEYS widget."},
      {R"({"type":"error","code":"QUOTA_EXCEEDED"})", ProviderErrorKind::Unauthorized, false,
       "The LSE API key has used up its quota, so the price server refused the stream."},
      {R"({"type":"error","code":"MISSING_KEY"})", ProviderErrorKind::Unauthorized, false,
       "No LSE API key was sent to the price server. Add one in the KEYS widget."},
      {R"({"type":"error","code":"invalid_key","message":" busy "})", ProviderErrorKind::Unavailable, true,
       "The price server refused the stream: busy"},
      {R"({"type":"error","message":"   "})", ProviderErrorKind::Unavailable, true, "The price server refused the stream."},
      {R"({"type":"error","code":401})", ProviderErrorKind::Unavailable, true, "The price server refused the stream."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto frame = parse(c.json);
    // Both functions read the same frame, so the kind and the sentence can't drift apart
    // unnoticed.
    EXPECT_EQ(classify_error_code(frame), (ProviderError{c.retryable, ProviderId::LondonStrategicEdge, c.kind}));
    EXPECT_EQ(refusal_text(frame), c.text);
  }
}

TEST(LseStreamMessages, ConnectionFailureSentences) {
  // Matching ignores case, and expiry is tested ahead of the general certificate failure, which
  // this text would also fit.
  EXPECT_EQ(connect_failure_text("TLS: Certificate has EXPIRED"),
            "The price server's security certificate has expired, so the encrypted connection is refused. The data "
            "provider has to renew it \u2014 or this computer's clock is wrong.");
  EXPECT_EQ(connect_failure_text("certificate verify failed"),
            "The price server's security certificate could not be verified, so the encrypted connection is refused "
            "(certificate verify failed).");
  EXPECT_EQ(connect_failure_text("lookup: No Such Host"),
            "The price server's address could not be looked up. Check this computer's network connection.");
  // Resolvers word the same failure differently, so two phrasings lead to one sentence.
  EXPECT_EQ(connect_failure_text("websocket connection failed: Host not found (authoritative)"),
            "The price server's address could not be looked up. Check this computer's network connection.");
  // An unrecognised cause is quoted as it came.
  EXPECT_EQ(connect_failure_text("Connection refused"), "The price server could not be reached (Connection refused).");
}

TEST(LseStreamMessages, ReconnectDelaysGrowToThirtySeconds) {
  struct Case {
    std::uint32_t attempt;
    milliseconds base;
  };
  // The base doubles from 1 s: attempt 5 gives 16 s, and attempt 6 would give 32 s but is held at
  // 30 s. Attempt 0 counts as 1. The largest attempt number guards against the doubling
  // overflowing.
  const Case cases[] = {{0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {UINT32_MAX, 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    // The delay may vary from call to call, so the bounds are tried 50 times. The extra of up to
    // 250 ms comes on top of the cap, so 30.25 s is the longest wait.
    for (int i = 0; i < 50; ++i) {
      const auto d = reconnect_delay(c.attempt);
      EXPECT_GE(d, c.base);
      EXPECT_LE(d, c.base + 250ms);
    }
  }
}

TEST(LseStreamMessages, SymbolSetsAndTheirText) {
  std::vector<domain::RealtimeInstrument> demand(3);
  demand[0].provider_symbol = "aapl";
  demand[1].provider_symbol = "AAPL ";
  demand[2].provider_symbol = " ";
  // "aapl" and "AAPL " fold into one entry, while the blank symbol is trimmed to nothing and stays
  // in the set.
  EXPECT_EQ(symbol_set(demand), (SymbolSet{"AAPL", ""}));
  // The text comes out sorted whatever order the symbols are given in, so equal sets give equal
  // text.
  EXPECT_EQ(join_symbols({"MSFT", "AAPL", "BRK.B"}), "AAPL,BRK.B,MSFT");
  EXPECT_EQ(join_symbols({}), "");
  // A type that is not a string, or a frame that is not an object, has no type.
  EXPECT_FALSE(frame_type(parse(R"({"type":1})")));
  EXPECT_FALSE(frame_type(parse(R"([1])")));
  EXPECT_EQ(frame_type(parse(R"({"type":"tick"})")), "tick");
}

}  // namespace
}  // namespace kova::provider::lse::realtime
