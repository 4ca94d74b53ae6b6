// Journal trade plans, trade tags, rules, playbooks and the review data.
#include "kova/storage/journal_trades.hpp"

#include "kova/domain/values.hpp"
#include "kova/json/writer.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/ids.hpp"
#include "kova/storage/store.hpp"
#include "row_values.hpp"
#include "text_rules.hpp"

namespace kova::storage::journal {

namespace {
// Stores what the user adds to trades: plans, tags, rules and playbooks, and gathers it all for
// the review. Drafts are checked before the connection is used; the checks that need other rows,
// such as caps and equal names, run next to the write. Decimals are stored as text and playbook
// criteria as JSON, and both read back leniently, so a damaged value costs only itself. Rules and
// playbooks are upserted by id and keep their first created_at. The review loader reuses the list
// functions and then reads the remaining tables itself.
constexpr auto invalid = StorageErrorKind::InvalidJournalEntry;

// An absent value stays empty and is bound as NULL, which optional_decimal reads back as absent.
std::optional<std::string> decimal_column_text(const std::optional<kova::Decimal>& value) {
  if (!value) return std::nullopt;
  return decimal_text(*value);
}

// A stored decimal that no longer parses reads as absent and never fails a listing.
std::optional<kova::Decimal> optional_decimal(Row& row, int column) {
  const std::optional<std::string> text = row.optional_text(column);
  if (!text) return std::nullopt;
  auto value = kova::domain::parse_decimal(*text);
  if (!value) return std::nullopt;
  return *value;
}

// The kinds that compare against a number; save_rule refuses them without a positive condition. A
// new kind with a limit must be added here, or it could be saved without one.
bool needs_limit(JournalRuleKind kind) {
  return kind == JournalRuleKind::StartByTime || kind == JournalRuleKind::MaxLossPerTrade ||
         kind == JournalRuleKind::MaxLossPerDay || kind == JournalRuleKind::MaxTradesPerDay;
}

// The column numbers follow the SELECT in list_rules.
JournalRuleRow rule_from_row(Row& row) {
  JournalRuleRow rule;
  rule.id = row.text(0);
  // A kind word that is not known falls back to EveryTradeTagged, so the rule is still listed with
  // its label.
  rule.kind = kova::domain::from_camel<JournalRuleKind>(row.text(1)).value_or(JournalRuleKind::EveryTradeTagged);
  rule.label = row.text(2);
  rule.condition = optional_decimal(row, 3);
  rule.active = row.flag(4);
  rule.created_at = row.text(5);
  return rule;
}

// Column 5 is not stored: it is the number of trades list_playbooks counts for the playbook.
JournalPlaybookRow playbook_from_row(Row& row) {
  JournalPlaybookRow playbook;
  playbook.id = row.text(0);
  playbook.name = row.text(1);
  playbook.description = row.text(2);
  playbook.criteria = read_criteria(row.text(3));
  playbook.created_at = row.text(4);
  playbook.trades = saturated_count(row.integer(5));
  return playbook;
}

// Columns follow the SELECT in load_review_data, where playbook_id comes last; the INSERT in
// save_trade_meta has another order.
JournalTradeMetaRow trade_meta_from_row(Row& row) {
  JournalTradeMetaRow meta;
  meta.trade_key = row.integer(0);
  meta.planned_stop = optional_decimal(row, 1);
  meta.planned_target = optional_decimal(row, 2);
  meta.planned_risk = optional_decimal(row, 3);
  // The range is checked before narrowing to 8 bits: 256 would otherwise turn into 0, and -1 into
  // 255. A value out of range leaves conviction absent and the row is kept.
  if (auto conviction = row.optional_integer(4); conviction && *conviction >= 0 && *conviction <= 255) {
    meta.conviction = static_cast<std::uint8_t>(*conviction);
  }
  meta.updated_at = row.text(5);
  meta.playbook_id = row.optional_text(6);
  return meta;
}

// For queries that give exactly one row with an integer in its first column, as a COUNT without
// GROUP BY does even on an empty table.
std::expected<std::int64_t, StorageError> count(Connection& db, std::string_view sql, Params params) {
  return db.query_one(sql, params, [](Row& row) { return row.integer(0); });
}
}  // namespace

// The keys written here must match those in json_record, since read_criteria reads this text back.
// An empty list is written as an empty array.
std::string write_criteria(const std::vector<PlaybookCriterion>& criteria) {
  std::string out;
  kova::json::Writer w(out);
  w.begin_array();
  for (const PlaybookCriterion& c : criteria) {
    w.begin_object().key("phase").string(kova::domain::to_camel(c.phase)).key("text").string(c.text).end_object();
  }
  w.end_array();
  return out;
}

const kova::json::Record<PlaybookCriterion>& json_record(std::type_identity<PlaybookCriterion>) {
  using kova::json::field;
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const kova::json::Record<PlaybookCriterion> r{"PlaybookCriterion", {
      field<&PlaybookCriterion::phase>("phase"),
      field<&PlaybookCriterion::text>("text"),
  }};
  return r;
}

std::vector<PlaybookCriterion> read_criteria(std::string_view text) {
  auto read = kova::json::read_text<std::vector<PlaybookCriterion>>(text);
  // Text the reader refuses gives an empty list instead of an error, so the playbook is still
  // listed with its name and description.
  if (!read) return {};
  return std::move(*read);
}

// Replaces a trade's plan as a whole: a field absent from the input is cleared, not kept. An input
// with no fields at all deletes the row.
std::expected<void, StorageError> save_trade_meta(Store& store, const SaveTradeMetaInput& input) {
  // Conviction is optional, but when given it must be from 1 to 5.
  if (input.conviction && (*input.conviction < 1 || *input.conviction > 5)) return refuse(invalid);
  const bool empty = !input.planned_stop && !input.planned_target && !input.planned_risk && !input.playbook_id &&
                     !input.conviction;
  const std::string now = now_text();
  std::optional<std::int64_t> conviction;
  // Widened to 64 bits, the integer type the other integer columns here use.
  if (input.conviction) conviction = *input.conviction;
  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    if (empty) {
      // Deleting a plan that was never stored removes nothing and still succeeds.
      auto removed = db.execute("DELETE FROM journal_trade_meta WHERE trade_key = ?1", {input.trade_key});
      if (!removed) return std::unexpected(removed.error());
      return {};
    }
    auto written = db.execute(
        "INSERT INTO journal_trade_meta(trade_key, planned_stop, planned_target, planned_risk, playbook_id, "
        "conviction, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(trade_key) DO UPDATE SET "
        "planned_stop=excluded.planned_stop, planned_target=excluded.planned_target, "
        "planned_risk=excluded.planned_risk, playbook_id=excluded.playbook_id, conviction=excluded.conviction, "
        "updated_at=excluded.updated_at",
        {input.trade_key, decimal_column_text(input.planned_stop), decimal_column_text(input.planned_target),
         decimal_column_text(input.planned_risk), input.playbook_id, conviction, now});
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

// Makes the trade's tags those of the input: old links are cleared, then the new ones are written
// in the same transaction. Returns the linked ids so that the caller can see which were taken.
std::expected<std::vector<std::string>, StorageError> set_trade_tags(Store& store, const SetTradeTagsInput& input) {
  using Result = std::expected<std::vector<std::string>, StorageError>;
  return store.with_connection([&](Connection& db) -> Result {
    return db.transaction([&]() -> Result {
      if (auto cleared = db.execute("DELETE FROM journal_trade_tags WHERE trade_key = ?1", {input.trade_key});
          !cleared) {
        return std::unexpected(cleared.error());
      }
      std::vector<std::string> linked;
      for (const std::string& tag_id : input.tag_ids) {
        auto known = count(db, "SELECT COUNT(*) FROM journal_tags WHERE id = ?1", {tag_id});
        if (!known) return std::unexpected(known.error());
        // A tag that no longer exists is passed over, and its id is missing from the result.
        if (*known == 0) continue;
        auto written = db.execute("INSERT OR IGNORE INTO journal_trade_tags(trade_key, tag_id) VALUES (?1, ?2)",
                                  {input.trade_key, tag_id});
        if (!written) return std::unexpected(written.error());
        linked.push_back(tag_id);
      }
      return linked;
    });
  });
}

std::expected<std::string, StorageError> save_rule(Store& store, const JournalRuleDraft& draft) {
  auto label = checked_text(draft.label);
  if (!label) return std::unexpected(label.error());
  // signum is 0 for zero and negative below it, so both are refused along with a missing
  // condition. For the other kinds a condition is stored as given.
  if (needs_limit(draft.kind) && (!draft.condition || draft.condition->signum() <= 0)) return refuse(invalid);
  const std::string id = draft.id ? *draft.id : make_id("rule");
  const std::string now = now_text();
  return store.with_connection([&](Connection& db) -> std::expected<std::string, StorageError> {
    // Counts the other rules only. With max_rules stored, editing one of them finds one fewer and
    // passes, while a new rule finds the full number and is refused.
    auto others = count(db, "SELECT COUNT(*) FROM journal_rules WHERE id <> ?1", {id});
    if (!others) return std::unexpected(others.error());
    if (*others >= max_rules) return refuse(invalid);
    // The time is used only for a first insert. An edit keeps created_at, and so the rule's place
    // in list_rules.
    auto written = db.execute(
        "INSERT INTO journal_rules(id, kind, label, condition_value, active, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, label=excluded.label, "
        "condition_value=excluded.condition_value, active=excluded.active",
        {id, kova::domain::to_camel(draft.kind), *label, decimal_column_text(draft.condition), draft.active, now});
    if (!written) return std::unexpected(written.error());
    return id;
  });
}

std::expected<std::vector<JournalRuleRow>, StorageError> list_rules(Store& store) {
  return store.with_connection([&](Connection& db) {
    return db.query_all(
        "SELECT id, kind, label, condition_value, active, created_at FROM journal_rules ORDER BY created_at, id", {},
        rule_from_row);
  });
}

std::expected<bool, StorageError> delete_rule(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StorageError> {
    auto removed = db.execute("DELETE FROM journal_rules WHERE id = ?1", {id});
    if (!removed) return std::unexpected(removed.error());
    // False when no rule had this id; that is not an error.
    return *removed > 0;
  });
}

std::expected<std::string, StorageError> save_playbook(Store& store, const JournalPlaybookDraft& draft) {
  auto name = checked_text(draft.name);
  if (!name) return std::unexpected(name.error());
  // The cap applies to the criteria as given, before blank ones are dropped: one entry over it is
  // refused even if that entry is blank.
  if (draft.description.size() > max_body_bytes || draft.criteria.size() > max_criteria) return refuse(invalid);
  std::vector<PlaybookCriterion> criteria;
  for (const PlaybookCriterion& c : draft.criteria) {
    const std::string_view trimmed = text::trim(c.text);
    if (trimmed.empty()) continue;
    // A criterion that is too long is cut to max_criterion_chars, where a name that is too long is
    // refused.
    criteria.push_back(PlaybookCriterion{c.phase, kova::text::take_chars(trimmed, max_criterion_chars)});
  }
  const std::string criteria_json = write_criteria(criteria);
  const std::string id = draft.id ? *draft.id : make_id("play");
  const std::string now = now_text();
  return store.with_connection([&](Connection& db) -> std::expected<std::string, StorageError> {
    // Looks for another playbook with the same name, ignoring ASCII case; its own row is left out
    // so that it can be saved under its old name.
    auto same_name =
        count(db, "SELECT COUNT(*) FROM journal_playbooks WHERE name=?1 COLLATE NOCASE AND id<>?2", {*name, id});
    if (!same_name) return std::unexpected(same_name.error());
    if (*same_name > 0) return refuse(invalid);
    // The same rule as for rules: only a new playbook can meet the cap, an edit of a stored one
    // does not count itself.
    auto others = count(db, "SELECT COUNT(*) FROM journal_playbooks WHERE id <> ?1", {id});
    if (!others) return std::unexpected(others.error());
    if (*others >= max_playbooks) return refuse(invalid);
    // created_at is not updated on conflict, so the current time matters only for a new playbook.
    auto written = db.execute(
        "INSERT INTO journal_playbooks(id, name, description, criteria_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name, description=excluded.description, "
        "criteria_json=excluded.criteria_json",
        {id, *name, draft.description, criteria_json, now});
    if (!written) return std::unexpected(written.error());
    return id;
  });
}

std::expected<std::vector<JournalPlaybookRow>, StorageError> list_playbooks(Store& store) {
  return store.with_connection([&](Connection& db) {
    // The left join keeps playbooks no trade uses, with a count of 0 because COUNT skips the null
    // trade_key. The most used come first.
    return db.query_all(
        "SELECT p.id, p.name, p.description, p.criteria_json, p.created_at, COUNT(m.trade_key) FROM "
        "journal_playbooks p LEFT JOIN journal_trade_meta m ON m.playbook_id = p.id GROUP BY p.id ORDER BY "
        "COUNT(m.trade_key) DESC, p.name COLLATE NOCASE",
        {}, playbook_from_row);
  });
}

std::expected<bool, StorageError> delete_playbook(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StorageError> {
    return db.transaction([&]() -> std::expected<bool, StorageError> {
      // The trades keep their plan values and lose only the reference. Clearing it first means no
      // plan names a playbook that is gone.
      if (auto cleared = db.execute("UPDATE journal_trade_meta SET playbook_id = NULL WHERE playbook_id = ?1", {id});
          !cleared) {
        return std::unexpected(cleared.error());
      }
      auto removed = db.execute("DELETE FROM journal_playbooks WHERE id = ?1", {id});
      if (!removed) return std::unexpected(removed.error());
      return *removed > 0;
    });
  });
}

// Gathers the data in four steps and gives up at the first error, so a caller gets all of it or
// none. The list functions take the connection themselves, which is why they are called ahead of
// the block that reads the other tables.
std::expected<JournalReviewData, StorageError> load_review_data(Store& store) {
  JournalReviewData data;
  auto tags = list_tags(store);
  if (!tags) return std::unexpected(tags.error());
  data.tags = std::move(*tags);
  auto rules = list_rules(store);
  if (!rules) return std::unexpected(rules.error());
  for (JournalRuleRow& rule : *rules) {
    // Inactive rules are dropped here; list_rules returns them too.
    if (rule.active) data.rules.push_back(std::move(rule));
  }
  auto playbooks = list_playbooks(store);
  if (!playbooks) return std::unexpected(playbooks.error());
  data.playbooks = std::move(*playbooks);

  // The callback fills data by reference and returns only success or an error.
  auto rest = store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    auto meta = db.query_all(
        "SELECT trade_key, planned_stop, planned_target, planned_risk, conviction, updated_at, playbook_id "
        "FROM journal_trade_meta ORDER BY trade_key",
        {}, trade_meta_from_row);
    if (!meta) return std::unexpected(meta.error());
    data.trade_meta = std::move(*meta);
    auto trade_tags = db.query_all("SELECT trade_key, tag_id FROM journal_trade_tags ORDER BY trade_key, tag_id", {},
                                   [](Row& row) { return std::pair{row.integer(0), row.text(1)}; });
    if (!trade_tags) return std::unexpected(trade_tags.error());
    data.trade_tags = std::move(*trade_tags);
    auto noted = db.for_each_row(
        "SELECT DISTINCT subject_key FROM journal_notes WHERE kind = 'trade'", {}, [&](Row& row) {
          if (auto key = row.optional_text(0)) {
            // Note subjects are free text in the table; a key that is not a whole number in 64
            // bits is passed over.
            if (auto trade = parse_trade_key(*key)) data.noted_trades.push_back(*trade);
          }
          // Returning false ends the walk, so no further rows are read after a column has failed
          // to read.
          return !row.failed();
        });
    if (!noted) return std::unexpected(noted.error());
    auto counted = db.for_each_row(
        "SELECT subject_key, COUNT(*) FROM journal_attachments WHERE subject_kind = 'trade' GROUP BY subject_key", {},
        [&](Row& row) {
          const std::string key = row.text(0);
          const std::int64_t n = row.integer(1);
          // Attachments whose key is not a trade number are left out of the counts without an
          // error.
          if (auto trade = parse_trade_key(key)) data.attachment_counts.emplace_back(*trade, saturated_count(n));
          return !row.failed();
        });
    if (!counted) return std::unexpected(counted.error());
    return {};
  });
  if (!rest) return std::unexpected(rest.error());
  return data;
}

}  // namespace kova::storage::journal
