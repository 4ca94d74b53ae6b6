// The reading engine: the two inputs (value tree, text in place), the value readers, the
// record engine (object and array forms) and tagged unions.
#include "kova/json/read.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "document.hpp"
#include "key_order.hpp"
#include "number_scan.hpp"
#include "kova/json/number.hpp"
#include "kova/json/tokenizer.hpp"

namespace kova::json {

namespace {

// The key under which a union's content carries a number that is neither a 64-bit integer
// nor a float in its shortest form; no record, union or enumeration uses it.
constexpr std::string_view number_key = "$kova::json::number";

// Meant for quoting a string in a failure message. It walks the bytes by UTF-8 sequence: the
// leading byte gives the length, and the continuation bytes are masked but not checked, so valid
// UTF-8 is expected. Each length test looks ahead first, so a sequence cut off at the end does not
// read past `s`.
std::string utf8_escape_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    } else if (b >= 0xE0 && i + 2 < s.size()) {
      // Worked case: the bytes E2 80 8B give (2 << 12) | (0 << 6) | 0x0B = 0x200B, a zero-width
      // space, which is then written as an escape.
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    }
    // The quote, the backslash and the common controls have short escapes and are picked out
    // first; the range test below sees the rest.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        // Control characters and the common invisible format characters are not printable.
        const bool unprintable = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD ||
                                 (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                                 (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
                                 (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) ||
                                 cp == 0xFFFE || cp == 0xFFFF;
        if (unprintable) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const auto digit = (cp >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
              out.push_back(hex[digit]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          // Printable characters are copied as their bytes, so text beyond ASCII stays readable in
          // the message.
          out.append(s.substr(i, len));
        }
      }
    }
    i += len;
  }
  return out;
}

// Whole numbers beyond 64 bits but within 128.
bool fits_128(std::string_view text) {
  // Expects a whole literal, an optional minus and then digits, because characters are turned into
  // digits unchecked; classify tests that with is_whole_literal first.
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  unsigned __int128 v = 0;
  // The magnitude of a negative number may be one larger than that of the greatest positive i128,
  // so 2^127 itself is allowed after a minus sign.
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 127)
                                           : ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d <= limit without computing a product that could wrap. With a limit of 255
    // and v = 25, the digit 5 passes since (255 - 5) / 10 = 25, while 6 fails since (255 - 6) / 10
    // = 24.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// The classes u64, i64 and f64 travel as they are, `map` travels as a one-key object under
// number_key, and the two 128-bit classes are refused by to_content and by read_union_value.
enum class NumberClass { u64, i64, u128, i128, f64, map };

// How a number text travels inside a union's content.
NumberClass classify(std::string_view text) {
  // Narrowest first: 5 is u64, -5 falls through to i64, and 18446744073709551616, one past the
  // 64-bit range, becomes u128. A whole literal beyond 128 bits goes on to the float test below.
  if (is_whole_literal(text)) {
    if (parse_u64(text)) return NumberClass::u64;
    if (parse_i64(text)) return NumberClass::i64;
    if (fits_128(text)) return text.front() == '-' ? NumberClass::i128 : NumberClass::u128;
  }
  const double d = parse_double(text);
  // The text must come back unchanged from one of the two float writers. If it does not, handing
  // the number on as a double would lose how it was spelled, so it is classed as `map` and its
  // text is kept.
  if (std::isfinite(d) && (shortest_double(d) == text || plain_double(d) == text)) return NumberClass::f64;
  return NumberClass::map;
}

// Names a number by its value and not by its spelling. The unsigned reading goes first, so the
// signed one serves the numbers that it refuses, such as negative ones.
std::string union_number_words(std::string_view text) {
  if (auto u = parse_u64(text)) return "integer `" + std::to_string(*u) + "`";
  if (auto i = parse_i64(text)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + float_words(parse_double(text)) + "`";
}

std::string big_integer_words(std::string_view text) {
  return "integer `" + std::string(text) + "` as " + (text.front() == '-' ? "i128" : "u128");
}

// A failure that carries just its message. The value roads use it, since a tree of values has no
// position in a text to report.
Error plain(std::string message) { return Error{std::move(message), std::nullopt}; }

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string sequence_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Turns the value into a union's content: numbers that are neither 64-bit integers nor floats
// in shortest form become one-key objects; whole numbers beyond 64 bits fail.
std::expected<Value, Error> to_content(const Value& v) {
  // Recursive over arrays and objects: the first element or member that cannot be converted ends
  // the walk and its failure is handed up unchanged.
  switch (v.kind()) {
    case Kind::number:
      switch (classify(v.number_text())) {
        case NumberClass::u128:
        case NumberClass::i128:
          return std::unexpected(plain(invalid_type_text(big_integer_words(v.number_text()), "any value")));
        // The number's text is stored as a string under number_key, which is the shape
        // from_content looks for when it turns the object back into a number.
        case NumberClass::map: return Value(Object{Member{std::string(number_key), Value(v.number_text())}});
        default: return v;
      }
    case Kind::array: {
      Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) {
        auto c = to_content(e);
        if (!c) return c;
        a.push_back(std::move(*c));
      }
      return Value(std::move(a));
    }
    case Kind::object: {
      std::vector<Member> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) {
        auto c = to_content(m.value);
        if (!c) return c;
        // Keys are kept as they are; just the values are converted.
        members.push_back(Member{m.key, std::move(*c)});
      }
      return Value(Object::from_unsorted(std::move(members)));
    }
    default: return v;
  }
}

// The reverse of to_content for free values read out of a union's content.
Value from_content(const Value& v) {
  switch (v.kind()) {
    case Kind::array: {
      Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(from_content(e));
      return Value(std::move(a));
    }
    case Kind::object: {
      const auto& o = v.as_object();
      // All three conditions are needed to recognise what to_content wrote: a single member, the
      // reserved key, and a string value holding the number's text. Other objects are rebuilt
      // member by member.
      if (o.size() == 1 && o[0].key == number_key && o[0].value.is_string()) {
        return Value::number(o[0].value.as_string());
      }
      std::vector<Member> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(Member{m.key, from_content(m.value)});
      return Value(Object::from_unsorted(std::move(members)));
    }
    default: return v;
  }
}

// A linear search that answers the first match. Callers use the position itself as the
// enumeration's value or the union's variant, so the order of `names` carries meaning.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (key_equal(names[i], name)) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Value road

class ValueInput final : public Input {
 public:
  // Reads a tree of values, or a node of a parsed document, in place. The input keeps pointers and
  // not a copy, so the value must outlive it. next_key and next_element move `next_` onto a child,
  // and the take functions then read what it points at.
  ValueInput(const Value& v, Road road, bool consume = false) : Input(road), consume_(consume) { point_at(v); }
  // At a node of a parsed document.
  explicit ValueInput(Node n) : Input(Road::value), next_{nullptr, n.slot(), n.document()}, consume_(false) {}

  // The next value as a node of a parsed document, when it is one.
  bool at_node(const detail::Slot*& slot, const detail::Document*& doc) const {
    // Fills both pointers in either case; they are of use only when the answer is true, since for
    // a plain Value they are null.
    slot = next_.s;
    doc = next_.d;
    return next_.s != nullptr;
  }

  // Does not move anything, so it may be called repeatedly. The take functions do not check the
  // kind again: they rely on the caller having seen the right one here.
  std::expected<Kind, Error> peek() override { return next_.v ? next_.v->kind() : detail::kind_of(next_.s->kind()); }
  // The view points into the value or the document; nothing is copied.
  std::expected<std::string_view, Error> take_string() override {
    if (next_.v) return std::string_view(next_.v->as_string());
    return next_.d->text(*next_.s);
  }
  std::expected<bool, Error> take_bool() override {
    if (next_.v) return next_.v->as_bool();
    return next_.s->kind() == detail::SlotKind::true_value;
  }
  std::expected<std::string_view, Error> take_number() override {
    if (next_.v) return std::string_view(next_.v->number_text());
    return next_.d->text(*next_.s);
  }
  // Nothing to consume: the position in a tree changes when the next element or key is asked for,
  // not when a value is taken.
  std::expected<void, Error> take_null() override { return {}; }
  std::expected<void, Error> take_string_into(std::string& out) override {
    if (!next_.v) {
      // Text held by a parsed document is copied even for a consuming input; only a plain Value
      // gives its string away.
      out.assign(next_.d->text(*next_.s));
    } else if (consume_) {
      // A consuming input was made from a non-const value, so taking its text apart is sound.
      out = std::move(const_cast<Value*>(next_.v)->as_string());
    } else {
      out.assign(next_.v->as_string());
    }
    return {};
  }
  std::expected<Value, Error> take_value() override {
    if (!next_.v) {
      // A node has to be turned into a Value to be handed out. On the union road numbers kept
      // under number_key are then restored, so a free value shows the number with its own
      // spelling.
      Value node = next_.d->node(*next_.s);
      if (road() == Road::union_content) return from_content(node);
      return node;
    }
    if (road() == Road::union_content) return from_content(*next_.v);
    // Moves the subtree out and leaves the source value moved-from, so a consuming input must not
    // read the same value twice.
    if (consume_) return std::move(*const_cast<Value*>(next_.v));
    return *next_.v;
  }

  std::expected<void, Error> begin_array() override {
    // The count passed matters for a plain Value alone; for a node open() takes the count from the
    // slot, hence the 0.
    open(next_.v ? next_.v->as_array().size() : 0);
    return {};
  }
  // Points `next_` at the next child and steps the frame's index. At the end the frame is popped,
  // so the enclosing container is on top again; after a false answer the caller must not ask about
  // this container any more.
  std::expected<bool, Error> next_element() override {
    auto& f = stack_.back();
    if (f.index < f.size) {
      if (f.container.v) {
        point_at(f.container.v->as_array()[f.index]);
      } else {
        next_ = Cursor{nullptr, f.children + f.index, f.container.d};
      }
      ++f.index;
      return true;
    }
    stack_.pop_back();
    return false;
  }
  std::optional<std::size_t> remaining_elements() const override {
    const auto& f = stack_.back();
    // Elements not yet handed out: after two of five it answers 3.
    return f.size - f.index;
  }
  Error extra_elements(std::size_t field_count) override {
    // Asked after next_element has handed out one element too many, so the frame is still open and
    // its size is the full length of the array, not the number read so far.
    const std::size_t total = stack_.back().size;
    if (road() == Road::union_content) {
      return plain("invalid length " + std::to_string(total) + ", expected " + sequence_text(field_count));
    }
    return plain("invalid length " + std::to_string(total) + ", expected fewer elements in array");
  }

  std::expected<void, Error> begin_object() override {
    open(next_.v ? next_.v->as_object().size() : 0);
    return {};
  }
  // Leaves `next_` at the member's value while answering its key, so the caller reads or skips the
  // value next. An empty optional marks the end, and by then the frame is already gone.
  std::expected<std::optional<std::string_view>, Error> next_key() override {
    auto& f = stack_.back();
    if (f.index < f.size) {
      if (f.container.v) {
        const auto& m = f.container.v->as_object()[f.index++];
        point_at(m.value);
        return std::optional<std::string_view>(m.key);
      }
      const detail::Slot* c = f.children + f.index++;
      next_ = Cursor{nullptr, c, f.container.d};
      return std::optional<std::string_view>(f.container.d->finished_key(c->key()));
    }
    stack_.pop_back();
    return std::optional<std::string_view>();
  }
  // The index has moved past the member in next_key, so an unwanted value needs no work here.
  std::expected<void, Error> skip_value() override { return {}; }

  // For a node the two usual shapes, "name" and {"name": null}, are matched on the slots without
  // building a Value. The rest falls through to read_enum_value, so both forms of input fail with
  // the same words.
  std::expected<std::size_t, Error> read_enum(std::span<const std::string_view> names) override {
    if (next_.v) return read_enum_value(*next_.v, names);
    const detail::Slot& s = *next_.s;
    const detail::Document& d = *next_.d;
    if (s.kind() == detail::SlotKind::string) {
      const std::string_view name = d.text(s);
      if (auto i = find_name(names, name)) return *i;
      return std::unexpected(plain(unknown_variant(name, names)));
    }
    if (s.kind() == detail::SlotKind::object && s.count() == 1) {
      const detail::Slot& content = *d.child(s, 0);
      auto i = find_name(names, d.key_of(content));
      if (!i) return std::unexpected(plain(unknown_variant(d.key_of(content), names)));
      // A member that is not null does not fail here; it falls through and is described by
      // read_enum_value.
      if (content.kind() == detail::SlotKind::null) return *i;
    }
    // The rarer shapes and every failure: the same words through a value of the node.
    return read_enum_value(d.node(s), names);
  }

  // Words for the value at `next_`, used by Input::invalid_type to say what was met in place of
  // the expected kind.
  std::string found() override {
    if (next_.v) return value_words(*next_.v, road());
    return value_words(next_.d->node(*next_.s), road());
  }
  Error fail(std::string message) override { return plain(std::move(message)); }

 private:
  // The next value: a Value, or a node of a parsed document read in its compact form.
  struct Cursor {
    // Either `v` is set, or `s` and `d` are set together. The methods test `v` to choose between
    // the two readings.
    const Value* v = nullptr;
    const detail::Slot* s = nullptr;
    const detail::Document* d = nullptr;
  };
  // One open container: `index` is the child handed out next and `size` is fixed at opening, so
  // index <= size holds until the frame is popped.
  struct Frame {
    Cursor container;
    std::size_t index;
    std::size_t size;
    const detail::Slot* children;  // a node's children lie side by side
  };

  // Opens the next value's container; `value_size` counts a Value's elements or members.
  void open(std::size_t value_size) {
    if (next_.v) {
      stack_.push_back(Frame{next_, 0, value_size, nullptr});
    } else {
      const std::uint32_t n = next_.s->count();
      // The first child is looked up only when there is one; an empty container keeps a null
      // pointer, which is not followed because index already equals size.
      stack_.push_back(Frame{next_, 0, n, n ? next_.d->child(*next_.s, 0) : nullptr});
    }
  }

  // A Value backed by a parsed document is read through its slot from here on. This is asked again
  // for each child of a plain container, since a built tree may hold such values at any depth.
  void point_at(const Value& v) {
    const detail::Frozen* f = detail::ValueAccess::frozen(v);
    if (f != nullptr && f->doc) {
      next_ = Cursor{nullptr, f->slot, f->doc.get()};
    } else {
      next_ = Cursor{&v, nullptr, nullptr};
    }
  }

  std::expected<std::size_t, Error> read_enum_value(const Value& v, std::span<const std::string_view> names) {
    if (v.is_string()) {
      if (auto i = find_name(names, v.as_string())) return *i;
      return std::unexpected(plain(unknown_variant(v.as_string(), names)));
    }
    if (v.is_object()) {
      const auto& o = v.as_object();
      // An object names a variant by its single key, so an empty one or one with two members fails
      // before any name is looked up.
      if (o.size() != 1) return std::unexpected(plain(invalid_value_text("map", "map with a single key")));
      auto i = find_name(names, o[0].key);
      if (!i) return std::unexpected(plain(unknown_variant(o[0].key, names)));
      const Value& content = o[0].value;
      // In a union's content an empty object counts as unit as well as null; on the other road
      // null alone does.
      const bool unit = content.is_null() ||
                        (road() == Road::union_content && content.is_object() && content.as_object().empty());
      if (!unit) return std::unexpected(plain(invalid_type_text(value_words(content, road()), "unit")));
      return *i;
    }
    return std::unexpected(plain(invalid_type_text(value_words(v, road()), "string or map")));
  }

  Cursor next_;
  // True only for inputs from make_consuming_input, which takes a non-const Value; it permits
  // moving strings and subtrees out.
  bool consume_;
  // The open containers, innermost last. It is empty while a scalar at the top is read.
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------------------------
// Text road

class TextInput final : public Input {
 public:
  // Reads straight from the tokenizer, so the order of calls matters: a value can be taken once,
  // and what is taken is gone. After next_key the colon is still unread, and whichever function
  // first looks at the value takes it.
  TextInput(std::string_view text, TextOptions options)
      : Input(Road::text), tok_(text, TokenizerOptions{options.nesting_budget}) {}

  std::expected<void, Error> finish() { return tok_.finish(); }

  // Takes the pending colon, skips spaces and judges the kind by the first byte alone. A misspelt
  // `nul` is therefore reported as null here and fails later in take_null. The take functions for
  // scalars count on this call having placed the tokenizer at the value.
  std::expected<Kind, Error> peek() override {
    if (auto r = colon(); !r) return std::unexpected(std::move(r.error()));
    const int c = tok_.peek_nonspace();
    switch (c) {
      case -1: return std::unexpected(tok_.peek_error("EOF while parsing a value"));
      case 'n': return Kind::null;
      case 't':
      case 'f': return Kind::boolean;
      case '"': return Kind::string;
      case '[': return Kind::array;
      case '{': return Kind::object;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Kind::number;
        return std::unexpected(tok_.peek_error("expected value"));
    }
  }
  std::expected<std::string_view, Error> take_string() override { return tok_.read_string(); }
  std::expected<bool, Error> take_bool() override {
    // By peek the byte is 't' or 'f', so a single comparison decides which remaining letters must
    // follow.
    const bool t = tok_.peek() == 't';
    tok_.bump();
    if (auto r = tok_.read_ident(t ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
    return t;
  }
  std::expected<std::string_view, Error> take_number() override { return tok_.read_number(); }
  std::expected<void, Error> take_null() override {
    tok_.bump();
    return tok_.read_ident("ull");
  }
  std::expected<Value, Error> take_value() override {
    // Takes the colon itself, because a caller such as read_union asks for the whole value without
    // calling peek first.
    if (auto r = colon(); !r) return std::unexpected(std::move(r.error()));
    // The value's containers draw on this input's nesting budget and give it back.
    return detail::parse_document(tok_, false, false);
  }

  std::expected<void, Error> begin_array() override { return open(); }
  std::expected<bool, Error> next_element() override {
    // The first flag tells the tokenizer whether a comma must come before this element. It is
    // cleared once an element is found, so that the next call expects one.
    auto c = tok_.array_step(first_.back() != 0);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == ']') {
      close();
      return false;
    }
    // The end of the text is neither a closing bracket nor the start of an element, so it is told
    // apart before the element is promised to the caller.
    if (*c < 0) return std::unexpected(tok_.peek_error("EOF while parsing a value"));
    first_.back() = false;
    return true;
  }
  // The tokenizer stands at the first surplus element and the rest is still unread, so no total
  // length can be given as the value road does.
  Error extra_elements(std::size_t) override { return tok_.peek_error("trailing characters"); }

  std::expected<void, Error> begin_object() override { return open(); }
  // Reads the key but leaves its colon for the value's reader, so a failure about the key is
  // placed right after it. A key with escapes is held by the tokenizer only until its next string,
  // so callers must look it up before reading the value.
  std::expected<std::optional<std::string_view>, Error> next_key() override {
    auto c = tok_.object_step(first_.back() != 0);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == '}') {
      close();
      return std::optional<std::string_view>();
    }
    first_.back() = false;
    auto k = tok_.read_string();
    if (!k) return std::unexpected(std::move(k.error()));
    pending_colon_ = true;
    return std::optional<std::string_view>(*k);
  }
  // Unlike on the value road, the bytes have to be passed over here, or the next key would be
  // looked for inside the unwanted value.
  std::expected<void, Error> skip_value() override {
    if (auto r = colon(); !r) return r;
    return tok_.skip_value();
  }

  // Stored enumerations: a JSON string naming the value, or {"name": null}.
  std::expected<std::size_t, Error> read_enum(std::span<const std::string_view> names) override {
    if (auto r = colon(); !r) return std::unexpected(std::move(r.error()));
    int c = tok_.peek_nonspace();
    if (c < 0) return std::unexpected(tok_.peek_error("EOF while parsing a value"));
    if (c == '"') {
      auto s = tok_.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      if (auto i = find_name(names, *s)) return *i;
      // The string has been read by now, so the failure's place stands after the name.
      return std::unexpected(tok_.error(unknown_variant(*s, names)));
    }
    if (c != '{') return std::unexpected(tok_.peek_error("expected value"));
    // The small object counts against the nesting budget like any other container. Entering comes
    // before the brace is passed, so a refusal is placed at the brace.
    if (auto r = tok_.enter(); !r) return std::unexpected(tok_.peek_error("recursion limit exceeded"));
    tok_.bump();
    c = tok_.peek_nonspace();
    if (c == '}') return std::unexpected(tok_.peek_error("expected value"));
    if (c < 0) return std::unexpected(tok_.peek_error("EOF while parsing an object"));
    if (c != '"') return std::unexpected(tok_.peek_error("key must be a string"));
    auto s = tok_.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    // Looked up before the colon is checked: for {"nope" 1} the unknown name is reported, not the
    // missing colon.
    auto index = find_name(names, *s);
    if (!index) return std::unexpected(tok_.error(unknown_variant(*s, names)));
    c = tok_.peek_nonspace();
    if (c < 0) return std::unexpected(tok_.peek_error("EOF while parsing an object"));
    if (c != ':') return std::unexpected(tok_.peek_error("expected `:`"));
    tok_.bump();
    c = tok_.peek_nonspace();
    if (c < 0) return std::unexpected(tok_.peek_error("EOF while parsing a value"));
    if (c != 'n') return std::unexpected(invalid_type("unit"));
    tok_.bump();
    if (auto r = tok_.read_ident("ull"); !r) return std::unexpected(std::move(r.error()));
    // Gives the level taken for this object back to the budget. Without it, each enumeration
    // written as an object would use up one level for the rest of the text.
    tok_.leave();
    c = tok_.peek_nonspace();
    if (c < 0) return std::unexpected(tok_.error("EOF while parsing an object"));
    if (c != '}') return std::unexpected(tok_.error("expected value"));
    tok_.bump();
    return *index;
  }

  // Stays empty because Input::invalid_type sends the text road to invalid_type_here, which has to
  // read the value before it can describe it.
  std::string found() override { return {}; }

  // Describes the next value the way the text reader does, taking a scalar first so that the
  // failure's place stands after it.
  Error invalid_type_here(std::string_view expected) {
    if (auto r = colon(); !r) return r.error();
    const int c = tok_.peek_nonspace();
    std::string words;
    switch (c) {
      case -1: return tok_.peek_error("EOF while parsing a value");
      case 'n':
      case 't':
      case 'f': {
        tok_.bump();
        const char* rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        if (auto r = tok_.read_ident(rest); !r) return r.error();
        words = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        auto s = tok_.read_string();
        if (!s) return s.error();
        words = string_words(*s);
        break;
      }
      // Containers are named by their opening bracket and left unread, so here the failure's place
      // is at the bracket and not after the value.
      case '[': words = "sequence"; break;
      case '{': words = "map"; break;
      default: {
        if (c != '-' && !(c >= '0' && c <= '9')) return tok_.peek_error("expected value");
        auto n = tok_.read_number();
        if (!n) return n.error();
        // Whole numbers are shown with their value, read as unsigned first and as signed when
        // there is a minus. The others, fractions and literals beyond 64 bits, are simply called a
        // number.
        if (auto u = parse_u64(*n)) {
          words = "integer `" + std::to_string(*u) + "`";
        } else if (auto i = parse_i64(*n); i && n->front() == '-') {
          words = "integer `" + std::to_string(*i) + "`";
        } else {
          words = "number";
        }
      }
    }
    return tok_.error(invalid_type_text(words, expected));
  }

  Error fail(std::string message) override { return tok_.error(std::move(message)); }

  // A plain number literal read and converted in one pass; false (nothing taken) for the rest,
  // which the general road reads with its failures.
  bool take_plain_double(double& out) {
    // With a colon still pending the tokenizer does not stand at the value. Answering false sends
    // the caller to the general road, where peek takes the colon.
    if (pending_colon_) return false;
    const int c = tok_.peek_nonspace();
    if (c != '-' && (c < '0' || c > '9')) return false;
    // Read after the spaces have been passed, so the scan starts at the first byte of the literal.
    // The tokenizer is moved on only once the result is accepted; `out` may have been written even
    // when the answer is false.
    const std::size_t at = tok_.offset();
    const std::size_t n = scan_plain_double(tok_.input().substr(at), out);
    // Hundreds of digits can pass a double's range without an exponent.
    if (n == 0 || !std::isfinite(out)) return false;
    tok_.set_offset(at + n);
    return true;
  }

  // A plain whole literal within [min, max] read and converted in one pass; false (nothing
  // taken) for the rest, which the general road reads with its failures.
  bool take_plain_unsigned(std::uint64_t max, std::uint64_t& out) {
    if (pending_colon_) return false;
    const int c = tok_.peek_nonspace();
    // A minus is turned away here, so `negative` stays unused and negative numbers get their
    // failure from the general road.
    if (c < '0' || c > '9') return false;
    const std::size_t at = tok_.offset();
    bool negative = false;
    std::uint64_t v = 0;
    const std::size_t n = scan_plain_integer(tok_.input().substr(at), negative, v);
    // A value above `max` is left unread as well, so that read_unsigned can word the failure: for
    // max = 255, the text 300 gives false and is read again there.
    if (n == 0 || v > max) return false;
    tok_.set_offset(at + n);
    out = v;
    return true;
  }
  bool take_plain_signed(std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (pending_colon_) return false;
    const int c = tok_.peek_nonspace();
    if (c != '-' && (c < '0' || c > '9')) return false;
    const std::size_t at = tok_.offset();
    bool negative = false;
    std::uint64_t v = 0;
    const std::size_t n = scan_plain_integer(tok_.input().substr(at), negative, v);
    if (n == 0) return false;
    std::int64_t i;
    if (!negative) {
      // A negative `max` is tested on its own first, because cast to unsigned it would become huge
      // and let any value through.
      if (max < 0 || v > static_cast<std::uint64_t>(max)) return false;
      i = static_cast<std::int64_t>(v);
    } else {
      // The largest magnitude allowed is 2^63, that of INT64_MIN, which is one more than
      // INT64_MAX.
      if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
      // Negates in unsigned arithmetic, where nothing overflows: for -128, 0 - 128 wraps to 2^64 -
      // 128 and the cast gives -128. For 2^63 it gives INT64_MIN, which negating a signed value
      // could not reach.
      i = static_cast<std::int64_t>(0 - v);
      if (i < min || i > max) return false;
    }
    tok_.set_offset(at + n);
    out = i;
    return true;
  }

 private:
  // The colon after a key is taken when its value is first looked at; the check stays inline.
  std::expected<void, Error> colon() {
    if (!pending_colon_) [[likely]] return {};
    return take_colon();
  }
  [[gnu::noinline]] std::expected<void, Error> take_colon() {
    // Cleared before the colon is read, so a missing colon is reported once and not looked for
    // again.
    pending_colon_ = false;
    return tok_.key_colon();
  }
  // Shared by arrays and objects. The nesting level is taken before the bracket is passed, so the
  // failure is placed at the bracket; close() gives the level back.
  std::expected<void, Error> open() {
    if (auto r = colon(); !r) return r;
    tok_.peek_nonspace();
    if (auto r = tok_.enter(); !r) return std::unexpected(tok_.peek_error("recursion limit exceeded"));
    tok_.bump();
    first_.push_back(true);
    return {};
  }
  // Called with the tokenizer at the closing bracket. It undoes what open() did, and the flag of
  // the enclosing container becomes the current one again.
  void close() {
    tok_.bump();
    tok_.leave();
    first_.pop_back();
  }

  Tokenizer tok_;
  std::vector<std::uint8_t> first_;  // per open container: no member read yet
  // Set by next_key and cleared by take_colon. While it is set, the tokenizer stands right after a
  // key.
  bool pending_colon_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages

std::string one_of(std::span<const std::string_view> names) {
  // Gives `a`, then `a` or `b`, then one of `a`, `b`, `c`. An empty list would leave the phrase
  // unfinished, so the callers here test for that and use other words.
  std::string s;
  if (names.size() == 1) {
    s = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    s = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += "`";
      s += names[i];
      s += "`";
    }
  }
  return s;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s += name;
  if (names.empty()) return s + "`, there are no variants";
  s += "`, expected ";
  s += one_of(names);
  return s;
}

std::string string_words(std::string_view s) { return "string \"" + utf8_escape_debug(s) + "\""; }

std::string value_words(const Value& v, Road road) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    // Numbers are described by value in a union's content and by kind elsewhere. A number that
    // travels under number_key is an object by now and is therefore called a map.
    case Kind::number: return road == Road::union_content ? union_number_words(v.number_text()) : "number";
    case Kind::string: return string_words(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

std::string elements_text(std::string_view prefix, std::size_t n) {
  return std::string(prefix) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

Error Input::invalid_type(std::string_view expected) {
  // The cast relies on the text road being used by TextInput alone; an input of another class must
  // not report Road::text. The other roads describe the value without reading it.
  if (road() == Road::text) return static_cast<TextInput*>(this)->invalid_type_here(expected);
  return fail(invalid_type_text(found(), expected));
}

// The input points at `v`, which must stay alive and unchanged while it is read.
std::unique_ptr<Input> make_value_input(const Value& v, Road road) { return std::make_unique<ValueInput>(v, road); }
// Strings and whole subtrees may be moved out of `v`, so its contents should not be relied on
// afterwards, even when reading fails midway.
std::unique_ptr<Input> make_consuming_input(Value& v) { return std::make_unique<ValueInput>(v, Road::value, true); }

// The general form copies the characters. ValueInput overrides it so that a consuming input can
// move the string instead.
std::expected<void, Error> Input::take_string_into(std::string& out) {
  auto s = take_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(*s);
  return {};
}

std::unique_ptr<Input> make_text_input(std::string_view text, TextOptions options) {
  return std::make_unique<TextInput>(text, options);
}

// The cast is unchecked: pass only an input that came from make_text_input, once its value has
// been read.
std::expected<void, Error> finish_text(Input& text_input) { return static_cast<TextInput&>(text_input).finish(); }

// ---------------------------------------------------------------------------------------------
// Value readers

namespace detail {

// The pattern of the readers below: peek, compare the kind, then take. A wrong kind is reported
// before anything is taken, because on the text road invalid_type reads the value itself in order
// to describe it.
Result read_text_value(Input& in, std::string& out) {
  auto k = in.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Kind::string) return std::unexpected(in.invalid_type("a string"));
  return in.take_string_into(out);
}

Result read_bool_value(Input& in, bool& out) {
  auto k = in.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Kind::boolean) return std::unexpected(in.invalid_type("a boolean"));
  auto b = in.take_bool();
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

Result read_instant(Input& in, Instant& out) {
  auto k = in.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Kind::string) return std::unexpected(in.invalid_type("an RFC 3339 formatted date and time string"));
  auto s = in.take_string();
  if (!s) return std::unexpected(std::move(s.error()));
  // The string is already taken at this point, so on the text road a malformed time is reported at
  // the place after its closing quote.
  auto t = kova::timetext::parse_rfc3339(*s);
  if (!t) return std::unexpected(in.fail(std::string(kova::timetext::to_string(t.error()))));
  out = *t;
  return {};
}

// The exact type is tested before the cast, so this may be called with any input; for one that
// does not read text it answers false and the caller goes on with the general reader.
bool take_plain_double(Input& in, double& out) {
  return typeid(in) == typeid(TextInput) && static_cast<TextInput&>(in).take_plain_double(out);
}
bool take_plain_unsigned(Input& in, std::uint64_t max, std::uint64_t& out) {
  return typeid(in) == typeid(TextInput) && static_cast<TextInput&>(in).take_plain_unsigned(max, out);
}
bool take_plain_signed(Input& in, std::int64_t min, std::int64_t max, std::int64_t& out) {
  return typeid(in) == typeid(TextInput) && static_cast<TextInput&>(in).take_plain_signed(min, max, out);
}

Result read_double_value(Input& in, double& out) {
  // A false answer has taken nothing from the text, so the general steps below start at the same
  // value and overwrite whatever `out` holds.
  if (in.road() == Road::text && static_cast<TextInput&>(in).take_plain_double(out)) return {};
  auto k = in.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Kind::number) return std::unexpected(in.invalid_type("f64"));
  auto n = in.take_number();
  if (!n) return std::unexpected(std::move(n.error()));
  out = parse_double(*n);
  // A literal beyond the range would come back as an infinity and be written as null.
  if (!std::isfinite(out)) return std::unexpected(in.fail("number out of range"));
  return {};
}

namespace {
// The shared part of the integer readers: the number's text, or the failure for other kinds.
std::expected<std::string_view, Error> integer_text(Input& in, std::string_view name) {
  auto k = in.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Kind::number) return std::unexpected(in.invalid_type(name));
  return in.take_number();
}

// A number that is not a whole 64-bit literal, on the union and text roads.
Error not_an_integer(Input& in, std::string_view text, std::string_view name) {
  // Reached by fractions, exponents and whole literals beyond 64 bits. On the text road 1e999
  // becomes an infinity and is reported as out of range; a finite one is named as a floating point
  // of the wrong type.
  const double d = parse_double(text);
  if (in.road() == Road::text && !std::isfinite(d)) return in.fail("number out of range");
  return in.fail(invalid_type_text("floating point `" + float_words(d) + "`", name));
}
}  // namespace

Result read_unsigned(Input& in, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  // The quick path takes plain literals within range. All else, failures included, is read again
  // from the same place below.
  if (in.road() == Road::text && take_plain_unsigned(in, max, out)) return {};
  auto t = integer_text(in, name);
  if (!t) return std::unexpected(std::move(t.error()));
  const std::string_view text = *t;
  // The value road has one short message for a wrong sign, a fraction and a number out of range
  // alike; the other two roads tell these apart.
  if (in.road() == Road::value) {
    auto u = parse_u64(text);
    if (!u || *u > max) return std::unexpected(in.fail("invalid number"));
    out = *u;
    return {};
  }
  if (auto u = parse_u64(text)) {
    if (*u > max) return std::unexpected(in.fail(invalid_value_text("integer `" + std::to_string(*u) + "`", name)));
    out = *u;
    return {};
  }
  // Reached when the unsigned reading failed, so a number that reads as signed here is a whole one
  // of the wrong sign. With -5 for an unsigned field the message is about the value, not about its
  // type.
  if (auto i = parse_i64(text)) {
    return std::unexpected(in.fail(invalid_value_text("integer `" + std::to_string(*i) + "`", name)));
  }
  return std::unexpected(not_an_integer(in, text, name));
}

Result read_signed(Input& in, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name) {
  if (in.road() == Road::text && take_plain_signed(in, min, max, out)) return {};
  auto t = integer_text(in, name);
  if (!t) return std::unexpected(std::move(t.error()));
  const std::string_view text = *t;
  if (in.road() == Road::value) {
    auto i = parse_i64(text);
    if (!i || *i < min || *i > max) return std::unexpected(in.fail("invalid number"));
    out = *i;
    return {};
  }
  // The mirror of read_unsigned: a signed reading within the limits is kept and one outside them
  // is named in the failure. With min = -128 and max = 127, the text 200 is reported as an invalid
  // value.
  if (auto i = parse_i64(text)) {
    if (*i < min || *i > max) {
      return std::unexpected(in.fail(invalid_value_text("integer `" + std::to_string(*i) + "`", name)));
    }
    out = *i;
    return {};
  }
  // Catches whole numbers above INT64_MAX that still fit 64 unsigned bits, such as
  // 9223372036854775808, so they are reported as integers and not as floats.
  if (auto u = parse_u64(text)) {
    return std::unexpected(in.fail(invalid_value_text("integer `" + std::to_string(*u) + "`", name)));
  }
  return std::unexpected(not_an_integer(in, text, name));
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

std::optional<std::size_t> find_field(const RecordShape& shape, std::string_view key) noexcept {
  const auto matches = [&](std::string_view k) { return key_equal(k, key); };
  // Declared order decides: a field's own key and its aliases are tried before the next field, so
  // the first match wins. An empty alias is an unused place and must not match an empty key.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const auto& f = shape.fields[i];
    if (matches(f.key)) return i;
    for (const auto& a : f.aliases) {
      if (!a.empty() && matches(a)) return i;
    }
  }
  return std::nullopt;
}

class Seen {
 public:
  // Remembers which fields have been read. Up to 64 fields fit in one word without an allocation;
  // from 65 on the vector is used, and its being non-empty is what selects it in test and set.
  explicit Seen(std::size_t n) : big_(n > 64 ? n : 0, false) {}
  bool test(std::size_t i) const { return big_.empty() ? (small_ >> i) & 1u : static_cast<bool>(big_[i]); }
  void set(std::size_t i) {
    if (big_.empty()) {
      small_ |= std::uint64_t{1} << i;
    } else {
      big_[i] = true;
    }
  }

 private:
  std::uint64_t small_ = 0;
  std::vector<bool> big_;
};

}  // namespace

std::optional<std::size_t> field_id(const RecordShape& shape, std::string_view key) noexcept {
  return find_field(shape, key);
}

Result read_record_elements(Input& in, const RecordShape& shape, void* record, std::string_view elements_text) {
  // The array form fills fields by position. Once the input has said there are no more elements
  // its container is closed, so `exhausted` keeps next_element from being asked again, which would
  // then act on the enclosing container.
  bool exhausted = false;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const auto& f = shape.fields[i];
    if (!exhausted) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) {
        if (auto r = f.read(in, record); !r) return r;
        continue;
      }
      exhausted = true;
    }
    // A field may be left off the end only if it is defaulted or the whole record has a default.
    // This is stricter than the object form, where only required fields must be present. The
    // number in the message is the position of the first field that may not be left off.
    if (f.presence == Presence::defaulted || shape.whole_default) continue;
    return std::unexpected(
        in.fail("invalid length " + std::to_string(i) + ", expected " + std::string(elements_text)));
  }
  // When there are as many elements as fields, the end has not been seen yet. One more request
  // closes the container, which on the text road also passes the bracket, or uncovers a surplus
  // element.
  if (!exhausted) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(in.extra_elements(shape.fields.size()));
  }
  return {};
}

namespace {

// The member loop for one input type: for the value road's own (final) input, next_key is a
// direct call that inlines into the loop.
template <class In>
Result read_members_of(In& in, const RecordShape& shape, void* record) {
  Seen seen(shape.fields.size());
  // Keys mostly come in the order a writer puts them: byte order on value roads, declared order
  // in text. The field after the last one found is tried before the whole table.
  const bool byte_order = in.road() != Road::text && shape.by_key.size() == shape.fields.size();
  // A place in the expected order, not always a field's index. For fields declared b, a, byte
  // order has by_key = {1, 0}: key a is tried at place 0 and found as field 1, then the guess
  // moves to place 1, which is field 0, b.
  std::size_t guess = 0;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::optional<std::size_t> index;
    // After the last place there is nothing left to guess, and the table search below handles the
    // key.
    if (guess < shape.fields.size()) {
      const std::size_t candidate = byte_order ? shape.by_key[guess] : guess;
      const std::string_view k = shape.fields[candidate].key;
      if (key_equal(k, **key)) index = candidate;
    }
    if (!index) index = find_field(shape, **key);
    // Follows the field really found, so after a gap or a key out of order the guesses fall into
    // step again. An unknown key leaves the guess where it was.
    if (index) guess = (byte_order ? shape.key_rank[*index] : *index) + 1;
    if (!index) {
      if (shape.deny_unknown_keys) {
        std::string m = "unknown field `" + std::string(**key) + "`";
        m += shape.keys.empty() ? ", there are no fields" : ", expected " + one_of(shape.keys);
        return std::unexpected(in.fail(std::move(m)));
      }
      if (auto r = in.skip_value(); !r) return r;
      continue;
    }
    const auto& f = shape.fields[*index];
    // Counted per field and not per spelling, so a key followed by its own alias is a duplicate
    // too. Unknown keys are skipped before this and may repeat.
    if (seen.test(*index)) return std::unexpected(in.fail("duplicate field `" + std::string(f.key) + "`"));
    seen.set(*index);
    if constexpr (std::is_same_v<In, ValueInput>) {
      // A field whose codec reads a document's node directly tries that first; read() gives
      // the same value more slowly, and every failure.
      const detail::Slot* slot;
      const detail::Document* doc;
      // Limited to the plain value road: a union's content needs its numbers restored and has its
      // own wording, which ValueInput does by road. When read_node answers false, the general read
      // below starts over on the same member.
      if (f.read_node != nullptr && in.road() == Road::value && in.at_node(slot, doc) &&
          f.read_node(Node(doc, slot), record)) {
        continue;
      }
    }
    if (auto r = f.read(in, record); !r) return r;
  }
  // Runs after all members, in declared order, so the first missing required field is the one
  // reported whatever order the keys came in.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const auto& f = shape.fields[i];
    if (seen.test(i) || f.presence != Presence::required || shape.whole_default) continue;
    return std::unexpected(in.fail("missing field `" + std::string(f.key) + "`"));
  }
  return {};
}

}  // namespace

std::uint64_t next_record_serial() {
  // Starts at 1, so the 0 in a fresh KeyMemo matches no record. Relaxed order is enough because
  // the numbers need only be distinct; no other data is published through them.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// Which field each key of one document fills in one record, learnt as the keys are met: a list
// of records asks the same question for every element. Per thread, so nothing is shared.
struct KeyMemo {
  // Only key ids below 64 are remembered; a larger id is looked up in the field table each time it
  // is met.
  static constexpr std::uint32_t keys = 64;
  // Positions are stored plus one so that 0 can mean not yet looked up. read_record_node takes at
  // most 64 fields, so the largest stored value is 64 and cannot collide with 0xFF.
  static constexpr std::uint8_t unknown = 0, not_a_field = 0xFF;
  std::uint64_t document = 0;
  std::uint64_t record = 0;
  std::array<std::uint8_t, keys> field{};  // the field's position + 1
};
// A record's serial modulo 16 picks its place, so serials 3 and 19 share one and displace each
// other. That costs repeated lookups but not correctness, since both serials are compared before
// use.
thread_local std::array<KeyMemo, 16> key_memos;
}  // namespace

// The quick way for an object node. False means that it was not read here, with no reason given,
// and the record may already be partly filled; the caller has to read it again the general way to
// get the value or the failure.
bool read_record_node(Node n, const RecordShape& shape, void* record) {
  const std::size_t field_count = shape.fields.size();
  // The limit of 64 lets the fields seen fit in one word, as the shape's mask of required fields
  // does.
  if (n.slot_kind() != SlotKind::object || field_count > 64 || shape.by_key.size() != field_count) return false;
  const Document& doc = *n.document();
  const FieldShape* const fields = shape.fields.data();
  KeyMemo& memo = key_memos[shape.serial % key_memos.size()];
  std::uint64_t seen = 0;
  const Slot* member = n.children();
  for (const Slot* const end = member + n.size(); member != end; ++member) {
    // Checked before every member: a nested record read since may have taken the same place.
    if (memo.document != doc.serial() || memo.record != shape.serial) {
      memo.document = doc.serial();
      memo.record = shape.serial;
      memo.field.fill(KeyMemo::unknown);
    }
    const std::uint32_t id = member->key();
    std::uint8_t known = id < KeyMemo::keys ? memo.field[id] : KeyMemo::unknown;
    if (known == KeyMemo::unknown) {
      const auto found = find_field(shape, doc.finished_key(id));
      known = found ? static_cast<std::uint8_t>(*found + 1) : KeyMemo::not_a_field;
      // Stored before the field is read, while the memo still belongs to this record: reading a
      // nested record below may hand the same place to another shape.
      if (id < KeyMemo::keys) memo.field[id] = known;
    }
    if (known == KeyMemo::not_a_field) {
      if (shape.deny_unknown_keys) return false;
      continue;
    }
    const std::size_t index = known - 1u;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return false;  // a key and its alias
    seen |= bit;
    const FieldShape& f = fields[index];
    if (f.read_node != nullptr) {
      // Any failure inside a member gives up the whole record, so the exact message comes from the
      // general reader.
      if (!f.read_node(n.at(member), record)) return false;
    } else {
      ValueInput in(n.at(member));
      if (!f.read(in, record)) return false;
    }
  }
  // Bits required but not seen are what is missing: with required = 101 and seen = 001 in binary,
  // 100 is left and the answer is false.
  return shape.whole_default || (shape.required & ~seen) == 0;
}

bool read_instant_node(Node n, Instant& out) {
  // Like the other node readers it answers just false on failure; `out` is written only after the
  // whole text has been parsed.
  if (!n.is_string()) return false;
  auto t = kova::timetext::parse_rfc3339(n.text());
  if (!t) return false;
  out = *t;
  return true;
}

Value node_value(Node n) { return n.document()->node(*n.slot()); }

Result read_record_members(Input& in, const RecordShape& shape, void* record) {
  // The object must already be opened. ValueInput is final, so once its type is known the loop's
  // calls need no virtual dispatch; other inputs run the same loop through the base class.
  if (typeid(in) == typeid(ValueInput)) return read_members_of(static_cast<ValueInput&>(in), shape, record);
  return read_members_of(in, shape, record);
}

Result read_record(Input& in, const RecordShape& shape, void* record) {
  if (typeid(in) == typeid(ValueInput)) {
    // The value road's usual record, an object, with direct calls.
    auto& value_in = static_cast<ValueInput&>(in);
    auto k = value_in.peek();
    if (k && *k == Kind::object) {
      if (auto r = value_in.begin_object(); !r) return r;
      return read_members_of(value_in, shape, record);
    }
  }
  // The general way, also for a ValueInput that is not at an object; its peek moved nothing, so
  // asking again gives the same kind. A record is accepted as an object by key or as an array by
  // position.
  auto k = in.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == Kind::array) {
    if (auto r = in.begin_array(); !r) return r;
    return read_record_elements(in, shape, record, shape.elements_text);
  }
  if (*k == Kind::object) {
    if (auto r = in.begin_object(); !r) return r;
    return read_record_members(in, shape, record);
  }
  return std::unexpected(in.invalid_type(shape.struct_text));
}

// ---------------------------------------------------------------------------------------------
// Tagged unions

namespace {

// Answers the tag's position in shape.tags, which read_union_value also uses to pick the variant's
// shape, so both lists must be in the same order.
std::expected<std::size_t, Error> read_tag(const Value& tag, const UnionShape& shape) {
  if (!tag.is_string()) return std::unexpected(plain(invalid_type_text(value_words(tag, Road::value), "variant identifier")));
  auto i = find_name(shape.tags, tag.as_string());
  if (!i) return std::unexpected(plain(unknown_variant(tag.as_string(), shape.tags)));
  return *i;
}

// Splits the union into its tag and the rest, then reads the rest as the variant's record. With
// tag key "type" and tags a, b, both {"x":1,"type":"b"} and ["b",1] pick index 1, with contents
// {"x":1} and [1].
Result read_union_value(const Value& v, const UnionShape& shape, void* out, void* (*emplace)(void*, std::size_t)) {
  std::size_t index = 0;
  // Owns the converted members. The ValueInput made below points into it, so it must live until
  // the record has been read.
  Value content;
  switch (v.kind()) {
    case Kind::object: {
      std::optional<std::size_t> tag;
      std::vector<Member> rest;
      rest.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) {
        // The tag may stand anywhere among the members, which is why the others are collected
        // first and read only after the loop.
        if (m.key == shape.tag_key) {
          auto t = read_tag(m.value, shape);
          if (!t) return std::unexpected(std::move(t.error()));
          tag = *t;
          continue;
        }
        auto c = to_content(m.value);
        if (!c) return std::unexpected(std::move(c.error()));
        rest.push_back(Member{m.key, std::move(*c)});
      }
      if (!tag) return std::unexpected(plain("missing field `" + std::string(shape.tag_key) + "`"));
      index = *tag;
      content = Value(Object::from_unsorted(std::move(rest)));
      break;
    }
    case Kind::array: {
      const auto& a = v.as_array();
      // In the array form the tag is the first element, so an empty array is reported as lacking
      // it.
      if (a.empty()) return std::unexpected(plain("missing field `" + std::string(shape.tag_key) + "`"));
      auto t = read_tag(a[0], shape);
      if (!t) return std::unexpected(std::move(t.error()));
      index = *t;
      Array rest;
      rest.reserve(a.size() - 1);
      for (std::size_t i = 1; i < a.size(); ++i) {
        auto c = to_content(a[i]);
        if (!c) return std::unexpected(std::move(c.error()));
        rest.push_back(std::move(*c));
      }
      content = Value(std::move(rest));
      break;
    }
    case Kind::number:
      switch (classify(v.number_text())) {
        // Such a number would travel as a one-key object, so it fails as an object without a tag
        // does and not as a number of the wrong type.
        case NumberClass::map: return std::unexpected(plain("missing field `" + std::string(shape.tag_key) + "`"));
        case NumberClass::u128:
        case NumberClass::i128:
          return std::unexpected(plain(invalid_type_text(big_integer_words(v.number_text()), shape.expected)));
        default:
          return std::unexpected(plain(invalid_type_text(union_number_words(v.number_text()), shape.expected)));
      }
    default: return std::unexpected(plain(invalid_type_text(value_words(v, Road::value), shape.expected)));
  }

  const RecordShape& variant = *shape.variants[index];
  // Called only once the tag and the content are known to be good, so the failures above leave
  // `out` untouched. A failure from here on leaves the new variant in it, possibly half read.
  void* record = emplace(out, index);
  // A variant without fields accepts an object whatever members stand beside the tag, but an array
  // may hold nothing after the tag.
  if (variant.fields.empty()) {
    if (content.is_array() && !content.as_array().empty()) {
      return std::unexpected(
          plain("invalid length " + std::to_string(content.as_array().size()) + ", expected " + sequence_text(0)));
    }
    return {};
  }
  ValueInput in(content, Road::union_content);
  if (content.is_array()) {
    (void)in.begin_array();
    // The wording is built with the variant's own text and its field count, for use if the array
    // turns out too short.
    return read_record_elements(in, variant, record, elements_text(shape.variant_texts[index], variant.fields.size()));
  }
  (void)in.begin_object();
  return read_record_members(in, variant, record);
}

}  // namespace

Result read_union(Input& in, const UnionShape& shape, void* out, void* (*emplace)(void*, std::size_t)) {
  // The whole union value is collected before its tag is known.
  auto v = in.take_value();
  if (!v) return std::unexpected(std::move(v.error()));
  auto r = read_union_value(*v, shape, out, emplace);
  // The failure was worded on the value roads and has no place. On the text road it is made anew
  // by the input, which by then stands after the whole union value; just the message is carried
  // over.
  if (!r && in.road() == Road::text) return std::unexpected(in.fail(std::move(r.error().message)));
  return r;
}

}  // namespace detail

}  // namespace kova::json
