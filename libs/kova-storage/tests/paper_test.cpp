// The paper account store on a real database file.
#include "kova/storage/paper.hpp"
#include "test_support.hpp"

namespace kova::storage::paper {
namespace {

using testing::RawDb;

// Dereferences the parse result unchecked, so it may be given valid decimal literals and nothing
// else.
kova::Decimal dec(std::string_view text) { return *kova::Decimal::parse(text); }

// A manual fill that passes every check, with the broker fields left unset. Tests change single
// fields of it, so a refusal points at the changed field. The contract multiplier 1.0 and the
// price 187.50 carry spare zeros that the round trip test expects to be gone in the table.
PaperFillDraft fill(std::string filled_at = "2024-05-01T10:00:00Z") {
  PaperFillDraft d;
  d.instrument.id = "equity:AAPL";
  d.instrument.symbol = "AAPL";
  d.instrument.display_name = "Apple Inc.";
  d.instrument.asset_class = kova::domain::AssetClass::Equity;
  d.instrument.currency = "USD";
  d.instrument.exchange = "NASDAQ";
  d.instrument.contract_multiplier = dec("1.0");
  d.provider_symbol = "AAPL";
  d.quantity = dec("10");
  d.price = dec("187.50");
  d.fees = dec("0");
  d.filled_at = std::move(filled_at);
  d.origin = FillOrigin::Manual;
  return d;
}

// Builds one progress report of a broker order. The cumulative quantity is what tells steps of the
// same order apart; the fill inside keeps its quantity of 10 whatever text is passed, so do not
// read the fill quantities as the difference between two steps.
PaperOrderFillDraft order_step(std::string cumulative, std::string filled_at = "2024-05-01T10:00:00Z") {
  PaperOrderFillDraft d;
  d.broker_order_id = "b-1";
  d.client_order_id = "c-1";
  d.cumulative_quantity = std::move(cumulative);
  d.cumulative_average_price = "187.5";
  d.recorded_at = "2024-05-01T10:00:01+00:00";
  d.fill = fill(std::move(filled_at));
  // Has to follow the assignment of the whole fill above, which would otherwise set the origin
  // back to Manual.
  d.fill.origin = FillOrigin::Order;
  d.fill.broker = BrokerId::Ibkr;
  d.fill.broker_mode = BrokerMode::Paper;
  d.fill.broker_account = "DU123";
  return d;
}

// s() gives the store under test and dir.db() the path of its file, which RawDb opens as a second
// connection to inspect or damage rows.
class PaperTest : public testing::StoreTest {};

TEST_F(PaperTest, FillChecks) {
  struct Case {
    const char* name;
    void (*change)(PaperFillDraft&);
    bool ok;
  };
  // A quantity may be negative, as for a sale, but not zero; a price must be above zero; fees may
  // be zero but not below it, so -0.00 passes and -0.01 does not. The note of 3998 + 2 = 4000
  // bytes is the longest allowed. It may hold tabs and newlines but no other control characters
  // tried here. The U+0085 literal is split in two because a hex escape would otherwise swallow
  // the letter b.
  const Case cases[] = {
      {"quantity zero", [](PaperFillDraft& d) { d.quantity = dec("0.00"); }, false},
      {"quantity negative", [](PaperFillDraft& d) { d.quantity = dec("-5"); }, true},
      {"price zero", [](PaperFillDraft& d) { d.price = dec("0"); }, false},
      {"price negative", [](PaperFillDraft& d) { d.price = dec("-1"); }, false},
      {"fees negative", [](PaperFillDraft& d) { d.fees = dec("-0.01"); }, false},
      {"fees negative zero", [](PaperFillDraft& d) { d.fees = dec("-0.00"); }, true},
      {"multiplier zero", [](PaperFillDraft& d) { d.instrument.contract_multiplier = dec("0"); }, false},
      {"note 4000 bytes with tabs", [](PaperFillDraft& d) { d.note = std::string(3998, 'n') + "\t\n"; }, true},
      {"note 4001 bytes", [](PaperFillDraft& d) { d.note = std::string(4001, 'n'); }, false},
      {"note with CR", [](PaperFillDraft& d) { d.note = "a\rb"; }, false},
      {"note with U+0085", [](PaperFillDraft& d) { d.note = "a\xC2\x85" "b"; }, false},
      {"blank symbol", [](PaperFillDraft& d) { d.instrument.symbol = "  "; }, false},
      {"blank provider symbol", [](PaperFillDraft& d) { d.provider_symbol = "\t"; }, false},
      {"display name 201 bytes", [](PaperFillDraft& d) { d.instrument.display_name = std::string(201, 'x'); }, false},
      {"display name empty", [](PaperFillDraft& d) { d.instrument.display_name.clear(); }, true},
      {"exchange 201 bytes", [](PaperFillDraft& d) { d.instrument.exchange = std::string(201, 'x'); }, false},
      {"dataset 201 bytes", [](PaperFillDraft& d) { d.provider_dataset = std::string(201, 'x'); }, false},
      {"filled_at a date", [](PaperFillDraft& d) { d.filled_at = "2024-05-01"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda is called on the spot and builds a fresh draft for each case, so changes do not
    // add up. Accepted cases do leave rows behind, which is harmless because the rows are not
    // counted.
    auto id = record_fill(s(), [&] {
      PaperFillDraft d = fill();
      c.change(d);
      return d;
    }());
    EXPECT_EQ(id.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(id.error().kind(), StorageErrorKind::InvalidPaperFill);
    }
  }
}

TEST_F(PaperTest, FiguresBeyondTheDecimalRangeAreRefusedAsSuch) {
  PaperFillDraft beyond = fill();
  // Quantity and price each parse as a decimal on their own, so the range limit is met inside
  // record_fill and not while the draft is built.
  beyond.quantity = dec("2");
  beyond.price = dec("50000000000000000000000000000");
  auto refused = record_fill(s(), beyond);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidPaperFill);
  // The error kind is the same as for any other bad fill; this flag is what lets a caller tell
  // figures that are too large from a field that is malformed.
  EXPECT_TRUE(refused.error().beyond_range());
  EXPECT_EQ(refused.error().diagnostic(), "InvalidPaperFill(beyond the decimal range)");
  // The counter-example: a blank symbol is refused too, but without the range flag.
  PaperFillDraft blank = fill();
  blank.instrument.symbol = " ";
  EXPECT_FALSE(record_fill(s(), blank).error().beyond_range());
  EXPECT_TRUE(list_fills(s())->empty());
}

TEST_F(PaperTest, FillRoundTripAndOrder) {
  // Recorded first but filled a day later, so it gets the lowest id and must still come last in
  // the listing. The two fills after it share one time and must come back in the order of their
  // ids.
  PaperFillDraft late = fill("2024-05-02T10:00:00Z");
  late.quantity = dec("-2.50");
  late.fees = dec("1.000");
  late.note = "closing\tpart";
  const auto late_id = record_fill(s(), late).value();
  const auto first_equal = record_fill(s(), fill()).value();
  const auto second_equal = record_fill(s(), fill()).value();
  auto fills = list_fills(s());
  ASSERT_TRUE(fills.has_value());
  ASSERT_EQ(fills->size(), 3u);
  EXPECT_EQ((*fills)[0].id, first_equal);
  EXPECT_EQ((*fills)[1].id, second_equal);
  EXPECT_EQ((*fills)[2].id, late_id);
  const PaperFillRow& row = (*fills)[2];
  EXPECT_EQ(row.quantity, dec("-2.5"));
  EXPECT_EQ(row.fees, dec("1"));
  EXPECT_EQ(row.note, "closing\tpart");
  EXPECT_EQ(row.instrument.exchange, std::optional<std::string>("NASDAQ"));
  EXPECT_FALSE(row.broker.has_value());
  RawDb raw(dir.db());
  // Reads the stored text itself, since comparing decimals would not show spare zeros: 1.0 is kept
  // as 1 and 187.50 as 187.5.
  EXPECT_EQ(raw.value("SELECT contract_multiplier || '|' || price || '|' || origin FROM paper_fills WHERE id = " +
                      std::to_string(late_id)),
            "1|187.5|manual");
  // The value tells whether a row was removed. Deleting the same id again is a success that holds
  // false, not an error.
  EXPECT_EQ(delete_fill(s(), late_id).value(), true);
  EXPECT_EQ(delete_fill(s(), late_id).value(), false);
}

TEST_F(PaperTest, EveryFillIsKeptBeyondTwoThousand) {
  {
    RawDb raw(dir.db());
    // These 2500 rows take ids 1 to 2500 and are dated 2099, later than the two fills added below.
    // Any limit on the number of rows, applied by id or by date, would show in the count.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
             "INSERT INTO paper_fills(instrument_id, symbol, display_name, asset_class, currency, contract_multiplier, "
             "provider_symbol, quantity, price, fees, filled_at, origin, note) SELECT 'equity:X', 'X', '', 'equity', "
             "'USD', '1', 'X', '1', '1', '0', '2099-01-01T00:00:00Z', 'manual', '' FROM n");
  }
  ASSERT_TRUE(record_fill(s(), fill()).has_value());
  // One fill goes in by each way of recording, manual and order, so a trim hidden in either would
  // be noticed: 2500 + 1 + 1 = 2502.
  ASSERT_TRUE(record_order_fill(s(), order_step("10")).has_value());
  auto fills = list_fills(s());
  ASSERT_TRUE(fills.has_value());
  EXPECT_EQ(fills->size(), 2502u);
  EXPECT_EQ(fills->back().id, 2500);  // the newest filled_at, with the lowest ids, stay
}

TEST_F(PaperTest, OrderFillProgressIsRecordedOnce) {
  // The outer layer says whether the call worked; the inner one holds the id of the new fill, or
  // nothing when this step was recorded before.
  auto first = record_order_fill(s(), order_step("4"));
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Reporting the same cumulative quantity again is a success without effect, so a repeated broker
  // message cannot book the fill twice. The later step to 10 is new progress and gets its own
  // fill.
  auto again = record_order_fill(s(), order_step("4"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  auto more = record_order_fill(s(), order_step("10"));
  ASSERT_TRUE(more.has_value() && more->has_value());

  auto fills = list_fills(s());
  ASSERT_EQ(fills->size(), 2u);
  EXPECT_EQ(fills->front().broker, std::optional<BrokerId>(BrokerId::Ibkr));
  EXPECT_EQ(fills->front().broker_mode, std::optional<BrokerMode>(BrokerMode::Paper));
  EXPECT_EQ(fills->front().origin, FillOrigin::Order);
  auto progress = order_fill_progress(s(), "b-1");
  ASSERT_TRUE(progress.has_value());
  ASSERT_EQ(progress->size(), 2u);
  EXPECT_EQ((*progress)[0].cumulative_quantity, dec("4"));
  EXPECT_EQ((*progress)[1].cumulative_quantity, dec("10"));
  // An order without recorded steps gives an empty list and no error.
  EXPECT_TRUE(order_fill_progress(s(), "b-none")->empty());
  RawDb raw(dir.db());
  // Each step keeps the id of the fill it created, and the ids must match those returned to the
  // caller.
  EXPECT_EQ(raw.value("SELECT group_concat(paper_fill_id) FROM paper_order_fills ORDER BY id"),
            std::to_string(**first) + "," + std::to_string(**more));

  // A deleted fill does not come back: its step stays.
  ASSERT_TRUE(delete_fill(s(), **first).value());
  EXPECT_FALSE(record_order_fill(s(), order_step("4"))->has_value());
}

TEST_F(PaperTest, FailedFillInsertLeavesNeitherStepNorFill) {
  {
    RawDb raw(dir.db());
    // The trigger makes the insert into paper_fills fail while the table of steps stays writable,
    // so it shows whether the two writes stand or fall together.
    raw.exec("CREATE TRIGGER refuse_fill BEFORE INSERT ON paper_fills BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  kova::log::Capture capture;
  auto failed = record_order_fill(s(), order_step("4"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
  {
    RawDb raw(dir.db());
    // A step left behind without its fill would be the worst outcome: the retry would be taken for
    // a repeat and the fill would be lost for good.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM paper_order_fills"), "0");
    raw.exec("DROP TRIGGER refuse_fill");
  }
  // With the trigger gone the same step is accepted as new, which proves that the failed attempt
  // left no mark.
  auto later = record_order_fill(s(), order_step("4"));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->has_value());
}

TEST_F(PaperTest, UnreadableStoredFillFailsTheListing) {
  ASSERT_TRUE(record_fill(s(), fill()).has_value());
  // Each text damages one column. list_fills is the strict reader: a single row it cannot read
  // fails the whole call, whereas read_fills sets such a row aside and returns the others.
  for (const char* change : {"asset_class = 'Equity'", "currency = 'US'", "quantity = 'ten'", "origin = 'auto'",
                             "instrument_id = 'bad id'"}) {
    SCOPED_TRACE(change);
    {
      RawDb raw(dir.db());
      // Without this the CHECK constraints could reject the damaged values. The setting belongs to
      // the connection, so each RawDb that writes bad data sets it again.
      raw.exec("PRAGMA ignore_check_constraints = ON");
      raw.exec(std::string("UPDATE paper_fills SET ") + change);
    }
    auto fills = list_fills(s());
    ASSERT_FALSE(fills.has_value());
    EXPECT_EQ(fills.error().kind(), StorageErrorKind::Database);
    RawDb raw(dir.db());
    // Replaces the damaged row with a good one, so the next change is the sole damage in the
    // table.
    raw.exec("DELETE FROM paper_fills");
    ASSERT_TRUE(record_fill(s(), fill()).has_value());
  }
  RawDb raw(dir.db());
  raw.exec("PRAGMA ignore_check_constraints = ON");
  // Not every odd value is damage. Unknown broker and mode words read as absent, and ' usd ' is
  // trimmed and put in capitals to give USD, while the two-letter 'US' above fails the listing.
  raw.exec("UPDATE paper_fills SET broker = 'schwab', broker_mode = 'sim', currency = ' usd '");
  auto fills = list_fills(s());
  ASSERT_TRUE(fills.has_value());
  EXPECT_FALSE(fills->front().broker.has_value());
  EXPECT_FALSE(fills->front().broker_mode.has_value());
  EXPECT_EQ(fills->front().instrument.currency, "USD");
}

TEST_F(PaperTest, RowsThatDoNotReadAreSetAsideByIdAndStayDeletable) {
  // The list covers more than plain nonsense: numbers too large for the decimal type, an empty
  // text, NaN, blanks around a digit and hexadecimal. Reading is strict, so " 5 " is not trimmed
  // to 5.
  const char* damaged[] = {"1e400", "123456789012345678901234567890", "abc", "", "NaN", " 5 ", "0x10"};
  for (const char* column : {"quantity", "contract_multiplier"}) {
    for (const char* text : damaged) {
      SCOPED_TRACE(std::string(column) + " = '" + text + "'");
      const auto kept = record_fill(s(), fill()).value();
      // The row to be damaged has the earlier fill time, so it would come first in the listing.
      // Finding the other one shows that reading continues past a bad row.
      const auto bad = record_fill(s(), fill("2024-04-01T10:00:00Z")).value();
      {
        RawDb raw(dir.db());
        raw.exec("PRAGMA ignore_check_constraints = ON");
        raw.exec(std::string("UPDATE paper_fills SET ") + column + " = '" + text + "' WHERE id = " + std::to_string(bad));
      }
      kova::log::Capture capture;
      auto listing = read_fills(s());
      ASSERT_TRUE(listing.has_value()) << listing.error().diagnostic();
      ASSERT_EQ(listing->fills.size(), 1u);
      EXPECT_EQ(listing->fills[0].id, kept);
      ASSERT_EQ(listing->unread.size(), 1u);
      EXPECT_EQ(listing->unread[0].id, bad);
      // The reason must name the damaged column, so that the user of the listing can see what is
      // wrong with the row.
      EXPECT_NE(listing->unread[0].reason.find(column), std::string::npos) << listing->unread[0].reason;
      auto warnings = capture.events("paper_fill_unreadable");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].target, "kova.storage");
      EXPECT_NE(warnings[0].line.find("fill_id=" + std::to_string(bad)), std::string::npos) << warnings[0].line;

      // Deleting works by id and does not need to read the figures, so a damaged row can still be
      // removed by the id given in the unread list.
      EXPECT_TRUE(delete_fill(s(), bad).value());
      auto after = read_fills(s());
      ASSERT_TRUE(after.has_value());
      EXPECT_TRUE(after->unread.empty());
      EXPECT_EQ(after->fills.size(), 1u);
      RawDb raw(dir.db());
      raw.exec("DELETE FROM paper_fills");
    }
  }
  // Every other column that does not read sets its row aside the same way, in id order.
  const auto a = record_fill(s(), fill()).value();
  const auto b = record_fill(s(), fill()).value();
  const auto c = record_fill(s(), fill()).value();
  {
    RawDb raw(dir.db());
    raw.exec("PRAGMA ignore_check_constraints = ON");
    // The last row is damaged before the first one, so the order a, c expected below comes from
    // the ids and not from the order of the changes.
    raw.exec("UPDATE paper_fills SET origin = 'auto' WHERE id = " + std::to_string(c));
    raw.exec("UPDATE paper_fills SET instrument_id = 'bad id' WHERE id = " + std::to_string(a));
  }
  auto listing = read_fills(s());
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->unread.size(), 2u);
  EXPECT_EQ(listing->unread[0].id, a);
  EXPECT_EQ(listing->unread[1].id, c);
  ASSERT_EQ(listing->fills.size(), 1u);
  EXPECT_EQ(listing->fills[0].id, b);
}

TEST_F(PaperTest, AccountKeepsItsFirstCreationTime) {
  // An account that was never saved is a success with an empty value, not an error.
  EXPECT_EQ(load_account(s()).value().has_value(), false);
  auto first = save_account(s(), "USD", dec("0"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->base_currency, "USD");
  EXPECT_EQ(first->opening_cash, dec("0"));
  // Saving again replaces the currency and the opening cash but keeps the creation time of the
  // first save.
  auto second = save_account(s(), "EUR", dec("25000.50"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->base_currency, "EUR");
  EXPECT_EQ(second->opening_cash, dec("25000.5"));
  // Opening cash may be zero, as in the first save, but not negative. The refusal must also leave
  // the stored account as it was, so the currency read back below is still EUR and not USD.
  auto refused = save_account(s(), "USD", dec("-1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidPaperAccount);
  EXPECT_EQ(load_account(s()).value()->base_currency, "EUR");
}

}  // namespace
}  // namespace kova::storage::paper
