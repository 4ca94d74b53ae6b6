// Order submission claims and the broker order blotter on a real database file.
#include <atomic>
#include <barrier>
#include <thread>

#include "kova/storage/orders.hpp"
#include "test_support.hpp"

namespace kova::storage::orders {
namespace {

using testing::RawDb;

// Values are given by position, so the order here must follow the member order of
// OrderSubmissionClaim; most are text, and two swapped strings would still compile. Tests that
// need another account, broker, symbol or price overwrite the field on the returned claim.
OrderSubmissionClaim claim(std::string ref, std::string submitted_at = "2024-05-01T10:00:00+00:00") {
  return OrderSubmissionClaim{std::move(ref), "ibkr", "paper", "DU123", "AAPL", "10", "LMT", std::move(submitted_at),
                              "187.5"};
}

// Unwraps the parse result without a check, so the text must be a literal known to parse as a
// decimal.
kova::Decimal dec(std::string_view text) { return *kova::Decimal::parse(text); }

// Builds a limit order draft that the store accepts as it stands. Tests then change a field or
// two, so a refusal can be put down to that change. The trailing zeros in 10.00 and 187.50 matter
// to the round trip test, which expects 10 and 187.5 in the table.
BlotterEventDraft event(std::string client_order_id = "c-1") {
  BlotterEventDraft draft;
  draft.client_order_id = std::move(client_order_id);
  draft.event = BlotterEventKind::Accepted;
  draft.symbol = "AAPL";
  draft.quantity = dec("10.00");
  draft.order_type = OrderKind::Limit;
  draft.time_in_force = OrderTif::Gtc;
  draft.limit_price = dec("187.50");
  draft.recorded_at = "2024-05-01T10:00:00Z";
  return draft;
}

// Tests reach the store through s() and its file through dir.db(). A RawDb on that path is a
// second connection, used to look at stored text or to write rows that the store functions would
// not write.
class OrdersTest : public testing::StoreTest {};

TEST_F(OrdersTest, ClaimOnceThenHandBackTheStoredRow) {
  // The result has two layers: the outer one says whether the call worked, the inner one holds a
  // row when the reference was already taken. An empty inner value therefore means that this
  // caller made the claim.
  auto first = claim_submission(s(), claim("ref-1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());

  // The second claim shares the reference but differs in time, symbol and limit price, so the
  // checks below can tell the stored row from an echo of the new request.
  OrderSubmissionClaim other = claim("ref-1", "2030-01-01T00:00:00+00:00");
  other.symbol = "MSFT";
  other.limit_price.reset();
  auto second = claim_submission(s(), other);
  ASSERT_TRUE(second.has_value() && second->has_value());
  const OrderSubmissionRow& row = **second;
  EXPECT_EQ(row.state, "claimed");
  EXPECT_EQ(row.symbol, "AAPL");
  EXPECT_EQ(row.limit_price, std::optional<std::string>("187.5"));
  EXPECT_EQ(row.submitted_at, "2024-05-01T10:00:00+00:00");
  // Claiming fills none of the settlement columns; they stay empty until an order id is recorded
  // or the submission is settled.
  EXPECT_FALSE(row.perm_id || row.api_order_id || row.client_id || row.conid || row.message || row.settled_at);
}

TEST_F(OrdersTest, ClaimRefusedByTheTableIsADatabaseFailure) {
  kova::log::Capture capture;
  OrderSubmissionClaim bad = claim("ref-bad");
  // This broker word is turned down by the table itself, which is why the error kind is Database
  // and not InvalidPaperOrder, the kind used when the store refuses the input.
  bad.broker_id = "schwab";
  auto result = claim_submission(s(), bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StorageErrorKind::Database);
  // The failure must be logged once, not once per layer it passes through. The capture has to
  // exist before the call to see it.
  EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM order_submissions"), "0");
}

TEST_F(OrdersTest, ExactlyOneOfTwoThreadsTakesTheClaim) {
  for (int round = 0; round < 20; ++round) {
    // Each round needs its own reference; with a repeated one both threads would be handed the row
    // of an earlier round and nobody would make the claim.
    const std::string ref = "race-" + std::to_string(round);
    std::atomic<int> made{0};
    std::atomic<int> handed_back{0};
    // Holds both threads until the second arrives, so that the two claims overlap as closely as
    // possible instead of running one after the other.
    std::barrier start(2);
    // A failed ASSERT inside the lambda leaves the lambda, not the test. The counters then fall
    // short of one each, and the checks after the joins fail as well.
    auto contender = [&] {
      start.arrive_and_wait();
      auto result = claim_submission(s(), claim(ref));
      ASSERT_TRUE(result.has_value());
      (result->has_value() ? handed_back : made).fetch_add(1);
    };
    std::thread a(contender);
    std::thread b(contender);
    // Both joins must come before the counters are read and before the round ends, because the
    // threads hold references to locals of this round.
    a.join();
    b.join();
    EXPECT_EQ(made.load(), 1) << ref;
    EXPECT_EQ(handed_back.load(), 1) << ref;
  }
}

TEST_F(OrdersTest, SettleKeepsEarlierIdentifiersAndReplacesMessage) {
  ASSERT_TRUE(claim_submission(s(), claim("ref-1")).has_value());
  // "claimed" is not an outcome, so settling to it is refused as invalid input even though the
  // claim exists and all the other values are filled in.
  auto refused = settle_submission(s(), "ref-1", {"claimed", 1, 2, 3, 4, "m", "t"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidPaperOrder);

  // The values stand in the order state, perm_id, api_order_id, client_id, conid, message,
  // settled_at. This first settlement sets every one of them, which gives the next one something
  // to keep or replace.
  ASSERT_TRUE(settle_submission(s(), "ref-1", {"unknown", 111, 7, 9, 265598, "no answer", "2024-05-01T10:00:05+00:00"}));
  // Only api_order_id is given among the identifiers: 8 replaces 7, while the absent ones keep
  // 111, 9 and 265598. The message follows another rule: an absent message clears "no answer" to
  // NULL, so a stale text cannot outlive its state.
  ASSERT_TRUE(settle_submission(s(), "ref-1",
                                {"placed", std::nullopt, 8, std::nullopt, std::nullopt, std::nullopt,
                                 "2024-05-01T10:00:09+00:00"}));
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT state, perm_id, api_order_id, client_id, conid, message, settled_at FROM order_submissions"),
            "placed|111|8|9|265598|NULL|2024-05-01T10:00:09+00:00");
  // Settling a reference that was never claimed succeeds but creates no row. A caller cannot take
  // success here as proof that a claim existed.
  EXPECT_TRUE(settle_submission(s(), "ref-none", {"refused", 1, 1, 1, 1, "x", "t"}).has_value());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM order_submissions"), "1");

  kova::log::Capture capture;
  // A state word the store does not know ends as a Database error, unlike "claimed" above, which
  // ends as InvalidPaperOrder.
  auto bad_state = settle_submission(s(), "ref-1", {"cancelled", {}, {}, {}, {}, {}, "t"});
  ASSERT_FALSE(bad_state.has_value());
  EXPECT_EQ(bad_state.error().kind(), StorageErrorKind::Database);
}

TEST_F(OrdersTest, HighestApiOrderIdOfOneBrokerAccountAndClient) {
  // With no matching row the call still succeeds and holds an empty value, so callers must tell
  // "no id yet" from an id of zero.
  EXPECT_EQ(highest_api_order_id(s(), "ibkr", "DU111", 7).value(), std::nullopt);
  struct Stored {
    const char* ref;
    const char* account;
    std::optional<std::int64_t> api_order_id;
    std::int64_t client_id;
    const char* state;
  };
  // For DU111 and client 7 the ids are 40, 41 and none, so the answer is 41. The larger 90 belongs
  // to client 8 and 95 to another account; either would show up if a filter were dropped. Row b is
  // "unknown" and its id still counts, since that order may have reached the broker.
  const Stored stored[] = {
      {"a", "DU111", 40, 7, "placed"},   {"b", "DU111", 41, 7, "unknown"}, {"c", "DU111", std::nullopt, 7, "refused"},
      {"d", "DU111", 90, 8, "placed"},   {"e", "DU222", 95, 7, "placed"},
  };
  for (const auto& row : stored) {
    OrderSubmissionClaim c = claim(row.ref);
    c.account_id = row.account;
    ASSERT_TRUE(claim_submission(s(), c));
    ASSERT_TRUE(settle_submission(s(), row.ref, {row.state, std::nullopt, row.api_order_id, row.client_id,
                                                 std::nullopt, std::nullopt, "2024-05-01T10:00:05+00:00"}));
  }
  // A claim left "claimed" carries no id yet.
  ASSERT_TRUE(claim_submission(s(), claim("f")));
  EXPECT_EQ(highest_api_order_id(s(), "ibkr", "DU111", 7).value(), 41);
  EXPECT_EQ(highest_api_order_id(s(), "ibkr", "DU111", 8).value(), 90);
  EXPECT_EQ(highest_api_order_id(s(), "ibkr", "DU222", 7).value(), 95);
  // Account and client match stored rows here and the broker alone differs, so the broker has to
  // be part of the filter too.
  EXPECT_EQ(highest_api_order_id(s(), "alpaca", "DU111", 7).value(), std::nullopt);
}

TEST_F(OrdersTest, AnOrderIdRecordedBeforeSendingCountsWhileTheClaimIsOpenAndOutlivesItsSettlement) {
  ASSERT_TRUE(claim_submission(s(), claim("sent")));
  // Recording the id leaves the state at "claimed", so the submission still counts as open while
  // its id already counts towards the highest one. An id noted before sending is thus not handed
  // out again if the outcome never arrives.
  ASSERT_TRUE(record_api_order_id(s(), "sent", 40, 7));
  EXPECT_EQ(highest_api_order_id(s(), "ibkr", "DU123", 7).value(), 40);
  const auto open = open_submissions(s(), "ibkr", "DU123").value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].state, "claimed");
  EXPECT_EQ(open[0].api_order_id, 40);
  EXPECT_EQ(open[0].client_id, 7);

  // A refusal after the id was stored (the order never went out) keeps it: it only raises the floor.
  ASSERT_TRUE(settle_submission(s(), "sent", {"refused", std::nullopt, std::nullopt, 7, 265598, "link dropped",
                                              "2024-05-01T10:00:05+00:00"}));
  EXPECT_EQ(highest_api_order_id(s(), "ibkr", "DU123", 7).value(), 40);

  // Unlike settle_submission, which accepts an unknown reference without effect, this call refuses
  // one. A caller that gets the error knows that its id was not stored and does not count towards
  // the highest id.
  auto unclaimed = record_api_order_id(s(), "never-claimed", 41, 7);
  ASSERT_FALSE(unclaimed.has_value());
  EXPECT_EQ(unclaimed.error().kind(), StorageErrorKind::InvalidPaperOrder);
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM order_submissions"), "1");
}

TEST_F(OrdersTest, OpenSubmissionsOfOneBrokerAccountOldestFirst) {
  // The claims are made out of time order, so a listing by insertion would give late, early,
  // unknown and fail the check at the end.
  ASSERT_TRUE(claim_submission(s(), claim("late", "2024-05-01T10:00:03+00:00")));
  ASSERT_TRUE(claim_submission(s(), claim("early", "2024-05-01T10:00:01+00:00")));
  ASSERT_TRUE(claim_submission(s(), claim("unknown", "2024-05-01T10:00:02+00:00")));
  ASSERT_TRUE(claim_submission(s(), claim("placed", "2024-05-01T10:00:00+00:00")));
  ASSERT_TRUE(claim_submission(s(), claim("refused", "2024-05-01T10:00:00+00:00")));
  // This claim and the next keep the default time 10:00:00, which is older than all the expected
  // rows. If the account or broker filter let them through, they would head the list.
  OrderSubmissionClaim other_account = claim("other-account");
  other_account.account_id = "DU999";
  ASSERT_TRUE(claim_submission(s(), other_account));
  OrderSubmissionClaim other_broker = claim("other-broker");
  other_broker.broker_id = "alpaca";
  ASSERT_TRUE(claim_submission(s(), other_broker));
  // "unknown" keeps a submission open, because its outcome is still to be found out, whereas
  // "placed" and "refused" close it. The remaining rows at seconds 01, 02 and 03 give early,
  // unknown, late.
  ASSERT_TRUE(settle_submission(s(), "unknown", {"unknown", {}, {}, {}, {}, {}, "t"}));
  ASSERT_TRUE(settle_submission(s(), "placed", {"placed", 1, {}, {}, {}, {}, "t"}));
  ASSERT_TRUE(settle_submission(s(), "refused", {"refused", {}, {}, {}, {}, "no", "t"}));

  auto open = open_submissions(s(), "ibkr", "DU123");
  ASSERT_TRUE(open.has_value());
  std::vector<std::string> refs;
  for (const auto& row : *open) refs.push_back(row.client_ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"early", "unknown", "late"}));
}

TEST_F(OrdersTest, BlotterChecks) {
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything
  // and must work on the draft alone.
  struct Case {
    const char* name;
    void (*change)(BlotterEventDraft&);
    bool ok;
  };
  // Length limits are counted in bytes and are inclusive: a symbol of 200 passes and one of 201
  // does not. A detail text may be empty but not 4001 bytes long. The timestamp needs a time part,
  // and accepts a blank in place of T, an offset or Z, and fractions of a second.
  const Case cases[] = {
      {"blank client order id", [](BlotterEventDraft& d) { d.client_order_id = "   "; }, false},
      {"symbol 201 bytes", [](BlotterEventDraft& d) { d.symbol = std::string(201, 'S'); }, false},
      {"symbol 200 bytes", [](BlotterEventDraft& d) { d.symbol = std::string(200, 'S'); }, true},
      {"broker id 201 bytes", [](BlotterEventDraft& d) { d.broker_order_id = std::string(201, 'b'); }, false},
      {"detail 4001 bytes", [](BlotterEventDraft& d) { d.detail = std::string(4001, 'd'); }, false},
      {"detail empty", [](BlotterEventDraft& d) { d.detail.clear(); }, true},
      {"date without time", [](BlotterEventDraft& d) { d.recorded_at = "2024-05-01"; }, false},
      {"blank separator", [](BlotterEventDraft& d) { d.recorded_at = "2024-05-01 10:00:00+02:00"; }, true},
      {"time with Z", [](BlotterEventDraft& d) { d.recorded_at = "2024-05-01T10:00:00.5Z"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh valid draft, so an earlier change cannot cause or hide a
    // refusal.
    BlotterEventDraft draft = event();
    c.change(draft);
    auto id = record_broker_order_event(s(), draft);
    EXPECT_EQ(id.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(id.error().kind(), StorageErrorKind::InvalidPaperOrder);
    }
  }
}

TEST_F(OrdersTest, BlotterRoundTripAndWords) {
  BlotterEventDraft draft = event();
  draft.broker_order_id = "b-9";
  draft.event = BlotterEventKind::PartiallyFilled;
  draft.fill_quantity = dec("4.000");
  // A negative zero must lose its sign and its scale on the way to the table: -0.0 is stored as 0,
  // just as 4.000 becomes 4 and 10.00 becomes 10.
  draft.fill_price = dec("-0.0");
  auto id = record_broker_order_event(s(), draft);
  ASSERT_TRUE(id.has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT event, quantity, order_type, time_in_force, limit_price, fill_quantity, fill_price "
                      "FROM broker_orders"),
            "partiallyFilled|10|limit|gtc|187.5|4|0");
  // This row goes in past the store, with a quantity in exponent form that the store itself did
  // not write. Reading must still take 1.5e3 as 1500. The recorded_at text "t" is no obstacle, as
  // it is not checked on reading.
  raw.exec("INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
           "recorded_at) VALUES ('c-2', 'filled', 'X', '1.5e3', 'market', 'day', '', 't')");
  auto rows = recent_broker_orders(s(), 400);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // The listing is newest first, so the row inserted last has index 0 and the recorded draft index
  // 1.
  EXPECT_EQ((*rows)[0].quantity, dec("1500"));
  EXPECT_EQ((*rows)[0].event, BlotterEventKind::Filled);
  EXPECT_FALSE((*rows)[0].limit_price.has_value());
  EXPECT_EQ((*rows)[1].id, *id);
  EXPECT_EQ((*rows)[1].event, BlotterEventKind::PartiallyFilled);
  EXPECT_EQ((*rows)[1].broker_order_id, std::optional<std::string>("b-9"));
  EXPECT_EQ((*rows)[1].fill_quantity, std::optional<kova::Decimal>(dec("4")));
  // A limit of zero means no rows, not "no limit".
  EXPECT_EQ(recent_broker_orders(s(), 0)->size(), 0u);
  EXPECT_EQ(recent_broker_orders(s(), 1)->size(), 1u);
}

// Every word of the blotter is stored as itself and read back as its event, the open outcome of
// an order that may be live among them.
TEST_F(OrdersTest, EveryBlotterEventIsStoredAndReadBack) {
  // The loop casts each index to the enum, so the enumerators must run from 0 without gaps. A
  // newly added event is covered without a change to the loop.
  const std::size_t count = kova::domain::enum_count<BlotterEventKind>();
  for (std::size_t i = 0; i < count; ++i) {
    BlotterEventDraft draft = event("c-" + std::to_string(i));
    draft.event = static_cast<BlotterEventKind>(i);
    ASSERT_TRUE(record_broker_order_event(s(), draft).has_value()) << i;
  }
  auto rows = recent_broker_orders(s(), 400);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    // Events were recorded in enum order and come back newest first, so event i stands at count -
    // 1 - i: the first event is last in the listing and the last one is at index 0.
    EXPECT_EQ((*rows)[count - 1 - i].event, static_cast<BlotterEventKind>(i));
  }
  RawDb raw(dir.db());
  // Ties the last enumerator to the word "unknown". Adding an event after it changes which row is
  // newest, and this check must then change too.
  EXPECT_EQ(raw.value("SELECT event FROM broker_orders ORDER BY id DESC LIMIT 1"), "unknown");
}

// A row another program or a damaged disk wrote is left out of the listing with one warning
// naming it; the rows around it still show.
TEST_F(OrdersTest, UnreadableStoredRowsAreLeftOutOfTheListing) {
  // The reason is a piece of text the warning must contain. For code columns it quotes the bad
  // word, which is matched exactly, so "Filled" with a capital is unreadable; for most decimal
  // cases it is the column name.
  const struct {
    const char* column;
    const char* text;
    const char* reason;
  } cases[] = {{"event", "Filled", "unreadable order code Filled"},
               {"order_type", "stop", "unreadable order code stop"},
               {"time_in_force", "ioc", "unreadable order code ioc"},
               {"quantity", "ten", "invalid decimal value"},
               {"quantity", "1e400", "quantity"},
               {"quantity", "123456789012345678901234567890", "quantity"},
               {"quantity", "", "quantity"},
               {"quantity", "NaN", "quantity"},
               {"quantity", " 5 ", "quantity"},
               {"quantity", "0x10", "quantity"},
               {"limit_price", "abc", "limit_price"},
               {"fill_quantity", "1e400", "fill_quantity"},
               {"fill_price", "NaN", "fill_price"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = '" + c.text + "'");
    {
      RawDb raw(dir.db());
      raw.exec("DELETE FROM broker_orders");
      raw.exec("PRAGMA ignore_check_constraints = ON");
      // Three good rows with fixed ids, of which the middle one is then damaged. The listing must
      // show 3 and 1, which proves that reading goes on after the bad row.
      for (int i = 1; i <= 3; ++i) {
        raw.exec("INSERT INTO broker_orders(id, client_order_id, event, symbol, quantity, order_type, time_in_force, "
                 "detail, recorded_at) VALUES (" + std::to_string(i) + ", 'c', 'filled', 'X', '1', 'market', 'day', "
                 "'', 't')");
      }
      raw.exec(std::string("UPDATE broker_orders SET ") + c.column + " = '" + c.text + "' WHERE id = 2");
    }
    // A new capture for each case keeps warnings of earlier cases out of the count below.
    kova::log::Capture capture;
    auto rows = recent_broker_orders(s(), 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().diagnostic();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, 3);
    EXPECT_EQ((*rows)[1].id, 1);
    // Leaving out a row is a warning and not a storage failure, since the call itself succeeds.
    EXPECT_TRUE(testing::storage_failures(capture).empty());
    const auto warnings = capture.events("broker_order_unreadable");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "kova.storage");
    EXPECT_NE(warnings[0].line.find("row_id=2"), std::string::npos) << warnings[0].line;
    EXPECT_NE(warnings[0].line.find(c.reason), std::string::npos) << warnings[0].line;
  }
}

TEST_F(OrdersTest, BlotterKeepsTheNewest8000Rows) {
  {
    RawDb raw(dir.db());
    // Fills the table to exactly 8000 rows without the store, so no trimming has happened yet. The
    // rows are dated 2099, later than the event recorded next, so trimming by date would drop the
    // new event instead of the oldest row.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
             "INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
             "recorded_at) SELECT 'c-' || i, 'intent', 'X', '1', 'market', 'day', '', '2099-01-01T00:00:00Z' FROM n");
  }
  auto id = record_broker_order_event(s(), event("newest"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 8001);
  RawDb raw(dir.db());
  // 8000 rows and one more make 8001, so the row with id 1 goes and ids 2 to 8001 remain. Age is
  // judged by id, not by recorded_at.
  EXPECT_EQ(raw.value("SELECT COUNT(*) || '|' || MIN(id) || '|' || MAX(id) FROM broker_orders"), "8000|2|8001");
  EXPECT_EQ(recent_broker_orders(s(), 10'000)->size(), 8000u);
}

// Ids with gaps (rows removed by hand): the newest 8000 rows stay, whatever their ids.
TEST_F(OrdersTest, BlotterKeepsTheNewest8000RowsAcrossGapsInTheIds) {
  {
    RawDb raw(dir.db());
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8100) "
             "INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
             "recorded_at) SELECT 'c-' || i, 'intent', 'X', '1', 'market', 'day', '', '2099-01-01T00:00:00Z' FROM n");
    // Removes the even ids from 102 to 8100, which are 4000 rows, and leaves ids 1 to 100 and the
    // odd ones up to 8099.
    raw.exec("DELETE FROM broker_orders WHERE id % 2 = 0 AND id > 100");
  }
  // 100 + 4000 rows: nothing to trim yet.
  ASSERT_TRUE(record_broker_order_event(s(), event("under")).has_value());
  {
    RawDb raw(dir.db());
    // The newest id is already above 8000 although the table has 4101 rows. A cut at "newest id
    // minus 8000" would have removed the first rows, so a lowest id of 1 shows that rows are
    // counted.
    EXPECT_EQ(raw.value("SELECT COUNT(*) || '|' || MIN(id) FROM broker_orders"), "4101|1");
    // Inserts made directly are not trimmed, so the table now holds 4101 + 3900 = 8001 rows. The
    // next recorded event makes 8002, and ids 1 and 2 are removed to get back to 8000.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3900) "
             "INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
             "recorded_at) SELECT 'd-' || i, 'intent', 'X', '1', 'market', 'day', '', '2099-01-01T00:00:00Z' FROM n");
  }
  // 8001 rows with the next one: the two oldest go.
  auto id = record_broker_order_event(s(), event("over"));
  ASSERT_TRUE(id.has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) || '|' || MIN(id) || '|' || MAX(id) FROM broker_orders"),
            "8000|3|" + std::to_string(*id));
}

}  // namespace
}  // namespace kova::storage::orders
