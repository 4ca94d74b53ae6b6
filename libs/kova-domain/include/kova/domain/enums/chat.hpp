// Enumerations of chat (table: chat.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/chat.def"
#include "kova/domain/enums/define.inc"
