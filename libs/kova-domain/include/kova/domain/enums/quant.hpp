// Enumerations of quant notebooks (table: quant.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/quant.def"
#include "kova/domain/enums/define.inc"
