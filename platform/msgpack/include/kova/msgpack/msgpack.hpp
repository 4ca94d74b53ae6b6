// MessagePack: a value tree read from bytes with a nesting limit, and a writer that appends
// values to a byte string. Covers the whole format except that extension values are kept as
// their type byte and payload, unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kova::msgpack {

struct Value;

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Binary {
  std::string bytes;
  bool operator==(const Binary&) const = default;
};
struct Extension {
  std::int8_t type = 0;
  std::string bytes;
  bool operator==(const Extension&) const = default;
};
using Array = std::vector<Value>;
// Pairs in the order they were written; keys may be any value and may repeat.
using Map = std::vector<std::pair<Value, Value>>;

struct Value {
  // Non-negative integers are read as unsigned, negative ones as signed.
  std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string, Binary, Array, Map, Extension> data;

  bool is_nil() const noexcept { return std::holds_alternative<Nil>(data); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(data); }
  bool is_array() const noexcept { return std::holds_alternative<Array>(data); }
  bool is_map() const noexcept { return std::holds_alternative<Map>(data); }
  bool is_integer() const noexcept {
    return std::holds_alternative<std::int64_t>(data) || std::holds_alternative<std::uint64_t>(data);
  }
  bool is_number() const noexcept { return is_integer() || std::holds_alternative<double>(data); }

  const std::string* as_string() const noexcept { return std::get_if<std::string>(&data); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&data); }
  const Map* as_map() const noexcept { return std::get_if<Map>(&data); }
  // The integer when it fits 64 signed bits.
  std::optional<std::int64_t> as_int64() const noexcept;
  // Any number as a double (large integers rounded).
  std::optional<double> as_double() const noexcept;
  // The value of the first string key equal to `key`, or null.
  const Value* find(std::string_view key) const noexcept;

  bool operator==(const Value&) const = default;
};

inline constexpr std::size_t kDefaultDepthLimit = 1024;

enum class DecodeErrorKind : std::uint8_t {
  Truncated,     // the bytes end inside a value
  InvalidByte,   // 0xc1, the one byte that starts no value
  TooDeep,       // arrays and maps nested beyond the limit
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Truncated;
  std::size_t offset = 0;  // where the fault was found
  std::string text() const;
};

struct Decoded {
  Value value;
  std::size_t consumed = 0;  // bytes the value took; any that follow are left unread
};

// Reads one value from the start of `bytes`. A top-level scalar is depth 0; each array or map
// adds one level, and a value inside more than `depth_limit` levels is refused.
std::expected<Decoded, DecodeError> decode(std::string_view bytes, std::size_t depth_limit = kDefaultDepthLimit);

// A short readable form for logs: strings quoted, containers bracketed, long ones cut.
std::string describe(const Value& value);

// Appends values in the smallest encoding. Containers are written as a header with their size
// followed by that many values (maps: key, value, key, value...).
class Writer {
 public:
  Writer& nil();
  Writer& boolean(bool v);
  Writer& integer(std::int64_t v);
  Writer& unsigned_integer(std::uint64_t v);
  Writer& float64(double v);
  Writer& string(std::string_view v);
  Writer& binary(std::string_view v);
  Writer& array_header(std::uint32_t size);
  Writer& map_header(std::uint32_t size);
  Writer& value(const Value& v);

  const std::string& bytes() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  // The header bytes of a sized value: a fix form for sizes up to fix_limit (none when 0),
  // then the 8-bit (none when 0), 16-bit and 32-bit forms.
  struct SizeCodes {
    std::uint8_t fix;
    std::uint8_t fix_limit;
    std::uint8_t width8;
    std::uint8_t width16;
    std::uint8_t width32;
  };
  void put_size(std::uint64_t n, const SizeCodes& codes);
  void put_be(std::uint64_t v, int bytes);
  std::string out_;
};

}  // namespace kova::msgpack
