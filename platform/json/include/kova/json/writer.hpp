// The streaming JSON writer (appends to a std::string) and the value builder with the same
// interface, so that one record writer template serves JSON text and JSON values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/json/value.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::json {

// compact: no whitespace at all. indented: members on their own lines, two spaces per level,
// ": " after keys, "{}" and "[]" for empty containers, no line feed at the end.
enum class Layout : std::uint8_t { compact, indented };

// How an instant's offset is written: Offset::Z (typed instants) or Offset::PlusZero (time
// texts stamped by feature code).
using Instant = kova::timetext::Instant;
using TimeOffset = kova::timetext::Offset;

// Appends s as a JSON string: \" \\ \b \t \n \f \r, \u00xx (lower-case hex) for the other
// control characters below U+0020; everything else, solidus and U+007F included, as is. Bytes
// that are not UTF-8 are never written: each ill-formed subpart becomes U+FFFD (as
// kova::text::to_valid_utf8 replaces them), and the answer is true when any was replaced.
bool append_escaped(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Writer& integer(I i) {
    if constexpr (std::is_signed_v<I>) {
      return write_i64(static_cast<std::int64_t>(i));
    } else {
      return write_u64(static_cast<std::uint64_t>(i));
    }
  }
  // Shortest round-trip form; null when not finite.
  Writer& number(double d);
  // A number literal written as held (free JSON values keep their text).
  Writer& number_text(std::string_view literal);
  Writer& instant(Instant t, TimeOffset offset = TimeOffset::Z);
  // An exact decimal as a JSON string of its canonical text (kova::Decimal::to_string()).
  template <class D>
    requires requires(const D& d) { d.to_string(); }
  Writer& decimal(const D& d) {
    return string(d.to_string());
  }
  // A whole Value; objects come out in their byte order of keys.
  Writer& value(const Value& v);
  // Already valid JSON text, written as is (compact layout only makes sense for it).
  Writer& raw(std::string_view json);

  std::string& out() { return out_; }
  // How many keys and strings held invalid UTF-8 (written with U+FFFD in its place). The first
  // of them is logged once, as a warning of this writer.
  std::size_t replaced_texts() const { return replaced_texts_; }

 private:
  void escaped(std::string_view s);
  Writer& write_i64(std::int64_t i);
  Writer& write_u64(std::uint64_t u);
  void before_value();
  void newline_indent(std::size_t level);

  std::string& out_;
  Layout layout_;
  std::vector<bool> has_members_;
  bool after_key_ = false;
  std::size_t replaced_texts_ = 0;
};

// Builds a Value with the Writer's interface. Keys of objects end up in byte order and a key
// written twice keeps its last value.
class ValueBuilder {
 public:
  ValueBuilder();

  ValueBuilder& begin_object();
  ValueBuilder& end_object();
  ValueBuilder& begin_array();
  ValueBuilder& end_array();
  ValueBuilder& key(std::string_view k);

  ValueBuilder& null();
  ValueBuilder& boolean(bool b);
  ValueBuilder& string(std::string_view s);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  ValueBuilder& integer(I i) {
    return put(Value::number(std::to_string(i)));
  }
  ValueBuilder& number(double d);
  ValueBuilder& number_text(std::string_view literal);
  ValueBuilder& instant(Instant t, TimeOffset offset = TimeOffset::Z);
  ValueBuilder& value(const Value& v);
  template <class D>
    requires requires(const D& d) { d.to_string(); }
  ValueBuilder& decimal(const D& d) {
    return string(d.to_string());
  }

  // The finished value (null when nothing was written).
  Value take();

 private:
  ValueBuilder& put(Value v);
  struct Frame {
    Value container;
    std::string key;
  };
  std::vector<Frame> stack_;
  Value root_;
};

// Compact and indented texts of a whole value.
std::string to_string(const Value& v, Layout layout = Layout::compact);

}  // namespace kova::json
