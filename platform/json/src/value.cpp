// Value and Object.
#include <algorithm>
#include <cmath>

#include "document.hpp"
#include "key_order.hpp"
#include "kova/json/number.hpp"
#include "kova/json/value.hpp"

namespace kova::json {

namespace {
// Both overloads need members sorted by key. They give the first member whose key is not less than
// the one asked for, so callers must still compare keys: asking for "b" among "a" and "c" lands on
// "c".
auto lower(std::vector<Member>& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
auto lower(const std::vector<Member>& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
}  // namespace

// The list may come in any order and repeat a key; from_unsorted brings it into the sorted, unique
// form that the searches rely on.
Object::Object(std::initializer_list<Member> members)
    : Object(from_unsorted(std::vector<Member>(members))) {}

const Value* Object::find(std::string_view key) const {
  auto it = lower(members_, key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower(members_, key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

// A new member goes in exactly where the search stopped, which keeps the order without sorting
// again. The insertion shifts later members and may reallocate, so pointers from find and
// references from earlier calls of set may no longer hold.
Value& Object::set(std::string key, Value value) {
  auto it = lower(members_, key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

bool Object::erase(std::string_view key) {
  auto it = lower(members_, key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

Object Object::from_unsorted(std::vector<Member> members) {
  // Stable sort keeps text order among equal keys; the last of each run wins. Objects are
  // mostly small: an insertion sort there avoids the merge sort's temporary buffer.
  const auto less = [](const Member& a, const Member& b) { return key_less(a.key, b.key); };
  if (members.size() <= 24) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      // The comparison is strict, so equal keys do not pass each other, and a member already in
      // place costs one comparison.
      if (!less(members[i], members[i - 1])) continue;
      Member m = std::move(members[i]);
      std::size_t j = i;
      // With keys b, c, a, the third member is held in m while c and b each move one place right,
      // then a lands at index 0.
      for (; j > 0 && less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Keep the last of each run of equal keys, in place.
  std::size_t out = 0;
  // Members before out are finished. For a:1, a:2, b:3 the second a hands its value to slot 0, b
  // moves down to slot 1, and the resize cuts the list to two.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (out > 0 && key_equal(members[out - 1].key, members[i].key)) {
      members[out - 1].value = std::move(members[i].value);
    } else {
      // Without this test a member would be moved onto itself whenever nothing has been dropped
      // yet, which can lose its contents.
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
  }
  members.resize(out);
  Object o;
  o.members_ = std::move(members);
  return o;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

bool operator==(const Value& a, const Value& b) {
  const Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::null: return true;
    case Kind::boolean: return a.as_bool() == b.as_bool();
    // Numbers compare by their literal text, so 1 and 1.0 are different values here.
    case Kind::number: return a.number_text() == b.number_text();
    case Kind::string: return a.as_string() == b.as_string();
    case Kind::array: return a.as_array() == b.as_array();
    case Kind::object: return a.as_object() == b.as_object();
  }
  return false;
}

Kind Value::frozen_kind() const {
  const auto& f = std::get<detail::Frozen>(data_);
  if (!f.doc) return Kind::null;  // moved from
  return detail::kind_of(f.slot->kind());
}

bool Value::frozen_bool() const {
  const auto& f = std::get<detail::Frozen>(data_);
  // The document is tested first because the slot may be read only while one is held. A moved-from
  // node counts as null and so throws like other non-booleans.
  if (!f.doc || (f.slot->kind() != detail::SlotKind::true_value && f.slot->kind() != detail::SlotKind::false_value)) {
    throw std::bad_variant_access();
  }
  return f.slot->kind() == detail::SlotKind::true_value;
}

const Value& Value::frozen_held() const {
  // The result is a reference, so the null given for a moved-from node must outlive the call.
  static const Value null_value;
  const auto& f = std::get<detail::Frozen>(data_);
  if (!f.doc) return null_value;
  return f.doc->held(*f.slot);
}

void Value::thaw() {
  // The node keeps its document alive until the editable form (whose children share the
  // document) has replaced it.
  detail::Frozen f = std::move(std::get<detail::Frozen>(data_));
  // There is no slot to expand in a moved-from node, so it settles as an ordinary null.
  if (!f.doc) {
    data_ = std::monostate{};
    return;
  }
  *this = f.doc->editable(*f.slot);
}

Value Value::from_double(double d) {
  // JSON has no spelling for infinities or NaN, so they become null.
  if (!std::isfinite(d)) return Value();
  return Value::number(format_double(d));
}

// A null pointer means either a missing key or a value that is not an object; a member that holds
// null still gives a pointer.
const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "?";
}

}  // namespace kova::json
