// What the journal keeps about trades apart from notes: trade plans, trade tags, trading rules
// and playbooks, and everything the journal analytics read in one call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/journal.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/journal_notes.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage::journal {

using kova::domain::JournalRuleKind;
using kova::domain::PlaybookPhase;

struct SaveTradeMetaInput {
  std::int64_t trade_key = 0;
  std::optional<kova::Decimal> planned_stop;
  std::optional<kova::Decimal> planned_target;
  std::optional<kova::Decimal> planned_risk;
  std::optional<std::string> playbook_id;
  std::optional<std::uint8_t> conviction;  // 1 to 5
};

struct SetTradeTagsInput {
  std::int64_t trade_key = 0;
  std::vector<std::string> tag_ids;
};

struct JournalRuleDraft {
  std::optional<std::string> id;
  JournalRuleKind kind = JournalRuleKind::EveryTradeTagged;
  std::string label;
  std::optional<kova::Decimal> condition;
  bool active = true;
};

struct PlaybookCriterion {
  PlaybookPhase phase = PlaybookPhase::Entry;
  std::string text;

  bool operator==(const PlaybookCriterion&) const = default;
};
const kova::json::Record<PlaybookCriterion>& json_record(std::type_identity<PlaybookCriterion>);

struct JournalPlaybookDraft {
  std::optional<std::string> id;
  std::string name;
  std::string description;
  std::vector<PlaybookCriterion> criteria;
};

struct JournalTradeMetaRow {
  std::int64_t trade_key = 0;
  std::optional<kova::Decimal> planned_stop;
  std::optional<kova::Decimal> planned_target;
  std::optional<kova::Decimal> planned_risk;
  std::optional<std::uint8_t> conviction;
  std::string updated_at;
  std::optional<std::string> playbook_id;
};

struct JournalRuleRow {
  std::string id;
  JournalRuleKind kind = JournalRuleKind::EveryTradeTagged;
  std::string label;
  std::optional<kova::Decimal> condition;
  bool active = true;
  std::string created_at;
};

struct JournalPlaybookRow {
  std::string id;
  std::string name;
  std::string description;
  std::vector<PlaybookCriterion> criteria;
  std::string created_at;
  std::uint32_t trades = 0;
};

struct JournalReviewData {
  std::vector<JournalTagRow> tags;
  std::vector<JournalRuleRow> rules;  // active ones only
  std::vector<JournalPlaybookRow> playbooks;
  std::vector<JournalTradeMetaRow> trade_meta;                   // by trade key
  std::vector<std::pair<std::int64_t, std::string>> trade_tags;  // by trade key, then tag id
  std::vector<std::int64_t> noted_trades;                        // trades with a trade note
  std::vector<std::pair<std::int64_t, std::uint32_t>> attachment_counts;
};

inline constexpr std::int64_t max_rules = 12;
inline constexpr std::int64_t max_playbooks = 20;
inline constexpr std::size_t max_criteria = 20;
inline constexpr std::size_t max_criterion_chars = 200;

// The checklist as stored: [{"phase":"entry","text":"..."}, ...], compact.
std::string write_criteria(const std::vector<PlaybookCriterion>& criteria);
// Read by the stored-record rules (either form of each criterion, every key once); a text that
// does not read as such a list gives an empty checklist.
std::vector<PlaybookCriterion> read_criteria(std::string_view text);

// Writes the trade's plan; a plan with every field absent is removed.
std::expected<void, StorageError> save_trade_meta(Store& store, const SaveTradeMetaInput& input);
// Replaces the trade's tags; returns the ids linked (unknown ids skipped, repeats kept).
std::expected<std::vector<std::string>, StorageError> set_trade_tags(Store& store, const SetTradeTagsInput& input);
std::expected<std::string, StorageError> save_rule(Store& store, const JournalRuleDraft& draft);
// Oldest first.
std::expected<std::vector<JournalRuleRow>, StorageError> list_rules(Store& store);
std::expected<bool, StorageError> delete_rule(Store& store, std::string_view id);
std::expected<std::string, StorageError> save_playbook(Store& store, const JournalPlaybookDraft& draft);
// Most used first, then by name with ASCII case ignored.
std::expected<std::vector<JournalPlaybookRow>, StorageError> list_playbooks(Store& store);
// Clears the playbook from trade plans and deletes it.
std::expected<bool, StorageError> delete_playbook(Store& store, std::string_view id);
std::expected<JournalReviewData, StorageError> load_review_data(Store& store);

}  // namespace kova::storage::journal
