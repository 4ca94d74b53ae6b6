// Spark quotes of the market map: reading one answer, and the batches against the fake
// (sizes, encoding, failures, the two warnings, cancellation).
#include <atomic>

#include <gtest/gtest.h>

#include "imap_fixtures.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::imap {
namespace {

using testing::YahooFake;
using testkit::Reply;

// Checks two things: how one spark answer becomes quotes, and how a list of symbols is fetched in
// batches. The pure cases hand JSON text to the parser and compare figures as text. The batch
// cases run the real fetch against a local fake server, then look at the requests it recorded, the
// map it returned and the log lines it left. The handlers read the symbols back out of the query
// and build their answer from them, so the result also proves that encoding and decoding agree. A
// route has to be set before the fetch that depends on it.
SparkQuotes parse_quotes(std::string_view text) { return parse_spark_quotes(kova::json::parse(text).value()); }

// Joins last, previous close, change and percent in that order, the same order as the want strings
// in the case table. Comparing text also pins the printed form: a close of "1,234.50" has to come
// out as 1234.5, without the trailing zero.
std::string figures(const SparkQuote& q) {
  return q.last.to_plain_string() + " " + q.previous_close.to_plain_string() + " " + q.change.to_plain_string() + " " +
         q.change_percent.to_plain_string();
}

TEST(SparkAnswer, OneSymbolPerMember) {
  struct Case {
    std::string name;
    std::string body;  // the symbol's object
    std::string want;  // last previous change percent, or "-" for no quote
  };
  // Where the closes decide, the last two positive ones are used: 102.25 - 101.5 = 0.75, and 0.75
  // / 101.5 is 0.7389 percent. With a single close of 50 it serves as its own previous close, so
  // change and percent are 0.
  const Case cases[] = {
      {"previous close stated", R"({"close":[null,101.5,null,102.25],"previousClose":100})", "102.25 100 2.25 2.25"},
      {"null previousClose: the closes decide, chartPreviousClose ignored",
       R"({"close":[null,101.5,null,102.25],"previousClose":null,"chartPreviousClose":100})",
       "102.25 101.5 0.75 0.7389"},
      {"no previousClose: chartPreviousClose", R"({"close":[101.5,102.25],"chartPreviousClose":100})",
       "102.25 100 2.25 2.25"},
      {"zero previousClose: the closes decide", R"({"close":[101.5,102.25],"previousClose":0})",
       "102.25 101.5 0.75 0.7389"},
      {"one close, nothing else", R"({"close":[50]})", "50 50 0 0"},
      {"string close with separators", R"({"close":["1,234.50"],"previousClose":"1,200"})",
       "1234.5 1200 34.5 2.875"},
      {"exponent form", R"({"close":[1.5e2],"previousClose":1e2})", "150 100 50 50"},
      {"negative and zero closes skipped", R"({"close":[-1,0,"x",10],"previousClose":8})", "10 8 2 25"},
      {"no positive close", R"({"close":[null,0,-3]})", "-"},
      {"close is not an array", R"({"close":5})", "-"},
      {"no close", R"({"previousClose":5})", "-"},
  };
  for (const auto& c : cases) {
    // The body is only the symbol's object, so it is wrapped under one key here.
    const auto quotes = parse_quotes("{\"AAA\":" + c.body + "}");
    if (c.want == "-") {
      // A symbol without a positive close is left out of the map; it does not appear with zero
      // figures.
      EXPECT_TRUE(quotes.empty()) << c.name;
      continue;
    }
    // Stops the test before at() would throw on a missing key.
    ASSERT_EQ(quotes.size(), 1u) << c.name;
    EXPECT_EQ(figures(quotes.at("AAA")), c.want) << c.name;
  }
}

TEST(SparkAnswer, RoundingKeysAndShapes) {
  // Ties go to the even digit: 0.00005 -> 0, 0.00015 -> 0.0002.
  auto q = parse_quotes(R"({"A":{"close":[10.00005],"previousClose":10},"B":{"close":[10.00015],"previousClose":10}})");
  EXPECT_TRUE(q.at("A").change.is_zero());
  EXPECT_EQ(q.at("B").change.to_plain_string(), "0.0002");
  EXPECT_EQ(q.at("A").last.to_plain_string(), "10");
  // The percentage is of the rounded change over the unrounded previous close.
  q = parse_quotes(R"({"C":{"close":[3.00004],"previousClose":2.99996}})");
  // Both prices print as 3 because they round to four places. The change 0.00008 rounds to 0.0001,
  // and 0.0001 / 2.99996 gives 0.0033 percent; dividing the unrounded change would give 0.0027.
  EXPECT_EQ(figures(q.at("C")), "3 3 0.0001 0.0033");

  // Keys are normalized on the way in: BRK-B is stored with a dot, x in upper case, and the caret
  // of an index symbol stays. The number under "bad" is no object and yields no quote.
  q = parse_quotes(R"({"BRK-B":{"close":[400]},"^GSPC":{"close":[5000]},"x":{"close":[1]},"X":{"close":[2]},"bad":3})");
  EXPECT_TRUE(q.contains("BRK.B"));
  EXPECT_TRUE(q.contains("^GSPC"));
  EXPECT_EQ(q.at("X").last.to_plain_string(), "1");  // "x" sorts after "X": it replaces it
  // Five keys came in; "bad" is skipped and the two spellings of X share one entry.
  EXPECT_EQ(q.size(), 3u);
  // Valid JSON that is not an object gives an empty map, not an error.
  EXPECT_TRUE(parse_quotes("[1,2]").empty());
  EXPECT_TRUE(parse_quotes("7").empty());
}

// Splits the query at each & and returns the value still percent-encoded. Matching on the key with
// its "=" keeps a longer key with the same beginning from being taken. A missing key and an empty
// value both give an empty string.
std::string query_value(const std::string& query, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::size_t at = 0;
  while (at < query.size()) {
    // find returns npos for the last pair; min turns that into the end of the text.
    const auto end = std::min(query.find('&', at), query.size());
    const auto pair = query.substr(at, end - at);
    if (pair.starts_with(prefix)) return pair.substr(prefix.size());
    at = end + 1;
  }
  return {};
}

// Decodes first and splits afterwards, because the commas themselves arrive encoded: "MMM%2CGOOGL"
// becomes "MMM,GOOGL" and then two symbols.
std::vector<std::string> decoded_symbols(const testkit::RecordedRequest& r) {
  std::string value = query_value(r.query, "symbols");
  std::string decoded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
      // Skips the two hex digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      decoded.push_back(value[i]);
    }
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  // With <= an empty text still gives one empty symbol, so the list is not empty and front() can
  // be called on it.
  while (at <= decoded.size()) {
    const auto end = std::min(decoded.find(',', at), decoded.size());
    out.push_back(decoded.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Answers every symbol of a batch with previous 100 and last 101.
Reply answer_all(const testkit::RecordedRequest& r) {
  std::vector<fixtures::SparkLine> lines;
  for (const auto& s : decoded_symbols(r)) lines.push_back({s, "100", "101"});
  return Reply::json(fixtures::spark_answer(lines));
}

// The symbols are all different, so a complete fetch of n symbols gives a map of exactly n quotes.
std::vector<std::string> made_up_symbols(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fixtures::ticker(i));
  return out;
}

class SparkBatches : public ::testing::Test {
 protected:
  SparkBatches() { kova::log::set_level(kova::log::Level::Info); }
  http::Client client() { return clients::build_client(clients::market_map(), fake.environment()).value(); }
  // Runs the fetch to its end and returns its result. An empty host stands for the fake's own
  // address, which is known only once the server exists and so is filled in here.
  ProviderResult<SparkQuotes> fetch(std::vector<std::string> list, std::string host = {},
                                    async::CancellationToken token = {}) {
    if (host.empty()) host = fake.server().base_url();
    return fake.run(fetch_spark_quotes(client(), host, std::move(list), token));
  }
  // Returns what has been recorded since the fixture was built, so counts add up over several
  // fetches in one test.
  std::vector<testkit::RecordedRequest> spark_requests() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : fake.server().requests()) {
      if (r.path == "/v8/finance/spark") out.push_back(r);
    }
    return out;
  }

  // Declared before the fake, so it is built first and destroyed last; what the fake logs while it
  // is torn down still falls within the capture's life.
  kova::log::Capture capture;
  YahooFake fake;
};

TEST_F(SparkBatches, TwentyPerRequestWithTheQueryInOrder) {
  fake.server().route("GET", "/v8/finance/spark", testkit::Handler(answer_all));
  // An empty list returns an empty map and sends no request.
  EXPECT_TRUE(fetch({})->empty());
  EXPECT_TRUE(spark_requests().empty());

  ASSERT_EQ(fetch(made_up_symbols(20))->size(), 20u);
  EXPECT_EQ(spark_requests().size(), 1u);

  // The 21st symbol is what opens a second batch.
  auto list = made_up_symbols(20);
  list.push_back("^GSPC");
  const auto quotes = fetch(list);
  ASSERT_EQ(quotes->size(), 21u);
  EXPECT_EQ(figures(quotes->at("^GSPC")), "101 100 1 1");
  // Entry 0 belongs to the fetch of 20 above. The two batches of this fetch may arrive in either
  // order, so they are told apart by size below.
  const auto requests = spark_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(decoded_symbols(requests[2]).size() + decoded_symbols(requests[1]).size(), 21u);
  const auto& last = decoded_symbols(requests[1]).size() == 1 ? requests[1] : requests[2];
  EXPECT_EQ(last.query, "symbols=%5EGSPC&range=1d&interval=5m&indicators=close");
  const auto& full = decoded_symbols(requests[1]).size() == 1 ? requests[2] : requests[1];
  EXPECT_TRUE(full.query.starts_with("symbols=MMM%2CGOOGL%2CAXP%2C")) << full.query;
  EXPECT_EQ(full.header("Cookie"), std::nullopt);
  // A fetch in which each batch succeeds leaves no log line.
  EXPECT_TRUE(capture.lines("kova.yfinance").empty());
}

TEST_F(SparkBatches, FailedBatchesOnlyLoseTheirSymbols) {
  // The batch holding S045 is refused with 429, the one holding S065 answers text.
  fake.server().route("GET", "/v8/finance/spark", testkit::Handler([](const testkit::RecordedRequest& r) {
                        const auto list = decoded_symbols(r);
                        if (std::find(list.begin(), list.end(), "S045") != list.end()) return Reply::status_only(429);
                        if (std::find(list.begin(), list.end(), "S065") != list.end()) return Reply::json("{} trailing");
                        // An array is valid JSON, so this batch counts as answered with no quotes,
                        // not as failed.
                        if (std::find(list.begin(), list.end(), "S085") != list.end()) return Reply::json("[1]");
                        return answer_all(r);
                      }));
  // Batches are cut in list order: S045 falls in members 40 to 59, S065 in 60 to 79 and S085 in 80
  // to 99. Members 0 to 39 keep their quotes.
  const auto quotes = fetch(made_up_symbols(100));
  ASSERT_TRUE(quotes.has_value());
  EXPECT_EQ(quotes->size(), 40u);  // 5 batches: two failed, one answered an array
  EXPECT_TRUE(quotes->contains("S030") == false);  // BRK.B took member 30's place
  EXPECT_TRUE(quotes->contains("BRK.B"));
  const auto lines = capture.lines("kova.yfinance");
  // The refused batch and the unreadable one get no line of their own, only the summary.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "event=quote_batches_failed failed=2 of=5");
}

TEST_F(SparkBatches, UnreachableHostLogsOnceAndAnswersAnEmptyMap) {
  // 41 symbols make batches of 20, 20 and 1.
  const auto quotes = fetch(made_up_symbols(41), "https://127.0.0.1:1");
  ASSERT_TRUE(quotes.has_value());
  EXPECT_TRUE(quotes->empty());
  // Three connections fail but the detailed event appears once; the summary carries the full
  // count.
  EXPECT_EQ(capture.events("quote_batch_failed").size(), 1u);
  const auto summary = capture.events("quote_batches_failed");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].line, "event=quote_batches_failed failed=3 of=3");
  EXPECT_EQ(summary[0].level, kova::log::Level::Warn);
}

TEST_F(SparkBatches, NeverMoreThanFourInFlight) {
  std::atomic<int> open{0};
  std::atomic<int> peak{0};
  fake.server().route("GET", "/v8/finance/spark", testkit::Handler([&](const testkit::RecordedRequest& r) {
                        const int now = ++open;
                        int seen = peak.load();
                        // Raises peak to now unless it is already as high. A failed exchange
                        // reloads seen, so the loop ends as soon as another request has stored a
                        // larger value.
                        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                        }
                        auto reply = answer_all(r);
                        --open;
                        return reply;
                      }));
  ASSERT_EQ(fetch(made_up_symbols(200))->size(), 200u);
  EXPECT_EQ(spark_requests().size(), 10u);
  // Only an upper bound is checked, since timing may keep the real overlap lower.
  EXPECT_LE(peak.load(), 4);
}

TEST_F(SparkBatches, CancellationWinsOverFailures) {
  // One batch refused, the others never answer; the token fires while they wait.
  fake.server().route("GET", "/v8/finance/spark", testkit::Handler([](const testkit::RecordedRequest& r) {
                        const auto list = decoded_symbols(r);
                        if (list.front() == "MMM") return Reply::status_only(429);
                        return Reply{.never = true};
                      }));
  async::CancellationToken token;
  // Spawned, not run to its end, so that this thread is free to cancel while the batches wait.
  auto task = fake.runtime().spawn(fetch_spark_quotes(client(), fake.server().base_url(), made_up_symbols(200), token));
  // Waits until four requests have arrived, so the cancel hits batches that are really in flight.
  ASSERT_TRUE(fake.server().wait_for_requests(4));
  token.cancel();
  const auto result = task.join_blocking();
  // Two layers: the outer value says the task itself finished, the inner one holds the fetch's own
  // result.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ProviderErrorKind::Cancelled);
  // A cancelled fetch writes no summary, although one batch was refused.
  EXPECT_TRUE(capture.events("quote_batches_failed").empty());
  // The refused batch may free its place for one more request: one refused plus four waiting makes
  // five.
  EXPECT_LE(spark_requests().size(), 5u);  // batches still waiting for a permit sent nothing

  async::CancellationToken already;
  already.cancel();
  // The route would now answer normally, so the error below can come only from the token.
  fake.server().route("GET", "/v8/finance/spark", testkit::Handler(answer_all));
  EXPECT_EQ(fetch(made_up_symbols(5), {}, already).error().kind, ProviderErrorKind::Cancelled);
}

}  // namespace
}  // namespace kova::provider::yfinance::imap
