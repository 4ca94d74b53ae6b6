// Every command of the UI with its columns: context, argument keys (in reading order), whether
// it runs at once on the bridge thread or as a task, its blocking-pool use, whether it is refused
// while shutting down, whether a widget window may call it, its body (through the adapter) and
// the stored things it writes. The rows live with their features (<area>/rows.cpp); this
// joins them. Adding a command: see commands/adapter.hpp.
#include "commands/command_table.hpp"

#include <vector>

#include "commands/command_rows.hpp"

namespace kova::app {

namespace {

// The groups in the table's order.
std::vector<CommandSpec> join_rows() {
  std::vector<CommandSpec> rows;
  for (auto group : {command_rows::startup(), command_rows::providers(), command_rows::updates(), command_rows::workspace(), command_rows::settings(), command_rows::market(), command_rows::realtime(), command_rows::charts(), command_rows::options(), command_rows::filings(), command_rows::company(), command_rows::earnings(), command_rows::macro(), command_rows::news(), command_rows::social(), command_rows::telegram(), command_rows::python(), command_rows::brokers(), command_rows::quant(), command_rows::chat(), command_rows::ai(), command_rows::orders(), command_rows::portfolio(), command_rows::journal(), command_rows::research()}) {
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
