// The journal view: the closed trades of one book within a window, annotated with the user's
// plans, tags, notes and pictures, and the figures made of them (days, statistics, breakdowns,
// histogram, rule adherence, score). Pure functions on exact decimals: no store, no clock, no log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/broker.hpp"
#include "kova/domain/enums/journal.hpp"
#include "kova/domain/journal_score.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/journal_trades.hpp"
#include "kova/storage/paper.hpp"
#include "kova/timetext/timetext.hpp"
#include "orders/paper_account.hpp"

namespace kova::app::journal_analytics {

using JournalMetric = domain::JournalMeasure;
// Everything the journal keeps about trades, read in one store call; its rules are every rule,
// switched on or off.
using TradeAnnotations = storage::journal::JournalReviewData;

// Each figure is optional on its own, so a plan may hold a stop without a target. An empty value
// means nothing is there, which differs from a Decimal of zero; check before dereferencing.
struct TradePlan {
  std::optional<Decimal> planned_stop;
  std::optional<Decimal> planned_target;
  std::optional<Decimal> planned_risk;
  std::optional<Decimal> risk;
  std::optional<Decimal> planned_reward_risk;
  // An 8-bit integer goes to a standard stream as a character; widen it first when printing it as
  // a number.
  std::optional<std::uint8_t> conviction;
  std::optional<std::string> playbook_id;
  // Separate from playbook_id, so the type allows an id with no name beside it.
  std::optional<std::string> playbook_name;
  std::string updated_at;
};

struct TradeLeg {
  std::int64_t id = 0;
  // Tells entry from exit, not buy from sell: on a short trade the opening leg is a sale.
  bool opening = true;
  Decimal quantity;
  Decimal price;
  Decimal fees;
  std::string filled_at;
};

struct JournalTrade {
  std::string id;
  std::string symbol;
  bool long_side = true;
  Decimal quantity;
  Decimal entry_price;
  Decimal exit_price;
  Decimal profit_loss;
  std::string currency;
  Decimal fees;
  std::string entry_at;
  std::string exit_at;
  std::int64_t hold_days = 0;
  std::int64_t hold_seconds = 0;
  std::uint8_t entry_hour = 0;
  std::uint8_t exit_weekday = 0;
  std::optional<Decimal> net_roi;
  std::vector<TradeLeg> fills;
  std::int64_t opening_fill_id = 0;
  // Scales a price move to money: 2 contracts, a move of 1.50 and a multiplier of 100 make 300
  // before fees.
  Decimal contract_multiplier;
  std::optional<TradePlan> plan;
  std::optional<Decimal> r_multiple;
  // Three states. A bare `if (stop_honoured)` asks whether there is an answer, not whether the
  // answer is yes; dereference it for that.
  std::optional<bool> stop_honoured;
  std::vector<std::string> tag_ids;
  bool has_note = false;
  std::uint32_t attachments = 0;
};

struct JournalDay {
  std::string date;
  Decimal profit_loss;
  // A running sum depends on the days before it: results of 100 then -30 give 100 then 70.
  // Dropping or reordering a day changes the later totals.
  Decimal cumulative_profit_loss;
  std::uint32_t trades = 0;
  std::uint32_t wins = 0;
  std::uint32_t losses = 0;
  std::uint32_t break_even = 0;
  Decimal drawdown;
  Decimal gross_profit_loss;
  Decimal fees;
  Decimal volume;
  JournalMetric win_rate;
  JournalMetric profit_factor;
  std::optional<Decimal> largest_win;
  std::optional<Decimal> largest_loss;
};

struct JournalGroup {
  std::string key;
  std::string label;
  std::uint32_t trades = 0;
  std::uint32_t wins = 0;
  std::uint32_t losses = 0;
  std::uint32_t break_even = 0;
  Decimal net_profit_loss;
  Decimal gross_win;
  Decimal gross_loss;
  JournalMetric win_rate;
  // A measure and not a bare Decimal because the quotient may not exist: gross figures of 300 won
  // and 100 lost give 3, but with nothing lost there is no divisor.
  JournalMetric profit_factor;
  JournalMetric expectancy;
  JournalMetric average_hold_seconds;
};

// Running sums for one group: add_to_group updates them trade by trade, and group_figures then
// turns them into a JournalGroup. The group's key is not kept here; it is handed over at that last
// step.
struct GroupAccumulator {
  std::string label;
  std::uint32_t trades = 0;
  std::uint32_t wins = 0;
  std::uint32_t losses = 0;
  std::uint32_t break_even = 0;
  Decimal gross_win;
  Decimal gross_loss;
  Decimal net;
  Decimal hold_sum;
  // The divisor that belongs to hold_sum, kept apart from trades: a sum of 180 seconds over 2
  // holds averages 90.
  std::uint32_t holds = 0;
  bool out_of_range = false;  // a sum left the decimal range: its figures carry a refusal
};

// The lists are separate cuts of the same trades, so they must not be added together. A trade can
// carry several tags, so by_tag counts need not add up to the number of trades. Weeks do not nest
// in months or years either: iso_week puts 2024-12-30 in 2025-W01.
struct Breakdowns {
  std::vector<JournalGroup> by_symbol, by_side, by_weekday, by_hour, by_duration, by_month, by_week, by_tag,
      by_playbook;
};

struct HistogramBin {
  Decimal lower;
  Decimal upper;
  std::uint32_t trades = 0;
};

struct JournalStatistics {
  Decimal net_profit_loss;
  std::uint32_t closed_trades = 0;
  std::uint32_t winning_trades = 0;
  std::uint32_t losing_trades = 0;
  JournalMetric win_rate;
  JournalMetric profit_factor;
  JournalMetric average_win;
  JournalMetric average_loss;
  JournalMetric average_win_loss_ratio;
  // Empty rather than zero when there is no such trade, since zero is a possible result.
  std::optional<Decimal> best_trade;
  std::optional<Decimal> worst_trade;
  JournalMetric day_win_rate;
  std::uint32_t trading_days = 0;
  std::uint32_t winning_days = 0;
  JournalMetric average_daily_profit_loss;
  JournalMetric max_drawdown;
  JournalMetric recovery_factor;
  std::string currency;
  std::vector<std::string> excluded_currencies;
  std::uint32_t break_even_trades = 0;
  Decimal gross_profit_loss;
  Decimal total_fees;
  JournalMetric expectancy;
  Decimal total_volume;
  JournalMetric average_position_size;
  JournalMetric average_hold_seconds;
  JournalMetric average_winner_hold_seconds;
  JournalMetric average_loser_hold_seconds;
  std::uint32_t max_consecutive_wins = 0;
  std::uint32_t max_consecutive_losses = 0;
  std::uint32_t max_consecutive_winning_days = 0;
  std::uint32_t max_consecutive_losing_days = 0;
  // Signed, unlike the max_consecutive counts. Compared directly with one of those, a value of -2
  // converts to 4294967294, so cast before comparing.
  std::int32_t current_day_streak = 0;
  std::uint32_t break_even_days = 0;
  std::optional<Decimal> largest_winning_day;
  std::optional<Decimal> largest_losing_day;
  JournalMetric max_money_drawdown;
  JournalMetric average_money_drawdown;
  JournalMetric average_trades_per_day;
  JournalMetric trade_deviation;
  JournalMetric day_deviation;
  JournalMetric average_r_multiple;
};

struct RuleDay {
  std::string date;
  bool met = false;
  Decimal observed;
};

struct RuleReport {
  // A copy of the row, so the report does not depend on the list of rules passed in.
  storage::journal::JournalRuleRow rule;
  std::vector<RuleDay> days;
  std::uint32_t followed = 0;
  JournalMetric follow_rate;
  std::int32_t streak = 0;
  std::uint32_t longest_streak = 0;
  JournalMetric average_when_met;
  JournalMetric average_when_broken;
};

struct HeatmapDay {
  std::string date;
  std::uint32_t met = 0;
  std::uint32_t total = 0;
};

struct RulesSection {
  std::vector<RuleReport> reports;
  // Read this before the two counts below: their default of 0 looks the same as a day on which no
  // rule was met.
  std::optional<std::string> latest_date;
  std::uint32_t latest_met = 0;
  std::uint32_t latest_total = 0;
  JournalMetric score;
  std::vector<HeatmapDay> heatmap;
};

struct JournalBook {
  std::optional<domain::BrokerId> broker;
  std::optional<domain::BrokerMode> mode;
  std::optional<std::string> account;
  std::uint32_t fills = 0;
};

// Members are held by value, with no pointer or span declared here.
struct JournalView {
  domain::JournalWindow window = domain::JournalWindow::OneMonth;
  std::vector<JournalTrade> trades;  // newest exit first
  std::vector<JournalDay> days;
  JournalStatistics statistics;
  std::vector<paper_account::PortfolioPosition> open_positions;
  std::uint32_t trades_outside_window = 0;
  Breakdowns breakdowns;
  std::vector<HistogramBin> histogram;
  bool scatter_readable = false;
  domain::JournalScore score;
  domain::BrokerAccountView broker;
  domain::JournalScopeView scope;
  std::vector<JournalBook> books;
  std::vector<storage::journal::JournalTagRow> tags;
  std::vector<storage::journal::JournalPlaybookRow> playbooks;
  RulesSection rules;
  std::string as_of;
};

// The window's length in seconds.
std::chrono::seconds window_length(domain::JournalWindow window);

// --- Annotations ---

struct AnnotationIndex {
  // The maps keyed by number use the type of JournalTrade::opening_fill_id; a trade's own id is
  // text and cannot be used for the lookup.
  std::map<std::int64_t, std::vector<std::string>> tag_ids;
  std::set<std::int64_t> noted;
  std::map<std::int64_t, std::uint32_t> attachments;
  // The rows are borrowed, not copied. Passing a temporary to annotation_index compiles but leaves
  // these pointers dangling, and copying the index does not extend the rows' lifetime.
  std::map<std::int64_t, const storage::journal::JournalTradeMetaRow*> meta;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> playbook_names;
};

// The index refers to the annotations' rows: they must outlive it.
AnnotationIndex annotation_index(const TradeAnnotations& annotations);
JournalTrade closed_trade(const paper_account::RoundTrip& trip);
// Chosen for temporaries and std::move, so the trip's contents may be moved out; do not read the
// trip afterwards.
JournalTrade closed_trade(paper_account::RoundTrip&& trip);
// Changes the trade in place; the index must be built first, and its annotations must still be
// alive.
void annotate_trade(const AnnotationIndex& index, JournalTrade& trade);

// --- Figures ---

std::vector<JournalDay> journal_days(std::span<const JournalTrade> trades);
void add_to_group(GroupAccumulator& group, const JournalTrade& trade);
// Takes the accumulator by value: move it in once the last trade is added, to spare a copy.
JournalGroup group_figures(GroupAccumulator group, std::string key);
Breakdowns journal_breakdowns(std::span<const JournalTrade> trades, const TradeAnnotations& annotations);
std::vector<HistogramBin> journal_histogram(std::span<const JournalTrade> trades);
RulesSection rule_adherence(std::span<const storage::journal::JournalRuleRow> rules,
                            std::span<const JournalTrade> trades);
// Population deviation: the variance rounded to 6 places, then its square root; none below two values.
std::optional<Decimal> population_deviation(std::span<const Decimal> values);
// Pass the days that journal_days made from these same trades; otherwise the day figures and the
// trade figures describe different sets.
JournalStatistics compute_journal_statistics(std::span<const JournalTrade> trades, std::span<const JournalDay> days,
                                             const std::string& base_currency);
// ISO week of a date written "YYYY-MM-DD": "2025-W01"; none when the text is not such a date.
std::optional<std::string> iso_week(std::string_view date);

// The whole view. `fills` are every paper fill in stored order; `now` is the request time.
JournalView build_view(domain::JournalWindow window, const domain::JournalScopeView& descriptor,
                       const paper_account::PortfolioSnapshot& snapshot,
                       std::span<const storage::paper::PaperFillRow> fills, const TradeAnnotations& annotations,
                       timetext::Instant now);

// The empty type_identity tag picks the overload without needing an object of the type, and
// argument-dependent lookup finds it through the type's namespace. The result is a reference, so
// the record must outlive the call. GroupAccumulator and AnnotationIndex have no overload, being
// working state.
const json::Record<TradePlan>& json_record(std::type_identity<TradePlan>);
const json::Record<TradeLeg>& json_record(std::type_identity<TradeLeg>);
const json::Record<JournalTrade>& json_record(std::type_identity<JournalTrade>);
const json::Record<JournalDay>& json_record(std::type_identity<JournalDay>);
const json::Record<JournalGroup>& json_record(std::type_identity<JournalGroup>);
const json::Record<Breakdowns>& json_record(std::type_identity<Breakdowns>);
const json::Record<HistogramBin>& json_record(std::type_identity<HistogramBin>);
const json::Record<JournalStatistics>& json_record(std::type_identity<JournalStatistics>);
const json::Record<RuleDay>& json_record(std::type_identity<RuleDay>);
const json::Record<RuleReport>& json_record(std::type_identity<RuleReport>);
const json::Record<HeatmapDay>& json_record(std::type_identity<HeatmapDay>);
const json::Record<RulesSection>& json_record(std::type_identity<RulesSection>);
const json::Record<JournalBook>& json_record(std::type_identity<JournalBook>);
const json::Record<JournalView>& json_record(std::type_identity<JournalView>);

}  // namespace kova::app::journal_analytics
