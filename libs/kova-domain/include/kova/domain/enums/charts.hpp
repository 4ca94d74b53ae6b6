// Enumerations of chart windows and their settings (table: charts.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/charts.def"
#include "kova/domain/enums/define.inc"
