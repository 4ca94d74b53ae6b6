// Prices and bars: an exact amount with its currency and kind, and one bar of a price series.
#pragma once

#include <string>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// `currency` holds a checked code (parse_currency_code).
struct Price {
  kova::Decimal value;
  std::string currency;
  PriceKind kind = PriceKind::Last;

  bool operator==(const Price& other) const {
    return value.identical(other.value) && currency == other.currency && kind == other.kind;
  }
};

// One bar; the four prices are read as sent (no high >= low check, currencies may differ).
struct PriceBar {
  kova::timetext::Instant observed_at{};
  Price open;
  Price high;
  Price low;
  Price close;
  kova::Decimal volume;

  bool operator==(const PriceBar& other) const {
    return observed_at == other.observed_at && open == other.open && high == other.high && low == other.low &&
           close == other.close && volume.identical(other.volume);
  }
};

}  // namespace kova::domain
