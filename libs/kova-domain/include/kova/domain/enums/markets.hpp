// Enumerations of market overviews, movers, digests and ratio analysis (table: markets.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/markets.def"
#include "kova/domain/enums/define.inc"
