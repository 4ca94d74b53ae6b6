// TL objects read and written by the schema: any constructor or method of the layer as a tree of
// named fields. The reader walks every field the schema names, so an object the client has no
// use for (an unknown update, media or entity) is skipped whole and never breaks a vector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kova/mtproto/crypto.hpp"
#include "kova/mtproto/tl.hpp"

namespace kova::mtproto {

inline constexpr std::uint32_t kMsgContainer = 0x73f1f8dc;
inline constexpr std::uint32_t kRpcResult = 0xf35c6d01;
inline constexpr std::uint32_t kGzipPacked = 0x3072cfa1;

struct TlObject;
struct TlValue;
using TlVector = std::vector<TlValue>;
using TlObjectPtr = std::shared_ptr<TlObject>;

// One field's value. Texts and byte strings are bytes; int128/int256 are their raw bytes; a set
// "true" flag is the boolean true.
struct TlValue {
  std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, Bytes, TlVector, TlObjectPtr> v;

  TlValue() = default;
  TlValue(bool b) : v(b) {}                   // NOLINT: implicit on purpose
  TlValue(std::int32_t i) : v(i) {}           // NOLINT
  TlValue(std::int64_t i) : v(i) {}           // NOLINT
  TlValue(double d) : v(d) {}                 // NOLINT
  TlValue(Bytes b) : v(std::move(b)) {}       // NOLINT
  TlValue(TlVector list) : v(std::move(list)) {}  // NOLINT
  TlValue(TlObjectPtr object) : v(std::move(object)) {}  // NOLINT
  TlValue(TlObject object);                   // NOLINT
  static TlValue text(std::string_view s) { return TlValue(Bytes(s.begin(), s.end())); }
};

struct TlObject {
  std::uint32_t id = 0;
  std::string_view name;  // the schema's name ("message", "auth.sendCode")
  std::vector<std::pair<std::string_view, TlValue>> fields;

  // A constructor or method of the schema by name, without fields; an unknown name gives id 0.
  static TlObject make(std::string_view name);
  // Sets (or replaces) a field; the name must be one of the combinator's parameters.
  TlObject& set(std::string_view field, TlValue value);

  const TlValue* get(std::string_view field) const;
  bool has(std::string_view field) const { return get(field) != nullptr; }
  std::optional<std::int32_t> i32(std::string_view field) const;
  // A long, or an int widened.
  std::optional<std::int64_t> i64(std::string_view field) const;
  std::optional<bool> flag(std::string_view field) const;
  const Bytes* bytes(std::string_view field) const;
  std::optional<std::string> text(std::string_view field) const;
  const TlObject* object(std::string_view field) const;
  const TlVector* vector(std::string_view field) const;
  // The type the combinator belongs to ("Update", "messages.Messages"), empty when unknown.
  std::string_view type() const;
};

// The id of a schema name, 0 when the schema has none.
std::uint32_t schema_id(std::string_view name);
// The name of a schema id, empty when the schema has none.
std::string_view schema_name(std::uint32_t id);

// Reads one boxed object. gzip_packed is inflated and read in its place. None when the bytes do
// not read as a schema object (an unknown id, a short buffer, a flag field with no value).
std::optional<TlObject> read_tl_object(TlReader& in);
std::optional<TlObject> read_tl_object(ByteView bytes);
// Writes one boxed object: its id, the '#' fields computed from the optional fields present.
// False when a required field is missing or has the wrong kind of value.
bool write_tl_object(TlWriter& out, const TlObject& object);
Bytes tl_bytes(const TlObject& object);

// Inflates a gzip_packed body (zlib with the gzip header); none when it does not inflate or
// would exceed the packet size limit.
std::optional<Bytes> gunzip(ByteView packed);
Bytes gzip(ByteView plain);

}  // namespace kova::mtproto
