// The CFTC client against a loopback fake: the request it sends, the rows it reads from the
// fixtures (nets, missing spread, negative changes, a bad row, a contract not followed), and
// the status and body-cap table.
#include <gtest/gtest.h>

#include <filesystem>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/cot.hpp"
#include "kova/http/message.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/cftc/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::cftc {
namespace {

// Drives the client against a local fake server and checks both directions: what it sends, through
// the requests the server records, and what it makes of the replies. Most tests build a Fixture,
// set a route, call history or latest and then look at the result. Two work without it: one hands
// a body straight to the row reader, the other needs a port where nothing listens. Expected
// figures in the report test come from the JSON files in the fixture directory.
const std::filesystem::path kFixtures = std::filesystem::path(KOVA_TEST_DIR) / "fixtures";

// Dereferences the parse result unchecked, so pass only literals that are valid decimals.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// Member order matters: the client is built from the server's address, and destruction runs
// backwards, so the client member goes before the server and the runtime goes last.
struct Fixture {
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  testkit::FakeServer server;
  std::shared_ptr<CftcClient> client;

  // The body cap is a parameter so that a test can shrink it instead of sending a huge answer.
  explicit Fixture(std::size_t max_body = kMaxBodyBytes) {
    auto built = CftcClient::create({server.base_url(), std::nullopt, max_body});
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(built);
    client = *built;
  }
  // The outer dereference unwraps what block_on returns; the provider's own success or error stays
  // inside for the test to check.
  ProviderResult<std::vector<domain::CotSymbolRow>> latest() { return *runtime.block_on(client->latest_report({})); }
  ProviderResult<std::vector<domain::CotSymbolRow>> history(std::string code, std::uint16_t limit) {
    return *kova::testkit::block_on(runtime, client->contract_history(std::move(code), limit, {}));
  }
};

std::string decoded_query(const testkit::RecordedRequest& request) {
  // Back from form encoding, to compare with readable text.
  std::string out;
  const auto& q = request.query;
  for (std::size_t i = 0; i < q.size(); ++i) {
    // Decodes only when two characters follow the percent sign, so "%27" becomes an apostrophe and
    // a cut-off "%2" at the end is copied as it stands.
    if (q[i] == '%' && i + 2 < q.size()) {
      out.push_back(static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16)));
      // Skips the two hex digits; the loop's own step moves past the percent sign.
      i += 2;
    } else {
      out.push_back(q[i] == '+' ? ' ' : q[i]);
    }
  }
  return out;
}

TEST(CftcClient, HistoryRequestNamesTheResourceCodeOrderAndLimit) {
  Fixture f;
  f.server.route("GET", std::string(kResourcePath), testkit::Reply::file(kFixtures / "history_6e.json"));
  ASSERT_TRUE(f.history("099741", 52));
  const auto request = f.server.requests().at(0);
  EXPECT_EQ(request.path, "/resource/6dca-aqww.json");
  EXPECT_EQ(request.header("User-Agent"), "kova-zirurur/0.1");
  // Compares the whole query, so the order of columns and parameters is pinned too. A change to
  // the column table has to be repeated here.
  EXPECT_EQ(decoded_query(request),
            "$select=report_date_as_yyyy_mm_dd,cftc_contract_market_code,open_interest_all,"
            "noncomm_positions_long_all,noncomm_positions_short_all,noncomm_postions_spread_all,"
            "comm_positions_long_all,comm_positions_short_all,nonrept_positions_long_all,"
            "nonrept_positions_short_all,change_in_open_interest_all,change_in_noncomm_long_all,"
            "change_in_noncomm_short_all,change_in_comm_long_all,change_in_comm_short_all"
            "&$where=cftc_contract_market_code='099741'&$order=report_date_as_yyyy_mm_dd DESC&$limit=52");
  // The quote and the blank travel encoded.
  EXPECT_NE(request.query.find("%27099741%27"), std::string::npos) << request.query;
}

TEST(CftcClient, LatestRequestListsEveryFollowedCode) {
  Fixture f;
  // An empty array is a good answer, so the call succeeds with no rows and the request can be
  // inspected.
  f.server.route("GET", std::string(kResourcePath), testkit::Reply::json("[]"));
  auto rows = f.latest();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  const auto query = decoded_query(f.server.requests().at(0));
  for (const auto& contract : followed_contracts()) {
    // The quotes are part of the search, so a code is found only as a complete literal.
    EXPECT_NE(query.find("'" + std::string(contract.code) + "'"), std::string::npos) << contract.code;
  }
  // The limit leaves room for several weeks of rows per contract: 22 contracts times the number of
  // weeks.
  EXPECT_NE(query.find("$limit=" + std::to_string(followed_contracts().size() * kLatestReportWeeks)),
            std::string::npos);
}

TEST(CftcClient, LatestReportReadsTheFixture) {
  Fixture f;
  f.server.route("GET", std::string(kResourcePath), testkit::Reply::file(kFixtures / "latest_report.json"));
  // Has to exist before the call, or the warning checked at the end would not be captured.
  log::Capture capture;
  auto rows = f.latest();
  ASSERT_TRUE(rows) << rows.error().text();
  // Euro FX and gold; crude's row has an unreadable figure, 999999 is not followed.
  ASSERT_EQ(rows->size(), 2U);
  const auto& euro = rows->at(0);
  EXPECT_EQ(euro.display_symbol, "6E");
  EXPECT_EQ(euro.name, "Euro FX");
  EXPECT_EQ(euro.sector, domain::CotSector::Currencies);
  EXPECT_EQ(euro.report_date, "2024-03-05");  // the newest of its two rows
  EXPECT_EQ(euro.open_interest, dec("702334"));
  // In a futures market each long has a short, so the three nets cancel: 67889 - 96489 + 28600 =
  // 0.
  EXPECT_EQ(euro.speculative_net, dec("67889"));
  EXPECT_EQ(euro.commercial_net, dec("-96489"));
  EXPECT_EQ(euro.retail_net, dec("28600"));
  EXPECT_EQ(euro.non_commercial.spread, dec("17401"));
  EXPECT_EQ(euro.commercial.spread, std::nullopt);
  EXPECT_EQ(euro.changes.open_interest, dec("-4120"));
  EXPECT_EQ(euro.changes.non_commercial_short, dec("-2210"));

  const auto& gold = rows->at(1);
  EXPECT_EQ(gold.display_symbol, "GC");
  EXPECT_EQ(gold.non_commercial.spread, std::nullopt);  // no spread column
  EXPECT_EQ(gold.speculative_net, dec("-30250"));
  EXPECT_EQ(gold.changes.commercial_short, dec("-1200"));
  const auto skipped = capture.events("cot_row_skipped");
  ASSERT_EQ(skipped.size(), 1U);
  // The count is 1 because only crude's row failed to convert; the row for 999999, which is not
  // followed, is dropped without being counted.
  EXPECT_EQ(skipped[0].line, "event=cot_row_skipped count=1 contract=067651 reason=\"open_interest_all unreadable\"");
  EXPECT_EQ(skipped[0].target, "kova.cot");
}

// However many rows of an answer do not convert, one warning names their count and the first.
TEST(CftcClient, RowsThatDoNotConvertAreOneWarningPerAnswer) {
  log::Capture capture;
  std::string body = "[";
  for (int i = 0; i < 5000; ++i) {
    // The date is good and open interest is the first figure checked, so the reason names it and
    // not one of the columns left out.
    body += R"({"report_date_as_yyyy_mm_dd":"2024-03-05T00:00:00.000","cftc_contract_market_code":"067651",)"
            R"("open_interest_all":"x"},)";
  }
  // Each row was added with a comma after it; the last comma becomes the closing bracket.
  body.back() = ']';
  auto rows = read_followed_rows(body);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());
  const auto skipped = capture.events("cot_row_skipped");
  ASSERT_EQ(skipped.size(), 1U);
  EXPECT_EQ(skipped[0].line, "event=cot_row_skipped count=5000 contract=067651 reason=\"open_interest_all unreadable\"");
}

TEST(CftcClient, HistoryOfAContractNotFollowedSendsNothing) {
  Fixture f;
  // The code is placed inside a quoted literal of the $where condition, so one with quotes of its
  // own would change the condition. Unknown, empty and quoted codes alike must be refused before a
  // request goes out.
  for (auto code : {"999999", "", "099741' or '1'='1"}) {
    auto rows = f.history(code, 10);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, ProviderErrorKind::InvalidRequest);
  }
  EXPECT_EQ(f.server.request_count(), 0U);
}

TEST(CftcClient, StatusAndBodyTable) {
  struct Case {
    testkit::Reply reply;
    ProviderErrorKind kind;
    bool retryable;
  };
  // Rate limiting and 5xx answers can be retried, the others cannot. The last two rows carry
  // bodies that fail in different ways: one is not JSON, the other is JSON but an object instead
  // of an array.
  const Case cases[] = {
      {testkit::Reply::status_only(429), ProviderErrorKind::RateLimited, true},
      {testkit::Reply::status_only(500), ProviderErrorKind::Unavailable, true},
      {testkit::Reply::status_only(503), ProviderErrorKind::Unavailable, true},
      {testkit::Reply::status_only(404), ProviderErrorKind::InvalidRequest, false},
      {testkit::Reply::status_only(400), ProviderErrorKind::InvalidRequest, false},
      {testkit::Reply::status_only(403), ProviderErrorKind::Unauthorized, false},
      {testkit::Reply::text("<html>maintenance</html>", "text/html"), ProviderErrorKind::MalformedResponse, false},
      {testkit::Reply::json(R"({"error":true})"), ProviderErrorKind::MalformedResponse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // A new server and client per case, so no route or recorded request carries over from the one
    // before.
    Fixture f;
    f.server.route("GET", std::string(kResourcePath), c.reply);
    auto rows = f.history("088691", 5);
    ASSERT_FALSE(rows);
    // Compares the whole error, so the retry flag and the provider are checked along with the
    // kind.
    EXPECT_EQ(rows.error(), (ProviderError{c.retryable, ProviderId::Cftc, c.kind}));
  }
}

TEST(CftcClient, OversizedAnswerIsMalformed) {
  Fixture f(4096);
  testkit::Reply big;
  // 65536 bytes, sixteen times the cap of 4096 given to the client.
  big.stream_bytes = 64 * 1024;
  f.server.route("GET", std::string(kResourcePath), big);
  auto rows = f.history("088691", 5);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, ProviderErrorKind::MalformedResponse);
}

TEST(CftcClient, UnreachableServiceIsUnavailable) {
  std::uint16_t port = 0;
  {
    // Lives only to the end of this block: it obtains a port and is then destroyed, which leaves
    // an address where nothing should answer.
    testkit::FakeServer gone;
    port = gone.port();
  }
  // Built by hand, since the Fixture would bring a running server with it.
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  auto client = CftcClient::create({"http://127.0.0.1:" + std::to_string(port), std::nullopt});
  ASSERT_TRUE(client);
  auto rows = *runtime.block_on((*client)->contract_history("088691", 5, {}));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, ProviderErrorKind::Unavailable);
}

}  // namespace
}  // namespace kova::provider::cftc
