// Enumerations of news feeds, channels and TV (table: news.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/news.def"
#include "kova/domain/enums/define.inc"
