// The enumeration registry: every enumeration with its camelCase texts in declared order.
//
// For each enumeration E of enums.def:
//   enum class E : std::uint8_t { ... };             members in declared order
//   json_enum_names(std::type_identity<E>)           its texts (found by ADL; the JSON readers and
//                                                     writers use it)
//   enum_type_name(std::type_identity<E>)            "E"
// and the generic helpers below: to_camel(e), from_camel<E>(text), enum_names<E>().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace kova::domain {

#define KOVA_ENUM_BEGIN(E) enum class E : std::uint8_t {
#define KOVA_ENUM_VALUE(member, text) member,
#define KOVA_ENUM_END(E) \
  }                      \
  ;
#include "kova/domain/enums.def"
#undef KOVA_ENUM_BEGIN
#undef KOVA_ENUM_VALUE
#undef KOVA_ENUM_END

namespace enum_tables {
#define KOVA_ENUM_BEGIN(E) inline constexpr std::string_view E[] = {
#define KOVA_ENUM_VALUE(member, text) text,
#define KOVA_ENUM_END(E) \
  }                      \
  ;
#include "kova/domain/enums.def"
#undef KOVA_ENUM_BEGIN
#undef KOVA_ENUM_VALUE
#undef KOVA_ENUM_END
}  // namespace enum_tables

#define KOVA_ENUM_BEGIN(E)                                                                   \
  constexpr std::span<const std::string_view> json_enum_names(std::type_identity<E>) noexcept { \
    return enum_tables::E;                                                                   \
  }                                                                                          \
  constexpr std::string_view enum_type_name(std::type_identity<E>) noexcept { return #E; }
#define KOVA_ENUM_VALUE(member, text)
#define KOVA_ENUM_END(E)
#include "kova/domain/enums.def"
#undef KOVA_ENUM_BEGIN
#undef KOVA_ENUM_VALUE
#undef KOVA_ENUM_END

// One registry entry, for listing every enumeration.
struct EnumEntry {
  std::string_view name;
  std::span<const std::string_view> texts;
};

#define KOVA_ENUM_BEGIN(E) EnumEntry{#E, enum_tables::E},
#define KOVA_ENUM_VALUE(member, text)
#define KOVA_ENUM_END(E)
inline constexpr EnumEntry kAllEnums[] = {
#include "kova/domain/enums.def"
};
#undef KOVA_ENUM_BEGIN
#undef KOVA_ENUM_VALUE
#undef KOVA_ENUM_END

template <class E>
concept RegisteredEnum = std::is_enum_v<E> && requires {
  { json_enum_names(std::type_identity<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <RegisteredEnum E>
constexpr std::span<const std::string_view> enum_names() noexcept {
  return json_enum_names(std::type_identity<E>{});
}

template <RegisteredEnum E>
constexpr std::size_t enum_count() noexcept {
  return enum_names<E>().size();
}

// The member's camelCase text, as written to the UI and into documents.
template <RegisteredEnum E>
constexpr std::string_view to_camel(E value) noexcept {
  return enum_names<E>()[static_cast<std::size_t>(value)];
}

// The member whose text equals the whole text byte for byte (case counts, nothing trimmed).
template <RegisteredEnum E>
constexpr std::optional<E> from_camel(std::string_view text) noexcept {
  const auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Capitalised display names, used where a feature shows the member rather than writing it.
constexpr std::string_view display_name(AssetClass value) noexcept {
  constexpr std::string_view names[] = {"Equity", "Etf",    "Index",  "Currency", "Commodity",
                                        "Future", "Bond",   "Crypto", "Option"};
  return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view display_name(CompanyQuoteType value) noexcept {
  constexpr std::string_view names[] = {"Equity",         "Etf",    "Fund", "Index", "Currency",
                                        "Cryptocurrency", "Future", "Other"};
  return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view display_name(OptionContractSide value) noexcept {
  return value == OptionContractSide::Call ? "Call" : "Put";
}

}  // namespace kova::domain
