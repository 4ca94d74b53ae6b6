// Enumerations of price alerts and their notifications (table: alerts.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/alerts.def"
#include "kova/domain/enums/define.inc"
