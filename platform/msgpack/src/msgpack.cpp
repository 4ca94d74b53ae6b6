// MessagePack reading and writing.
#include "kova/msgpack/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kova::msgpack {

namespace {

// Walks the bytes once, front to back: read() takes the lead byte at pos_, and the helpers consume
// the payload behind it. Arrays and maps call read() again for their contents, so nesting uses the
// call stack, and depth_limit_ bounds it. An error from a nested value is passed up unchanged, and
// the partly built container is dropped.
class Reader {
 public:
  Reader(std::string_view bytes, std::size_t depth_limit) : bytes_(bytes), depth_limit_(depth_limit) {}

  // Reads one complete value. depth is the number of containers already open around it, 0 at the
  // top. Running out of bytes is Truncated, also when a container still expects an element.
  std::expected<Value, DecodeError> read(std::size_t depth) {
    if (pos_ >= bytes_.size()) return fail(DecodeErrorKind::Truncated);
    // Kept so that an error about the lead byte itself can report that byte's offset after pos_
    // has moved on.
    const auto start = pos_;
    const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
    // The range tests take the lead bytes that carry their value or size in their low bits; the
    // switch needs an exact match. 0x93 is an array of 3 and 0xa5 a string of 5 bytes.
    if (b <= 0x7f) return of(std::uint64_t{b});
    // The cast to int8_t supplies the sign: 0xff becomes -1 and 0xe0 becomes -32.
    if (b >= 0xe0) return of(std::int64_t{static_cast<std::int8_t>(b)});
    if ((b & 0xf0) == 0x80) return read_map(b & 0x0f, depth, start);
    if ((b & 0xf0) == 0x90) return read_array(b & 0x0f, depth, start);
    if ((b & 0xe0) == 0xa0) return read_string(b & 0x1f);
    switch (b) {
      case 0xc0: return of(Nil{});
      case 0xc2: return of(false);
      case 0xc3: return of(true);
      case 0xc4: return sized(1, [&](std::uint64_t n) { return read_binary(n); });
      case 0xc5: return sized(2, [&](std::uint64_t n) { return read_binary(n); });
      case 0xc6: return sized(4, [&](std::uint64_t n) { return read_binary(n); });
      case 0xc7: return sized(1, [&](std::uint64_t n) { return read_extension(n); });
      case 0xc8: return sized(2, [&](std::uint64_t n) { return read_extension(n); });
      case 0xc9: return sized(4, [&](std::uint64_t n) { return read_extension(n); });
      case 0xca: {
        auto bits = be(4);
        if (!bits) return std::unexpected(bits.error());
        // Widening to double is exact, and leaves Value with one floating type. Writing such a
        // value back gives the nine-byte float64 form.
        return of(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits))));
      }
      case 0xcb: {
        auto bits = be(8);
        if (!bits) return std::unexpected(bits.error());
        return of(std::bit_cast<double>(*bits));
      }
      case 0xcc: return unsigned_of(1);
      case 0xcd: return unsigned_of(2);
      case 0xce: return unsigned_of(4);
      case 0xcf: return unsigned_of(8);
      case 0xd0: return signed_of(1);
      case 0xd1: return signed_of(2);
      case 0xd2: return signed_of(4);
      case 0xd3: return signed_of(8);
      case 0xd4: return read_extension(1);
      case 0xd5: return read_extension(2);
      case 0xd6: return read_extension(4);
      case 0xd7: return read_extension(8);
      case 0xd8: return read_extension(16);
      case 0xd9: return sized(1, [&](std::uint64_t n) { return read_string(n); });
      case 0xda: return sized(2, [&](std::uint64_t n) { return read_string(n); });
      case 0xdb: return sized(4, [&](std::uint64_t n) { return read_string(n); });
      case 0xdc: return sized(2, [&](std::uint64_t n) { return read_array(n, depth, start); });
      case 0xdd: return sized(4, [&](std::uint64_t n) { return read_array(n, depth, start); });
      case 0xde: return sized(2, [&](std::uint64_t n) { return read_map(n, depth, start); });
      case 0xdf: return sized(4, [&](std::uint64_t n) { return read_map(n, depth, start); });
      default: break;
    }
    // Of the 256 lead bytes, only 0xc1 gets here. Stepping back makes the error name that byte: in
    // 92 01 c1 the offset is 2, not 3.
    pos_ = start;
    return fail(DecodeErrorKind::InvalidByte);
  }

  std::size_t position() const noexcept { return pos_; }

 private:
  // The static type of v picks the alternative stored in Value, which is why callers convert
  // first, as with std::uint64_t{b} for a small integer.
  template <class T>
  static std::expected<Value, DecodeError> of(T v) {
    Value value;
    value.data = std::move(v);
    return value;
  }

  // Stamps the error with the current pos_, so a caller that wants an earlier offset has to move
  // pos_ back before calling.
  std::unexpected<DecodeError> fail(DecodeErrorKind kind) const { return std::unexpected(DecodeError{kind, pos_}); }

  // Reads n bytes, most significant first: 01 00 gives 256. When fewer are left it consumes
  // nothing, so the error offset is where the number would have begun.
  std::expected<std::uint64_t, DecodeError> be(int n) {
    // pos_ stays at or below the size, so this subtraction can't wrap around.
    if (bytes_.size() - pos_ < static_cast<std::size_t>(n)) return fail(DecodeErrorKind::Truncated);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes_[pos_++]);
    return v;
  }

  // Reads a length of width bytes and hands it to next, which starts with pos_ just behind the
  // length.
  template <class F>
  std::expected<Value, DecodeError> sized(int width, F&& next) {
    auto n = be(width);
    if (!n) return std::unexpected(n.error());
    return next(*n);
  }

  std::expected<Value, DecodeError> unsigned_of(int width) {
    auto v = be(width);
    if (!v) return std::unexpected(v.error());
    return of(*v);
  }

  std::expected<Value, DecodeError> signed_of(int width) {
    auto v = be(width);
    if (!v) return std::unexpected(v.error());
    // Moves the number's sign bit up to bit 63, so that the arithmetic shift back fills the upper
    // bits with it. For the byte 0xdf the shift is 56 and the result -33; for eight bytes it is 0.
    const int shift = 64 - 8 * width;
    const auto signed_value = static_cast<std::int64_t>(*v << shift) >> shift;
    // Non-negative numbers are stored unsigned whatever their encoding, so d0 05 and 05 decode to
    // the same alternative. A signed integer from this reader is therefore negative.
    if (signed_value >= 0) return of(static_cast<std::uint64_t>(signed_value));
    return of(signed_value);
  }

  // Returns a view into the input, without copying; the callers below copy it into the value they
  // build. A length of 0 gives an empty view.
  std::expected<std::string_view, DecodeError> take(std::uint64_t n) {
    // Compares n with what is left instead of adding it to pos_, so a huge claimed length can't
    // wrap the sum. It is refused before a copy is made.
    if (bytes_.size() - pos_ < n) return fail(DecodeErrorKind::Truncated);
    auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::expected<Value, DecodeError> read_string(std::uint64_t n) {
    auto s = take(n);
    if (!s) return std::unexpected(s.error());
    return of(std::string(*s));
  }

  std::expected<Value, DecodeError> read_binary(std::uint64_t n) {
    auto s = take(n);
    if (!s) return std::unexpected(s.error());
    return of(Binary{std::string(*s)});
  }

  std::expected<Value, DecodeError> read_extension(std::uint64_t n) {
    // The type byte stands between the length and the payload and isn't counted in n: c7 03 ff a b
    // c has type -1 and three payload bytes.
    auto type = be(1);
    if (!type) return std::unexpected(type.error());
    auto s = take(n);
    if (!s) return std::unexpected(s.error());
    return of(Extension{static_cast<std::int8_t>(*type), std::string(*s)});
  }

  // Called before a container's contents are read, so an empty one counts as a level too. With a
  // limit of 2 the third nested array fails, as 2 + 1 > 2, while a scalar inside the second is
  // still read.
  std::expected<void, DecodeError> enter(std::size_t depth, std::size_t start) {
    if (depth + 1 > depth_limit_) {
      // Points the error at the container's lead byte instead of the byte behind its header.
      pos_ = start;
      return fail(DecodeErrorKind::TooDeep);
    }
    return {};
  }

  std::expected<Value, DecodeError> read_array(std::uint64_t n, std::size_t depth, std::size_t start) {
    if (auto ok = enter(depth, start); !ok) return std::unexpected(ok.error());
    Array items;
    // Every element takes at least one byte: a claimed size beyond the bytes left is not
    // reserved (it ends as Truncated).
    items.reserve(std::min<std::uint64_t>(n, bytes_.size() - pos_));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto item = read(depth + 1);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    return of(std::move(items));
  }

  std::expected<Value, DecodeError> read_map(std::uint64_t n, std::size_t depth, std::size_t start) {
    if (auto ok = enter(depth, start); !ok) return std::unexpected(ok.error());
    Map pairs;
    // A pair takes at least two bytes, so half of what is left bounds the pairs that can follow,
    // whatever count the header claims.
    pairs.reserve(std::min<std::uint64_t>(n, (bytes_.size() - pos_) / 2));
    for (std::uint64_t i = 0; i < n; ++i) {
      // Keys go through read() like values, so a key can be of another type than string, even a
      // container. Pairs keep their input order and duplicate keys are not merged.
      auto key = read(depth + 1);
      if (!key) return std::unexpected(key.error());
      auto value = read(depth + 1);
      if (!value) return std::unexpected(value.error());
      pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return of(std::move(pairs));
  }

  // Not owned: the bytes have to outlive the reader. Decoded values hold copies and don't depend
  // on them.
  std::string_view bytes_;
  std::size_t depth_limit_;
  std::size_t pos_ = 0;
};

// Appends to out, so that nested values build one string. The limit of kShown applies to each
// container separately, not to the whole output, and the recursion goes as deep as the value does.
void describe_into(std::string& out, const Value& value) {
  constexpr std::size_t kShown = 8;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          out += "nil";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, double>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          // The cut counts bytes, not characters.
          out.append(v, 0, std::min<std::size_t>(v.size(), 64));
          if (v.size() > 64) out += "...";
          out += '"';
        } else if constexpr (std::is_same_v<T, Binary>) {
          out += fmt::format("bin({})", v.bytes.size());
        } else if constexpr (std::is_same_v<T, Extension>) {
          out += fmt::format("ext({},{})", v.type, v.bytes.size());
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < v.size() && i < kShown; ++i) {
            if (i) out += ',';
            describe_into(out, v[i]);
          }
          // Nine elements print as the first eight followed by ",...".
          if (v.size() > kShown) out += ",...";
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += '{';
          for (std::size_t i = 0; i < v.size() && i < kShown; ++i) {
            if (i) out += ',';
            describe_into(out, v[i].first);
            out += ':';
            describe_into(out, v[i].second);
          }
          if (v.size() > kShown) out += ",...";
          out += '}';
        }
      },
      value.data);
}

}  // namespace

// Converts integers only; a double gives nothing, even when it is whole.
std::optional<std::int64_t> Value::as_int64() const noexcept {
  if (const auto* s = std::get_if<std::int64_t>(&data)) return *s;
  if (const auto* u = std::get_if<std::uint64_t>(&data)) {
    // An unsigned value from 2^63 up has no int64_t equivalent and gives nothing instead of
    // turning negative.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// Integers are converted too, and those beyond 2^53 in magnitude may be rounded to the nearest
// double.
std::optional<double> Value::as_double() const noexcept {
  if (const auto* d = std::get_if<double>(&data)) return *d;
  if (const auto* s = std::get_if<std::int64_t>(&data)) return static_cast<double>(*s);
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return static_cast<double>(*u);
  return std::nullopt;
}

// Searches in order and returns the first match, so an earlier duplicate wins; keys that aren't
// strings are passed over. Null means either no such key or not a map. The pointer refers into
// this value and is good only while its map is unchanged.
const Value* Value::find(std::string_view key) const noexcept {
  const auto* map = as_map();
  if (!map) return nullptr;
  for (const auto& [k, v] : *map) {
    const auto* text = k.as_string();
    if (text && *text == key) return &v;
  }
  return nullptr;
}

std::string DecodeError::text() const {
  switch (kind) {
    case DecodeErrorKind::Truncated: return fmt::format("MessagePack value cut short at byte {}", offset);
    case DecodeErrorKind::InvalidByte: return fmt::format("byte {} starts no MessagePack value", offset);
    case DecodeErrorKind::TooDeep: return fmt::format("MessagePack nesting too deep at byte {}", offset);
  }
  return "MessagePack decoding failed";
}

// Decodes the first value and stops. Bytes behind it are not an error: the second member tells the
// caller how many were used, so the next value can be decoded from there.
std::expected<Decoded, DecodeError> decode(std::string_view bytes, std::size_t depth_limit) {
  Reader reader(bytes, depth_limit);
  auto value = reader.read(0);
  if (!value) return std::unexpected(value.error());
  return Decoded{std::move(*value), reader.position()};
}

std::string describe(const Value& value) {
  std::string out;
  describe_into(out, value);
  return out;
}

// Writes the low bytes of v, highest first, and drops the rest. For a negative number in two's
// complement the dropped bytes are just sign: -129 in two bytes is ff 7f.
void Writer::put_be(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

Writer& Writer::nil() {
  out_.push_back(static_cast<char>(0xc0));
  return *this;
}

Writer& Writer::boolean(bool v) {
  out_.push_back(static_cast<char>(v ? 0xc3 : 0xc2));
  return *this;
}

// Tests the ranges from narrow to wide, so the first that fits is the shortest form: 127 is one
// byte, 128 becomes cc 80.
Writer& Writer::unsigned_integer(std::uint64_t v) {
  if (v <= 0x7f) {
    out_.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out_.push_back(static_cast<char>(0xcc));
    put_be(v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(static_cast<char>(0xcd));
    put_be(v, 2);
  } else if (v <= 0xffffffffULL) {
    out_.push_back(static_cast<char>(0xce));
    put_be(v, 4);
  } else {
    out_.push_back(static_cast<char>(0xcf));
    put_be(v, 8);
  }
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  // Non-negative numbers share the unsigned forms, so the branches below deal with negative ones
  // alone.
  if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    // For -32 to -1 the low byte is 0xe0 to 0xff, which is itself the lead byte. -33 would give
    // 0xdf, a map header, and so needs the 0xd0 form.
    out_.push_back(static_cast<char>(bits & 0xff));
  } else if (v >= std::numeric_limits<std::int8_t>::min()) {
    out_.push_back(static_cast<char>(0xd0));
    put_be(bits, 1);
  } else if (v >= std::numeric_limits<std::int16_t>::min()) {
    out_.push_back(static_cast<char>(0xd1));
    put_be(bits, 2);
  } else if (v >= std::numeric_limits<std::int32_t>::min()) {
    out_.push_back(static_cast<char>(0xd2));
    put_be(bits, 4);
  } else {
    out_.push_back(static_cast<char>(0xd3));
    put_be(bits, 8);
  }
  return *this;
}

Writer& Writer::float64(double v) {
  out_.push_back(static_cast<char>(0xcb));
  put_be(std::bit_cast<std::uint64_t>(v), 8);
  return *this;
}

// Picks the shortest header for a size. A zero fix_limit or width8 means that the type lacks that
// form: an array of 16 goes straight to dc 00 10.
void Writer::put_size(std::uint64_t n, const SizeCodes& codes) {
  if (codes.fix_limit && n <= codes.fix_limit) {
    // The size fits in bits that are clear in fix, so the two combine into one byte: 0xa0 | 4 is
    // 0xa4.
    out_.push_back(static_cast<char>(codes.fix | n));
  } else if (codes.width8 && n <= 0xff) {
    out_.push_back(static_cast<char>(codes.width8));
    put_be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(codes.width16));
    put_be(n, 2);
  } else {
    out_.push_back(static_cast<char>(codes.width32));
    put_be(n, 4);
  }
}

Writer& Writer::string(std::string_view v) {
  put_size(v.size(), {0xa0, 31, 0xd9, 0xda, 0xdb});
  out_.append(v);
  return *this;
}

Writer& Writer::binary(std::string_view v) {
  put_size(v.size(), {0, 0, 0xc4, 0xc5, 0xc6});
  out_.append(v);
  return *this;
}

// Writes the header alone; the caller must follow it with exactly size values, or a reader takes
// what comes next as elements.
Writer& Writer::array_header(std::uint32_t size) {
  put_size(size, {0x90, 15, 0, 0xdc, 0xdd});
  return *this;
}

// size counts pairs, so twice as many values must follow, each key directly before its value.
Writer& Writer::map_header(std::uint32_t size) {
  put_size(size, {0x80, 15, 0, 0xde, 0xdf});
  return *this;
}

// Writes a whole tree by calling itself for elements, keys and values, and passes the rest to the
// typed methods, which choose the shortest integer and size forms.
Writer& Writer::value(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          integer(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          unsigned_integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          float64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Binary>) {
          binary(x.bytes);
        } else if constexpr (std::is_same_v<T, Extension>) {
          const auto n = x.bytes.size();
          // These five lengths have lead bytes that imply the size, so no length is written.
          // Others, 0 included, carry one: three bytes begin with c7 03.
          switch (n) {
            case 1: out_.push_back(static_cast<char>(0xd4)); break;
            case 2: out_.push_back(static_cast<char>(0xd5)); break;
            case 4: out_.push_back(static_cast<char>(0xd6)); break;
            case 8: out_.push_back(static_cast<char>(0xd7)); break;
            case 16: out_.push_back(static_cast<char>(0xd8)); break;
            default:
              if (n <= 0xff) {
                out_.push_back(static_cast<char>(0xc7));
                put_be(n, 1);
              } else if (n <= 0xffff) {
                out_.push_back(static_cast<char>(0xc8));
                put_be(n, 2);
              } else {
                out_.push_back(static_cast<char>(0xc9));
                put_be(n, 4);
              }
          }
          // The type follows the length and comes before the payload, the order read_extension
          // expects.
          out_.push_back(static_cast<char>(x.type));
          out_.append(x.bytes);
        } else if constexpr (std::is_same_v<T, Array>) {
          array_header(static_cast<std::uint32_t>(x.size()));
          for (const auto& item : x) value(item);
        } else if constexpr (std::is_same_v<T, Map>) {
          map_header(static_cast<std::uint32_t>(x.size()));
          for (const auto& [k, item] : x) {
            value(k);
            value(item);
          }
        }
      },
      v.data);
  return *this;
}

}  // namespace kova::msgpack
