// libFuzzer target for the tokenizer, the parser, the value readers and the writer: no crash,
// no leak, and what the writer puts down reads back equal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/json/json.hpp"

namespace fuzz {

namespace json = kova::json;

enum class Mode { paper, live };
// Names stand in enumerator order, so index 0, "paper", belongs to Mode::paper; a new mode needs
// its name at the same position and a larger array size.
inline std::span<const std::string_view> json_enum_names(std::type_identity<Mode>) {
  static constexpr std::array<std::string_view, 2> n{"paper", "live"};
  return n;
}

struct Inner {
  std::uint32_t months = 0;
  std::optional<std::string> note;
};
inline const json::Record<Inner>& json_record(std::type_identity<Inner>) {
  static const json::Record<Inner> r{"Inner", {json::field<&Inner::months>("months"), json::field<&Inner::note>("note")}};
  return r;
}
struct Unit {};
inline const json::Record<Unit>& json_record(std::type_identity<Unit>) {
  static const json::Record<Unit> r{"Unit", {}};
  return r;
}
using Choice = std::variant<Inner, Unit>;
inline const json::Union<Choice>& json_union(std::type_identity<Choice>) {
  // The tags follow the order of the alternatives in Choice: "inner" for Inner, "unit" for the
  // fieldless Unit.
  static const json::Union<Choice> u{"Choice", {"inner", "unit"}};
  return u;
}

// Mixes scalars, an enum, a list of unions and a free-form map, so that one read or write passes
// through many kinds of field.
struct Doc {
  std::string text;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  Mode mode = Mode::paper;
  std::vector<Choice> choices;
  std::map<std::string, json::Value> free;
};
inline const json::Record<Doc>& json_record(std::type_identity<Doc>) {
  static const json::Record<Doc> r{"Doc",
                                   {
                                       json::field<&Doc::text>("text", json::defaulted),
                                       json::field<&Doc::i>("i", json::defaulted),
                                       json::field<&Doc::f>("f", json::defaulted),
                                       json::field<&Doc::b>("b", json::defaulted),
                                       json::field<&Doc::mode>("mode", json::defaulted),
                                       json::field<&Doc::choices>("choices", json::defaulted),
                                       json::field<&Doc::free>("free", json::defaulted),
                                   }};
  return r;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = kova::json;
  // The view borrows the fuzzer's bytes, which carry no terminator and may hold zero bytes, so the
  // length must come from size.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = json::parse(text)) {
    for (auto layout : {json::Layout::compact, json::Layout::indented}) {
      const std::string written = json::to_string(*v, layout);
      // The budget of 1 << 20 (1,048,576) keeps deep nesting that the first parse accepted from
      // failing the reread.
      auto again = json::parse(written, {.nesting_budget = 1 << 20});
      if (!again || !(*again == *v)) std::abort();
    }
    // Consuming and borrowing reads agree.
    auto consumed = json::read<fuzz::Doc>(json::Value(*v));
    // Only success or failure is compared here, not the records' contents. The consuming read was
    // given a copy, so *v is still intact for this read and the next.
    if (auto doc = json::read<fuzz::Doc>(*v); doc.has_value() != consumed.has_value()) std::abort();
    // JSON has no number for NaN or infinity, so a record holding one is left out of the round
    // trip.
    if (auto doc = json::read<fuzz::Doc>(*v); doc && std::isfinite(doc->f)) {
      // A record written and read again is the same record.
      auto back = json::read_text<fuzz::Doc>(json::to_json(*doc));
      // Doc defines no equality operator, so the two records are compared through their written
      // text.
      if (!back || json::to_json(*back) != json::to_json(*doc)) std::abort();
    }
  }
  (void)json::read_text<fuzz::Doc>(text);
  // The canonical form written from the tokens is the one a tree of the text writes.
  auto canonical = json::normalize(text);
  auto tree = json::parse(text, json::ParseOptions{128, true});
  // Both must succeed or both fail; past this check, a canonical result also guarantees that *tree
  // can be dereferenced below.
  if (canonical.has_value() != tree.has_value()) std::abort();
  if (canonical && *canonical != json::to_string(*tree)) std::abort();
  json::Tokenizer tok(text, {.nesting_budget = 64});
  // Drains the tokenizer by itself until an error, the end token or 100,000 tokens, which bounds
  // the work for one input.
  for (int i = 0; i < 100000; ++i) {
    auto t = tok.next();
    if (!t || *t == json::Token::end) break;
  }
  // Rejected text returns 0 too, so libFuzzer may keep malformed inputs in its corpus.
  return 0;
}
