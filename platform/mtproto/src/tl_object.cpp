// The schema-driven TL reader and writer.
#include "kova/mtproto/tl_object.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <unordered_map>

#include "kova/mtproto/transport.hpp"
#include "schema_tables.hpp"

namespace kova::mtproto {
namespace {

// Reads and writes TL objects by walking the schema tables, with no code per type. A boxed object
// starts with an id, by_id finds its Combinator, and the parameters then tell in order which
// fields follow. read_value and write_value choose by the type's text and recurse for vectors and
// nested objects. Reading gives nullopt and writing gives false at the first thing that does not
// fit. Since the input decides how deep reading recurses, this limit keeps it from exhausting the
// stack.
constexpr int kMaxDepth = 64;

// Both maps point into the static tables, and the name keys are views of the schema text, so
// nothing here can dangle.
struct Index {
  std::unordered_map<std::uint32_t, const schema::Combinator*> by_id;
  std::unordered_map<std::string_view, const schema::Combinator*> by_name;
};

const Index& index() {
  // Built on the first lookup; the language guarantees that concurrent first callers wait for one
  // initialisation.
  static const Index built = [] {
    Index out;
    for (std::size_t i = 0; i < schema::kCombinatorCount; ++i) {
      const auto* c = &schema::kCombinators[i];
      // A method and a constructor never share an id; the first of a name wins.
      out.by_id.emplace(c->id, c);
      out.by_name.emplace(c->name(), c);
    }
    return out;
  }();
  return built;
}

const schema::Combinator* by_id(std::uint32_t id) {
  const auto& idx = index();
  const auto it = idx.by_id.find(id);
  return it == idx.by_id.end() ? nullptr : it->second;
}

const schema::Combinator* by_name(std::string_view name) {
  const auto& idx = index();
  const auto it = idx.by_name.find(name);
  return it == idx.by_name.end() ? nullptr : it->second;
}

std::span<const schema::Param> params_of(const schema::Combinator& c) {
  // All parameters share one array, and a combinator owns param_count entries from first_param on.
  return {&schema::kParams[c.first_param], c.param_count};
}

// Takes off the prefix and the last '>' only, so nesting survives: "Vector<Vector<long>>" with
// prefix "Vector<" gives "Vector<long>". A type of another shape gives nullopt.
std::optional<std::string_view> inner_type(std::string_view type, std::string_view prefix) {
  if (!type.starts_with(prefix) || !type.ends_with('>')) return std::nullopt;
  return type.substr(prefix.size(), type.size() - prefix.size() - 1);
}

std::optional<TlObject> read_object(TlReader& in, int depth);
std::optional<TlObject> read_bare(TlReader& in, const schema::Combinator& c, int depth);

std::optional<TlValue> read_value(TlReader& in, std::string_view type, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (type == "int" || type == "#") {
    auto v = in.i32();
    return v ? std::optional<TlValue>(*v) : std::nullopt;
  }
  if (type == "long" || type == "int53") {
    auto v = in.i64();
    return v ? std::optional<TlValue>(*v) : std::nullopt;
  }
  if (type == "double") {
    auto v = in.u64();
    if (!v) return std::nullopt;
    double d = 0;
    // Copies the bit pattern; a cast would convert the integer's value instead.
    std::memcpy(&d, &*v, sizeof d);
    return TlValue(d);
  }
  // Both types look the same on the wire and are kept as raw bytes; TlObject::text makes a string
  // on request.
  if (type == "string" || type == "bytes") {
    auto v = in.bytes();
    return v ? std::optional<TlValue>(std::move(*v)) : std::nullopt;
  }
  if (type == "int128" || type == "int256") {
    auto v = in.raw(type == "int128" ? 16 : 32);
    return v ? std::optional<TlValue>(std::move(*v)) : std::nullopt;
  }
  if (type == "Bool") {
    auto v = in.boolean();
    return v ? std::optional<TlValue>(*v) : std::nullopt;
  }
  // Takes no bytes from the input: the flag bit that read_bare has already tested is the whole
  // value.
  if (type == "true") return TlValue(true);
  if (auto element = inner_type(type, "Vector<")) {
    // A failed read compares unequal to the id, so this also covers input that is too short.
    if (in.u32() != kVectorId) return std::nullopt;
    auto count = in.u32();
    // A count above the number of bytes left is refused before reserve, so a few bytes of input
    // cannot demand a huge allocation.
    if (!count || *count > in.remaining()) return std::nullopt;
    TlVector list;
    list.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto v = read_value(in, *element, depth + 1);
      if (!v) return std::nullopt;
      list.push_back(std::move(*v));
    }
    return TlValue(std::move(list));
  }
  // The lower-case form is bare: no vector id before the count and no id before each element, so
  // the combinator has to come from the name in the type.
  if (auto element = inner_type(type, "vector<%")) {
    auto count = in.u32();
    const auto* c = by_name(*element);
    if (!count || *count > in.remaining() || c == nullptr) return std::nullopt;
    TlVector list;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto v = read_bare(in, *c, depth + 1);
      if (!v) return std::nullopt;
      list.emplace_back(std::make_shared<TlObject>(std::move(*v)));
    }
    return TlValue(std::move(list));
  }
  // Any boxed type ("Peer", "!X", "Object").
  auto object = read_object(in, depth + 1);
  if (!object) return std::nullopt;
  return TlValue(std::make_shared<TlObject>(std::move(*object)));
}

std::optional<TlObject> read_bare(TlReader& in, const schema::Combinator& c, int depth) {
  TlObject out;
  out.id = c.id;
  out.name = c.name();
  const auto params = params_of(c);
  // Indexed like params, with the slots of non-flag parameters left at zero. A '#' parameter must
  // precede the fields it governs, or they would be taken as absent.
  std::vector<std::uint32_t> flag_values(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    // With flags 5 (binary 101), a field on bit 2 is read because 5 >> 2 & 1 is 1, and a field on
    // bit 1 is skipped.
    if (p.flag_field >= 0 && (flag_values[static_cast<std::size_t>(p.flag_field)] >> p.flag_bit & 1u) == 0) continue;
    if (p.type() == "#") {
      auto v = in.u32();
      if (!v) return std::nullopt;
      // The flags are not stored as a field; the writer works them out again from the fields that
      // are set.
      flag_values[i] = *v;
      continue;
    }
    auto v = read_value(in, p.type(), depth);
    if (!v) return std::nullopt;
    out.fields.emplace_back(p.name(), std::move(*v));
  }
  return out;
}

std::optional<TlObject> read_object(TlReader& in, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  auto id = in.u32();
  if (!id) return std::nullopt;
  if (*id == kGzipPacked) {
    auto packed = in.bytes();
    if (!packed) return std::nullopt;
    auto plain = gunzip(*packed);
    if (!plain) return std::nullopt;
    // The reader works on the unpacked bytes, which stay in scope until the nested read returns.
    // The raised depth makes packed objects inside packed objects count towards the limit.
    TlReader inner(*plain);
    return read_object(inner, depth + 1);
  }
  if (*id == kBoolTrue || *id == kBoolFalse) {
    // A bare Bool where an object is expected (an rpc_result of a method answering Bool).
    TlObject out;
    out.id = *id;
    out.name = *id == kBoolTrue ? "boolTrue" : "boolFalse";
    return out;
  }
  const auto* c = by_id(*id);
  // An unknown id ends the read, because without its parameters there is no telling where the
  // object stops.
  if (c == nullptr) return std::nullopt;
  return read_bare(in, *c, depth);
}

bool write_value(TlWriter& out, std::string_view type, const TlValue& value);

// Writes the fields without the id, in schema order whatever the order of object.fields. On false,
// out may already hold part of the object, so the caller must discard it.
bool write_object_body(TlWriter& out, const schema::Combinator& c, const TlObject& object) {
  const auto params = params_of(c);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    if (p.type() == "#") {
      // Derived from the fields present: with those on bits 0 and 2 set, the result is 1 | 4 = 5.
      // A flags value set by hand under the parameter's own name is ignored.
      std::uint32_t flags = 0;
      for (const auto& q : params) {
        if (q.flag_field != static_cast<std::int16_t>(i)) continue;
        const TlValue* v = object.get(q.name());
        if (v == nullptr) continue;
        // A "true" field holding false counts as absent, since only its bit could carry it.
        if (q.type() == "true" && !(std::holds_alternative<bool>(v->v) && std::get<bool>(v->v))) continue;
        flags |= 1u << q.flag_bit;
      }
      out.u32(flags);
      continue;
    }
    const TlValue* v = object.get(p.name());
    if (v == nullptr) {
      // A missing field is fine only if it is conditional; its bit was left clear above.
      if (p.flag_field >= 0) continue;
      return false;
    }
    if (p.type() == "true") continue;
    if (!write_value(out, p.type(), *v)) return false;
  }
  return true;
}

bool write_value(TlWriter& out, std::string_view type, const TlValue& value) {
  const auto& v = value.v;
  if (type == "int") {
    if (!std::holds_alternative<std::int32_t>(v)) return false;
    out.i32(std::get<std::int32_t>(v));
    return true;
  }
  if (type == "long" || type == "int53") {
    // A 32-bit value is accepted and widened, so callers may set a long field from a plain int.
    if (std::holds_alternative<std::int32_t>(v)) out.i64(std::get<std::int32_t>(v));
    else if (std::holds_alternative<std::int64_t>(v)) out.i64(std::get<std::int64_t>(v));
    else return false;
    return true;
  }
  if (type == "double") {
    if (!std::holds_alternative<double>(v)) return false;
    std::uint64_t bits = 0;
    const double d = std::get<double>(v);
    std::memcpy(&bits, &d, sizeof bits);
    out.u64(bits);
    return true;
  }
  if (type == "string" || type == "bytes") {
    if (!std::holds_alternative<Bytes>(v)) return false;
    out.bytes(std::get<Bytes>(v));
    return true;
  }
  if (type == "int128" || type == "int256") {
    // No length goes on the wire for these, so a wrong size would shift everything after it.
    if (!std::holds_alternative<Bytes>(v) || std::get<Bytes>(v).size() != (type == "int128" ? 16u : 32u)) return false;
    out.raw(std::get<Bytes>(v));
    return true;
  }
  if (type == "Bool") {
    if (!std::holds_alternative<bool>(v)) return false;
    out.boolean(std::get<bool>(v));
    return true;
  }
  if (auto element = inner_type(type, "Vector<")) {
    if (!std::holds_alternative<TlVector>(v)) return false;
    const auto& list = std::get<TlVector>(v);
    out.vector_header(static_cast<std::uint32_t>(list.size()));
    for (const auto& e : list)
      if (!write_value(out, *element, e)) return false;
    return true;
  }
  if (auto element = inner_type(type, "vector<%")) {
    const auto* c = by_name(*element);
    if (!std::holds_alternative<TlVector>(v) || c == nullptr) return false;
    const auto& list = std::get<TlVector>(v);
    out.u32(static_cast<std::uint32_t>(list.size()));
    for (const auto& e : list) {
      if (!std::holds_alternative<TlObjectPtr>(e.v) || !std::get<TlObjectPtr>(e.v)) return false;
      // Writes the element by the combinator named in the type, without an id, as read_bare
      // expects.
      if (!write_object_body(out, *c, *std::get<TlObjectPtr>(e.v))) return false;
    }
    return true;
  }
  if (!std::holds_alternative<TlObjectPtr>(v) || !std::get<TlObjectPtr>(v)) return false;
  return write_tl_object(out, *std::get<TlObjectPtr>(v));
}

}  // namespace

TlValue::TlValue(TlObject object) : v(std::make_shared<TlObject>(std::move(object))) {}

TlObject TlObject::make(std::string_view name) {
  TlObject out;
  // An unknown name leaves the object with its default id and name.
  if (const auto* c = by_name(name)) {
    out.id = c->id;
    out.name = c->name();
  }
  return out;
}

TlObject& TlObject::set(std::string_view field, TlValue value) {
  // The field's name is kept as the schema's own view, which lives for the program.
  std::string_view key = field;
  if (const auto* c = by_id(id)) {
    // If the schema lacks the field, key stays the caller's view, and that text must then outlive
    // the object.
    for (const auto& p : params_of(*c))
      if (p.name() == field) key = p.name();
  }
  // Setting a field again replaces its value, so set never adds a duplicate name.
  for (auto& [name, v] : fields) {
    if (name == key) {
      v = std::move(value);
      return *this;
    }
  }
  fields.emplace_back(key, std::move(value));
  return *this;
}

// The pointer leads into fields, so a later set may change or invalidate what it points to.
const TlValue* TlObject::get(std::string_view field) const {
  for (const auto& [name, v] : fields)
    if (name == field) return &v;
  return nullptr;
}

std::optional<std::int32_t> TlObject::i32(std::string_view field) const {
  const auto* v = get(field);
  if (v == nullptr || !std::holds_alternative<std::int32_t>(v->v)) return std::nullopt;
  return std::get<std::int32_t>(v->v);
}

std::optional<std::int64_t> TlObject::i64(std::string_view field) const {
  const auto* v = get(field);
  if (v == nullptr) return std::nullopt;
  if (std::holds_alternative<std::int64_t>(v->v)) return std::get<std::int64_t>(v->v);
  // Widens as the writer does; i32 above does not narrow a 64-bit value in return.
  if (std::holds_alternative<std::int32_t>(v->v)) return std::get<std::int32_t>(v->v);
  return std::nullopt;
}

// An absent field gives nullopt, not false. That is how an unset "true" field looks after reading,
// as read_bare skips it.
std::optional<bool> TlObject::flag(std::string_view field) const {
  const auto* v = get(field);
  if (v == nullptr || !std::holds_alternative<bool>(v->v)) return std::nullopt;
  return std::get<bool>(v->v);
}

const Bytes* TlObject::bytes(std::string_view field) const {
  const auto* v = get(field);
  if (v == nullptr || !std::holds_alternative<Bytes>(v->v)) return nullptr;
  return &std::get<Bytes>(v->v);
}

std::optional<std::string> TlObject::text(std::string_view field) const {
  const auto* b = bytes(field);
  if (b == nullptr) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// The returned object stays owned by the field's shared pointer; the caller only borrows it.
const TlObject* TlObject::object(std::string_view field) const {
  const auto* v = get(field);
  if (v == nullptr || !std::holds_alternative<TlObjectPtr>(v->v)) return nullptr;
  return std::get<TlObjectPtr>(v->v).get();
}

const TlVector* TlObject::vector(std::string_view field) const {
  const auto* v = get(field);
  if (v == nullptr || !std::holds_alternative<TlVector>(v->v)) return nullptr;
  return &std::get<TlVector>(v->v);
}

std::string_view TlObject::type() const {
  const auto* c = by_id(id);
  return c == nullptr ? std::string_view() : c->type();
}

// Zero stands for an unknown name.
std::uint32_t schema_id(std::string_view name) {
  const auto* c = by_name(name);
  return c == nullptr ? 0 : c->id;
}

std::string_view schema_name(std::uint32_t id) {
  const auto* c = by_id(id);
  return c == nullptr ? std::string_view() : c->name();
}

std::optional<TlObject> read_tl_object(TlReader& in) { return read_object(in, 0); }

std::optional<TlObject> read_tl_object(ByteView bytes) {
  TlReader in(bytes);
  return read_object(in, 0);
}

bool write_tl_object(TlWriter& out, const TlObject& object) {
  // The two Bool values are their id alone and skip the schema lookup, mirroring read_object.
  if (object.id == kBoolTrue || object.id == kBoolFalse) {
    out.u32(object.id);
    return true;
  }
  const auto* c = by_id(object.id);
  if (c == nullptr) return false;
  out.u32(c->id);
  return write_object_body(out, *c, object);
}

Bytes tl_bytes(const TlObject& object) {
  TlWriter out;
  // Empty means failure, since any success holds at least the four bytes of the id. Partial output
  // is dropped with the writer.
  if (!write_tl_object(out, object)) return {};
  return out.take();
}

std::optional<Bytes> gunzip(ByteView packed) {
  z_stream z{};
  // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
  Bytes out;
  std::array<std::uint8_t, 16384> chunk{};
  z.next_in = const_cast<Bytes::value_type*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() - z.avail_out));
    // Checked after each chunk, so a small input that expands enormously is stopped at most one
    // chunk past the limit.
    if (out.size() > kMaxPacketBytes) {
      rc = Z_DATA_ERROR;
      break;
    }
    // Input used up with room left in the chunk means the stream was cut short. A full chunk
    // proves nothing, as zlib may still hold output, so the loop goes on.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

Bytes gzip(ByteView plain) {
  z_stream z{};
  // Adding 16 to the window bits selects a gzip header and trailer.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case for this size, which lets a single deflate call with
  // Z_FINISH do all the work.
  Bytes out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32);
  z.next_in = const_cast<Bytes::value_type*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kova::mtproto
