// Field tables of the journal view, its keys in the order the UI reads them.
#include "journal/journal_analytics.hpp"
#include "journal/journal_records.hpp"
#include "kova/domain/journal.hpp"
#include "kova/domain/json_codecs.hpp"
#include "portfolio/portfolio.hpp"

namespace kova::app::journal_analytics {

using json::field;
using json::Record;

// Maps the structs of the journal view to JSON objects, one table of member and key pairs for each
// struct. The overloads share one name and are told apart by the std::type_identity argument,
// which carries a type and no data; argument-dependent lookup finds them because the struct named
// in it lives in this namespace. Each table is a function-local static, built on the first call
// and returned by reference from then on. JournalView is the outermost record, and the others
// describe the parts it is made of. The keys are a contract with the UI, so renaming a C++ member
// must leave its string alone.
const Record<TradePlan>& json_record(std::type_identity<TradePlan>) {
  // The member is a template argument, so a wrong member name fails to compile, whereas a misspelt
  // key compiles and simply changes the JSON. The initialiser runs once even if several threads
  // make the first call together, and the table then lives until the program ends.
  static const Record<TradePlan> r{"TradePlan", {
      field<&TradePlan::planned_stop>("plannedStop"),
      field<&TradePlan::planned_target>("plannedTarget"),
      field<&TradePlan::planned_risk>("plannedRisk"),
      field<&TradePlan::risk>("risk"),
      field<&TradePlan::planned_reward_risk>("plannedRewardRisk"),
      field<&TradePlan::conviction>("conviction"),
      field<&TradePlan::playbook_id>("playbookId"),
      field<&TradePlan::playbook_name>("playbookName"),
      field<&TradePlan::updated_at>("updatedAt"),
  }};
  return r;
}

// The side of a leg is not spelt out here: it is given by "opening" read together with the "long"
// key of the trade it belongs to.
const Record<TradeLeg>& json_record(std::type_identity<TradeLeg>) {
  static const Record<TradeLeg> r{"TradeLeg", {
      field<&TradeLeg::id>("id"),
      field<&TradeLeg::opening>("opening"),
      field<&TradeLeg::quantity>("quantity"),
      field<&TradeLeg::price>("price"),
      field<&TradeLeg::fees>("fees"),
      field<&TradeLeg::filled_at>("filledAt"),
  }};
  return r;
}

// Tags travel as ids only, so the names have to be looked up in the view's "tags" list, as the CSV
// export does for its tags column. The member long_side goes out as "long", a name C++ reserves
// and a member cannot have.
const Record<JournalTrade>& json_record(std::type_identity<JournalTrade>) {
  static const Record<JournalTrade> r{"JournalTrade", {
      field<&JournalTrade::id>("id"),
      field<&JournalTrade::symbol>("symbol"),
      field<&JournalTrade::long_side>("long"),
      field<&JournalTrade::quantity>("quantity"),
      field<&JournalTrade::entry_price>("entryPrice"),
      field<&JournalTrade::exit_price>("exitPrice"),
      field<&JournalTrade::profit_loss>("profitLoss"),
      field<&JournalTrade::currency>("currency"),
      field<&JournalTrade::fees>("fees"),
      field<&JournalTrade::entry_at>("entryAt"),
      field<&JournalTrade::exit_at>("exitAt"),
      field<&JournalTrade::hold_days>("holdDays"),
      field<&JournalTrade::hold_seconds>("holdSeconds"),
      field<&JournalTrade::entry_hour>("entryHour"),
      field<&JournalTrade::exit_weekday>("exitWeekday"),
      field<&JournalTrade::net_roi>("netRoi"),
      field<&JournalTrade::fills>("fills"),
      field<&JournalTrade::opening_fill_id>("openingFillId"),
      field<&JournalTrade::contract_multiplier>("contractMultiplier"),
      field<&JournalTrade::plan>("plan"),
      field<&JournalTrade::r_multiple>("rMultiple"),
      field<&JournalTrade::stop_honoured>("stopHonoured"),
      field<&JournalTrade::tag_ids>("tagIds"),
      field<&JournalTrade::has_note>("hasNote"),
      field<&JournalTrade::attachments>("attachments"),
  }};
  return r;
}

// "profitLoss" is the figure the CSV export heads net_profit_loss, and "grossProfitLoss" is listed
// apart from it. The win rate and profit factor of a day are in this record but not in the CSV
// table of days.
const Record<JournalDay>& json_record(std::type_identity<JournalDay>) {
  static const Record<JournalDay> r{"JournalDay", {
      field<&JournalDay::date>("date"),
      field<&JournalDay::profit_loss>("profitLoss"),
      field<&JournalDay::cumulative_profit_loss>("cumulativeProfitLoss"),
      field<&JournalDay::trades>("trades"),
      field<&JournalDay::wins>("wins"),
      field<&JournalDay::losses>("losses"),
      field<&JournalDay::break_even>("breakEven"),
      field<&JournalDay::drawdown>("drawdown"),
      field<&JournalDay::gross_profit_loss>("grossProfitLoss"),
      field<&JournalDay::fees>("fees"),
      field<&JournalDay::volume>("volume"),
      field<&JournalDay::win_rate>("winRate"),
      field<&JournalDay::profit_factor>("profitFactor"),
      field<&JournalDay::largest_win>("largestWin"),
      field<&JournalDay::largest_loss>("largestLoss"),
  }};
  return r;
}

// One shape serves the nine breakdowns, so a key changed here changes in each of them. The last
// four members are metrics passed on whole, while the CSV table of the same groups keeps only
// their values.
const Record<JournalGroup>& json_record(std::type_identity<JournalGroup>) {
  static const Record<JournalGroup> r{"JournalGroup", {
      field<&JournalGroup::key>("key"),
      field<&JournalGroup::label>("label"),
      field<&JournalGroup::trades>("trades"),
      field<&JournalGroup::wins>("wins"),
      field<&JournalGroup::losses>("losses"),
      field<&JournalGroup::break_even>("breakEven"),
      field<&JournalGroup::net_profit_loss>("netProfitLoss"),
      field<&JournalGroup::gross_win>("grossWin"),
      field<&JournalGroup::gross_loss>("grossLoss"),
      field<&JournalGroup::win_rate>("winRate"),
      field<&JournalGroup::profit_factor>("profitFactor"),
      field<&JournalGroup::expectancy>("expectancy"),
      field<&JournalGroup::average_hold_seconds>("averageHoldSeconds"),
  }};
  return r;
}

// Each member is a list of JournalGroup. A new breakdown needs a key here and, to be exported as
// well, a case in render_journal_csv.
const Record<Breakdowns>& json_record(std::type_identity<Breakdowns>) {
  static const Record<Breakdowns> r{"Breakdowns", {
      field<&Breakdowns::by_symbol>("bySymbol"),
      field<&Breakdowns::by_side>("bySide"),
      field<&Breakdowns::by_weekday>("byWeekday"),
      field<&Breakdowns::by_hour>("byHour"),
      field<&Breakdowns::by_duration>("byDuration"),
      field<&Breakdowns::by_month>("byMonth"),
      field<&Breakdowns::by_week>("byWeek"),
      field<&Breakdowns::by_tag>("byTag"),
      field<&Breakdowns::by_playbook>("byPlaybook"),
  }};
  return r;
}

// The bounds are sent with each bin, so the reader need not work out bin widths. Whether a bound
// belongs to its bin is not expressed in the record.
const Record<HistogramBin>& json_record(std::type_identity<HistogramBin>) {
  static const Record<HistogramBin> r{"HistogramBin", {
      field<&HistogramBin::lower>("lower"),
      field<&HistogramBin::upper>("upper"),
      field<&HistogramBin::trades>("trades"),
  }};
  return r;
}

// The summary CSV writes the same statistics under snake_case names and in another order, leaving
// out only the excluded currencies. A statistic added here does not reach that export by itself:
// it needs its own row there and a higher row count.
const Record<JournalStatistics>& json_record(std::type_identity<JournalStatistics>) {
  using S = JournalStatistics;
  // The alias S only shortens the member pointers; the record's name is still written out in full
  // as a string, so it has to be kept in step with the type by hand.
  static const Record<S> r{"JournalStatistics", {
      field<&S::net_profit_loss>("netProfitLoss"),
      field<&S::closed_trades>("closedTrades"),
      field<&S::winning_trades>("winningTrades"),
      field<&S::losing_trades>("losingTrades"),
      field<&S::win_rate>("winRate"),
      field<&S::profit_factor>("profitFactor"),
      field<&S::average_win>("averageWin"),
      field<&S::average_loss>("averageLoss"),
      field<&S::average_win_loss_ratio>("averageWinLossRatio"),
      field<&S::best_trade>("bestTrade"),
      field<&S::worst_trade>("worstTrade"),
      field<&S::day_win_rate>("dayWinRate"),
      field<&S::trading_days>("tradingDays"),
      field<&S::winning_days>("winningDays"),
      field<&S::average_daily_profit_loss>("averageDailyProfitLoss"),
      field<&S::max_drawdown>("maxDrawdown"),
      field<&S::recovery_factor>("recoveryFactor"),
      field<&S::currency>("currency"),
      field<&S::excluded_currencies>("excludedCurrencies"),
      field<&S::break_even_trades>("breakEvenTrades"),
      field<&S::gross_profit_loss>("grossProfitLoss"),
      field<&S::total_fees>("totalFees"),
      field<&S::expectancy>("expectancy"),
      field<&S::total_volume>("totalVolume"),
      field<&S::average_position_size>("averagePositionSize"),
      field<&S::average_hold_seconds>("averageHoldSeconds"),
      field<&S::average_winner_hold_seconds>("averageWinnerHoldSeconds"),
      field<&S::average_loser_hold_seconds>("averageLoserHoldSeconds"),
      field<&S::max_consecutive_wins>("maxConsecutiveWins"),
      field<&S::max_consecutive_losses>("maxConsecutiveLosses"),
      field<&S::max_consecutive_winning_days>("maxConsecutiveWinningDays"),
      field<&S::max_consecutive_losing_days>("maxConsecutiveLosingDays"),
      field<&S::current_day_streak>("currentDayStreak"),
      field<&S::break_even_days>("breakEvenDays"),
      field<&S::largest_winning_day>("largestWinningDay"),
      field<&S::largest_losing_day>("largestLosingDay"),
      field<&S::max_money_drawdown>("maxMoneyDrawdown"),
      field<&S::average_money_drawdown>("averageMoneyDrawdown"),
      field<&S::average_trades_per_day>("averageTradesPerDay"),
      field<&S::trade_deviation>("tradeDeviation"),
      field<&S::day_deviation>("dayDeviation"),
      field<&S::average_r_multiple>("averageRMultiple"),
  }};
  return r;
}

// One day of one rule. The key "met" also occurs in the heatmap's record, but each table declares
// its own, so a rename in one does not carry over to the other.
const Record<RuleDay>& json_record(std::type_identity<RuleDay>) {
  static const Record<RuleDay> r{"RuleDay", {
      field<&RuleDay::date>("date"),
      field<&RuleDay::met>("met"),
      field<&RuleDay::observed>("observed"),
  }};
  return r;
}

// Carries the rule itself under "rule" next to its results, so a reader can show a report without
// matching ids against another list.
const Record<RuleReport>& json_record(std::type_identity<RuleReport>) {
  static const Record<RuleReport> r{"RuleReport", {
      field<&RuleReport::rule>("rule"),
      field<&RuleReport::days>("days"),
      field<&RuleReport::followed>("followed"),
      field<&RuleReport::follow_rate>("followRate"),
      field<&RuleReport::streak>("streak"),
      field<&RuleReport::longest_streak>("longestStreak"),
      field<&RuleReport::average_when_met>("averageWhenMet"),
      field<&RuleReport::average_when_broken>("averageWhenBroken"),
  }};
  return r;
}

// Sends two figures, "met" and "total", and no ratio; a reader that wants a share has to divide,
// and must allow for a total of zero.
const Record<HeatmapDay>& json_record(std::type_identity<HeatmapDay>) {
  static const Record<HeatmapDay> r{"HeatmapDay", {
      field<&HeatmapDay::date>("date"),
      field<&HeatmapDay::met>("met"),
      field<&HeatmapDay::total>("total"),
  }};
  return r;
}

// The latest day is given as three flat keys beside the reports and not as a nested object, so
// these three belong together and should change together.
const Record<RulesSection>& json_record(std::type_identity<RulesSection>) {
  static const Record<RulesSection> r{"RulesSection", {
      field<&RulesSection::reports>("reports"),
      field<&RulesSection::latest_date>("latestDate"),
      field<&RulesSection::latest_met>("latestMet"),
      field<&RulesSection::latest_total>("latestTotal"),
      field<&RulesSection::score>("score"),
      field<&RulesSection::heatmap>("heatmap"),
  }};
  return r;
}

// The book is identified by broker, mode and account as separate keys; no combined id is sent.
const Record<JournalBook>& json_record(std::type_identity<JournalBook>) {
  static const Record<JournalBook> r{"JournalBook", {
      field<&JournalBook::broker>("broker"),
      field<&JournalBook::mode>("mode"),
      field<&JournalBook::account>("account"),
      field<&JournalBook::fills>("fills"),
  }};
  return r;
}

// The root object the journal command answers with. The CSV export reads the same view but cuts
// its lists at 20,000 rows, and this table sets no such limit. Tags and playbooks are sent once at
// this level, which lets trades refer to them by id.
const Record<JournalView>& json_record(std::type_identity<JournalView>) {
  // The order of the entries is the key order the UI expects, so a new key should be placed with
  // that in mind and not sorted in by name.
  static const Record<JournalView> r{"JournalView", {
      field<&JournalView::window>("window"),
      field<&JournalView::trades>("trades"),
      field<&JournalView::days>("days"),
      field<&JournalView::statistics>("statistics"),
      field<&JournalView::open_positions>("openPositions"),
      field<&JournalView::trades_outside_window>("tradesOutsideWindow"),
      field<&JournalView::breakdowns>("breakdowns"),
      field<&JournalView::histogram>("histogram"),
      field<&JournalView::scatter_readable>("scatterReadable"),
      field<&JournalView::score>("score"),
      field<&JournalView::broker>("broker"),
      field<&JournalView::scope>("scope"),
      field<&JournalView::books>("books"),
      field<&JournalView::tags>("tags"),
      field<&JournalView::playbooks>("playbooks"),
      field<&JournalView::rules>("rules"),
      field<&JournalView::as_of>("asOf"),
  }};
  return r;
}

}  // namespace kova::app::journal_analytics
