// Value parsing on top of the pull tokenizer (no recursion, so any nesting budget is safe).
#include "kova/json/parse.hpp"

#include <algorithm>
#include <cstring>
#include <forward_list>
#include <functional>
#include <optional>
#include <vector>

#include "document.hpp"
#include "key_order.hpp"

#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"

namespace kova::json {

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  Tokenizer tok(text, TokenizerOptions{options.nesting_budget});
  return detail::parse_document(tok, options.canonical_integers, true);
}

namespace {

// The canonical form written straight from the text by the tokenizer's steps, without a tree of
// values or a token stream: an object's members are written as they come and put in key order
// (the last of a repeated key kept) when it closes, which leaves an object already in order
// untouched. None when the text is not one document; the caller then reads it again for the
// failure.
std::optional<std::string> write_canonical(std::string_view text, int nesting_budget) {
  struct Member {
    std::string_view key;   // in the text, or in `decoded_keys` for a key with escapes
    std::size_t start = 0;  // where its key begins in the output
    std::size_t end = 0;    // where its value ends
  };
  struct Open {
    bool object = false;
    std::size_t start = 0;    // the offset of its '{' or '['
    std::size_t members = 0;  // where its members begin in `members`
    bool in_order = true;
  };
  Tokenizer tok(text, TokenizerOptions{nesting_budget});
  std::string out;
  // The compact form is never longer than the text it was read from: one allocation.
  out.reserve(text.size());
  std::vector<Open> open;
  std::vector<Member> members;
  std::forward_list<std::string> decoded_keys;  // a list keeps each key where it was put
  std::string reordered;
  std::vector<std::size_t> order;
  // A string without escapes is a view of the text between its quotes, and the text itself is
  // its escaped form (the tokenizer lets no quote, backslash or control character through).
  const auto in_text = [&](std::string_view s) {
    return std::less_equal<const char*>()(text.data(), s.data()) &&
           std::less_equal<const char*>()(s.data() + s.size(), text.data() + text.size());
  };
  // At '"': reads the string and writes it; false when it does not read. `decoded` tells that
  // the string had escapes and is held by the tokenizer only until its next string.
  const auto string = [&](std::string_view& s, bool& decoded) {
    decoded = false;
    if (tok.read_plain_string(s)) {
      out.append(s.data() - 1, s.size() + 2);
      return true;
    }
    auto read = tok.read_string();
    if (!read) return false;
    s = *read;
    if (in_text(s)) {
      out.append(s.data() - 1, s.size() + 2);
    } else {
      decoded = true;
      append_escaped(out, s);
    }
    return true;
  };
  // At the '"' of a key: reads and writes the key and its colon.
  const auto key = [&]() {
    Open& o = open.back();
    const std::size_t start = out.size();
    std::string_view k;
    bool decoded;
    if (!string(k, decoded)) return false;
    out.push_back(':');
    if (decoded) k = decoded_keys.emplace_front(k);
    if (o.in_order && members.size() > o.members && !key_less(members.back().key, k)) o.in_order = false;
    members.push_back(Member{k, start, 0});
    return tok.key_colon().has_value();
  };
  const auto by_key = [&](std::size_t a, std::size_t b) { return key_less(members[a].key, members[b].key); };
  const auto close_object = [&] {
    const Open o = open.back();
    open.pop_back();
    const std::size_t n = members.size() - o.members;
    if (!o.in_order) {
      // Stable by key, then the last of each key: the order and the values a tree of the object
      // would write.
      order.resize(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = o.members + i;
      stable_sort_members(order.begin(), order.end(), by_key);
      // The members go back where they were, in their new order: never longer than before.
      const std::size_t body = o.start + 1;
      reordered.assign(out, body, std::string::npos);
      char* to = out.data() + body;
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && key_equal(members[order[i]].key, members[order[i + 1]].key)) continue;
        const Member& m = members[order[i]];
        if (to != out.data() + body) *to++ = ',';
        std::memcpy(to, reordered.data() + (m.start - body), m.end - m.start);
        to += m.end - m.start;
      }
      out.resize(static_cast<std::size_t>(to - out.data()));
    }
    members.resize(o.members);
    out.push_back('}');
  };
  int c = tok.peek_nonspace();
  for (;;) {
    // At the first byte of a value.
    if (c == '{' || c == '[') {
      if (!tok.enter()) return std::nullopt;
      tok.bump();
      const bool object = c == '{';
      open.push_back(Open{object, out.size(), members.size(), true});
      out.push_back(static_cast<char>(c));
      auto next = object ? tok.object_step(true) : tok.array_step(true);
      if (!next) return std::nullopt;
      if (*next != (object ? '}' : ']')) {
        if (object && !key()) return std::nullopt;
        c = object ? tok.peek_nonspace() : *next;
        continue;
      }
      tok.bump();
      tok.leave();
      open.pop_back();
      out.push_back(object ? '}' : ']');
    } else if (c == '"') {
      std::string_view s;
      bool decoded;
      if (!string(s, decoded)) return std::nullopt;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto number = tok.read_number();
      if (!number) return std::nullopt;
      out.append(*number == "-0" ? std::string_view("0") : *number);
    } else {
      tok.bump();
      const bool read = c == 't' ? (out.append("true"), tok.read_ident("rue").has_value())
                        : c == 'f' ? (out.append("false"), tok.read_ident("alse").has_value())
                        : c == 'n' ? (out.append("null"), tok.read_ident("ull").has_value())
                                   : false;
      if (!read) return std::nullopt;
    }
    // After a value: its member ends, then the next member or element, or the container closes.
    for (;;) {
      if (open.empty()) {
        if (!tok.finish()) return std::nullopt;
        return out;
      }
      const bool object = open.back().object;
      if (object) members.back().end = out.size();
      auto next = object ? tok.object_step(false) : tok.array_step(false);
      if (!next) return std::nullopt;
      if (*next == (object ? '}' : ']')) {
        tok.bump();
        tok.leave();
        if (object) {
          close_object();
        } else {
          open.pop_back();
          out.push_back(']');
        }
        continue;
      }
      out.push_back(',');
      if (object && !key()) return std::nullopt;
      c = object ? tok.peek_nonspace() : *next;
      break;
    }
  }
}

}  // namespace

std::expected<std::string, Error> normalize(std::string_view text, int nesting_budget) {
  if (auto written = write_canonical(text, nesting_budget)) return std::move(*written);
  auto v = parse(text, ParseOptions{nesting_budget, true});
  if (!v) return std::unexpected(std::move(v.error()));
  return to_string(*v);
}

}  // namespace kova::json
