// The source a reader pulls one JSON value from: a parsed Value (the value road) or JSON text
// read in place (the text road). Record, list, map and enumeration readers are written once
// against this interface; the roads differ only in what they say when a value is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kova/json/error.hpp"
#include "kova/json/value.hpp"

namespace kova::json {

enum class Road : std::uint8_t {
  // Command arguments and documents parsed into a Value first: keys in byte order, repeated
  // keys already merged, numbers named "number" in messages, integers refused with
  // "invalid number".
  value,
  // The content that a tagged union kept aside: numbers are named "integer `7`" or
  // "floating point `7.5`", integers out of range give "invalid value: integer ...".
  union_content,
  // JSON text read in place: keys in text order, a repeated key refused, places in messages.
  text,
};

class Input {
 public:
  virtual ~Input() = default;

  Road road() const { return road_; }

  // The kind of the next value, which is not taken.
  virtual std::expected<Kind, Error> peek() = 0;
  // Take the next value; each requires peek() to have answered its kind.
  virtual std::expected<std::string_view, Error> take_string() = 0;
  // Takes a string into out; an input that consumes its value moves the text.
  virtual std::expected<void, Error> take_string_into(std::string& out);
  virtual std::expected<bool, Error> take_bool() = 0;
  virtual std::expected<std::string_view, Error> take_number() = 0;
  virtual std::expected<void, Error> take_null() = 0;
  // A free JSON value (draws on the nesting budget on the text road).
  virtual std::expected<Value, Error> take_value() = 0;

  // Arrays: begin, then next_element() answers true while an element follows (read it before
  // asking again) and false once the array is closed.
  virtual std::expected<void, Error> begin_array() = 0;
  virtual std::expected<bool, Error> next_element() = 0;
  // Elements of the open array not read yet, when known (value roads); sizes reservations.
  virtual std::optional<std::size_t> remaining_elements() const { return std::nullopt; }
  // The failure for an array that holds more elements than a record has fields, called after
  // next_element() answered true once more.
  virtual Error extra_elements(std::size_t field_count) = 0;

  // Objects: begin, then next_key() gives each key (read or skip its value before asking
  // again) and nullopt once the object is closed.
  virtual std::expected<void, Error> begin_object() = 0;
  virtual std::expected<std::optional<std::string_view>, Error> next_key() = 0;
  virtual std::expected<void, Error> skip_value() = 0;

  // An enumeration value: a name, or an object with that single name as its key.
  virtual std::expected<std::size_t, Error> read_enum(std::span<const std::string_view> names) = 0;

  // A failure with this input's place (text road) or none.
  virtual Error fail(std::string message) = 0;

  // "invalid type: {found}, expected {expected}" for the next value; on the text road a scalar
  // is taken first so that the failure's place stands after it.
  Error invalid_type(std::string_view expected);

 protected:
  explicit Input(Road road) : road_(road) {}
  // The words naming the next value (value roads).
  virtual std::string found() = 0;

 private:
  Road road_;
};

// Reads from a parsed value. The value must outlive the input.
std::unique_ptr<Input> make_value_input(const Value& v, Road road = Road::value);
// Reads from a value it may take apart: texts and free values move into the record.
std::unique_ptr<Input> make_consuming_input(Value& v);

struct TextOptions {
  int nesting_budget = 128;
};

// Reads from JSON text in place. The text must outlive the input; finish() checks that only
// whitespace follows the value that was read.
std::unique_ptr<Input> make_text_input(std::string_view text, TextOptions options = {});
// Only for inputs made by make_text_input.
std::expected<void, Error> finish_text(Input& text_input);

// --- Message pieces shared by every reader ---

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "unknown variant `{name}`, expected {one-of}".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "string \"...\"" with the escapes of the messages (\" \\ \n \r \t \0, \u{..} for the rest of
// the unprintable characters).
std::string string_words(std::string_view s);
// The words for a value of a value tree on the given road ("null", "boolean `true`",
// "number", "string \"x\"", "sequence", "map"; numbers by the union rules there).
std::string value_words(const Value& v, Road road);
// "struct Name with N elements" / "with 1 element".
std::string elements_text(std::string_view prefix, std::size_t n);

}  // namespace kova::json
