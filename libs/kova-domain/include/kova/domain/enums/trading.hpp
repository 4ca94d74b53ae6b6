// Enumerations of brokers, orders, fills and the blotter (table: trading.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/trading.def"
#include "kova/domain/enums/define.inc"
