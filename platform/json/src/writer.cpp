// Writer, value builder and the date-time text form.
#include "kova/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "document.hpp"
#include "kova/json/number.hpp"
#include "kova/log/log.hpp"
#include "kova/text/utf8.hpp"

namespace kova::json {

namespace {

// Whether any of the eight bytes is below 0x20, a quotation mark or a backslash (the bytes that
// need an escape), without looking at them one by one.
bool any_to_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // A byte below 0x20 borrows and gets its high bit set: 0x1F - 0x20 leaves 0xFF, while 0x20
  // leaves 0. Masking with ~w drops bytes that had the high bit already. A borrow can wrongly mark
  // the next byte, but it starts at a byte that really is below 0x20, so the yes or no answer
  // stays right.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  // The XOR turns each matching byte into zero, and the return line finds zero bytes by the same
  // borrow trick.
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  return (below_space | ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs)) != 0;
}

}  // namespace

bool append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  bool replaced = false;
  // Start of the text not yet copied. Bytes that need no change stay in the run and are appended
  // in one go when an escape, a replacement or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain ASCII text (nearly all of it) is skipped eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Bytes of 0x80 and up also stop the skipping, since they need the UTF-8 check below. After
      // the byte loop has dealt with one character, skipping is tried again from the next place,
      // at whatever alignment; hence the memcpy.
      if (any_to_escape(w) || (w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The skipping can end exactly at the end, as with 16 plain bytes, and s[i] would then be out
    // of range.
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t subpart;
      if (const std::size_t n = kova::text::valid_sequence_length(s, i, subpart); n != 0) {
        // A valid sequence stays in the run. The loop adds the last step itself, so a two-byte
        // character moves i by one here.
        i += n - 1;
        continue;
      }
      // Invalid UTF-8 never reaches a reader of the text: U+FFFD stands in for it.
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      replaced = true;
      // One U+FFFD covers subpart bytes; the next run starts just after them.
      i += subpart - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  // Text with nothing to escape or replace is copied whole by this one append.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return replaced;
}

Writer::Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {
  if (out_.capacity() < 128) out_.reserve(128);
}

void Writer::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

// Runs ahead of keys as well as values. A value after a key needs no comma or line break, because
// the key has already written them. At the top level nothing is put between values.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  // The stack size is the current depth, so members of the outermost container are indented by two
  // spaces.
  if (layout_ == Layout::indented) newline_indent(has_members_.size());
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_members_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  // Needs a matching begin, as back() on an empty stack is undefined. The level is popped before
  // indenting so that the bracket lines up with the parent's members, and an empty object stays {}
  // in both layouts.
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && layout_ == Layout::indented) newline_indent(has_members_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_members_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && layout_ == Layout::indented) newline_indent(has_members_.size());
  out_.push_back(']');
  return *this;
}

void Writer::escaped(std::string_view s) {
  if (!append_escaped(out_, s)) return;
  // One warning per writer: the text it was given held bytes that are not UTF-8.
  if (replaced_texts_++ == 0) log::warn("kova.json", "invalid_utf8_replaced", {{"bytes", s.size()}});
}

Writer& Writer::key(std::string_view k) {
  before_value();
  escaped(k);
  out_ += layout_ == Layout::indented ? ": " : ":";
  // Tells the next before_value that the separator is already written.
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  escaped(s);
  return *this;
}

Writer& Writer::write_i64(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
  return *this;
}

Writer& Writer::write_u64(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
  return *this;
}

Writer& Writer::number(double d) {
  // null() calls before_value itself, so this test must come first or an array would get two
  // commas.
  if (!std::isfinite(d)) return null();
  before_value();
  out_ += format_double(d);
  return *this;
}

Writer& Writer::number_text(std::string_view literal) {
  // The literal goes out unchecked and unquoted, so the caller must pass a valid JSON number.
  before_value();
  out_ += literal;
  return *this;
}

Writer& Writer::instant(Instant t, TimeOffset offset) {
  // RFC 3339 text holds no character that needs an escape, so it bypasses append_escaped.
  before_value();
  out_.push_back('"');
  kova::timetext::append_rfc3339(out_, t, offset);
  out_.push_back('"');
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  // The text counts as one value for commas and indentation, but its own layout is left as it is.
  before_value();
  out_ += json;
  return *this;
}

Writer& Writer::value(const Value& v) {
  // A node with a document is written straight from its slot. A moved-from node has none and goes
  // on to the switch.
  if (const auto* f = detail::ValueAccess::frozen(v); f != nullptr && f->doc) {
    detail::write_node(*this, *f->doc, *f->slot);
    return *this;
  }
  switch (v.kind()) {
    case Kind::null: return null();
    case Kind::boolean: return boolean(v.as_bool());
    case Kind::number: return number_text(v.number_text());
    case Kind::string: return string(v.as_string());
    case Kind::array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Kind::object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string to_string(const Value& v, Layout layout) {
  std::string out;
  Writer(out, layout).value(v);
  return out;
}

ValueBuilder::ValueBuilder() = default;

// A finished value becomes the root, the next array element, or the member under the pending key.
// Since set replaces, the last of several equal keys wins. The key is cleared because a moved-from
// string has no specified content.
ValueBuilder& ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
  } else if (auto& top = stack_.back(); top.container.is_array()) {
    top.container.as_array().push_back(std::move(v));
  } else {
    top.container.as_object().set(std::move(top.key), std::move(v));
    top.key.clear();
  }
  return *this;
}

// An open container lives in its own frame and joins its parent only when closed; until then the
// parent's key waits in the parent's frame.
ValueBuilder& ValueBuilder::begin_object() {
  stack_.push_back(Frame{Value(Object{}), {}});
  return *this;
}

ValueBuilder& ValueBuilder::begin_array() {
  stack_.push_back(Frame{Value(Array{}), {}});
  return *this;
}

ValueBuilder& ValueBuilder::end_object() {
  // The value is taken out before the pop destroys its frame, and the pop comes before put so that
  // put sees the parent.
  Value v = std::move(stack_.back().container);
  stack_.pop_back();
  return put(std::move(v));
}

ValueBuilder& ValueBuilder::end_array() { return end_object(); }

ValueBuilder& ValueBuilder::key(std::string_view k) {
  stack_.back().key.assign(k);
  return *this;
}

ValueBuilder& ValueBuilder::null() { return put(Value()); }
ValueBuilder& ValueBuilder::boolean(bool b) { return put(Value(b)); }
ValueBuilder& ValueBuilder::string(std::string_view s) { return put(Value(std::string(s))); }
ValueBuilder& ValueBuilder::number(double d) { return put(Value::from_double(d)); }
ValueBuilder& ValueBuilder::number_text(std::string_view literal) {
  return put(Value::number(std::string(literal)));
}
ValueBuilder& ValueBuilder::instant(Instant t, TimeOffset offset) {
  return put(Value(kova::timetext::format_rfc3339(t, offset)));
}
ValueBuilder& ValueBuilder::value(const Value& v) { return put(v); }

// The root is set once the outermost container is closed, so take the value after the last end
// call.
Value ValueBuilder::take() { return std::move(root_); }

}  // namespace kova::json
