// Value parsing on top of the pull tokenizer (no recursion, so any nesting budget is safe).
#include "kova/json/parse.hpp"

#include <algorithm>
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

// The canonical form written straight from the tokens, without a tree of values: an object's
// members are written as they come and put in key order (the last of a repeated key kept) when
// it closes, which leaves an object already in order untouched. None when the text is not one
// document; the caller then reads it again for the failure.
std::optional<std::string> write_canonical(std::string_view text, int nesting_budget) {
  struct Member {
    std::string key;
    std::size_t start = 0;  // where its key begins in the output
    std::size_t end = 0;    // where its value ends
  };
  struct Open {
    bool object = false;
    bool first = true;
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
  std::string reordered;
  std::vector<std::size_t> order;
  const auto before_value = [&] {
    if (open.empty() || open.back().object) return;  // a member's value follows its key
    if (!open.back().first) out.push_back(',');
    open.back().first = false;
  };
  const auto end_member = [&] {
    if (!open.empty() && open.back().object && members.size() > open.back().members) members.back().end = out.size();
  };
  const auto scalar = [&](std::string_view literal) {
    before_value();
    out.append(literal);
    end_member();
  };
  for (;;) {
    auto token = tok.next();
    if (!token) return std::nullopt;
    switch (*token) {
      case Token::end:
        return out;
      case Token::begin_object:
      case Token::begin_array:
        before_value();
        open.push_back(Open{*token == Token::begin_object, true, out.size(), members.size(), true});
        out.push_back(*token == Token::begin_object ? '{' : '[');
        break;
      case Token::end_array:
        open.pop_back();
        out.push_back(']');
        end_member();
        break;
      case Token::end_object: {
        Open o = open.back();
        open.pop_back();
        const std::size_t n = members.size() - o.members;
        if (!o.in_order) {
          // Stable by key, then the last of each key: the order and the values a tree of the
          // object would write.
          order.resize(n);
          for (std::size_t i = 0; i < n; ++i) order[i] = o.members + i;
          std::stable_sort(order.begin(), order.end(),
                           [&](std::size_t a, std::size_t b) { return key_less(members[a].key, members[b].key); });
          reordered.assign(out, o.start + 1, std::string::npos);
          out.resize(o.start + 1);
          bool first = true;
          for (std::size_t i = 0; i < n; ++i) {
            if (i + 1 < n && members[order[i]].key == members[order[i + 1]].key) continue;
            const Member& m = members[order[i]];
            if (!first) out.push_back(',');
            first = false;
            out.append(reordered, m.start - o.start - 1, m.end - m.start);
          }
        }
        members.resize(o.members);
        out.push_back('}');
        end_member();
        break;
      }
      case Token::key: {
        Open& o = open.back();
        if (!o.first) out.push_back(',');
        o.first = false;
        const std::string_view key = tok.text();
        if (members.size() > o.members && !key_less(members.back().key, key)) o.in_order = false;
        members.push_back(Member{std::string(key), out.size(), 0});
        append_escaped(out, key);
        out.push_back(':');
        break;
      }
      case Token::string:
        before_value();
        append_escaped(out, tok.text());
        end_member();
        break;
      case Token::number:
        scalar(tok.text() == "-0" ? std::string_view("0") : tok.text());
        break;
      case Token::true_value:
        scalar("true");
        break;
      case Token::false_value:
        scalar("false");
        break;
      case Token::null:
        scalar("null");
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
