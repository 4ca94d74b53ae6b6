// Value parsing on top of the pull tokenizer (no recursion, so any nesting budget is safe).
#include "kova/json/parse.hpp"

#include "build_value.hpp"

#include <vector>

#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"

namespace kova::json {

namespace {
// Open containers keep their members on two shared scratch stacks, so that each finished
// container is allocated once at its exact size.
struct Frame {
  bool object;
  std::size_t start;
  std::string key;  // the key this container stands under in its parent object
};
}  // namespace

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  Tokenizer tok(text, TokenizerOptions{options.nesting_budget});
  return build_value(tok, options.canonical_integers);
}

std::expected<Value, Error> build_value(Tokenizer& tok, bool canonical_integers) {
  std::vector<Frame> stack;
  std::vector<Value> values;
  std::vector<Member> members;
  std::string key;
  Value root;
  auto put = [&](Value v) {
    if (stack.empty()) {
      root = std::move(v);
    } else if (stack.back().object) {
      members.push_back(Member{std::move(key), std::move(v)});
    } else {
      values.push_back(std::move(v));
    }
  };
  for (;;) {
    auto t = tok.next();
    if (!t) return std::unexpected(std::move(t.error()));
    switch (*t) {
      case Token::begin_object: stack.push_back(Frame{true, members.size(), std::move(key)}); break;
      case Token::begin_array: stack.push_back(Frame{false, values.size(), std::move(key)}); break;
      case Token::end_object: {
        const auto first = members.begin() + static_cast<std::ptrdiff_t>(stack.back().start);
        std::vector<Member> own(std::make_move_iterator(first), std::make_move_iterator(members.end()));
        members.erase(first, members.end());
        key = std::move(stack.back().key);
        stack.pop_back();
        put(Value(Object::from_unsorted(std::move(own))));
        break;
      }
      case Token::end_array: {
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(stack.back().start);
        Array own(std::make_move_iterator(first), std::make_move_iterator(values.end()));
        values.erase(first, values.end());
        key = std::move(stack.back().key);
        stack.pop_back();
        put(Value(std::move(own)));
        break;
      }
      case Token::key: key.assign(tok.text()); break;
      case Token::string: put(Value(std::string(tok.text()))); break;
      case Token::number:
        if (canonical_integers && tok.text() == "-0") {
          put(Value::number("0"));
        } else {
          put(Value::number(std::string(tok.text())));
        }
        break;
      case Token::true_value: put(Value(true)); break;
      case Token::false_value: put(Value(false)); break;
      case Token::null: put(Value()); break;
      case Token::end: return root;
    }
  }
}

std::expected<std::string, Error> normalize(std::string_view text, int nesting_budget) {
  auto v = parse(text, ParseOptions{nesting_budget, true});
  if (!v) return std::unexpected(std::move(v.error()));
  return to_string(*v);
}

}  // namespace kova::json
