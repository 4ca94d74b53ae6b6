// The tables generated at build time from the schema's TL text (tools/tl_tables.cpp).
// Names and types are places in one text, never pointers: the tables need no relocation when
// the program loads, so they stay read-only pages that are read only when Telegram is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kova::mtproto::schema {

// Every name and type of the schema, each once.
extern const char kText[];

// A piece of kText.
struct TextPlace {
  std::uint32_t at;
  std::uint32_t size;
  std::string_view view() const { return {kText + at, size}; }
};

struct Param {
  TextPlace name_place;
  TextPlace type_place;     // "int", "Vector<Peer>", "flags.2?true" loses its condition into the fields below
  std::int16_t flag_field;  // index of the '#' parameter that holds the condition; -1: always present
  std::int16_t flag_bit;
  std::string_view name() const { return name_place.view(); }
  std::string_view type() const { return type_place.view(); }
};

struct Combinator {
  std::uint32_t id;
  TextPlace name_place;
  TextPlace type_place;
  bool method;
  std::uint32_t first_param;
  std::uint32_t param_count;
  std::string_view name() const { return name_place.view(); }
  std::string_view type() const { return type_place.view(); }
};

extern const Param kParams[];
extern const Combinator kCombinators[];
extern const std::size_t kCombinatorCount;

}  // namespace kova::mtproto::schema
