// Every command of the UI with its columns: context, argument keys (in reading order), whether
// it runs at once on the bridge thread or as a task, its blocking-pool use, whether it is refused
// while shutting down, whether a widget window may call it, its body (through the adapter) and
// the stored things it writes. The rows with bodies live with their features
// (<area>/rows.cpp); the rows here have no body yet: the dispatcher leaves them to the
// shell, which answers "not found". Adding a command: see commands/adapter.hpp.
#include "commands/command_table.hpp"

#include <vector>

#include "commands/command_rows.hpp"

namespace kova::app {

namespace {

using namespace command_rows;

constexpr CommandSpec kPlannedRows[] = {
    // News, digests, live TV and speech
    // X feed
    // Orders and paper trading
    // Trade journal and portfolio
    {"get_journal", S, {"request"}, Task, BlockingPool, true, true, nullptr},
    {"export_journal_report", S, {"request"}, Task, BlockingPool, true, true, nullptr},
    {"list_journal_notes", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_note", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_note", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_folders", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_folder", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_folder", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_tags", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_tag", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_tag", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_rules", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_rule", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_rule", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_playbooks", S, {}, Task, BlockingPool, false, true, nullptr},
    {"save_journal_playbook", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_playbook", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"list_journal_attachments", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"attach_journal_file", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"delete_journal_attachment", S, {"input"}, Task, BlockingPool, false, true, nullptr},
    {"save_trade_meta", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    {"set_trade_tags", S, {"input"}, Task, BlockingPool, true, true, nullptr},
    // Research library
    {"research_sync", S, {}, Task, BlockingPool, false, false, nullptr},
    {"research_search_inside", S, {"query"}, Task, BlockingPool, false, false, nullptr},
    {"research_body", S, {"input"}, Task, NoPool, false, false, nullptr},
    {"open_research_report", S, {"input"}, Task, BlockingPool, false, false, nullptr},
    {"update_research_report", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"publish_research_report", S, {"input"}, Task, BlockingPool, true, false, nullptr},
    {"withdraw_research_report", S, {"input"}, Task, BlockingPool, false, false, nullptr},
    // AI coding assistants
    {"ai_install_provider", S, {"provider"}, Task, NoPool, true, true, nullptr},
    {"ai_begin_login", S, {"provider", "events"}, Task, NoPool, true, true, nullptr},
    {"ai_submit_login_code", S, {"provider", "code"}, Task, NoPool, true, true, nullptr},
    {"ai_cancel_login", S, {"provider"}, Task, NoPool, false, true, nullptr},
    {"ai_logout", S, {"provider"}, Task, NoPool, true, true, nullptr},
    {"ai_start_session", S | H, {"request", "events"}, Task, NoPool, true, true, nullptr},
    {"ai_session_status", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"ai_send_message", S | H, {"request"}, Task, NoPool, true, true, nullptr},
    {"ai_interrupt", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"ai_stop_session", S, {"widgetId"}, Task, NoPool, false, true, nullptr},
    {"ai_list_scripts", S, {"conversation"}, Task, NoPool, true, true, nullptr},
    {"ai_run_script", S | H, {"conversation", "name"}, Task, NoPool, true, true, nullptr},
    {"ai_read_artifact", S, {"conversation", "file"}, Task, NoPool, true, true, nullptr},
};

static_assert(rows_match_bodies(kPlannedRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kPlannedRows), "a row's columns contradict each other");

// The groups in the table's order, then the rows without bodies.
std::vector<CommandSpec> join_rows() {
  std::vector<CommandSpec> rows;
  for (auto group : {command_rows::core(), command_rows::providers(), command_rows::updates(), command_rows::workspace(), command_rows::settings(), command_rows::market(), command_rows::realtime(), command_rows::charts(), command_rows::options(), command_rows::filings(), command_rows::company(), command_rows::earnings(), command_rows::macro(), command_rows::news(), command_rows::social(), command_rows::telegram(), command_rows::python(), command_rows::brokers(), command_rows::quant(), command_rows::chat(), command_rows::ai(), command_rows::orders(), command_rows::portfolio(), command_rows::research(),
                     std::span<const CommandSpec>(kPlannedRows)}) {
    rows.insert(rows.end(), group.begin(), group.end());
  }
  return rows;
}

}  // namespace

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = join_rows();
  return table;
}

}  // namespace kova::app
