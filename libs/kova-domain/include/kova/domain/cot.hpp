// Commitments of Traders answers: the latest weekly report of the followed contracts and one
// contract's history, with their JSON form (every key always written, absent values as null,
// position figures as decimal strings), and the history request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/calendars.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// Long and short positions of one trader group; only non-commercial traders report spreads.
struct CotGroupPositions {
  Decimal long_positions;
  Decimal short_positions;
  std::optional<Decimal> spread;

  bool operator==(const CotGroupPositions&) const = default;
};

// The changes since the previous report, as the report gives them.
struct CotPositions {
  Decimal open_interest;
  Decimal non_commercial_long;
  Decimal non_commercial_short;
  Decimal commercial_long;
  Decimal commercial_short;

  bool operator==(const CotPositions&) const = default;
};

// One contract in one weekly report; the nets are long less short of each group.
struct CotSymbolRow {
  std::string contract_code;
  std::string display_symbol;
  std::string name;
  CotSector sector = CotSector::Other;
  std::string report_date;  // "YYYY-MM-DD"
  Decimal open_interest;
  Decimal speculative_net;
  Decimal commercial_net;
  Decimal retail_net;
  CotGroupPositions non_commercial;
  CotGroupPositions commercial;
  CotGroupPositions non_reportable;
  CotPositions changes;

  bool operator==(const CotSymbolRow&) const = default;
};

// The change over the latest week; every value none when fewer than two reports are known.
struct CotNetPoint {
  std::optional<Decimal> speculative_net;
  std::optional<Decimal> commercial_net;
  std::optional<Decimal> retail_net;
  std::optional<Decimal> open_interest;

  bool operator==(const CotNetPoint&) const = default;
};

struct CotReport {
  std::optional<std::string> report_date;
  std::vector<CotSector> sectors;
  std::vector<CotSymbolRow> symbols;
  std::string source;
  ProviderId provider = ProviderId::Cftc;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;

  bool operator==(const CotReport&) const = default;
};

struct CotHistory {
  std::string display_symbol;
  std::optional<CotSymbolRow> latest;
  CotNetPoint weekly_change;
  std::vector<CotSymbolRow> history;  // oldest first
  std::string source;
  ProviderId provider = ProviderId::Cftc;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;

  bool operator==(const CotHistory&) const = default;
};

// The "request" of get_cot_history; the command clamps the limit.
struct CotHistoryRequest {
  std::string display_symbol;
  std::uint16_t limit = 0;

  bool operator==(const CotHistoryRequest&) const = default;
};

const kova::json::Record<CotGroupPositions>& json_record(std::type_identity<CotGroupPositions>);
const kova::json::Record<CotPositions>& json_record(std::type_identity<CotPositions>);
const kova::json::Record<CotSymbolRow>& json_record(std::type_identity<CotSymbolRow>);
const kova::json::Record<CotNetPoint>& json_record(std::type_identity<CotNetPoint>);
const kova::json::Record<CotReport>& json_record(std::type_identity<CotReport>);
const kova::json::Record<CotHistory>& json_record(std::type_identity<CotHistory>);
const kova::json::Record<CotHistoryRequest>& json_record(std::type_identity<CotHistoryRequest>);

}  // namespace kova::domain
