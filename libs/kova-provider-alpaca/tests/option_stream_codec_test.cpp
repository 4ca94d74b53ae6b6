// The option stream's pure pieces: client frames byte for byte, server frames of every shape
// (with the skipped entries and their log records), the contract-symbol check, the contract
// set's cap, quote rows and the reconnect schedule.
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "kova/log/log.hpp"
#include "kova/msgpack/msgpack.hpp"
#include "kova/provider/alpaca/option_stream.hpp"

namespace kova::provider::alpaca {
namespace {

using namespace std::chrono_literals;
using msgpack::Writer;

// Checks the option stream's codec and helper functions without opening a socket: each test feeds
// built input to a function and compares the result with a fixed expectation. Frames are put
// together with Writer, decode_option_frame turns them into ServerMessage values, and
// quote_from_message filters and converts such messages against a ContractSet. The symbol tests
// cover how that set is made from wanted texts. The tests keep no mutable state between them, so
// none depends on another having run.
constexpr const char* kCall = "SPY250117C00500000";

// Copies the text into a shared SecretBytes, the pointer form AuthAction takes; that pointer may
// also be null, which the encoder has to handle.
std::shared_ptr<const secret_store::SecretBytes> secret_of(std::string_view text) {
  return std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(text));
}

TEST(AlpacaStreamActions, EncodeAsMapsInKeyOrder) {
  auto auth = encode_client_action(ClientAction{AuthAction{"AKID", secret_of("s3cret")}});
  ASSERT_TRUE(auth);
  // The comparison is on raw bytes, so key order and map size are part of the expectation: a map
  // with the same pairs in another order would fail here.
  EXPECT_EQ(*auth, Writer()
                       .map_header(3)
                       .string("action").string("auth")
                       .string("key").string("AKID")
                       .string("secret").string("s3cret")
                       .take());
  auto subscribe = encode_client_action(ClientAction{ContractsAction{"subscribe", {kCall, "SPY250117P00500000"}}});
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(*subscribe, Writer()
                            .map_header(2)
                            .string("action").string("subscribe")
                            .string("quotes").array_header(2).string(kCall).string("SPY250117P00500000")
                            .take());
  // A null secret has to come back as an Internal error, with no frame produced.
  auto missing_secret = encode_client_action(ClientAction{AuthAction{"AKID", nullptr}});
  ASSERT_FALSE(missing_secret);
  EXPECT_EQ(missing_secret.error().kind, ProviderErrorKind::Internal);
}

// Leaves sizes, time, code and msg unset; callers add what they need. A price of nullopt means the
// field was absent, which is not the same input as 0.0.
ServerMessage quote_message(std::string symbol, std::optional<double> bid, std::optional<double> ask) {
  ServerMessage m;
  m.type = "q";
  m.symbol = std::move(symbol);
  m.bid_price = bid;
  m.ask_price = ask;
  return m;
}

TEST(AlpacaStreamFrames, DecodeEveryShape) {
  struct Case {
    const char* name;
    std::string frame;
    std::vector<ServerMessage> expected;
    // Number of entries in the frame that do not read. The frame as a whole still decodes.
    std::size_t skipped;
  };
  ServerMessage connected;
  connected.type = "success";
  connected.msg = "connected";
  ServerMessage refused;
  refused.type = "error";
  refused.code = 402;
  refused.msg = "auth failed";
  ServerMessage full = quote_message(kCall, 1.25, 1.3);
  // Written as an integer in the frame below and expected back as a double; the ask size travels
  // as a float.
  full.bid_size = 10;
  full.ask_size = 12.5;
  full.time = "2025-01-10T15:30:00.123456789Z";
  // Only the type is set: a nil under "S" or "bp" must leave the field unset, just as a missing
  // key does, and must not count as a wrong type.
  ServerMessage bare;
  bare.type = "q";

  // A message may also be an array read by position: type first, symbol fourth, bid fifth, with
  // nil holding the place of an unset field. The row with five elements ends after the bid, so the
  // ask stays unset. Wrong types are not converted: code 406.5 and the price text "1.5" each cost
  // their whole entry, giving four skipped entries in that row.
  const Case cases[] = {
      {"one map, not an array", Writer().map_header(2).string("T").string("success").string("msg").string("connected").take(),
       {connected}, 0},
      {"array of maps, other keys and nil ignored",
       Writer()
           .array_header(2)
           .map_header(4).string("T").string("error").string("code").integer(402).string("msg").string("auth failed")
           .string("extra").array_header(1).nil()
           .map_header(3).string("T").string("q").string("S").nil().string("bp").nil()
           .take(),
       {refused, bare}, 0},
      {"quote with every field, integers as numbers",
       Writer()
           .map_header(8).string("T").string("q").string("S").string(kCall).string("bp").float64(1.25)
           .string("ap").float64(1.3).string("bs").integer(10).string("as").float64(12.5)
           .string("t").string("2025-01-10T15:30:00.123456789Z").string("c").string("A")
           .take(),
       {full}, 0},
      {"a message in field order",
       Writer().array_header(1).array_header(5).string("q").nil().nil().string(kCall).float64(1.25).take(),
       {quote_message(kCall, 1.25, std::nullopt)}, 0},
      {"a text among maps is skipped",
       Writer().array_header(3).map_header(1).string("T").string("q").string("oops")
           .map_header(2).string("T").string("success").string("msg").string("connected").take(),
       {bare, connected}, 1},
      {"missing T, T not a text, code not whole, price a text",
       Writer()
           .array_header(4)
           .map_header(1).string("msg").string("x")
           .map_header(1).string("T").integer(1)
           .map_header(2).string("T").string("error").string("code").float64(406.5)
           .map_header(2).string("T").string("q").string("bp").string("1.5")
           .take(),
       {}, 4},
      {"an empty array", Writer().array_header(0).take(), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps records of earlier cases out of the count below.
    log::Capture capture;
    auto decoded = decode_option_frame(c.frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.expected);
    // One warning for the frame, with the count.
    const auto skipped = capture.events("alpaca_message_skipped");
    // The number of records does not follow the number of skipped entries: four bad entries still
    // give one record, with count=4.
    ASSERT_EQ(skipped.size(), c.skipped == 0 ? 0u : 1u);
    if (c.skipped > 0) {
      // The space after the number matters: without it, count=1 would also match count=10.
      EXPECT_NE(skipped[0].line.find("count=" + std::to_string(c.skipped) + " "), std::string::npos) << skipped[0].line;
    }
  }
}

TEST(AlpacaStreamFrames, SkippedEntriesNameTheirKeysOrTheirValue) {
  // This capture spans all three decodes of the test, so the events add up to 1, 2 and 3, and each
  // check looks at the newest index.
  log::Capture capture;
  auto decoded = decode_option_frame(Writer()
                                         .array_header(3)
                                         .map_header(1).string("T").string("q")
                                         .string("oops")
                                         .map_header(2).string("msg").string("x").string("S").integer(5)
                                         .take());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 1u);
  // One warning for the frame: the count, and the first entry's value and failure.
  const auto skipped = capture.events("alpaca_message_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::Warn);
  EXPECT_EQ(skipped[0].target, "kova.options");
  // An entry that is not a map is shown by its value, with inner quotes escaped. The second bad
  // entry adds to the count but its keys are not listed.
  EXPECT_EQ(skipped[0].line,
            R"(event=alpaca_message_skipped count=2 fields="non-map:\"oops\"" detail="not a map or an array")");

  // This map has two faults, no "T" and an integer under "S"; the record names the one about "S"
  // and lists the keys in frame order.
  auto keyed = decode_option_frame(Writer().array_header(1).map_header(2).string("msg").string("x").string("S").integer(5).take());
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->empty());
  const auto named = capture.events("alpaca_message_skipped");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[1].line, R"(event=alpaca_message_skipped count=1 fields=msg,S detail="S is not a text")");

  // However many entries of a frame do not read, one warning; the entry among them still reads.
  Writer many;
  // The header must equal what follows: 100,000 nils and one map. A nil standing as an entry is
  // skipped and counted, unlike a nil field value.
  many.array_header(100'001);
  for (int i = 0; i < 100'000; ++i) many.nil();
  many.map_header(1).string("T").string("q");
  auto noisy = decode_option_frame(many.take());
  ASSERT_TRUE(noisy);
  EXPECT_EQ(noisy->size(), 1u);
  const auto counted = capture.events("alpaca_message_skipped");
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_NE(counted[2].line.find("count=100000 "), std::string::npos) << counted[2].line;
}

TEST(AlpacaStreamFrames, BytesThatAreNotMessagePackFail) {
  // 0xc1 is a byte MessagePack never assigns, and 0x91 opens an array of one element, so repeating
  // it 1025 times nests 1025 levels around the integer 1.
  const std::string cases[] = {
      "",
      std::string(1, static_cast<char>(0xc1)),
      Writer().array_header(2).map_header(1).string("T").take(),  // cut short
      std::string(1025, static_cast<char>(0x91)) + "\x01",         // nested beyond 1024 levels
  };
  // Here the whole frame fails and no messages are returned, in contrast to a readable frame with
  // bad entries.
  for (const auto& bytes : cases) {
    auto decoded = decode_option_frame(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ProviderErrorKind::MalformedResponse);
    EXPECT_EQ(decoded.error().provider, ProviderId::Alpaca);
  }
  // 1024 levels are still read (the value inside is no message and is skipped).
  EXPECT_TRUE(decode_option_frame(std::string(1024, static_cast<char>(0x91)) + "\x01"));
}

TEST(AlpacaStreamSymbols, ValidateOccForm) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // The last 15 characters have a fixed shape: six digits, C or P, eight digits. What stands
  // before them is the root, one to nine characters, and it may itself end in a digit, as in
  // ABCDEFGH9, so the first digit does not mark where the root ends. Outer blanks are trimmed and
  // letters raised to upper case.
  const Case cases[] = {
      {"  spy250117c00500000 \t", "SPY250117C00500000"},
      {"A250117P00001000", "A250117P00001000"},                    // 16 characters, one-letter root
      {"BRK.B250117C00400000", "BRK.B250117C00400000"},            // a dot in the root
      {"ABCDEFGH9250117C00500000", "ABCDEFGH9250117C00500000"},    // 24 characters, nine-character root
      {"250117C00500000", std::nullopt},                           // 15 characters: no root
      {"ABCDEFGHIJ250117C00500000", std::nullopt},                 // ten-character root
      {"SPY250117X00500000", std::nullopt},                        // neither C nor P
      {"BRK-B250117C00400000", std::nullopt},                      // "-" in the root
      {"SPY25011AC00500000", std::nullopt},                        // a letter among the expiry digits
      {"SPY250117C0050000A", std::nullopt},                        // a letter among the strike digits
      {"SPY 250117C00500000", std::nullopt},                       // inner blank
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_occ_symbol(c.text), c.expected);
  }
}

// Padding to eight digits makes each text a valid contract and makes text order equal number
// order, which the checks on the set's first and last element rely on.
std::string codec_contract(int n) { return fmt::format("SPY250117C{:08d}", n); }

TEST(AlpacaStreamSymbols, ContractSetTakesTheFirstTwoHundredValidOnes) {
  WantedContracts wanted;
  wanted.push_back("not-a-contract");
  for (int i = 0; i < 250; ++i) wanted.push_back(codec_contract(i));
  // Lands after "not-a-contract" and contracts 0 to 3, so an invalid text also sits among the
  // valid ones.
  wanted.insert(wanted.begin() + 5, "BAD");
  auto set = stream_contract_set(wanted);
  ASSERT_EQ(set.size(), 200u);
  EXPECT_EQ(*set.begin(), codec_contract(0));
  // Had the two invalid texts used up places, the last contract would be number 197.
  EXPECT_EQ(*set.rbegin(), codec_contract(199));  // the invalid ones did not count toward 200

  // Repeats and case variants merge after validation, so the set can hold fewer than the limit.
  EXPECT_EQ(collect_stream_contracts({codec_contract(2), " spy250117c00000002", codec_contract(1)}, 2),
            (ContractSet{codec_contract(2)}));
  EXPECT_TRUE(stream_contract_set({}).empty());
}

TEST(AlpacaStreamQuotes, RowsFromQuoteMessages) {
  const ContractSet subscribed{kCall};
  {
    // The symbol is normalised before the lookup in the subscribed set. The zero bid and the
    // infinite size become empty fields, and the ask alone keeps the quote.
    ServerMessage m = quote_message(" spy250117c00500000", 0.0, 1.05);
    m.bid_size = std::numeric_limits<double>::infinity();
    m.ask_size = 3;
    m.time = "2025-01-10T15:30:00Z";
    auto q = quote_from_message(m, subscribed, AlpacaOptionFeed::Indicative);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->occ_symbol, kCall);
    EXPECT_FALSE(q->bid);
    EXPECT_EQ(q->ask->to_string(), "1.05");
    EXPECT_FALSE(q->bid_size);
    EXPECT_EQ(q->ask_size->to_string(), "3");
    EXPECT_EQ(q->provider, ProviderId::Alpaca);
    // Comes from the feed argument; nothing in the message says it.
    EXPECT_TRUE(q->indicative);
    EXPECT_FALSE(q->delayed);
    EXPECT_EQ(timetext::format_rfc3339(*q->observed_at), "2025-01-10T15:30:00Z");
  }
  {
    ServerMessage m = quote_message(kCall, 0.1, std::nullopt);
    // A time that does not parse empties observed_at but does not drop the quote.
    m.time = "yesterday";
    auto q = quote_from_message(m, subscribed, AlpacaOptionFeed::Opra);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->bid->to_string(), "0.1");  // the shortest text of the double, not its binary expansion
    EXPECT_FALSE(q->ask);
    EXPECT_FALSE(q->indicative);
    EXPECT_FALSE(q->observed_at);
  }
  struct Dropped {
    const char* name;
    ServerMessage message;
  };
  ServerMessage no_symbol = quote_message(kCall, 1.0, 1.1);
  no_symbol.symbol.reset();
  ServerMessage not_quote = quote_message(kCall, 1.0, 1.1);
  not_quote.type = "t";
  // A quote needs at least one usable price and a subscribed, valid symbol. For example, 1e300
  // cannot be held by the decimal, so it counts as no bid, and with no ask nothing is left.
  const Dropped dropped[] = {
      {"bid 0 and no ask", quote_message(kCall, 0.0, std::nullopt)},
      {"negative and NaN", quote_message(kCall, -1.0, std::nan(""))},
      {"not subscribed", quote_message("SPY250117P00500000", 1.0, 1.1)},
      {"not a contract", quote_message("SPY", 1.0, 1.1)},
      {"no symbol", no_symbol},
      {"not a quote", not_quote},
      {"beyond the decimal's range", quote_message(kCall, 1e300, std::nullopt)},
  };
  for (const auto& d : dropped) {
    SCOPED_TRACE(d.name);
    EXPECT_FALSE(quote_from_message(d.message, subscribed, AlpacaOptionFeed::Opra));
  }
}

TEST(AlpacaStreamSchedule, ReconnectDelaysDoubleToThirtySecondsWithJitter) {
  struct Case {
    std::uint32_t attempt;
    std::chrono::milliseconds base;
  };
  // The base is 500 ms times two to the attempt, capped at 30 s: attempt 5 gives 16 s, and attempt
  // 6 would give 32 s, so the cap applies. The two largest attempts check that the doubling does
  // not overflow.
  const Case cases[] = {{0, 500ms}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {40, 30s},
                        {std::numeric_limits<std::uint32_t>::max(), 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(reconnect_base_delay(c.attempt), c.base);
    // The jitter varies between calls, so the range is sampled repeatedly. It is only added, up to
    // 249 ms, so a wait is never shorter than its base.
    for (int i = 0; i < 50; ++i) {
      const auto d = reconnect_delay(c.attempt);
      EXPECT_GE(d, c.base);
      EXPECT_LE(d, c.base + 249ms);
    }
  }
}

TEST(AlpacaStreamSchedule, ErrorCodesClassify) {
  struct Case {
    std::optional<std::int64_t> code;
    ProviderErrorKind kind;
  };
  // The kind decides what the feed does next: Unauthorized ends it for good, the other kinds lead
  // to a retry. Codes outside the two named groups, and a missing code, fall back to Unavailable.
  const Case cases[] = {
      {401, ProviderErrorKind::Unauthorized}, {402, ProviderErrorKind::Unauthorized},
      {408, ProviderErrorKind::Unauthorized}, {409, ProviderErrorKind::Unauthorized},
      {406, ProviderErrorKind::RateLimited},  {407, ProviderErrorKind::RateLimited},
      {400, ProviderErrorKind::Unavailable},  {500, ProviderErrorKind::Unavailable},
      {std::nullopt, ProviderErrorKind::Unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(error_kind_for_code(c.code), c.kind);
}

TEST(AlpacaStreamConfig, UrlCarriesTheFeedWord) {
  // The base address is given without a trailing slash; the version path and the feed word are
  // appended to it.
  auto opra = option_stream_config("AKID", "secret", AlpacaOptionFeed::Opra, "wss://stream.example");
  EXPECT_EQ(opra.url, "wss://stream.example/v1beta1/opra");
  EXPECT_EQ(opra.secret->view(), "secret");
  EXPECT_EQ(option_stream_config("k", "s", AlpacaOptionFeed::Indicative, "ws://127.0.0.1:9").url,
            "ws://127.0.0.1:9/v1beta1/indicative");
}

}  // namespace
}  // namespace kova::provider::alpaca
