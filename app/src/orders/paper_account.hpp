// The paper book's fills turned into positions and completed round trips: each instrument's open
// quantity and cost, every round trip from flat to flat with its legs and figures, the cash the
// fills moved and the profit they realised. Pure; the portfolio and the journal read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/storage/paper.hpp"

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
};

// The fills replayed in time order (by instant, then id; fills whose time does not read come
// last, as given). A closing fill closes at the average cost and its fees are shared by quantity;
// what is left of it opens the next round trip the other way. Only round trips back to flat
// realise profit; one whose entry or exit time does not read is counted but neither listed nor
// realised.
FillBook aggregate_by_symbol(std::span<const storage::paper::PaperFillRow> fills);

}  // namespace kova::app::paper_account
