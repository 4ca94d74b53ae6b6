// The service's row to the domain row: a bad or missing figure refuses the row with its column.
#include "kova/provider/cftc/convert.hpp"

#include "kova/timetext/timetext.hpp"

namespace kova::provider::cftc {

namespace {

using Figure = std::expected<Decimal, std::string>;

// Turns one wire row into a domain row, or into a text naming what was wrong with it. The
// contract's identity is copied from the table entry, then the date, the figures, the spread and
// the nets are worked out in that order. The first failure returns at once, so the order of the
// steps decides which reason the caller sees and no half-filled row gets out. Only the spread may
// be absent.
Figure figure(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return std::unexpected(std::string(column) + " missing");
  auto value = Decimal::parse(*text);
  if (!value) return std::unexpected(std::string(column) + " unreadable");
  return *value;
}

// Long minus short, so a short surplus is negative: 10 long and 30 short give -20. A difference
// the decimal type cannot hold becomes an error.
Figure net(Decimal long_positions, Decimal short_positions, std::string_view what) {
  auto value = long_positions.checked_sub(short_positions);
  if (!value) return std::unexpected(std::string(what) + " out of range");
  return *value;
}

}  // namespace

// Accepts ten characters, or ten followed by 'T'; what comes after the 'T' is not looked at.
// "2024-3-05" has nine and is refused, and "2023-02-29" fails as a date.
std::optional<std::string> report_day(std::string_view text) {
  // The service writes a date-time at midnight; its day is what the report names.
  if (text.size() < 10 || (text.size() > 10 && text[10] != 'T')) return std::nullopt;
  auto day = timetext::parse_date(text.substr(0, 10));
  if (!day) return std::nullopt;
  return timetext::format_date(*day);
}

// The row's own contract code is not compared with the contract, so the caller must pass the entry
// that belongs to the row.
std::expected<domain::CotSymbolRow, std::string> to_symbol_row(const CotWireRow& row, const FollowedContract& contract) {
  domain::CotSymbolRow out;
  out.contract_code = std::string(contract.code);
  out.display_symbol = std::string(contract.display_symbol);
  out.name = std::string(contract.name);
  out.sector = contract.sector;
  if (!row.report_date) return std::unexpected(std::string(column::kReportDate) + " missing");
  auto day = report_day(*row.report_date);
  if (!day) return std::unexpected(std::string(column::kReportDate) + " unreadable");
  out.report_date = std::move(*day);

  const auto columns = wire_columns();
  // Figures in the order of the column table, from open interest on.
  const std::optional<std::string>* texts[] = {
      &row.open_interest,          &row.non_commercial_long,        &row.non_commercial_short,
      nullptr,                     &row.commercial_long,            &row.commercial_short,
      &row.non_reportable_long,    &row.non_reportable_short,       &row.change_open_interest,
      &row.change_non_commercial_long, &row.change_non_commercial_short, &row.change_commercial_long,
      &row.change_commercial_short,
  };
  // Slot 3 belongs to the spread and keeps its default value; nothing below reads it.
  Decimal values[std::size(texts)];
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (texts[i] == nullptr) continue;  // the spread may be missing
    // The column table starts with the date and the contract code, hence the shift by two: slot 5,
    // the commercial short, is column 7, and an absent one reports "comm_positions_short_all
    // missing".
    auto value = figure(*texts[i], columns[i + 2]);
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = *value;
  }
  std::optional<Decimal> spread;
  // Absent is accepted, but a spread that is there and cannot be read, such as "12,5", still
  // refuses the row.
  if (row.non_commercial_spread) {
    auto value = figure(row.non_commercial_spread, columns[5]);
    if (!value) return std::unexpected(std::move(value.error()));
    spread = *value;
  }

  out.open_interest = values[0];
  out.non_commercial = {values[1], values[2], spread};
  out.commercial = {values[4], values[5], std::nullopt};
  out.non_reportable = {values[6], values[7], std::nullopt};
  out.changes = {values[8], values[9], values[10], values[11], values[12]};
  auto speculative = net(values[1], values[2], "speculative net");
  auto commercial = net(values[4], values[5], "commercial net");
  auto retail = net(values[6], values[7], "retail net");
  if (!speculative) return std::unexpected(std::move(speculative.error()));
  if (!commercial) return std::unexpected(std::move(commercial.error()));
  if (!retail) return std::unexpected(std::move(retail.error()));
  out.speculative_net = *speculative;
  out.commercial_net = *commercial;
  out.retail_net = *retail;
  return out;
}

}  // namespace kova::provider::cftc
