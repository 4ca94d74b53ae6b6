// What every registered enumeration offers, and the generic helpers over it.
//
// For each enumeration E of a table in kova/domain/enums/ (see enums.hpp for where a new one goes):
//   enum class E : std::uint8_t { ... };              members in declared order
//   json_enum_names(std::type_identity<E>)            its camelCase texts (found by ADL; the JSON
//                                                      readers and writers use it)
//   enum_member_names(std::type_identity<E>)          its declared PascalCase member names
//   enum_type_name(std::type_identity<E>)             "E"
// and the helpers below: to_camel(e), from_camel<E>(text), enum_names<E>(), enum_count<E>().
// Only this header is needed to write generic code over enumerations; the enumerations
// themselves come from their feature's header, so a new value rebuilds only its users.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace kova::domain {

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

// The member's declared name (ProviderId::YFinance is "YFinance"), for diagnostics.
template <RegisteredEnum E>
constexpr std::string_view member_name(E value) noexcept {
  return enum_member_names(std::type_identity<E>{})[static_cast<std::size_t>(value)];
}

// One registry entry, for listing every enumeration (kAllEnums in enums.hpp).
struct EnumEntry {
  std::string_view name;
  std::span<const std::string_view> texts;
};

}  // namespace kova::domain
