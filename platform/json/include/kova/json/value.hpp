// kova::json::Value: a parsed JSON document whose numbers keep their written text and whose
// objects hold each key once, in ascending byte order of the keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kova::json {

class Value;
struct Member;

namespace detail {
class Document;
struct Slot;
struct ValueAccess;

// A node of a parsed document: shared ownership of the whole (immutable) document, so that
// copies and moved-out members stay valid after the root is gone.
struct Frozen {
  std::shared_ptr<const Document> doc;
  const Slot* slot = nullptr;

  Frozen() = default;
  Frozen(std::shared_ptr<const Document> d, const Slot* s) : doc(std::move(d)), slot(s) {}
  // A copy always shares ownership: the nodes a document keeps in its own cache hold it
  // without owning it (or it would never be freed), and a copy of one may outlive it.
  Frozen(const Frozen& o) : doc(owning(o.doc)), slot(o.slot) {}
  Frozen& operator=(const Frozen& o) {
    doc = owning(o.doc);
    slot = o.slot;
    return *this;
  }
  Frozen(Frozen&&) noexcept = default;
  Frozen& operator=(Frozen&&) noexcept = default;
  ~Frozen() = default;

  static std::shared_ptr<const Document> owning(const std::shared_ptr<const Document>& doc);
};
}  // namespace detail

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A JSON number as it was written ("10", "10.0" and "1e1" stay three different numbers).
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

using Array = std::vector<Value>;

// Members sorted by key bytes; set() keeps the last value given for a key.
class Object {
 public:
  // Special members are defined below Member, which must be complete for them.
  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  const Member& operator[](std::size_t i) const;

  // Takes members in any order, sorts them by key and keeps the last of each repeated key.
  static Object from_unsorted(std::vector<Member> members);

  friend bool operator==(const Object&, const Object&);

 private:
  friend struct detail::ValueAccess;
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  // Integers become numbers in plain decimal; no other arithmetic type converts implicitly.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : data_(Number{std::to_string(i)}) {}

  // A number from its literal text, taken as given (the caller vouches for its grammar).
  static Value number(std::string text) { return Value(Number{std::move(text)}); }
  // The shortest round-trip text of a double; null when it is not finite.
  static Value from_double(double d);

  Kind kind() const {
    const std::size_t i = data_.index();
    return i < frozen_index ? static_cast<Kind>(i) : frozen_kind();
  }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; calling one for another kind is a programming fault (std::bad_variant_access).
  // Values from parse() are nodes of a compact shared document: the const accessors answer
  // from it (texts and containers made once per node, on first use), the others turn this
  // value (one level deep) into its own editable form first.
  bool as_bool() const { return data_.index() == frozen_index ? frozen_bool() : std::get<bool>(data_); }
  const std::string& number_text() const { return std::get<Number>(held().data_).text; }
  const std::string& as_string() const { return std::get<std::string>(held().data_); }
  std::string& as_string() { return std::get<std::string>(thawed().data_); }
  const Array& as_array() const { return std::get<Array>(held().data_); }
  Array& as_array() { return std::get<Array>(thawed().data_); }
  const Object& as_object() const { return std::get<Object>(held().data_); }
  Object& as_object() { return std::get<Object>(thawed().data_); }

  // Object member lookup; nullptr when this is not an object or the key is absent.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  friend struct detail::ValueAccess;
  static constexpr std::size_t frozen_index = 6;
  Value(detail::Frozen f) : data_(std::move(f)) {}
  Kind frozen_kind() const;
  bool frozen_bool() const;
  // This value, or for a document node the node's editable form kept by the document.
  const Value& held() const { return data_.index() == frozen_index ? frozen_held() : *this; }
  const Value& frozen_held() const;
  // This value, a document node first replaced by its editable form (children stay nodes).
  Value& thawed() {
    if (data_.index() == frozen_index) thaw();
    return *this;
  }
  void thaw();

  std::variant<std::monostate, bool, Number, std::string, Array, Object, detail::Frozen> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }
inline const Member& Object::operator[](std::size_t i) const { return members_[i]; }

// "null", "boolean", "number", "string", "array", "object".
const char* kind_name(Kind kind);

}  // namespace kova::json
