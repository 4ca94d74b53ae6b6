// A node of a parsed document seen in place: what the value road's direct readers look at
// instead of going through Input. Valid while the document it belongs to is alive.
#pragma once

#include <cstdint>
#include <string_view>

#include "kova/json/value.hpp"

namespace kova::json {

namespace detail {

class Document;

enum class SlotKind : std::uint8_t { null, false_value, true_value, number, string, array, object };

// One value (an array element or an object member with its key). Texts of up to eight bytes
// sit in the slot itself; longer ones are (offset, length) in the character arena; containers
// are (index of the first child slot, count), their children contiguous and, for objects,
// in byte order of keys with each key once.
struct Slot {
  static constexpr unsigned kind_bits = 3, length_bits = 4, key_shift = kind_bits + length_bits;
  static constexpr std::uint32_t max_keys = std::uint32_t{1} << (32 - key_shift);
  static constexpr std::size_t inline_capacity = 8;

  std::uint32_t head = 0;  // kind | inline text length | key id
  std::uint32_t payload[2] = {0, 0};

  SlotKind kind() const { return static_cast<SlotKind>(head & ((1u << kind_bits) - 1)); }
  std::uint32_t key() const { return head >> key_shift; }
  std::size_t inline_length() const { return (head >> kind_bits) & ((1u << length_bits) - 1); }
  bool inline_text() const { return inline_length() != 0 || payload[1] == 0; }
  std::uint32_t first() const { return payload[0]; }
  std::uint32_t count() const { return payload[1]; }
};
static_assert(sizeof(Slot) == 12);

// The kind a reader sees: both literals are booleans.
inline Kind kind_of(SlotKind k) {
  switch (k) {
    case SlotKind::null: return Kind::null;
    case SlotKind::false_value:
    case SlotKind::true_value: return Kind::boolean;
    case SlotKind::number: return Kind::number;
    case SlotKind::string: return Kind::string;
    case SlotKind::array: return Kind::array;
    case SlotKind::object: return Kind::object;
  }
  return Kind::null;
}

std::string_view arena_text(const Document& d, const Slot& s);
const Slot* first_child(const Document& d, const Slot& s);
std::string_view key_text(const Document& d, const Slot& s);

}  // namespace detail

class Node {
 public:
  Node(const detail::Document* doc, const detail::Slot* slot) : doc_(doc), slot_(slot) {}

  detail::SlotKind slot_kind() const { return slot_->kind(); }
  Kind kind() const { return detail::kind_of(slot_->kind()); }
  bool is_null() const { return slot_->kind() == detail::SlotKind::null; }
  bool is_string() const { return slot_->kind() == detail::SlotKind::string; }
  bool is_number() const { return slot_->kind() == detail::SlotKind::number; }
  bool is_boolean() const {
    return slot_->kind() == detail::SlotKind::true_value || slot_->kind() == detail::SlotKind::false_value;
  }
  bool as_bool() const { return slot_->kind() == detail::SlotKind::true_value; }
  // The text of a string (decoded) or a number (as written).
  std::string_view text() const {
    if (slot_->inline_text()) return {reinterpret_cast<const char*>(slot_->payload), slot_->inline_length()};
    return detail::arena_text(*doc_, *slot_);
  }
  // Elements or members of a container.
  std::uint32_t size() const { return slot_->count(); }
  // The first of the container's children (they lie side by side); null when it has none.
  const detail::Slot* children() const { return size() == 0 ? nullptr : detail::first_child(*doc_, *slot_); }
  Node at(const detail::Slot* child) const { return Node(doc_, child); }
  // The key of a member node.
  std::string_view key() const { return detail::key_text(*doc_, *slot_); }

  const detail::Document* document() const { return doc_; }
  const detail::Slot* slot() const { return slot_; }

 private:
  const detail::Document* doc_;
  const detail::Slot* slot_;
};

}  // namespace kova::json
