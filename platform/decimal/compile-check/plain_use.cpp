// A sum written with the operator and no opt-in: never compiles, listed source or not.
#include "kova/decimal/decimal.hpp"

kova::Decimal total(kova::Decimal a, kova::Decimal b) { return a + b; }
