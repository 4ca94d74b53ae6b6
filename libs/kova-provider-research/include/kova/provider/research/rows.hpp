// The rows of the hosted community library as the research library reads them: reports,
// withdrawals, tickers, report bodies and search-inside hits, and the one reader of an answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/json/read.hpp"

namespace kova::provider::research {

struct ReportRow {
  std::string id;
  std::string status;
  std::string title;
  std::string author_name;
  std::optional<std::string> author_org;
  std::optional<std::string> author_profile;
  std::string kind;
  std::vector<std::string> sectors;
  std::string published_at;
  std::string uploaded_at;
  std::string updated_at;  // kept as sent: it goes back in the next cursor
  std::string summary;
  std::uint32_t pages = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint32_t version = 0;
  std::string object_path;

  bool operator==(const ReportRow&) const = default;
};

struct WithdrawalRow {
  std::string report_id;
  std::string withdrawn_at;

  bool operator==(const WithdrawalRow&) const = default;
};

struct TickerRow {
  std::string report_id;
  std::string symbol;
  bool is_primary = false;

  bool operator==(const TickerRow&) const = default;
};

struct BodyRow {
  std::string body_text;
  std::vector<std::uint32_t> page_offsets;

  bool operator==(const BodyRow&) const = default;
};

struct InsideHitRow {
  std::string report_id;
  std::uint32_t page = 0;
  std::string excerpt;

  bool operator==(const InsideHitRow&) const = default;
};

const json::Record<ReportRow>& json_record(std::type_identity<ReportRow>);
const json::Record<WithdrawalRow>& json_record(std::type_identity<WithdrawalRow>);
const json::Record<TickerRow>& json_record(std::type_identity<TickerRow>);
const json::Record<BodyRow>& json_record(std::type_identity<BodyRow>);
const json::Record<InsideHitRow>& json_record(std::type_identity<InsideHitRow>);

// The field of a report row's key (exact bytes), in declared order from 0; none for other keys.
std::optional<std::size_t> report_row_field_id(std::string_view key) noexcept;

// A whole answer body as a JSON array of rows: unknown keys skipped, a repeated key, a missing
// required key, a wrong kind or trailing text fail the whole answer with a one-line description.
template <class Row>
std::expected<std::vector<Row>, std::string> read_hosted_rows(std::string_view body) {
  auto rows = json::read_text<std::vector<Row>>(body);
  if (!rows) return std::unexpected(std::string(rows.error().text()));
  return std::move(*rows);
}

}  // namespace kova::provider::research
