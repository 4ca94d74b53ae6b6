// Price alert rules and firings on a real file.
#include "kova/storage/price_alerts.hpp"

#include "test_support.hpp"

namespace kova::storage {
namespace {

using kova::domain::AlertOperator;
using kova::domain::AlertParameter;
using kova::domain::AssetClass;
using kova::domain::SavePriceAlertInput;
using price_alerts::PriceAlertEventDraft;
using testing::RawDb;
using testing::StoreTest;

// Unwraps the parse result at once, so pass only literals that are known to parse.
kova::Decimal dec(std::string_view text) { return kova::Decimal::parse(text).value(); }

// Builds a rule that passes every check, so a test can change one field and blame the result on
// it. The multiplier "1.0" and threshold "-2.50" carry trailing zeros on purpose: they only match
// the stored "1" and "-2.5" if the store normalises decimals.
SavePriceAlertInput rule(std::string id) {
  SavePriceAlertInput input;
  input.id = std::move(id);
  input.instrument = {.id = "equity:AAPL", .symbol = "AAPL", .display_name = "Apple Inc.",
                      .asset_class = AssetClass::Equity, .currency = "USD", .exchange = std::nullopt,
                      .contract_multiplier = dec("1.0")};
  input.provider_symbol = "AAPL";
  input.parameter = AlertParameter::PctChange;
  input.op = AlertOperator::AtOrBelow;
  input.threshold = dec("-2.50");
  // Saved disabled, so the tests can tell this flag apart from the armed flag, which the store
  // sets itself.
  input.enabled = false;
  return input;
}

// Builds a valid firing. The alert id need not belong to a saved rule: several tests below record
// firings for "a" without saving one.
PriceAlertEventDraft firing(std::string alert_id, std::string fired_at) {
  return {.alert_id = std::move(alert_id), .symbol = "AAPL", .parameter = AlertParameter::Price,
          .op = AlertOperator::AtOrAbove, .threshold = dec("100.00"), .value = dec("100.25"),
          .fired_at = std::move(fired_at)};
}

using PriceAlertStore = StoreTest;

TEST_F(PriceAlertStore, SaveStoresNormalisedTextsAndListsThemBack) {
  auto input = rule("a1");
  input.instrument.exchange = "NASDAQ";
  input.provider_dataset = "iex";
  ASSERT_TRUE(price_alerts::save_alert(s(), input).has_value());
  RawDb raw(dir.db());
  // Reads the columns past the store's own reader, which would hide a wrong text by parsing it
  // back. A new rule is armed even when it is disabled, and AtOrBelow is stored as the word
  // "below".
  EXPECT_EQ(raw.value("SELECT asset_class, contract_multiplier, parameter, operator, threshold, armed, enabled "
                      "FROM price_alerts"),
            "equity|1|pctChange|below|-2.5|1|0");
  const auto alerts = price_alerts::list_alerts(s()).value();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].id, "a1");
  EXPECT_EQ(alerts[0].instrument.exchange, "NASDAQ");
  EXPECT_EQ(alerts[0].provider_dataset, "iex");
  EXPECT_EQ(alerts[0].threshold, dec("-2.5"));
  EXPECT_TRUE(alerts[0].armed);
  EXPECT_FALSE(alerts[0].enabled);
  // The input has no creation time; the store fills it in, written with an explicit UTC offset.
  EXPECT_TRUE(alerts[0].created_at.ends_with("+00:00"));
}

TEST_F(PriceAlertStore, SavingAgainReplacesAllButCreatedAtAndRearms) {
  ASSERT_TRUE(price_alerts::save_alert(s(), rule("a1")).has_value());
  RawDb raw(dir.db());
  // Backdated because two saves in quick succession could carry the same time, and then a replaced
  // created_at would look like a kept one.
  raw.exec("UPDATE price_alerts SET created_at = '2020-01-01T00:00:00+00:00'");
  // Disarmed here so that the 1 read back for armed can only come from the second save.
  ASSERT_TRUE(price_alerts::set_armed(s(), "a1", false).value());
  auto changed = rule("a1");
  changed.threshold = dec("7");
  changed.enabled = true;
  changed.instrument.symbol = "AAPL.O";
  ASSERT_TRUE(price_alerts::save_alert(s(), changed).has_value());
  EXPECT_EQ(raw.value("SELECT symbol, threshold, armed, enabled, created_at FROM price_alerts"),
            "AAPL.O|7|1|1|2020-01-01T00:00:00+00:00");
}

TEST_F(PriceAlertStore, TwoHundredRulesRefuseANewOneButNotAnUpdate) {
  RawDb raw(dir.db());
  raw.exec("BEGIN");
  for (int i = 0; i < 200; ++i) {
    // The values go in by position, so this statement depends on the table's column order and
    // needs a change whenever a column is added. The zero-based positions match the column numbers
    // in the read errors tested further down, such as 7 for contract_multiplier and 12 for
    // threshold.
    raw.exec("INSERT INTO price_alerts VALUES ('r" + std::to_string(i) +
             "', 'equity:AAPL', 'AAPL', '', 'equity', 'USD', NULL, '1', 'AAPL', NULL, 'price', 'above', '1', 1, 1, 't')");
  }
  raw.exec("COMMIT");
  // Starts after the rows are in place and covers both saves: reaching the limit is an ordinary
  // refusal and must not be logged as a storage failure.
  kova::log::Capture capture;
  auto refused = price_alerts::save_alert(s(), rule("new"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::TooManyPriceAlerts);
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM price_alerts"), "200");
  // "r17" is one of the 200 rows, so this save replaces it and the count does not grow. A limit
  // check that looked at the count alone would wrongly refuse it.
  EXPECT_TRUE(price_alerts::save_alert(s(), rule("r17")).has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PriceAlertStore, RuleTextChecks) {
  struct Case {
    std::string name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(SavePriceAlertInput&);
    bool valid;
  };
  // Lengths are limited in bytes: 200 pass and 201 fail. Blank means more than ASCII spaces, since
  // U+3000 counts too. The display name may be empty, but it still has the length limit.
  const Case cases[] = {
      {"blank id", [](SavePriceAlertInput& r) { r.id = " \t\u3000"; }, false},
      {"blank symbol", [](SavePriceAlertInput& r) { r.instrument.symbol = "  "; }, false},
      {"blank provider symbol", [](SavePriceAlertInput& r) { r.provider_symbol = ""; }, false},
      {"id of 201 bytes", [](SavePriceAlertInput& r) { r.id = std::string(201, 'x'); }, false},
      {"id of 200 bytes", [](SavePriceAlertInput& r) { r.id = std::string(200, 'x'); }, true},
      {"display name of 201 bytes", [](SavePriceAlertInput& r) { r.instrument.display_name = std::string(201, 'n'); },
       false},
      {"exchange of 201 bytes", [](SavePriceAlertInput& r) { r.instrument.exchange = std::string(201, 'e'); }, false},
      {"dataset of 201 bytes", [](SavePriceAlertInput& r) { r.provider_dataset = std::string(201, 'd'); }, false},
      {"empty display name", [](SavePriceAlertInput& r) { r.instrument.display_name = ""; }, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from a fresh valid rule, so changes do not add up.
    auto input = rule("a");
    test.change(input);
    auto saved = price_alerts::save_alert(s(), input);
    if (test.valid) {
      EXPECT_TRUE(saved.has_value());
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidPriceAlert);
    }
  }
}

TEST_F(PriceAlertStore, UnknownIdsAreNeitherDeletedNorArmed) {
  // An unknown id is a successful call that answers false, not an error; value() would have
  // nothing to unwrap otherwise.
  EXPECT_FALSE(price_alerts::delete_alert(s(), "nope").value());
  EXPECT_FALSE(price_alerts::set_armed(s(), "nope", true).value());
  ASSERT_TRUE(price_alerts::save_alert(s(), rule("a1")).has_value());
  ASSERT_TRUE(price_alerts::record_event(s(), firing("a1", "t")).has_value());
  EXPECT_TRUE(price_alerts::delete_alert(s(), "a1").value());
  // The firing outlives its rule, so deleting a rule must not cascade to the events.
  EXPECT_EQ(price_alerts::list_events(s()).value().size(), 1u);
}

TEST_F(PriceAlertStore, ListsBreakTiesAsDocumented) {
  RawDb raw(dir.db());
  // Saved in an order that matches neither the ids nor the expected list, so insertion order
  // cannot pass by luck.
  for (const char* id : {"b", "a", "c"}) {
    ASSERT_TRUE(price_alerts::save_alert(s(), rule(id)).has_value());
  }
  // Rules are listed newest first, then by ascending id: "c" leads with t2, and "a" comes before
  // "b" because both have t1.
  raw.exec("UPDATE price_alerts SET created_at = CASE id WHEN 'c' THEN 't2' ELSE 't1' END");
  std::vector<std::string> ids;
  const auto alerts = price_alerts::list_alerts(s()).value();
  for (const auto& alert : alerts) ids.push_back(alert.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));

  // These get row ids 1, 2 and 3. Firings are listed by newest fired_at, and ties go to the higher
  // row id, unlike the rules above: 2 and 1 share t1, then 3 with t0.
  for (const char* at : {"t1", "t1", "t0"}) ASSERT_TRUE(price_alerts::record_event(s(), firing("a", at)).has_value());
  std::vector<std::int64_t> rows;
  const auto events = price_alerts::list_events(s()).value();
  for (const auto& event : events) rows.push_back(event.id);
  EXPECT_EQ(rows, (std::vector<std::int64_t>{2, 1, 3}));
}

TEST_F(PriceAlertStore, FiringsKeepTheNewestTwoHundredByRowId) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(price_alerts::record_event(s(), firing("a", "2025-03-07T10:00:00+00:00")));
  // The 201st firing has the oldest time but the highest row id. Trimming goes by row id, so row 1
  // is dropped and ids 2 to 201 stay; trimming by fired_at would have dropped this new row
  // instead.
  ASSERT_TRUE(price_alerts::record_event(s(), firing("a", "2020-01-01T00:00:00+00:00")).has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) || ' ' || MIN(id) || ' ' || MAX(id) FROM price_alert_events"), "200 2 201");
  const auto events = price_alerts::list_events(s()).value();
  // Listing still sorts by fired_at, which puts the row just added last.
  EXPECT_EQ(events.back().fired_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(events.front().value, dec("100.25"));
  EXPECT_EQ(raw.value("SELECT threshold FROM price_alert_events LIMIT 1"), "100");
}

TEST_F(PriceAlertStore, FiringTextChecks) {
  struct Case {
    std::string name;
    PriceAlertEventDraft draft;
    bool valid;
  };
  // Firing texts must be single lines without control characters. The bytes C2 85 are U+0085 in
  // UTF-8, so the check has to look at decoded characters and not only at bytes below 0x20. The id
  // may be far longer than a rule's 200 bytes, but 4001 is refused.
  const Case cases[] = {
      {"tab inside the id", firing("a\tb", "t"), false},
      {"newline inside the symbol", [] { auto d = firing("a", "t"); d.symbol = "AA\nPL"; return d; }(), false},
      {"C1 control in the id", firing("a\xc2\x85z", "t"), false},
      {"blank fired_at", firing("a", "  "), false},
      {"id of 4001 bytes", firing(std::string(4001, 'i'), "t"), false},
      {"blanks around the id", firing("  a1  ", "t"), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto recorded = price_alerts::record_event(s(), test.draft);
    if (test.valid) {
      EXPECT_TRUE(recorded.has_value());
    } else {
      ASSERT_FALSE(recorded.has_value());
      EXPECT_EQ(recorded.error().kind(), StorageErrorKind::InvalidPriceAlert);
    }
  }
  RawDb raw(dir.db());
  // The accepted id is stored with its blanks: the check refuses blank text but does not trim what
  // it accepts.
  EXPECT_EQ(raw.value("SELECT alert_id FROM price_alert_events"), "  a1  ");
}

TEST_F(PriceAlertStore, StoredTextsReadByTheDecimalAndWordRules) {
  ASSERT_TRUE(price_alerts::save_alert(s(), rule("a1")).has_value());
  RawDb raw(dir.db());
  // Written past the store, as a save would normalise both texts. Reading is more tolerant than
  // writing: an exponent is expanded, and the currency is trimmed and upper-cased.
  raw.exec("UPDATE price_alerts SET threshold = '1.5e3'");
  raw.exec("UPDATE price_alerts SET currency = ' usd '");
  const auto read = price_alerts::list_alerts(s()).value();
  EXPECT_EQ(read.at(0).threshold, dec("1500"));
  EXPECT_EQ(read.at(0).instrument.currency, "USD");

  struct Case {
    std::string update;
    std::string cause;
  };
  // Each update breaks one column. The cause names the zero-based column number, the column and
  // the parse error, so reordering the columns read by the store changes these texts.
  const Case cases[] = {
      {"threshold = ''", "column 12 (threshold) as text: invalid decimal value"},
      {"contract_multiplier = 'x'", "column 7 (contract_multiplier) as text: invalid decimal value"},
      {"currency = 'US'", "column 5 (currency) as text: invalid ISO currency code"},
      {"instrument_id = 'equity AAPL'", "column 1 (instrument_id) as text: invalid canonical instrument identifier"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.update);
    // Repairs what the previous case broke; otherwise the first bad column would keep being
    // reported.
    raw.exec("UPDATE price_alerts SET threshold = '1', contract_multiplier = '1', currency = 'USD', "
             "instrument_id = 'equity:AAPL'");
    raw.exec("UPDATE price_alerts SET " + test.update);
    // A new capture for each case, so that exactly one logged failure is counted per failed read.
    kova::log::Capture capture;
    auto listed = price_alerts::list_alerts(s());
    // One unreadable row fails the whole list; it is not left out silently.
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().cause()->text, test.cause);
    EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
  }
  // A capitalised asset class word (written by hand, past the table's check) fails the row.
  raw.exec("UPDATE price_alerts SET threshold = '1', contract_multiplier = '1', currency = 'USD', "
           "instrument_id = 'equity:AAPL'");
  raw.exec("PRAGMA ignore_check_constraints = ON; UPDATE price_alerts SET asset_class = 'Equity';");
  auto listed = price_alerts::list_alerts(s());
  ASSERT_FALSE(listed.has_value());
  // Only the start is compared, as the message goes on after the unknown word.
  EXPECT_TRUE(listed.error().cause()->text.starts_with("column 4 (asset_class) as text: unknown variant `Equity`"));
}

}  // namespace
}  // namespace kova::storage
