// The paper book's fills turned into positions and completed round trips: each instrument's open
// quantity and cost, every round trip from flat to flat with its legs and figures, the cash the
// fills moved and the profit they realised; and the paper account valued for the portfolio from
// the broker's positions, the application's marks and the fills. Pure; the portfolio and the
// journal read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/broker.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/storage/paper.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::paper_account {

struct FillLeg {
  std::string filled_at;
  std::int64_t fill_id = 0;
  Decimal quantity;  // unsigned: the part of the fill this round trip took
  Decimal price;
  Decimal fee_share;
  bool entry = true;
  bool operator==(const FillLeg&) const = default;
};

struct RoundTrip {
  std::string trade_key;  // "{symbol}-{entry time}-{n}"
  std::string symbol;
  std::string currency;  // the instrument's
  bool long_side = true;
  Decimal entry_quantity;
  Decimal entry_notional;  // quantity × price, without the multiplier
  Decimal exit_quantity;
  Decimal exit_notional;
  Decimal fees;
  Decimal multiplier;
  std::int64_t opening_fill_id = 0;
  std::string opened_at;
  std::vector<FillLeg> legs;
  Decimal entry_price;
  Decimal exit_price;
  Decimal net_profit;
  std::optional<Decimal> net_return;  // six places; none when nothing was put in
  std::int64_t hold_seconds = 0;
  std::int64_t hold_days = 0;
  int entry_hour = 0;    // as the entry time is written
  int exit_weekday = 0;  // Monday 0 to Sunday 6, as the exit time is written
};

struct OpenPosition {
  domain::Instrument instrument;  // of the latest fill
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  std::size_t fill_count = 0;
  Decimal quantity;     // signed
  Decimal cost;         // quantity × price × multiplier at the average cost
  std::string opened_at;  // the fill that opened the current position; empty when flat
};

struct FillBook {
  std::vector<OpenPosition> positions;  // one per instrument identifier, by identifier
  std::vector<RoundTrip> round_trips;   // in the order they completed
  Decimal cash_effect;
  Decimal realized;
  std::size_t completed = 0;  // round trips completed, those with unreadable times included
  std::vector<std::int64_t> left_out;  // fills whose figures leave the decimal range, in time order
};

// The fills replayed in time order (by instant, then id; fills whose time does not read come
// last, as given). A closing fill closes at the average cost and its fees are shared by quantity;
// what is left of it opens the next round trip the other way. Only round trips back to flat
// realise profit; one whose entry or exit time does not read is counted but neither listed nor
// realised. A fill whose figures, or their effect on the book's sums, leave the decimal range is
// left out of the book (listed in left_out, with a warning naming it unless the book is only
// tried, as before a fill is recorded).
enum class LeftOutWarnings : std::uint8_t { Logged, Quiet };
FillBook aggregate_by_symbol(std::span<const storage::paper::PaperFillRow> fills,
                             LeftOutWarnings warnings = LeftOutWarnings::Logged);

// --- The valuation ---

// Why a position has no value.
enum class MarkRefusal : std::uint8_t { NoProvider, NotQuoted, CurrencyMismatch, InvalidMultiplier };

struct MarkProvenance {
  domain::ProviderId provider = domain::ProviderId::Alpaca;
  std::string observed_at;
  std::int64_t age_seconds = 0;
  bool stale = false;
  bool operator==(const MarkProvenance&) const = default;
};

struct PositionMark {
  Decimal price;
  std::string currency;
  MarkProvenance provenance;
};

// By instrument identifier: the application's mark, or why it has none.
using Marks = std::map<std::string, std::variant<PositionMark, MarkRefusal>, std::less<>>;

struct PortfolioPosition {
  domain::Instrument instrument;
  std::optional<domain::OptionReading> option;
  Decimal quantity;
  Decimal average_price;
  std::optional<Decimal> mark;
  std::optional<MarkProvenance> mark_provenance;
  std::optional<MarkRefusal> refusal;
  std::optional<Decimal> market_value;
  std::optional<Decimal> cost_basis;  // none when beyond the decimal range
  std::optional<Decimal> unrealized;
  std::optional<Decimal> unrealized_percent;
  std::optional<Decimal> day_change;
  std::optional<Decimal> day_change_percent;
  bool indicative_mark = false;
  std::size_t fill_count = 0;
  std::string opened_at;
};

struct PortfolioGap {
  std::size_t unvalued_positions = 0;
  std::size_t foreign_positions = 0;
  std::vector<std::string> foreign_currencies;  // ascending, each once
  std::size_t stale_marks = 0;
  // Stored fills the book leaves out (rows that do not read, figures beyond the decimal range),
  // by id, so that they can be found and deleted.
  std::vector<std::int64_t> left_out_fills;
};

struct PortfolioTotals {
  std::string currency;
  std::string positions_currency;
  std::optional<Decimal> cash;
  std::optional<Decimal> positions_market_value;
  std::optional<Decimal> equity;
  Decimal cost_basis;
  std::optional<Decimal> unrealized;
  std::optional<Decimal> unrealized_percent;
  Decimal realized;
  std::optional<Decimal> daily;
  std::optional<Decimal> daily_percent;
  PortfolioGap gap;  // what the totals leave out
};

struct PortfolioSnapshot {
  domain::BrokerAccountView broker;
  storage::paper::PaperAccountRow account;
  std::vector<PortfolioPosition> positions;
  PortfolioTotals totals;
  std::vector<storage::paper::PaperFillRow> fills;  // newest first
  std::string as_of;
};

// The broker's positions (dropped when "alpaca:" and the symbol make no valid identifier) valued
// at the application's mark, else the broker's current price; those with a value first, largest
// first. Totals in the positions' currency, the rest counted as foreign; the realised result is
// the fill book's. A position whose value differs from the broker's logs
// "event=broker_market_value_disagrees" (warn, kova.portfolio) and keeps the application's.
PortfolioSnapshot value(const storage::paper::PaperAccountRow& account,
                        std::span<const storage::paper::PaperFillRow> fills, const Marks& marks,
                        const std::optional<domain::BrokerAccountSnapshot>& broker_account,
                        const domain::BrokerAccountView& broker_view, timetext::Instant now);

}  // namespace kova::app::paper_account
