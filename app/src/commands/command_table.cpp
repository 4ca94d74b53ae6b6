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
    // AI coding assistants
};

static_assert(rows_match_bodies(kPlannedRows), "a body's parameters or kind differ from its row's keys or runs column");
static_assert(columns_agree(kPlannedRows), "a row's columns contradict each other");

// The groups in the table's order, then the rows without bodies.
std::vector<CommandSpec> join_rows() {
  std::vector<CommandSpec> rows;
  for (auto group : {command_rows::core(), command_rows::providers(), command_rows::updates(), command_rows::workspace(), command_rows::settings(), command_rows::market(), command_rows::realtime(), command_rows::charts(), command_rows::options(), command_rows::filings(), command_rows::company(), command_rows::earnings(), command_rows::macro(), command_rows::news(), command_rows::social(), command_rows::telegram(), command_rows::python(), command_rows::brokers(), command_rows::quant(), command_rows::chat(), command_rows::ai(), command_rows::orders(), command_rows::portfolio(), command_rows::journal(), command_rows::research(),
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
