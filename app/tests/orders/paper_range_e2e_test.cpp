// Paper fills whose figures leave the decimal range, through the real executable: such a fill is
// refused and nothing is written; a row already stored with such figures (an older build, an
// edited file) leaves the portfolio and the journal answering, and can be deleted; an Alpaca
// position of 1e20 at 1e20 is listed unvalued and left out of the totals.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kova/storage/paper.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"
#include "test_support.hpp"

namespace kova::app::paper_range_e2e {
namespace {

namespace fs = std::filesystem;
using test_support::HeadlessApp;

// 1e20 in plain digits, because it is bound as stored text and later compared with the quantity
// text the application returns. It fits the decimal range on its own, but 1e20 times 1e20 is 1e40,
// far past the largest decimal of about 7.9e28.
constexpr const char* k1e20 = "100000000000000000000";

// Counts from midnight UTC of the current day, so the fills stay recent enough for the journal's
// one-month window whenever the test runs. On 10 January, stamp(3, 14) is 7 January 14:00 UTC; the
// hour orders fills within one day. With days_ago of at least 1 and an hour below 24 the result
// lies in the past.
std::string stamp(int days_ago, int hour) {
  const auto t = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(days_ago) +
                 std::chrono::hours(hour);
  return timetext::format_rfc3339(t, timetext::Offset::PlusZero);
}

// Quantity and price travel as JSON strings, so long figures keep every digit. The arguments are
// spliced in without escaping and must hold no quotes or backslashes. A negative quantity is a
// sale. Fees are fixed at 0; a caller that needs others edits the finished text.
std::string fill_input(const std::string& quantity, const std::string& price, const std::string& at) {
  return R"({"input":{"instrument":{"id":"alpaca:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
         R"("currency":"USD","exchange":null,"contractMultiplier":"1"},"providerSymbol":"AAPL","providerDataset":null,)"
         R"("quantity":")" + quantity + R"(","price":")" + price + R"(","fees":"0","filledAt":")" + at +
         R"(","note":""}})";
}

// A missing key, a null or a number gives the marker text, so a comparison fails with a readable
// message instead of dereferencing a null pointer.
std::string text_of(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

// Runs in three stages on one folder: a first process takes fills through its checks, the test
// then writes a row straight into the closed store, and a second process has to live with that
// row. The inner braces end each stage before the next one opens the same data.
TEST(PaperRangeEndToEnd, AFillBeyondTheRangeIsRefusedAndAStoredOneIsLeftOutAndDeletable) {
  test_support::TempDir folder("kova-paper-range");
  {
    HeadlessApp kova({.folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    // In both pairs each figure fits and only the product does not: 1e20 times 1e20 is 1e40, and 2
    // times 5e28 is 1e29, against a limit of about 7.9e28.
    for (const auto& [quantity, price] : {std::pair{"1e20", "1e20"}, std::pair{"2", "50000000000000000000000000000"}}) {
      auto refused = kova.call("record_paper_fill", fill_input(quantity, price, stamp(3, 14)));
      ASSERT_FALSE(refused.ok) << refused.line;
      EXPECT_EQ(text_of(refused.result, "code"), "market_request_invalid") << refused.line;
      EXPECT_EQ(text_of(refused.result, "message"), "This fill's figures lie beyond the range of exact decimals.");
    }
    // Alone each fits; the second would take the open position's cost past the range.
    ASSERT_TRUE(kova.call("record_paper_fill", fill_input("1", "50000000000000000000000000000", stamp(3, 14))).ok);
    // The open cost would become 5e28 + 5e28 = 1e29. The later hour puts this fill after the
    // first, on the same position.
    auto second = kova.call("record_paper_fill", fill_input("1", "50000000000000000000000000000", stamp(3, 15)));
    ASSERT_FALSE(second.ok) << second.line;
    EXPECT_EQ(text_of(second.result, "code"), "market_request_invalid");
    EXPECT_EQ(text_of(second.result, "message"), "This fill's figures lie beyond the range of exact decimals.");
    // A fill refused before it is written names no fill in the log.
    EXPECT_EQ(kova.err().find("paper_fill_not_computed"), std::string::npos);
    // A check that is not about the range keeps its own words.
    auto blank = kova.call("record_paper_fill", fill_input("0", "1", stamp(3, 14)));
    ASSERT_FALSE(blank.ok);
    EXPECT_EQ(text_of(blank.result, "message"), "The market-data request is invalid.");
    auto listed = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
    ASSERT_TRUE(listed.ok) << listed.line;
    // Four of the five calls so far were refused, so one listed fill shows that none of them left
    // a row behind.
    ASSERT_EQ(listed.result.find("fills")->as_array().size(), 1u);
    // Empties the book again, so that the round trip below is its only content and its buy is the
    // first row by id, which the insert further down copies.
    ASSERT_TRUE(kova.call("delete_paper_fill", R"({"input":{"id":)" +
                                                   listed.result.find("fills")->as_array()[0].find("id")->number_text() +
                                                   "}}")
                    .ok);
    // Buys 10 at 100 and sells them at 110 a day later, which realizes 10 times (110 - 100) = 100.
    // The second process must still report that figure.
    ASSERT_TRUE(kova.call("record_paper_fill", fill_input("10", "100", stamp(3, 14))).ok);
    ASSERT_TRUE(kova.call("record_paper_fill", fill_input("-10", "110", stamp(2, 15))).ok);
    // Closing the input ends the process; waiting for its exit keeps it from sharing the store
    // with the direct edit below.
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }

  // A row with 1e20 at 1e20 between the two, as an older build could have stored it.
  {
    auto store = test_support::open_test_store(folder.path() / "data root");
    auto copied = store->with_connection([&](storage::Connection& db) {
      // Writing by SQL goes around the range check of record_paper_fill. The first row supplies
      // the columns that do not matter here, and ?1 serves as both quantity and price. Hour 18 of
      // day 3 places the row between the buy (day 3, hour 14) and the sale (day 2, hour 15), so it
      // sits in the middle of the round trip by time although it was inserted last.
      return db.execute(
          "INSERT INTO paper_fills(instrument_id, symbol, display_name, asset_class, currency, exchange, "
          "contract_multiplier, provider_symbol, provider_dataset, quantity, price, fees, filled_at, origin, note) "
          "SELECT instrument_id, symbol, display_name, asset_class, currency, exchange, contract_multiplier, "
          "provider_symbol, provider_dataset, ?1, ?1, fees, ?2, origin, note FROM paper_fills ORDER BY id LIMIT 1",
          {std::string(k1e20), stamp(3, 18)});
    });
    ASSERT_EQ(copied.value(), 1);
  }

  HeadlessApp kova({.folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready());
  // The second round shows that reading such a row neither changes the answers nor breaks the next
  // read.
  for (int round = 0; round < 2; ++round) {
    auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
    ASSERT_TRUE(portfolio.ok) << portfolio.line;
    // The oversized fill is still listed, since its own figures can be read; only the results
    // calculated from it are left out. The profit stays at 100, as if the row were not there.
    EXPECT_EQ(portfolio.result.find("fills")->as_array().size(), 3u);
    EXPECT_EQ(text_of(*portfolio.result.find("totals"), "realizedProfitLoss"), "100");
    auto journal = kova.call("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})");
    ASSERT_TRUE(journal.ok) << journal.line;
    ASSERT_EQ(journal.result.find("trades")->as_array().size(), 1u);
    EXPECT_EQ(text_of(journal.result.find("trades")->as_array()[0], "profitLoss"), "100");
  }
  EXPECT_TRUE(kova.wait_err("event=paper_fill_not_computed fill_id="));
  std::string big_id;
  {
    auto listed = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
    const auto& left_out = listed.result.find("totals")->find("gap")->find("leftOutFills")->as_array();
    ASSERT_EQ(left_out.size(), 1u) << listed.line;
    big_id = left_out[0].number_text();
  }
  auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
  // The fill is also looked up by its quantity text. If no fill matches, the id from the gap
  // stays, and the next loop checks that this id is among the listed fills.
  for (const auto& f : portfolio.result.find("fills")->as_array()) {
    if (text_of(f, "quantity") == k1e20) big_id = f.find("id")->number_text();
  }
  ASSERT_FALSE(big_id.empty()) << portfolio.line;
  bool listed_with_its_figures = false;
  for (const auto& f : portfolio.result.find("fills")->as_array()) {
    listed_with_its_figures = listed_with_its_figures || f.find("id")->number_text() == big_id;
  }
  EXPECT_TRUE(listed_with_its_figures);
  auto deleted = kova.call("delete_paper_fill", R"({"input":{"id":)" + big_id + "}}");
  ASSERT_TRUE(deleted.ok) << deleted.line;
  // The answer to the deletion already carries the remaining fills, here the buy and the sale.
  EXPECT_EQ(deleted.result.find("fills")->as_array().size(), 2u);
  EXPECT_TRUE(kova.call("get_health").ok);
}

// Rows another program or a damaged disk wrote: a fill whose quantity or multiplier does not
// read, and a blotter row whose quantity does not. The data root opens, the portfolio, the
// journal and the orders view answer on every start, each such fill is named by its id in the
// portfolio's gap with one warning per read, and it can be deleted by that id.
TEST(PaperRangeEndToEnd, StoredRowsThatDoNotReadLeaveEveryViewAnsweringAndAreDeletable) {
  test_support::TempDir folder("kova-paper-damaged");
  {
    HeadlessApp kova({.folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_TRUE(kova.call("record_paper_fill", fill_input("10", "100", stamp(3, 14))).ok);
    ASSERT_TRUE(kova.call("record_paper_fill", fill_input("-10", "110", stamp(2, 15))).ok);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  // The first two are numbers too large for the range (thirty digits is about 1.2e29); the rest,
  // including the empty, padded and hexadecimal texts, are not accepted as decimals.
  const char* damaged[] = {"1e400", "123456789012345678901234567890", "abc", "", "NaN", " 5 ", "0x10"};
  std::set<std::string> ids;
  {
    auto store = test_support::open_test_store(folder.path() / "data root");
    // Each text damages one column at a time, so every bad row differs from a good one in a single
    // value. The column name is joined into the SQL because a name cannot be bound as a parameter;
    // the value is bound.
    for (const char* column : {"quantity", "contract_multiplier"}) {
      for (const char* text : damaged) {
        // The return type is spelled out because the lambda returns both an error and a plain id,
        // from which no common type can be deduced.
        auto copied = store->with_connection([&](storage::Connection& db) -> std::expected<std::int64_t, storage::StorageError> {
          auto inserted = db.execute(
              "INSERT INTO paper_fills(instrument_id, symbol, display_name, asset_class, currency, exchange, "
              "contract_multiplier, provider_symbol, provider_dataset, quantity, price, fees, filled_at, origin, note) "
              "SELECT instrument_id, symbol, display_name, asset_class, currency, exchange, contract_multiplier, "
              "provider_symbol, provider_dataset, quantity, price, fees, filled_at, origin, note FROM paper_fills "
              "ORDER BY id LIMIT 1");
          if (!inserted) return std::unexpected(inserted.error());
          // Read straight after the insert, as a later insert on this connection would replace it.
          // The id picks out the new copy for the update and leaves the two good rows alone.
          const std::int64_t id = db.last_insert_rowid();
          auto changed = db.execute(std::string("UPDATE paper_fills SET ") + column + " = ?1 WHERE id = ?2",
                                    {std::string(text), id});
          if (!changed) return std::unexpected(changed.error());
          return id;
        });
        ASSERT_TRUE(copied.has_value());
        ids.insert(std::to_string(*copied));
      }
    }
    // One readable row and one with a quantity of 0x10. The detail text tells them apart when the
    // orders view is checked.
    auto blotter = store->with_connection([&](storage::Connection& db) {
      return db.execute(
          "INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
          "recorded_at) VALUES ('kova-a', 'intent', 'AAPL', '1', 'market', 'day', 'kept', ?1), "
          "('kova-b', 'intent', 'AAPL', '0x10', 'market', 'day', 'damaged', ?1)",
          {stamp(1, 10)});
    });
    ASSERT_EQ(blotter.value(), 2);
  }
  // Seven texts in two columns give 14 rows, each with its own id.
  ASSERT_EQ(ids.size(), 14u);

  // The first start only reads, so the second proves that the damaged rows survive a restart and
  // are reported again. Deletion waits for the second start.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    HeadlessApp kova({.folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
    ASSERT_TRUE(portfolio.ok) << portfolio.line;
    // Unlike the oversized fill in the test above, a row that cannot be read is missing from the
    // list itself and appears only by id in the gap.
    EXPECT_EQ(portfolio.result.find("fills")->as_array().size(), 2u);
    EXPECT_EQ(text_of(*portfolio.result.find("totals"), "realizedProfitLoss"), "100");
    std::set<std::string> named;
    for (const auto& id : portfolio.result.find("totals")->find("gap")->find("leftOutFills")->as_array()) {
      named.insert(id.number_text());
    }
    // Comparing whole sets catches a damaged fill that is not named as well as a good one named by
    // mistake.
    EXPECT_EQ(named, ids);
    auto journal = kova.call("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})");
    ASSERT_TRUE(journal.ok) << journal.line;
    ASSERT_EQ(journal.result.find("trades")->as_array().size(), 1u);
    EXPECT_EQ(text_of(journal.result.find("trades")->as_array()[0], "profitLoss"), "100");
    auto orders = kova.call("get_orders", R"({"request":{"limit":10}})");
    ASSERT_TRUE(orders.ok) << orders.line;
    const auto& audit = orders.result.find("audit")->as_array();
    ASSERT_EQ(audit.size(), 1u) << orders.line;
    EXPECT_EQ(text_of(audit[0], "detail"), "kept");
    ASSERT_TRUE(kova.wait_err("event=broker_order_unreadable"));
    // One warning per fill and read: the portfolio read and the journal's two reads.
    const std::string err = kova.err();
    for (const auto& id : ids) {
      // The trailing space ends the id, so that fill 1 does not also match the lines of fill 12.
      const std::string line = "event=paper_fill_unreadable fill_id=" + id + " ";
      std::size_t n = 0;
      for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
      // The count covers this process alone and depends on the calls made above: one portfolio
      // read and one journal call, which reads twice. Another read before this point would raise
      // it.
      EXPECT_EQ(n, 3u) << id;
    }
    if (start == 1) {
      for (const auto& id : ids) {
        auto deleted = kova.call("delete_paper_fill", R"({"input":{"id":)" + id + "}}");
        ASSERT_TRUE(deleted.ok) << deleted.line;
      }
      auto after = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
      ASSERT_TRUE(after.ok) << after.line;
      EXPECT_TRUE(after.result.find("totals")->find("gap")->find("leftOutFills")->as_array().empty());
      EXPECT_EQ(after.result.find("fills")->as_array().size(), 2u);
    }
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
}

// At the edge of the range: the largest decimal as a price is booked and never left out; fees
// that take its cash effect past the range, or a second fill that takes the book's cash past it,
// are refused with nothing written and nothing logged about a fill that never was.
TEST(PaperRangeEndToEnd, AFillAtTheEdgeOfTheRangeIsBookedOrRefusedNeverLeftOut) {
  // This is 2^96 - 1. A quantity of 1 at this price makes a cost exactly at the limit, which still
  // fits.
  constexpr const char* kLargest = "79228162514264337593543950335";
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  auto booked = kova.call("record_paper_fill", fill_input("1", kLargest, stamp(3, 14)));
  ASSERT_TRUE(booked.ok) << booked.line;
  std::string with_fees = fill_input("1", kLargest, stamp(3, 15));
  // Ten is the length of the text being replaced, quotes included. Half a unit of fees on top of
  // the largest cost is enough to leave the range.
  with_fees.replace(with_fees.find(R"("fees":"0")"), 10, R"("fees":"0.5")");
  std::string msft = fill_input("1", "1", stamp(3, 16));
  // Changes the instrument id and both symbols. The search can restart from the beginning because
  // the new text never contains the old. A fill of 1 at 1 fits by itself and belongs to another
  // position, so it is the cash of the whole book, the largest decimal plus 1, that goes out of
  // range.
  for (auto at = msft.find("AAPL"); at != std::string::npos; at = msft.find("AAPL")) msft.replace(at, 4, "MSFT");
  for (const auto& refused_input : {with_fees, msft}) {
    auto refused = kova.call("record_paper_fill", refused_input);
    ASSERT_FALSE(refused.ok) << refused.line;
    EXPECT_EQ(text_of(refused.result, "code"), "market_request_invalid");
    EXPECT_EQ(text_of(refused.result, "message"), "This fill's figures lie beyond the range of exact decimals.");
  }
  auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
  ASSERT_TRUE(portfolio.ok) << portfolio.line;
  ASSERT_EQ(portfolio.result.find("fills")->as_array().size(), 1u);
  EXPECT_EQ(text_of(portfolio.result.find("fills")->as_array()[0], "price"), kLargest);
  EXPECT_TRUE(portfolio.result.find("totals")->find("gap")->find("leftOutFills")->as_array().empty());
  auto journal = kova.call("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})");
  ASSERT_TRUE(journal.ok) << journal.line;
  EXPECT_TRUE(kova.call("get_health").ok);
  EXPECT_EQ(kova.err().find("paper_fill_not_computed"), std::string::npos);
}

TEST(PaperRangeEndToEnd, AnAlpacaPositionBeyondTheRangeIsUnvalued) {
  testkit::FakeServer alpaca;
  // Equity and last equity are the largest decimal with opposite signs. Each can be read, but
  // their difference is twice the limit, and the daily result is expected to be null.
  alpaca.route("GET", "/v2/account",
               testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000",)"
                                    R"("equity":"79228162514264337593543950335",)"
                                    R"("last_equity":"-79228162514264337593543950335"})"));
  // The first position's cost and value would each be 1e40, although the market value sent with it
  // is a harmless 1. The second is ordinary: 10 bought at 100 and now at 110.
  alpaca.route("GET", "/v2/positions",
               testkit::Reply::json(R"([{"symbol":"AAPL","asset_class":"us_equity","side":"long",)"
                                    R"("qty":"100000000000000000000","avg_entry_price":"100000000000000000000",)"
                                    R"("current_price":"100000000000000000000","lastday_price":"1",)"
                                    R"("market_value":"1"},)"
                                    R"({"symbol":"MSFT","asset_class":"us_equity","side":"long","qty":"10",)"
                                    R"("avg_entry_price":"100","current_price":"110","lastday_price":"100",)"
                                    R"("market_value":"1100"}])"));
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  // Both fields have to be stored before connect_broker is called; each call sets one of them.
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    ASSERT_TRUE(kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                         field + R"(","value":")" + value + R"("}})")
                    .ok);
  }
  ASSERT_TRUE(kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})").ok);
  auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
  ASSERT_TRUE(portfolio.ok) << portfolio.line;
  const auto& positions = portfolio.result.find("positions")->as_array();
  ASSERT_EQ(positions.size(), 2u) << portfolio.line;
  // Accepts the symbol either inside an instrument object or directly on the position. MSFT comes
  // first although the server lists AAPL first.
  EXPECT_EQ(text_of(positions[0].find("instrument") ? *positions[0].find("instrument") : positions[0], "symbol"), "MSFT");
  const auto& big = positions[1];
  EXPECT_EQ(text_of(big, "quantity"), k1e20);
  // Figures that cannot be calculated are null, not zero, while the quantity is still shown in
  // full.
  for (const char* key : {"costBasis", "marketValue", "unrealizedProfitLoss", "unrealizedProfitLossPercent"}) {
    EXPECT_TRUE(big.find(key)->is_null()) << key;
  }
  const auto& totals = *portfolio.result.find("totals");
  // The totals cover MSFT alone: 10 times 100 is 1000 of cost and 10 times 110 is 1100 of value.
  // The gap counts the position left out, so the totals do not pass for complete.
  EXPECT_EQ(text_of(totals, "costBasis"), "1000");
  EXPECT_EQ(text_of(totals, "positionsMarketValue"), "1100");
  EXPECT_TRUE(totals.find("dailyProfitLoss")->is_null());
  EXPECT_EQ(totals.find("gap")->find("unvaluedPositions")->number_text(), "1");
  EXPECT_TRUE(kova.call("get_health").ok);
}

}  // namespace
}  // namespace kova::app::paper_range_e2e
