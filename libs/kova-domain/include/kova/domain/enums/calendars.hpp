// Enumerations of the earnings and economic calendars and the COT reports (table: calendars.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/calendars.def"
#include "kova/domain/enums/define.inc"
