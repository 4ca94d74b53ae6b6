// Enumerations of AI assistant conversations (table: ai.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/ai.def"
#include "kova/domain/enums/define.inc"
