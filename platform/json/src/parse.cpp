// Value parsing on top of the pull tokenizer (no recursion, so any nesting budget is safe).
#include "kova/json/parse.hpp"

#include "build_value.hpp"
#include "document.hpp"
#include "key_order.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"

namespace kova::json {

namespace {

// An open container. Its members (or elements) sit on the builder's shared scratch stacks from
// `start` on, so that each finished container is allocated once at its exact size; `slot` is
// where the finished container goes in its parent's scratch (or the root when there is none).
struct Frame {
  bool object;
  bool first;  // no member read yet
  std::size_t start;
  std::size_t slot;
};

// Members in byte order of keys, the last of each repeated key kept. Sorting positions rather
// than members moves each member once.
std::vector<Member> sorted_members(std::vector<Member>& scratch, std::size_t start) {
  const std::size_t n = scratch.size() - start;
  Member* first = scratch.data() + start;
  bool ascending = true;
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = key_less(first[i - 1].key, first[i].key);
  std::vector<Member> own;
  own.reserve(n);
  if (ascending) {
    for (std::size_t i = 0; i < n; ++i) own.push_back(std::move(first[i]));
    return own;
  }
  std::uint32_t small[32];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > 32) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto less = [&](std::uint32_t a, std::uint32_t b) { return key_less(first[a].key, first[b].key); };
  if (n <= 32) {
    // Objects are mostly small: an insertion sort (stable) needs no buffer.
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Of a run of equal keys, text order is kept by the stable sort: the last one wins.
    if (i + 1 < n && key_equal(first[order[i]].key, first[order[i + 1]].key)) continue;
    own.push_back(std::move(first[order[i]]));
  }
  return own;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  Tokenizer tok(text, TokenizerOptions{options.nesting_budget});
  return detail::parse_document(tok, options.canonical_integers);
}

// A direct descent over the tokenizer's steps (no recursion, so any nesting budget is safe),
// with the failure texts and places of Tokenizer::next().
std::expected<Value, Error> build_value(Tokenizer& tok, bool canonical_integers, bool whole_document) {
  std::vector<Frame> stack;
  std::vector<Value> values;
  std::vector<Member> members;
  Value root;
  constexpr std::size_t no_slot = ~std::size_t{0};

  auto slot = [&]() -> Value& {
    if (stack.empty()) return root;
    return stack.back().object ? members.back().value : values.back();
  };
  auto slot_at = [&](std::size_t parent_index, std::size_t index) -> Value& {
    if (index == no_slot) return root;
    return stack[parent_index].object ? members[index].value : values[index];
  };

  int c = tok.peek_nonspace();
  for (;;) {
    // At a value's first byte (c).
    switch (c) {
      case -1: return std::unexpected(tok.peek_error("EOF while parsing a value"));
      case '{':
      case '[': {
        if (auto r = tok.enter(); !r) return std::unexpected(tok.peek_error("recursion limit exceeded"));
        tok.bump();
        std::size_t at = no_slot;
        if (!stack.empty()) at = stack.back().object ? members.size() - 1 : values.size() - 1;
        const bool object = c == '{';
        stack.push_back(Frame{object, true, object ? members.size() : values.size(), at});
        break;
      }
      case '"': {
        auto s = tok.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        slot() = Value(std::string(*s));
        break;
      }
      case 't':
        tok.bump();
        if (auto r = tok.read_ident("rue"); !r) return std::unexpected(std::move(r.error()));
        slot() = Value(true);
        break;
      case 'f':
        tok.bump();
        if (auto r = tok.read_ident("alse"); !r) return std::unexpected(std::move(r.error()));
        slot() = Value(false);
        break;
      case 'n':
        tok.bump();
        if (auto r = tok.read_ident("ull"); !r) return std::unexpected(std::move(r.error()));
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return std::unexpected(tok.peek_error("expected value"));
        auto n = tok.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        slot() = Value::number(canonical_integers && *n == "-0" ? std::string("0") : std::string(*n));
      }
    }

    // After a value (or an opening bracket): close finished containers, then find the next value.
    for (;;) {
      if (stack.empty()) {
        if (whole_document) {
          if (auto r = tok.finish(); !r) return std::unexpected(std::move(r.error()));
        }
        return root;
      }
      Frame& f = stack.back();
      if (!f.object) {
        auto step = tok.array_step(f.first);
        if (!step) return std::unexpected(std::move(step.error()));
        c = *step;
        if (c == ']') {
          tok.bump();
          tok.leave();
          Array own(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(f.start)),
                    std::make_move_iterator(values.end()));
          values.resize(f.start);
          const std::size_t at = f.slot;
          stack.pop_back();
          slot_at(stack.size() - 1, at) = Value(std::move(own));
          continue;
        }
        f.first = false;
        values.emplace_back();
        break;
      }
      auto step = tok.object_step(f.first);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == '}') {
        tok.bump();
        tok.leave();
        Object own = Object::from_unsorted(sorted_members(members, f.start));
        members.resize(f.start);
        const std::size_t at = f.slot;
        stack.pop_back();
        slot_at(stack.size() - 1, at) = Value(std::move(own));
        continue;
      }
      f.first = false;
      auto k = tok.read_string();
      if (!k) return std::unexpected(std::move(k.error()));
      members.emplace_back();
      members.back().key.assign(*k);
      if (auto r = tok.key_colon(); !r) return std::unexpected(std::move(r.error()));
      c = tok.peek_nonspace();
      break;
    }
  }
}

std::expected<std::string, Error> normalize(std::string_view text, int nesting_budget) {
  auto v = parse(text, ParseOptions{nesting_budget, true});
  if (!v) return std::unexpected(std::move(v.error()));
  return to_string(*v);
}

}  // namespace kova::json
