// Journal trade plans, trade tags, rules, playbooks and review data on a real database file.
#include <algorithm>

#include "kova/storage/journal_attachments.hpp"
#include "kova/storage/journal_trades.hpp"
#include "test_support.hpp"

namespace kova::storage::journal {
namespace {

using testing::RawDb;

// Trade plans, trade tags, rules, playbooks and the combined review data are written through the
// storage functions and read back both through listings and as raw column text. The raw connection
// also damages stored values, to show that reading gives a default or an empty value instead of
// failing the whole list. Tags and playbooks are created first because plans and links refer to
// their ids. Decimals in the tests come from fixed text that must parse, since the result is
// dereferenced unchecked.
kova::Decimal dec(std::string_view text) { return *kova::Decimal::parse(text); }

class JournalTradesTest : public testing::StoreTest {
 protected:
  std::string tag(std::string name) {
    return save_tag(s(), JournalTagDraft{std::nullopt, std::move(name), JournalTagKind::Setup, "green"}).value();
  }
  // A failed save is reported and gives an empty id, so the caller's later checks still run.
  std::string playbook(std::string name, std::vector<PlaybookCriterion> criteria = {}) {
    auto id = save_playbook(s(), {std::nullopt, std::move(name), "desc", std::move(criteria)});
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
};

TEST_F(JournalTradesTest, TradePlanSaveClearAndLenientDecimals) {
  // The fields are trade key, stop, target, risk, playbook id and conviction, in that order.
  SaveTradeMetaInput only_conviction{7, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3};
  ASSERT_TRUE(save_trade_meta(s(), only_conviction).has_value());
  RawDb raw(dir.db());
  // Absent values are stored as SQL NULL. Only the start of the row is compared, which leaves the
  // last column open.
  EXPECT_TRUE(raw.value("SELECT * FROM journal_trade_meta").starts_with("7|NULL|NULL|NULL|NULL|3|"));

  for (std::uint8_t bad : {0, 6}) {
    // A stop of 1 goes along with the bad conviction, so the checks below would notice a plan that
    // was partly written.
    auto refused = save_trade_meta(s(), {7, dec("1"), std::nullopt, std::nullopt, std::nullopt, bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidJournalEntry);
  }
  EXPECT_EQ(raw.value("SELECT coalesce(planned_stop, 'NULL') FROM journal_trade_meta"), "NULL");
  EXPECT_EQ(raw.value("SELECT conviction FROM journal_trade_meta"), "3");

  // A save replaces the whole plan: leaving conviction out clears the earlier 3 instead of keeping
  // it. Decimals are stored in short form, 101.50 as 101.5.
  ASSERT_TRUE(save_trade_meta(s(), {7, dec("101.50"), dec("120"), std::nullopt, "play-x", std::nullopt}).has_value());
  EXPECT_EQ(raw.value("SELECT planned_stop || '|' || planned_target || '|' || coalesce(conviction, 'NULL') "
                      "FROM journal_trade_meta"),
            "101.5|120|NULL");  // every field replaced, the conviction cleared
  // Text that is no decimal reads as no target, and the stop in the same row is still returned.
  raw.exec("UPDATE journal_trade_meta SET planned_target = 'lots'");
  auto review = load_review_data(s());
  ASSERT_TRUE(review.has_value());
  ASSERT_EQ(review->trade_meta.size(), 1u);
  EXPECT_EQ(review->trade_meta[0].planned_stop, std::optional<kova::Decimal>(dec("101.5")));
  EXPECT_FALSE(review->trade_meta[0].planned_target.has_value());

  // A plan with every field empty removes the row.
  ASSERT_TRUE(save_trade_meta(s(), {7, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_trade_meta"), "0");
}

TEST_F(JournalTradesTest, TradeTagsReplacedAsAWhole) {
  const std::string a = tag("a");
  const std::string b = tag("b");
  // The unknown id is dropped and the repeat stays in the returned list, in the order given. The
  // table links each tag once, so three returned ids make two rows.
  auto linked = set_trade_tags(s(), {5, {b, "tag-unknown", a, b}});
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, (std::vector<std::string>{b, a, b}));
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_trade_tags WHERE trade_key = 5"), "2");
  // An empty list clears the trade's tags, because the call replaces the set instead of adding to
  // it.
  ASSERT_TRUE(set_trade_tags(s(), {5, {}}).has_value());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_trade_tags"), "0");
}

TEST_F(JournalTradesTest, RulesLimitsKindsAndCount) {
  struct Case {
    JournalRuleKind kind;
    std::optional<kova::Decimal> limit;
    bool ok;
  };
  // The daily loss rule needs a limit above zero, so 0, -5 and none are refused. The stop rule
  // works with or without a limit and keeps one if given.
  const Case cases[] = {
      {JournalRuleKind::MaxLossPerDay, dec("0"), false},
      {JournalRuleKind::MaxLossPerDay, dec("-5"), false},
      {JournalRuleKind::MaxLossPerDay, std::nullopt, false},
      {JournalRuleKind::MaxLossPerDay, dec("250.00"), true},
      {JournalRuleKind::EveryTradeHasStop, std::nullopt, true},
      {JournalRuleKind::EveryTradeHasStop, dec("2"), true},
      {JournalRuleKind::EveryTradeInAPlaybook, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kova::domain::to_camel(c.kind)));
    auto id = save_rule(s(), {std::nullopt, c.kind, "rule", c.limit, true});
    EXPECT_EQ(id.has_value(), c.ok);
  }
  RawDb raw(dir.db());
  // Four of the seven cases are stored, read here in order of creation, with 250.00 shortened to
  // 250.
  EXPECT_EQ(raw.value("SELECT group_concat(kind || ':' || coalesce(condition_value, 'NULL'), ' ') FROM "
                      "(SELECT * FROM journal_rules ORDER BY created_at)"),
            "maxLossPerDay:250 everyTradeHasStop:NULL everyTradeHasStop:2 everyTradeInAPlaybook:NULL");
  // A tab in the label is refused, and the failed save uses up none of the room for rules.
  EXPECT_FALSE(save_rule(s(), {std::nullopt, JournalRuleKind::EveryTradeTagged, "a\tb", std::nullopt, true}));

  std::string last;
  // Eight more on top of the four above bring the total to 12, the most that can be stored.
  for (int i = 0; i < 8; ++i) last = save_rule(s(), {std::nullopt, JournalRuleKind::EveryTradeTagged, "r", {}, false}).value();
  auto thirteenth = save_rule(s(), {std::nullopt, JournalRuleKind::EveryTradeTagged, "one too many", {}, true});
  ASSERT_FALSE(thirteenth.has_value());
  EXPECT_EQ(thirteenth.error().kind(), StorageErrorKind::InvalidJournalEntry);
  // Changing a stored rule still works when the list is full, since no row is added. It also
  // switches the rule on, which the review count below relies on.
  ASSERT_TRUE(save_rule(s(), {last, JournalRuleKind::MaxTradesPerDay, " renamed ", dec("3"), true}).has_value());

  auto rules = list_rules(s());
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 12u);
  EXPECT_EQ(rules->back().label, "renamed");
  EXPECT_EQ(rules->back().condition, std::optional<kova::Decimal>(dec("3")));
  // The four rules from the cases and the renamed one are active; the other seven are not.
  EXPECT_EQ(load_review_data(s())->rules.size(), 5u);  // inactive rules are left out
  EXPECT_EQ(delete_rule(s(), last).value(), true);
  EXPECT_EQ(delete_rule(s(), last).value(), false);

  raw.exec("PRAGMA ignore_check_constraints = ON");
  // Each damaged column reads as something usable: the unknown kind as EveryTradeTagged, the bad
  // limit as none and 2 as active.
  raw.exec("UPDATE journal_rules SET kind = 'mystery', condition_value = 'x', active = 2");
  rules = list_rules(s());
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->front().kind, JournalRuleKind::EveryTradeTagged);
  EXPECT_FALSE(rules->front().condition.has_value());
  EXPECT_TRUE(rules->front().active);
}

TEST_F(JournalTradesTest, PlaybookChecklistNormalisedAndLimits) {
  std::vector<PlaybookCriterion> criteria;
  // Seventeen steps and the three blank ones after them make 20 entries, which is accepted; the
  // blank ones are then dropped and 17 remain.
  for (int i = 0; i < 17; ++i) criteria.push_back({PlaybookPhase::Entry, " step " + std::to_string(i) + " "});
  criteria.push_back({PlaybookPhase::Exit, "   "});
  criteria.push_back({PlaybookPhase::Exit, ""});
  criteria.push_back({PlaybookPhase::Exit, "\t"});
  std::string long_text;
  // Each of these characters takes 2 bytes, so the text is 500 bytes long.
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // 250 characters
  criteria[16] = {PlaybookPhase::Exit, long_text + " \"quoted\""};
  const std::string id = playbook("Breakout", criteria);
  auto listed = list_playbooks(s());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->front().criteria.size(), 17u);
  EXPECT_EQ(listed->front().criteria[0], (PlaybookCriterion{PlaybookPhase::Entry, "step 0"}));
  // The stored text ends after 400 bytes, which here is 200 whole characters, so the quoted ending
  // is cut off too.
  EXPECT_EQ(listed->front().criteria[16].text, long_text.substr(0, 400));
  RawDb raw(dir.db());
  EXPECT_TRUE(raw.value("SELECT criteria_json FROM journal_playbooks").starts_with("[{\"phase\":\"entry\",\"text\":\"step 0\"}"));

  // The entries are counted before blank ones are dropped; otherwise these 21 would shrink to an
  // empty checklist and pass.
  std::vector<PlaybookCriterion> too_many(21, {PlaybookPhase::Entry, " "});
  EXPECT_FALSE(save_playbook(s(), {std::nullopt, "many", "", too_many}).has_value());
  EXPECT_FALSE(save_playbook(s(), {std::nullopt, "long", std::string(60'001, 'd'), {}}).has_value());
  auto clash = save_playbook(s(), {std::nullopt, "breakout", "", {}});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), StorageErrorKind::InvalidJournalEntry);
  // Saving under its own id may change the case of the name without clashing with itself.
  EXPECT_TRUE(save_playbook(s(), {id, "BREAKOUT", "", {}}).has_value());

  // Nineteen more join "Breakout" to make 20, so the next new one is refused.
  for (int i = 1; i < 20; ++i) playbook("p" + std::to_string(i));
  EXPECT_FALSE(save_playbook(s(), {std::nullopt, "twenty-first", "", {}}).has_value());

  // An unreadable checklist reads as empty, and the playbook itself is still listed.
  raw.exec("UPDATE journal_playbooks SET criteria_json = 'not json' WHERE id = '" + id + "'");
  listed = list_playbooks(s());
  ASSERT_TRUE(listed.has_value());
  for (const auto& p : *listed) {
    if (p.id == id) {
      EXPECT_TRUE(p.criteria.empty());
    }
  }
}

// Stored criteria follow the stored-record rules: either form of each criterion, exact
// spellings, every key once, unknown keys passed over; any refusal empties the checklist.
TEST(PlaybookCriteriaText, ReadByTheRecordRules) {
  using P = PlaybookCriterion;
  struct Case {
    std::string text;
    std::vector<P> read;
  };
  // An empty result stands for refusal here. The ninth text has a good criterion followed by 5 and
  // still gives nothing, because one bad entry rejects the whole list. An array entry must have
  // exactly two parts, phase then text.
  const Case cases[] = {
      {R"([{"phase":{"exit":null},"text":"x"}])", {{PlaybookPhase::Exit, "x"}}},
      {R"([["exit","x"],{"phase":"entry","text":"y"}])", {{PlaybookPhase::Exit, "x"}, {PlaybookPhase::Entry, "y"}}},
      {R"([{"phase":"entry","text":"y","note":[1,{"a":2}]}])", {{PlaybookPhase::Entry, "y"}}},
      {R"([["exit"]])", {}},
      {R"([["exit","x","z"]])", {}},
      {R"([{"phase":"exit","text":"x","text":"y"}])", {}},
      {R"([{"phase":"Exit","text":"x"}])", {}},
      {R"([{"phase":{"exit":1},"text":"x"}])", {}},
      {R"([{"phase":"exit","text":"x"},5])", {}},
      {R"({"phase":"exit","text":"x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_criteria(c.text), c.read);
  }
  // Written back in the one stored form.
  EXPECT_EQ(write_criteria(read_criteria(R"([{"phase":{"exit":null},"text":"x"}])")), R"([{"phase":"exit","text":"x"}])");
}

TEST_F(JournalTradesTest, PlaybooksByUseAndDeleteClearsPlans) {
  const std::string used = playbook("zeta");
  const std::string unused_b = playbook("Beta");
  const std::string unused_a = playbook("alpha");
  ASSERT_TRUE(save_trade_meta(s(), {1, dec("9"), std::nullopt, dec("50"), used, 4}));
  ASSERT_TRUE(save_trade_meta(s(), {2, std::nullopt, std::nullopt, std::nullopt, used, std::nullopt}));
  auto listed = list_playbooks(s());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  // Use comes first, so "zeta" leads with two plans. The unused ones follow by name ignoring case,
  // "alpha" before "Beta", where byte order would swap them.
  EXPECT_EQ((*listed)[0].id, used);
  EXPECT_EQ((*listed)[0].trades, 2u);
  EXPECT_EQ((*listed)[1].id, unused_a);
  EXPECT_EQ((*listed)[2].id, unused_b);

  EXPECT_EQ(delete_playbook(s(), used).value(), true);
  EXPECT_EQ(delete_playbook(s(), used).value(), false);
  RawDb raw(dir.db());
  // Deleting the playbook clears only the reference to it; stop, risk and conviction stay as they
  // were.
  EXPECT_EQ(raw.value("SELECT trade_key || '|' || planned_stop || '|' || planned_risk || '|' || conviction || '|' || "
                      "coalesce(playbook_id, 'NULL') FROM journal_trade_meta WHERE trade_key = 1"),
            "1|9|50|4|NULL");
  // Trade 2 held nothing but the playbook. Saving such an empty plan would remove the row, but
  // this path leaves it.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM journal_trade_meta"), "2");  // an emptied plan keeps its row
}

TEST_F(JournalTradesTest, ReviewDataGathersEveryList) {
  const std::string a = tag("a");
  ASSERT_TRUE(set_trade_tags(s(), {9, {a}}));
  ASSERT_TRUE(set_trade_tags(s(), {-3, {a}}));
  // Only keys that read as a 64-bit integer count as noted trades: "abc" and the 20-digit number
  // are passed over, "-7" is kept, and "42" is reported once despite its two notes.
  for (auto key : {"42", "abc", "42", "-7", "99999999999999999999"}) {
    JournalNoteDraft note;
    note.kind = JournalNoteKind::Trade;
    note.subject_key = key;
    note.title = "n";
    ASSERT_TRUE(save_note(s(), note).has_value());
  }
  JournalNoteDraft free;
  free.title = "free";
  ASSERT_TRUE(save_note(s(), free).has_value());
  ASSERT_TRUE(add_attachment(s(), {JournalSubjectKind::Trade, "42"}, "a.png", "a.png", "image/png", 1));
  ASSERT_TRUE(add_attachment(s(), {JournalSubjectKind::Trade, "42"}, "b.png", "b.png", "image/png", 1));
  // Neither this nor the next row adds to the counts: "x1" is no number, and "7" belongs to a day.
  ASSERT_TRUE(add_attachment(s(), {JournalSubjectKind::Trade, "x1"}, "c.png", "c.png", "image/png", 1));
  ASSERT_TRUE(add_attachment(s(), {JournalSubjectKind::Day, "7"}, "d.png", "d.png", "image/png", 1));

  auto review = load_review_data(s());
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(review->tags.size(), 1u);
  EXPECT_EQ(review->tags[0].trades, 2u);
  // The pairs come in ascending key order, so -3 precedes 9 although it was linked later.
  EXPECT_EQ(review->trade_tags, (std::vector<std::pair<std::int64_t, std::string>>{{-3, a}, {9, a}}));
  std::vector<std::int64_t> noted = review->noted_trades;
  // Sorting here keeps the test from depending on the order of noted trades.
  std::sort(noted.begin(), noted.end());
  EXPECT_EQ(noted, (std::vector<std::int64_t>{-7, 42}));
  EXPECT_EQ(review->attachment_counts, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{42, 2}}));
}

}  // namespace
}  // namespace kova::storage::journal
