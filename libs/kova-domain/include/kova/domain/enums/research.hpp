// Enumerations of research notes (table: research.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/research.def"
#include "kova/domain/enums/define.inc"
