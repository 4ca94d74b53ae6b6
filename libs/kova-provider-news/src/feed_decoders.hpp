// The multi-byte encodings of the Encoding Standard, each decoded by its own steps from the
// standard's indexes (data/encoding_indexes.inc). An error gives U+FFFD, and a byte the steps
// give back (an ASCII byte after a lead it cannot follow, the digits of a broken gb18030
// four-byte form) is read again as itself.
#pragma once

#include <string>
#include <string_view>

namespace kova::provider::news::detail {

// GBK is decoded as gb18030: the standard gives both one decoder.
enum class MultiByte : unsigned char { Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr };

// The bytes as well-formed UTF-8.
std::string decode_multi_byte(std::string_view bytes, MultiByte encoding);

}  // namespace kova::provider::news::detail
