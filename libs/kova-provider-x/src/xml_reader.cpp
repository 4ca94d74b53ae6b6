// The pull reader: one forward pass, events point into the input.
#include "xml_reader.hpp"

namespace kova::provider::x::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

Event Reader::next() {
  if (failed_) return {EventKind::Error, {}, {}};
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c == '<') {
      Event e = tag();
      if (e.kind == EventKind::Eof) continue;  // a skipped construct
      return e;
    }
    if (c == '&') {
      const std::size_t semi = in_.find(';', pos_ + 1);
      // References are short; a bare "&" is an error, as in any XML reader.
      if (semi == std::string_view::npos || semi - pos_ > 32 || semi == pos_ + 1) return fail();
      const std::string_view body = in_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      return {EventKind::Reference, body, {}};
    }
    const std::size_t end = in_.find_first_of("<&", pos_);
    const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
    const std::string_view text = in_.substr(pos_, stop - pos_);
    pos_ = stop;
    return {EventKind::Text, {}, text};
  }
  return {EventKind::Eof, {}, {}};
}

// At "<": a tag, or a construct that is skipped (answered as Eof, which next() passes over).
Event Reader::tag() {
  const std::string_view rest = in_.substr(pos_);
  if (rest.starts_with("<!--")) {
    const std::size_t end = in_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return fail();
    pos_ = end + 3;
    return {EventKind::Eof, {}, {}};
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = in_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail();
    const std::string_view text = in_.substr(pos_ + 9, end - pos_ - 9);
    pos_ = end + 3;
    return {EventKind::CData, {}, text};
  }
  if (rest.starts_with("<?")) {
    const std::size_t end = in_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail();
    pos_ = end + 2;
    return {EventKind::Eof, {}, {}};
  }
  if (rest.starts_with("<!")) {
    // A document type, with an internal subset in brackets when it has one; never read.
    int depth = 0;
    for (std::size_t i = pos_ + 2; i < in_.size(); ++i) {
      if (in_[i] == '[') ++depth;
      if (in_[i] == ']') --depth;
      if (in_[i] == '>' && depth <= 0) {
        pos_ = i + 1;
        return {EventKind::Eof, {}, {}};
      }
    }
    return fail();
  }
  const bool closing = rest.starts_with("</");
  std::size_t i = pos_ + (closing ? 2 : 1);
  if (i >= in_.size() || !is_name_start(in_[i])) return fail();
  const std::size_t name_start = i;
  while (i < in_.size() && is_name_char(in_[i])) ++i;
  const std::string_view name = in_.substr(name_start, i - name_start);
  if (closing) {
    while (i < in_.size() && is_space(in_[i])) ++i;
    if (i >= in_.size() || in_[i] != '>') return fail();
    pos_ = i + 1;
    return {EventKind::End, name, {}};
  }
  // Attributes are passed over: name, "=", a quoted value, separated by white space.
  while (i < in_.size()) {
    const char c = in_[i];
    if (c == '>') {
      pos_ = i + 1;
      return {EventKind::Start, name, {}};
    }
    if (c == '/') {
      if (i + 1 < in_.size() && in_[i + 1] == '>') {
        pos_ = i + 2;
        return {EventKind::Empty, name, {}};
      }
      return fail();
    }
    if (c == '"' || c == '\'') {
      const std::size_t close = in_.find(c, i + 1);
      if (close == std::string_view::npos) return fail();
      i = close + 1;
      continue;
    }
    if (c == '<') return fail();
    ++i;
  }
  return fail();
}

}  // namespace kova::provider::x::xml
