// Record readers and writers driven by one description per type.
//
// A record is described once, next to its type, as a table of fields (key, member, presence);
// that table reads the object form and the array form on both roads and writes the record:
//
//   struct QuoteRequest {
//     std::string ticker;
//     std::optional<std::string> provider;   // optional: absent or null gives none
//     std::uint16_t limit = 10;              // defaulted below: absent keeps 10
//   };
//   // in the header, beside the type:
//   const kova::json::Record<QuoteRequest>& json_record(std::type_identity<QuoteRequest>);
//   // in one source file of the component (the table and its field templates are built once,
//   // not in every file that includes the header):
//   const kova::json::Record<QuoteRequest>& json_record(std::type_identity<QuoteRequest>) {
//     using kova::json::field;
//     static const kova::json::Record<QuoteRequest> r{"QuoteRequest", {
//         field<&QuoteRequest::ticker>("ticker"),
//         field<&QuoteRequest::provider>("provider"),
//         field<&QuoteRequest::limit>("limit", kova::json::defaulted),
//     }};
//     return r;
//   }
//
//   auto q = kova::json::read<QuoteRequest>(args_value);     // value road
//   auto q = kova::json::read_text<QuoteRequest>(text);      // text road, " at line L column C"
//   std::string out; kova::json::Writer w(out); kova::json::write(w, *q);
//
// Enumerations: `std::span<const std::string_view> json_enum_names(std::type_identity<E>)`
// found by ADL (names in declared order). Tagged unions: a std::variant of described records
// with `const kova::json::Union<V>& json_union(std::type_identity<V>)`. Other value kinds
// (decimals, currency codes, instants) plug in by specialising kova::json::Codec<T> or by a
// codec given to one field: field<&X::price, DecimalCodec>("price").
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kova/json/input.hpp"
#include "kova/json/node.hpp"
#include "kova/json/number.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"

namespace kova::json {

using Result = std::expected<void, Error>;

// --- Codecs: one per value kind ---

// Specialise for a type: `static Result read(Input&, T&)` and
// `template <class W> static void write(W&, const T&)` (W is Writer or ValueBuilder).
// A codec may add `static bool read_node(Node, T&)`: the value road's direct read of a parsed
// document's node, which answers false (whatever it left in `out`) wherever read() would not
// give the same value; read() then reads the node again and gives the failure.
template <class T, class = void>
struct Codec;

template <class C, class T>
concept NodeReader = requires(Node n, T& out) {
  { C::read_node(n, out) } -> std::same_as<bool>;
};

namespace detail {
Result read_text_value(Input& in, std::string& out);
Result read_bool_value(Input& in, bool& out);
Result read_double_value(Input& in, double& out);
Result read_unsigned(Input& in, std::uint64_t& out, std::uint64_t max, std::string_view name);
Result read_signed(Input& in, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name);
// The text road's one-pass reads of a plain number literal that reads without failure; false
// (nothing taken) on other inputs and for every other value, which the readers above take.
bool take_plain_double(Input& in, double& out);
bool read_instant_node(Node n, Instant& out);
Value node_value(Node n);
bool take_plain_unsigned(Input& in, std::uint64_t max, std::uint64_t& out);
bool take_plain_signed(Input& in, std::int64_t min, std::int64_t max, std::int64_t& out);
template <class T>
bool take_plain_number(Input& in, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    return take_plain_double(in, out);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (!take_plain_unsigned(in, std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    std::int64_t v = 0;
    if (!take_plain_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
    return true;
  } else {
    return false;
  }
}

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  return "integer";
}
}  // namespace detail

template <>
struct Codec<std::string> {
  static Result read(Input& in, std::string& out) { return detail::read_text_value(in, out); }
  static bool read_node(Node n, std::string& out) {
    if (!n.is_string()) return false;
    out.assign(n.text());
    return true;
  }
  template <class W>
  static void write(W& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
  static Result read(Input& in, bool& out) { return detail::read_bool_value(in, out); }
  static bool read_node(Node n, bool& out) {
    if (!n.is_boolean()) return false;
    out = n.as_bool();
    return true;
  }
  template <class W>
  static void write(W& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<double> {
  static Result read(Input& in, double& out) { return detail::read_double_value(in, out); }
  static bool read_node(Node n, double& out) {
    if (!n.is_number()) return false;
    out = parse_double(n.text());
    return std::isfinite(out);
  }
  template <class W>
  static void write(W& w, double d) { w.number(d); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Result read(Input& in, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t v = 0;
      auto r = detail::read_unsigned(in, v, std::numeric_limits<I>::max(), detail::int_name<I>());
      if (r) out = static_cast<I>(v);
      return r;
    } else {
      std::int64_t v = 0;
      auto r = detail::read_signed(in, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   detail::int_name<I>());
      if (r) out = static_cast<I>(v);
      return r;
    }
  }
  static bool read_node(Node n, I& out) {
    if (!n.is_number()) return false;
    if constexpr (std::is_unsigned_v<I>) {
      auto u = parse_u64(n.text());
      if (!u || *u > std::numeric_limits<I>::max()) return false;
      out = static_cast<I>(*u);
    } else {
      auto i = parse_i64(n.text());
      if (!i || *i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) return false;
      out = static_cast<I>(*i);
    }
    return true;
  }
  template <class W>
  static void write(W& w, I i) { w.integer(i); }
};

// An instant as RFC 3339 text: read leniently (the date-time reader's failure texts), written
// in UTC with "Z". Time texts stamped with "+00:00" are held as strings by their records.
namespace detail {
Result read_instant(Input& in, Instant& out);
}
template <>
struct Codec<Instant> {
  static Result read(Input& in, Instant& out) { return detail::read_instant(in, out); }
  static bool read_node(Node n, Instant& out) { return detail::read_instant_node(n, out); }
  template <class W>
  static void write(W& w, Instant t) { w.instant(t); }
};

// A free JSON value: any value, kept as given (numbers keep their text).
template <>
struct Codec<Value> {
  static Result read(Input& in, Value& out) {
    auto v = in.take_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  static bool read_node(Node n, Value& out) {
    out = detail::node_value(n);
    return true;
  }
  template <class W>
  static void write(W& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result read(Input& in, std::optional<T>& out) {
    if constexpr (std::is_same_v<T, double> || (std::is_integral_v<T> && !std::is_same_v<T, bool>)) {
      // A column of numbers in an outside answer: the usual element is neither null nor wrong.
      if (in.road() == Road::text) {
        T v{};
        if (detail::take_plain_number(in, v)) {
          out = v;
          return {};
        }
      }
    }
    auto k = in.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k == Kind::null) {
      out.reset();
      return in.take_null();
    }
    T v{};
    auto r = Codec<T>::read(in, v);
    if (r) out = std::move(v);
    return r;
  }
  static bool read_node(Node n, std::optional<T>& out)
    requires NodeReader<Codec<T>, T>
  {
    if (n.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read_node(n, *out);
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result read(Input& in, std::vector<T>& out) {
    auto k = in.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::array) return std::unexpected(in.invalid_type("a sequence"));
    if (auto r = in.begin_array(); !r) return r;
    out.clear();
    if (auto n = in.remaining_elements()) {
      // The count is of elements already held in a value tree; still, never reserve more than
      // 1 MiB up front.
      out.reserve(std::min(*n, (std::size_t{1} << 20) / sizeof(T)));
    }
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      T v{};
      if (auto r = Codec<T>::read(in, v); !r) return r;
      if (out.size() == out.capacity()) {
        // Past the first room, the list grows to the array's length instead of doubling past
        // it, and never by more than the elements already read (the count alone is not trusted).
        if (auto after = in.remaining_elements()) {
          out.reserve(out.size() + std::min(*after + 1, std::max(out.size(), std::size_t{1})));
        }
      }
      out.push_back(std::move(v));
    }
  }
  static bool read_node(Node n, std::vector<T>& out)
    requires(NodeReader<Codec<T>, T> && !std::is_same_v<T, bool>)  // elements are read in place
  {
    if (n.kind() != Kind::array) return false;
    out.clear();
    const std::size_t count = n.size();
    // The same room as read() takes: at most 1 MiB first, then no more than the elements read.
    out.reserve(std::min(count, (std::size_t{1} << 20) / sizeof(T)));
    const detail::Slot* element = n.children();
    for (std::size_t i = 0; i < count; ++i, ++element) {
      if (out.size() == out.capacity()) out.reserve(out.size() + std::min(count - i, std::max(out.size(), std::size_t{1})));
      T& v = out.emplace_back();
      if constexpr (requires { Codec<T>::read_fresh_node(n, v); }) {
        if (!Codec<T>::read_fresh_node(n.at(element), v)) return false;
      } else {
        if (!Codec<T>::read_node(n.at(element), v)) return false;
      }
    }
    return true;
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// Map of text to X: every member read under its key; a key given twice keeps its later value.
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  using M = std::map<std::string, T, Compare>;
  static Result read(Input& in, M& out) {
    auto k = in.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::object) return std::unexpected(in.invalid_type("a map"));
    if (auto r = in.begin_object(); !r) return r;
    out.clear();
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      std::string name(**key);
      T v{};
      if (auto r = Codec<T>::read(in, v); !r) return r;
      out.insert_or_assign(std::move(name), std::move(v));
    }
  }
  static bool read_node(Node n, M& out)
    requires NodeReader<Codec<T>, T>
  {
    if (n.kind() != Kind::object) return false;
    out.clear();
    const detail::Slot* member = n.children();
    // A parsed object holds each key once.
    for (std::uint32_t i = 0; i < n.size(); ++i, ++member) {
      T v{};
      if (!Codec<T>::read_node(n.at(member), v)) return false;
      out.insert_or_assign(std::string(n.at(member).key()), std::move(v));
    }
    return true;
  }
  template <class W>
  static void write(W& w, const M& m) {
    w.begin_object();
    for (const auto& [key, v] : m) {
      w.key(key);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
};

// --- Enumerations ---

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  { json_enum_names(std::type_identity<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <Enumeration E>
std::span<const std::string_view> enum_names() {
  return json_enum_names(std::type_identity<E>{});
}
template <Enumeration E>
std::string_view enum_name(E e) {
  return enum_names<E>()[static_cast<std::size_t>(e)];
}
// Exact lookup of a name; nullopt when it names no value.
template <Enumeration E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == name.size() && names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <Enumeration E>
struct Codec<E> {
  static Result read(Input& in, E& out) {
    auto i = in.read_enum(enum_names<E>());
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
  }
  static bool read_node(Node n, E& out) {
    if (!n.is_string()) return false;
    const std::string_view text = n.text();
    const auto names = enum_names<E>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Names are short: a byte loop, not a call to memcmp.
      if (names[i].size() != text.size()) continue;
      std::size_t b = 0;
      while (b < text.size() && names[i][b] == text[b]) ++b;
      if (b == text.size()) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
  template <class W>
  static void write(W& w, E e) { w.string(enum_name(e)); }
};

// Map of enumeration to X: keys read as names (unknown ones fail), held in declared order.
template <Enumeration E, class T>
struct Codec<std::map<E, T>> {
  static Result read(Input& in, std::map<E, T>& out) {
    auto k = in.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::object) return std::unexpected(in.invalid_type("a map"));
    if (auto r = in.begin_object(); !r) return r;
    out.clear();
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      auto e = enum_from_name<E>(**key);
      if (!e) return std::unexpected(in.fail(unknown_variant(**key, enum_names<E>())));
      T v{};
      if (auto r = Codec<T>::read(in, v); !r) return r;
      out.insert_or_assign(*e, std::move(v));
    }
  }
  template <class W>
  static void write(W& w, const std::map<E, T>& m) {
    w.begin_object();
    for (const auto& [key, v] : m) {
      w.key(enum_name(key));
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
};

// --- Records ---

// required: the key must be present (and the element, in the array form).
// optional: absent or null gives none; the array form still needs its element (null).
// defaulted: absent keeps the value of the record's default instance, in both forms.
enum class Presence : std::uint8_t { required, optional, defaulted };
inline constexpr Presence required = Presence::required;
inline constexpr Presence optional = Presence::optional;
inline constexpr Presence defaulted = Presence::defaulted;

namespace detail {

template <class>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// What the record engine needs of a field, with the record behind a void pointer so that one
// compiled reader serves every record type.
struct FieldShape {
  std::string_view key;
  std::array<std::string_view, 3> aliases{};
  Presence presence = Presence::required;
  bool omit_when_absent = false;
  bool omit_when_empty = false;
  Result (*read)(Input&, void*) = nullptr;
  bool (*read_node)(Node, void*) = nullptr;  // when the codec has one
  void (*write_text)(Writer&, const void*) = nullptr;
  void (*write_value)(ValueBuilder&, const void*) = nullptr;
  bool (*absent)(const void*) = nullptr;
  bool (*empty)(const void*) = nullptr;

  bool omitted(const void* record) const {
    return (omit_when_absent && absent && absent(record)) || (omit_when_empty && empty && empty(record));
  }
};

struct RecordShape {
  std::string_view name;
  std::span<const FieldShape> fields;
  bool whole_default = false;
  bool deny_unknown_keys = false;
  std::vector<std::string_view> keys;  // main keys in declared order, for "unknown field"
  // Field positions in byte order of their main keys, and each field's place in that order:
  // value roads visit keys in byte order, so the field after the last one found is the likely next.
  std::vector<std::size_t> by_key;
  std::vector<std::size_t> key_rank;
  std::uint64_t required = 0;  // a bit per required field (of the first 64)
  std::uint64_t serial = 0;    // different for every record description of the process
  std::string struct_text;    // "struct Name"
  std::string elements_text;  // "struct Name with N elements"
};

// The engine: reads the object or array form into `record` (already holding its defaults).
Result read_record(Input& in, const RecordShape& shape, void* record);
// Reads the fields of a record from an opened array (the union content form).
Result read_record_elements(Input& in, const RecordShape& shape, void* record, std::string_view elements_text);
Result read_record_members(Input& in, const RecordShape& shape, void* record);
std::uint64_t next_record_serial();
// The direct read of a record's object form from a parsed node; false wherever read_record
// would not give the same record (the array form, a missing or failing field, ...).
bool read_record_node(Node n, const RecordShape& shape, void* record);
// The position of the field that a key (or an alias) fills; nullopt for a key to pass over.
std::optional<std::size_t> field_id(const RecordShape& shape, std::string_view key) noexcept;

}  // namespace detail

template <class R>
struct Field {
  detail::FieldShape shape;

  // A further key that fills the same field ("country_code" for "country"); a key and its
  // alias both present fail with "duplicate field `{key}`".
  Field alias(std::string_view a) const {
    Field f = *this;
    for (auto& slot : f.shape.aliases) {
      if (slot.empty()) {
        slot = a;
        break;
      }
    }
    return f;
  }
  // Writers leave the key out when the value is absent (patch records).
  Field omit_when_absent() const {
    Field f = *this;
    f.shape.omit_when_absent = true;
    return f;
  }
  // Writers leave the key out when the list or map is empty (the backup payload's lists).
  Field omit_when_empty() const {
    Field f = *this;
    f.shape.omit_when_empty = true;
    return f;
  }
};

// A field from a data member; the codec comes from the member's type unless given.
template <auto M, class C = void>
auto field(std::string_view key, std::optional<Presence> presence = std::nullopt) {
  using R = typename detail::member_traits<decltype(M)>::record;
  using T = typename detail::member_traits<decltype(M)>::type;
  using Co = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;
  Field<R> f;
  f.shape.key = key;
  f.shape.presence =
      presence.value_or(detail::is_optional<T>::value ? Presence::optional : Presence::required);
  f.shape.read = [](Input& in, void* r) -> Result { return Co::read(in, static_cast<R*>(r)->*M); };
  if constexpr (NodeReader<Co, T>) {
    f.shape.read_node = [](Node n, void* r) { return Co::read_node(n, static_cast<R*>(r)->*M); };
  }
  f.shape.write_text = [](Writer& w, const void* r) { Co::write(w, static_cast<const R*>(r)->*M); };
  f.shape.write_value = [](ValueBuilder& w, const void* r) { Co::write(w, static_cast<const R*>(r)->*M); };
  if constexpr (detail::is_optional<T>::value) {
    f.shape.absent = [](const void* r) { return !(static_cast<const R*>(r)->*M).has_value(); };
  }
  if constexpr (requires(const T& t) { t.empty(); }) {
    f.shape.empty = [](const void* r) { return (static_cast<const R*>(r)->*M).empty(); };
  }
  return f;
}

template <class R>
class Record {
 public:
  Record(std::string_view name, std::initializer_list<Field<R>> fields) {
    fields_.reserve(fields.size());
    for (const auto& f : fields) fields_.push_back(f.shape);
    shape_.name = name;
    shape_.fields = fields_;
    for (const auto& f : fields_) shape_.keys.push_back(f.key);
    shape_.by_key.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) shape_.by_key[i] = i;
    std::sort(shape_.by_key.begin(), shape_.by_key.end(),
              [this](std::size_t a, std::size_t b) { return fields_[a].key < fields_[b].key; });
    shape_.key_rank.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) shape_.key_rank[shape_.by_key[i]] = i;
    for (std::size_t i = 0; i < fields_.size() && i < 64; ++i) {
      if (fields_[i].presence == Presence::required) shape_.required |= std::uint64_t{1} << i;
    }
    shape_.serial = detail::next_record_serial();
    shape_.struct_text = "struct " + std::string(name);
    shape_.elements_text = elements_text(shape_.struct_text, fields_.size());
  }
  // A record-wide default: every absent key (and every element after a short array) takes
  // its value from make_default(); no field is required.
  Record&& with_default(R (*make_default)()) && {
    make_default_ = make_default;
    shape_.whole_default = true;
    return std::move(*this);
  }

  // An undeclared key fails with "unknown field `{key}`, expected {keys}" instead of being
  // skipped (the few records whose documents refuse strangers).
  Record&& deny_unknown_keys() && {
    shape_.deny_unknown_keys = true;
    return std::move(*this);
  }

  std::string_view name() const { return shape_.name; }
  // "struct Name": what a wrong-kind failure expects.
  const std::string& struct_text() const { return shape_.struct_text; }
  // The key table: the declared position of the field a key (or alias) fills, compared byte
  // for byte; nullopt means the key is passed over.
  std::optional<std::size_t> field_id(std::string_view key) const noexcept { return detail::field_id(shape_, key); }
  const detail::RecordShape& shape() const { return shape_; }
  R initial() const {
    if (make_default_) return make_default_();
    return R{};
  }

 private:
  std::vector<detail::FieldShape> fields_;
  detail::RecordShape shape_;
  R (*make_default_)() = nullptr;
};

template <class R>
concept Described = requires {
  { json_record(std::type_identity<R>{}) } -> std::convertible_to<const Record<R>&>;
};

template <class R>
const Record<R>& record_of() {
  return json_record(std::type_identity<R>{});
}

template <class R>
void write_fields(Writer& w, const R& r) {
  for (const auto& f : record_of<R>().shape().fields) {
    if (f.omitted(&r)) continue;
    w.key(f.key);
    f.write_text(w, &r);
  }
}
template <class R>
void write_fields(ValueBuilder& w, const R& r) {
  for (const auto& f : record_of<R>().shape().fields) {
    if (f.omitted(&r)) continue;
    w.key(f.key);
    f.write_value(w, &r);
  }
}

template <Described R>
struct Codec<R> {
  static Result read(Input& in, R& out) {
    const auto& rec = record_of<R>();
    out = rec.initial();
    return detail::read_record(in, rec.shape(), &out);
  }
  static bool read_node(Node n, R& out) {
    const auto& rec = record_of<R>();
    if constexpr (std::is_nothrow_default_constructible_v<R>) {
      // Made again in place: assigning a fresh temporary would read its members back from memory
      // right after writing them.
      if (!rec.shape().whole_default) {
        std::destroy_at(&out);
        std::construct_at(&out);
        return detail::read_record_node(n, rec.shape(), &out);
      }
    }
    out = rec.initial();
    return detail::read_record_node(n, rec.shape(), &out);
  }
  // read_node() for a record just made as R{}, which already is the initial record unless the
  // record has a record-wide default.
  static bool read_fresh_node(Node n, R& out) {
    const auto& rec = record_of<R>();
    if (rec.shape().whole_default) out = rec.initial();
    return detail::read_record_node(n, rec.shape(), &out);
  }
  template <class W>
  static void write(W& w, const R& r) {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
  }
};

// --- Tagged unions: a std::variant of described records, the tag under one key ---

namespace detail {
struct UnionShape {
  std::string_view name;
  std::string_view tag_key;
  std::vector<std::string_view> tags;
  std::string expected;  // "internally tagged enum Name"
  std::vector<const RecordShape*> variants;
  std::vector<std::string> variant_texts;  // "struct variant Name::Variant"
};
// Runs the tag split and the variant's reader; `emplace` builds alternative i and answers
// the record to fill.
Result read_union(Input& in, const UnionShape& shape, void* out, void* (*emplace)(void* out, std::size_t i));
}  // namespace detail

template <class V>
class Union;

template <class... Alts>
class Union<std::variant<Alts...>> {
 public:
  using V = std::variant<Alts...>;
  // Tags in alternative order; each alternative is a described record whose name is the
  // variant's name ("Trailing" gives "struct variant StatisticsWindow::Trailing").
  Union(std::string_view name, std::initializer_list<std::string_view> tags, std::string_view tag_key = "kind") {
    shape_.name = name;
    shape_.tag_key = tag_key;
    shape_.tags.assign(tags.begin(), tags.end());
    shape_.expected = "internally tagged enum " + std::string(name);
    (shape_.variants.push_back(&record_of<Alts>().shape()), ...);
    (shape_.variant_texts.push_back("struct variant " + std::string(name) + "::" +
                                    std::string(record_of<Alts>().name())),
     ...);
  }
  const detail::UnionShape& shape() const { return shape_; }
  std::string_view tag(std::size_t i) const { return shape_.tags[i]; }
  std::string_view tag_key() const { return shape_.tag_key; }

 private:
  detail::UnionShape shape_;
};

template <class V>
concept TaggedUnion = requires {
  { json_union(std::type_identity<V>{}) } -> std::convertible_to<const Union<V>&>;
};

template <TaggedUnion V>
struct Codec<V> {
  static Result read(Input& in, V& out) {
    return detail::read_union(in, json_union(std::type_identity<V>{}).shape(), &out, &emplace);
  }
  template <class W>
  static void write(W& w, const V& v) {
    const auto& u = json_union(std::type_identity<V>{});
    std::visit(
        [&](const auto& alt) {
          w.begin_object();
          w.key(u.tag_key());
          w.string(u.tag(v.index()));
          write_fields(w, alt);
          w.end_object();
        },
        v);
  }

 private:
  template <std::size_t I>
  static void* emplace_at(V& v) {
    using A = std::variant_alternative_t<I, V>;
    return &v.template emplace<I>(record_of<A>().initial());
  }
  static void* emplace(void* out, std::size_t i) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      void* r = nullptr;
      ((I == i ? (r = emplace_at<I>(*static_cast<V*>(out)), 0) : 0), ...);
      return r;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }
};

// --- Entry points ---

template <class T>
Result read_into(Input& in, T& out) {
  return Codec<T>::read(in, out);
}

// Value road: reads T from a parsed value.
template <class T>
std::expected<T, Error> read(const Value& v) {
  auto in = make_value_input(v);
  T out{};
  if (auto r = Codec<T>::read(*in, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Value road, consuming the value: texts and free values move into the result.
template <class T>
std::expected<T, Error> read(Value&& v) {
  auto in = make_consuming_input(v);
  T out{};
  if (auto r = Codec<T>::read(*in, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Text road: reads T straight from JSON text; whitespace may surround it, nothing else.
template <class T>
std::expected<T, Error> read_text(std::string_view text, TextOptions options = {}) {
  auto in = make_text_input(text, options);
  T out{};
  if (auto r = Codec<T>::read(*in, out); !r) return std::unexpected(std::move(r.error()));
  if (auto r = finish_text(*in); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Writes any value with a codec (records come out with keys in declared order).
template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
std::string to_json(const T& v, Layout layout = Layout::compact) {
  std::string out;
  Writer w(out, layout);
  Codec<T>::write(w, v);
  return out;
}
// The value form (objects keyed in byte order).
template <class T>
Value to_value(const T& v) {
  ValueBuilder b;
  Codec<T>::write(b, v);
  return b.take();
}

// --- Command arguments ---

// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {message}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);

// Reads the argument under `key` of a call's argument object; a failure is the full
// invalid-arguments text of the call.
template <class T>
std::expected<T, std::string> read_argument(const Value& args, std::string_view command, std::string_view key) {
  const Value* v = args.find(key);
  if (!v) return std::unexpected(invalid_args_text(key, command, missing_key_text(command, key)));
  auto r = read<T>(*v);
  if (!r) return std::unexpected(invalid_args_text(key, command, r.error().message));
  return std::move(*r);
}
// An optional argument: absent or null gives none.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_argument(const Value& args, std::string_view command,
                                                                    std::string_view key) {
  const Value* v = args.find(key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read<T>(*v);
  if (!r) return std::unexpected(invalid_args_text(key, command, r.error().message));
  return std::optional<T>(std::move(*r));
}

}  // namespace kova::json
