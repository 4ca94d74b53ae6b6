// Enumerations of Python kernels and the runtime (table: python.def).
#pragma once

#include "kova/domain/enum_traits.hpp"

#define KOVA_ENUM_TABLE "kova/domain/enums/python.def"
#include "kova/domain/enums/define.inc"
