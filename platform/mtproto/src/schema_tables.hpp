// The tables generated at build time from the schema's TL text (tools/tl_tables.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kova::mtproto::schema {

struct Param {
  std::string_view name;
  std::string_view type;   // "int", "Vector<Peer>", "flags.2?true" loses its condition into the fields below
  std::int16_t flag_field;  // index of the '#' parameter that holds the condition; -1: always present
  std::int16_t flag_bit;
};

struct Combinator {
  std::uint32_t id;
  std::string_view name;
  std::string_view type;
  bool method;
  std::uint32_t first_param;
  std::uint32_t param_count;
};

extern const Param kParams[];
extern const Combinator kCombinators[];
extern const std::size_t kCombinatorCount;

}  // namespace kova::mtproto::schema
