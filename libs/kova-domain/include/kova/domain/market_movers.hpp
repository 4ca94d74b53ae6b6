// Market movers: one mover row, and the three lists a movers source delivers at once.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// Only the last price is always known; every other figure may be missing.
struct MarketMover {
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> exchange;  // the exchange's name as the provider shows it
  kova::Decimal last_price;
  std::optional<kova::Decimal> previous_close;
  std::optional<kova::Decimal> change_amount;
  std::optional<kova::Decimal> change_percent;
  std::optional<kova::Decimal> volume;
  std::optional<kova::Decimal> average_volume;
  std::optional<kova::Decimal> market_cap;
  std::optional<kova::Decimal> dollar_volume;
  std::optional<kova::Decimal> relative_volume;

  bool operator==(const MarketMover&) const = default;
};

// The day's gainers, losers and most active, each in the provider's order.
struct MarketMoversSnapshot {
  std::vector<MarketMover> gainers;
  std::vector<MarketMover> losers;
  std::vector<MarketMover> most_active;
  kova::timetext::Instant generated_at{};
  ProviderId provider = ProviderId::YFinance;

  bool operator==(const MarketMoversSnapshot&) const = default;
};

const kova::json::Record<MarketMover>& json_record(std::type_identity<MarketMover>);

}  // namespace kova::domain
