// The journal rows of the command table. command_table.cpp joins every area's rows into the one table.
#include "commands/adapter.hpp"
#include "commands/command_rows.hpp"
#include "journal/journal_commands.hpp"

namespace kova::app::command_rows {

namespace {

using commands::adapt;
namespace c = commands;

// Ties each journal command name to its argument keys, its execution columns and its adapted body,
// in a constexpr array that the compiler checks before journal() hands it out. The body is a
// template argument of adapt, so renaming or removing one stops the build here instead of failing
// at a call. The key list is empty for list commands without input, such as list_journal_folders,
// and holds one key for the others. Only export_journal_report and attach_journal_file, which work
// on a file the caller names, have false in the last flag.
constexpr CommandSpec kRows[] = {
    {"get_journal", S, {"request"}, Task, BlockingPool, true, true, adapt<&c::get_journal>()},
    // Writes where it is told, once the save dialog of the calling main window chose the place.
    {"export_journal_report", S, {"request"}, Task, BlockingPool, true, false, adapt<&c::export_journal_report>()},
    {"list_journal_notes", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::list_journal_notes>()},
    {"save_journal_note", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_journal_note>()},
    {"delete_journal_note", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::delete_journal_note>()},
    {"list_journal_folders", S, {}, Task, BlockingPool, false, true, adapt<&c::list_journal_folders>()},
    {"save_journal_folder", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_journal_folder>()},
    {"delete_journal_folder", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::delete_journal_folder>()},
    {"list_journal_tags", S, {}, Task, BlockingPool, false, true, adapt<&c::list_journal_tags>()},
    {"save_journal_tag", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_journal_tag>()},
    {"delete_journal_tag", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::delete_journal_tag>()},
    {"list_journal_rules", S, {}, Task, BlockingPool, false, true, adapt<&c::list_journal_rules>()},
    {"save_journal_rule", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_journal_rule>()},
    {"delete_journal_rule", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::delete_journal_rule>()},
    {"list_journal_playbooks", S, {}, Task, BlockingPool, false, true, adapt<&c::list_journal_playbooks>()},
    {"save_journal_playbook", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_journal_playbook>()},
    {"delete_journal_playbook", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::delete_journal_playbook>()},
    {"list_journal_attachments", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::list_journal_attachments>()},
    // Reads any file the caller names: the main window only, whose file picker chose it.
    {"attach_journal_file", S, {"input"}, Task, BlockingPool, true, false, adapt<&c::attach_journal_file>()},
    {"delete_journal_attachment", S, {"input"}, Task, BlockingPool, false, true, adapt<&c::delete_journal_attachment>()},
    {"save_trade_meta", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::save_trade_meta>()},
    {"set_trade_tags", S, {"input"}, Task, BlockingPool, true, true, adapt<&c::set_trade_tags>()},
};

// Holds each row against the signature of its body, so a body that gains or loses a parameter
// needs its row changed in the same step or the build fails.
static_assert(rows_match_bodies(kRows), "a body's parameters or kind differ from its row's keys or runs column");
// The check above compares a row with its body; this one compares a row's columns with one
// another, so a new row has to pass both.
static_assert(columns_agree(kRows), "a row's columns contradict each other");

}  // namespace

// The span points at an array with static storage, so it stays valid for the whole run and callers
// need no copy. Its length comes from the array, so a new row needs no count changed.
std::span<const CommandSpec> journal() { return kRows; }

}  // namespace kova::app::command_rows
