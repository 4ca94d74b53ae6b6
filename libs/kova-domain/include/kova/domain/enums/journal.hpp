// Enumerations of the trading journal (table: journal.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/journal.def"
#include "kova/domain/enums/define.inc"
