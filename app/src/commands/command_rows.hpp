// The command table's rows, one function per feature area (<area>/rows.cpp),
// and the checks each group's rows pass at compile time. command_table.cpp joins the groups,
// in this order, into the one table.
#pragma once

#include <cstdint>
#include <span>

#include "commands/command_table.hpp"

namespace kova::app::command_rows {

using enum Runs;
using enum Pool;
inline constexpr std::uint8_t S = kContextState, H = kContextHandle, N = 0;

// One function per feature area, defined in that area's rows.cpp.
std::span<const CommandSpec> startup();
std::span<const CommandSpec> providers();
std::span<const CommandSpec> updates();
std::span<const CommandSpec> workspace();
std::span<const CommandSpec> settings();
std::span<const CommandSpec> market();
std::span<const CommandSpec> realtime();
std::span<const CommandSpec> charts();
std::span<const CommandSpec> options();
std::span<const CommandSpec> filings();
std::span<const CommandSpec> company();
std::span<const CommandSpec> earnings();
std::span<const CommandSpec> macro();
std::span<const CommandSpec> python();
std::span<const CommandSpec> news();
std::span<const CommandSpec> social();
std::span<const CommandSpec> telegram();
std::span<const CommandSpec> brokers();
std::span<const CommandSpec> chat();
std::span<const CommandSpec> quant();
std::span<const CommandSpec> ai();
std::span<const CommandSpec> orders();
std::span<const CommandSpec> portfolio();
std::span<const CommandSpec> journal();
std::span<const CommandSpec> research();

// The adapter's view of each body must match its row.
constexpr bool rows_match_bodies(std::span<const CommandSpec> rows) {
  for (const auto& row : rows) {
    if (row.handler.entry == nullptr) continue;
    if (row.handler.arity != row.key_count()) return false;
    if (row.handler.task != (row.runs == Task)) return false;
    if (row.handler.keyed_lanes && !row.writes_anything()) return false;
  }
  return true;
}

// The shutdown refusal reads the state; the calling thread's work happens at once only.
constexpr bool columns_agree(std::span<const CommandSpec> rows) {
  for (const auto& row : rows) {
    if (row.refused_while_shutting_down && (row.context & S) == 0) return false;
    if (row.pool == CallingThread && row.runs != AtOnce) return false;
    if ((row.writes_anything() || row.reads_anything()) && (row.context & S) == 0) return false;
  }
  return true;
}

}  // namespace kova::app::command_rows
