// Value parsing on top of the pull tokenizer (no recursion, so any nesting budget is safe).
#include "kova/json/parse.hpp"

#include "build_value.hpp"

#include <vector>

#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"

namespace kova::json {

namespace {
struct Frame {
  bool object;
  Array array;
  std::vector<Member> members;
  std::string key;
};
}  // namespace

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  Tokenizer tok(text, TokenizerOptions{options.nesting_budget});
  return build_value(tok, options.canonical_integers);
}

std::expected<Value, Error> build_value(Tokenizer& tok, bool canonical_integers) {
  std::vector<Frame> stack;
  Value root;
  auto put = [&](Value v) {
    if (stack.empty()) {
      root = std::move(v);
    } else if (auto& top = stack.back(); top.object) {
      top.members.push_back(Member{std::move(top.key), std::move(v)});
    } else {
      top.array.push_back(std::move(v));
    }
  };
  for (;;) {
    auto t = tok.next();
    if (!t) return std::unexpected(std::move(t.error()));
    switch (*t) {
      case Token::begin_object: stack.push_back(Frame{true, {}, {}, {}}); break;
      case Token::begin_array: stack.push_back(Frame{false, {}, {}, {}}); break;
      case Token::end_object: {
        Value v(Object::from_unsorted(std::move(stack.back().members)));
        stack.pop_back();
        put(std::move(v));
        break;
      }
      case Token::end_array: {
        Value v(std::move(stack.back().array));
        stack.pop_back();
        put(std::move(v));
        break;
      }
      case Token::key: stack.back().key.assign(tok.text()); break;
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
