// Enumerations of the look of the application (table: appearance.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/appearance.def"
#include "kova/domain/enums/define.inc"
