// One table of the journal view as CSV text: the summary of its statistics, its trades, its days,
// or one of its nine breakdowns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "journal/journal_analytics.hpp"
#include "kova/domain/enums/journal.hpp"

namespace kova::app::journal {

// Quoted (double quotes doubled) when the text holds a comma, a double quote, CR or LF.
std::string csv_escape_field(std::string_view text);
// A text field that a spreadsheet would take for a formula ("=", "+", "-", "@", tab or CR
// first) gets a leading "'", then the quoting above. Numbers never pass through it.
std::string csv_text_field(std::string_view text);

// name, value, "", "": the value a text (guarded as above) or a number (written as it is).
void write_value_row(std::string& out, std::string_view name, std::string_view value, bool text = false);
// name, value (empty when absent), sample, "yes"/"no".
void write_metric_row(std::string& out, std::string_view name, const journal_analytics::JournalMetric& metric);

struct JournalCsv {
  std::string text;
  std::uint32_t rows = 0;  // records after the header
};

// At most this many trades, days or groups.
inline constexpr std::size_t kMostCsvRows = 20'000;

JournalCsv render_journal_csv(const journal_analytics::JournalView& view, domain::JournalExportTable table);
JournalCsv write_breakdown_table(std::span<const journal_analytics::JournalGroup> groups);

}  // namespace kova::app::journal
