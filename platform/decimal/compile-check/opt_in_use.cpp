// The opt-in of a listed source: compiles only with KOVA_BOUNDED_DECIMAL.
#include "kova/decimal/decimal.hpp"

kova::Decimal total(kova::Decimal a, kova::Decimal b) {
  using namespace kova::bounded_decimal;
  kova::Decimal sum = a * b;
  sum += a;
  return sum / b;
}
