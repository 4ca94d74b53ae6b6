// Enumerations of the equity screener (table: screener.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/screener.def"
#include "kova/domain/enums/define.inc"
