// A small XML pull reader for RSS: start, end and self-closing tags, text, CDATA and entity
// references; comments, processing instructions, the declaration and the document type are
// skipped. No DTD is read and nothing is expanded; the first syntax error ends the reading.
#pragma once

#include <cstddef>
#include <string_view>

namespace kova::provider::x::xml {

enum class EventKind : unsigned char { Start, End, Empty, Text, CData, Reference, Eof, Error };

struct Event {
  EventKind kind = EventKind::Eof;
  std::string_view name;  // tag name (Start, End, Empty) or reference body without "&" and ";"
  std::string_view text;  // raw text (Text, CData)
};

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}
  Event next();

 private:
  Event tag();
  Event fail() {
    failed_ = true;
    return {EventKind::Error, {}, {}};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kova::provider::x::xml
