// The enumeration registry: every enumeration of the system, listed in kAllEnums.
//
// Where a new enumeration goes: each feature keeps its enumerations in its own table,
// kova/domain/enums/<feature>.def, written as KOVA_ENUM_BEGIN(Name) / KOVA_ENUM_VALUE(Member,
// "camelText") / KOVA_ENUM_END(Name) rows (declared order is the value's index and the order of
// "unknown variant" messages), and expanded by kova/domain/enums/<feature>.hpp; add yours to the
// table of the feature whose records use it. A feature without a table gets a new pair: copy
// research.def/research.hpp, rename both, and add the .hpp include and the .def line below (the
// registry test fails until every table is listed here). Code includes only the feature header it
// needs (generic code needs only kova/domain/enum_traits.hpp): a new value then rebuilds the users
// of that feature, not the whole tree. Include this header only to walk every enumeration.
#pragma once

#include "kova/domain/enums/ai.hpp"
#include "kova/domain/enums/alerts.hpp"
#include "kova/domain/enums/appearance.hpp"
#include "kova/domain/enums/calendars.hpp"
#include "kova/domain/enums/charts.hpp"
#include "kova/domain/enums/chat.hpp"
#include "kova/domain/enums/company.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/enums/journal.hpp"
#include "kova/domain/enums/markets.hpp"
#include "kova/domain/enums/news.hpp"
#include "kova/domain/enums/options.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/enums/python.hpp"
#include "kova/domain/enums/quant.hpp"
#include "kova/domain/enums/research.hpp"
#include "kova/domain/enums/screener.hpp"
#include "kova/domain/enums/trading.hpp"
#include "kova/domain/enum_traits.hpp"

namespace kova::domain {

#define KOVA_ENUM_BEGIN(E) EnumEntry{#E, enum_tables::E},
#define KOVA_ENUM_VALUE(member, text)
#define KOVA_ENUM_END(E)
inline constexpr EnumEntry kAllEnums[] = {
#include "kova/domain/enums/ai.def"
#include "kova/domain/enums/alerts.def"
#include "kova/domain/enums/appearance.def"
#include "kova/domain/enums/calendars.def"
#include "kova/domain/enums/charts.def"
#include "kova/domain/enums/chat.def"
#include "kova/domain/enums/company.def"
#include "kova/domain/enums/instruments.def"
#include "kova/domain/enums/journal.def"
#include "kova/domain/enums/markets.def"
#include "kova/domain/enums/news.def"
#include "kova/domain/enums/options.def"
#include "kova/domain/enums/providers.def"
#include "kova/domain/enums/python.def"
#include "kova/domain/enums/quant.def"
#include "kova/domain/enums/research.def"
#include "kova/domain/enums/screener.def"
#include "kova/domain/enums/trading.def"
};
#undef KOVA_ENUM_BEGIN
#undef KOVA_ENUM_VALUE
#undef KOVA_ENUM_END

}  // namespace kova::domain
