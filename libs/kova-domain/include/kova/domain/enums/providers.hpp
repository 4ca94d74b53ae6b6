// Enumerations of data providers and their credentials (table: providers.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/providers.def"
#include "kova/domain/enums/define.inc"
