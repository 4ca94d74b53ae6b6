// Value parsing on top of the pull tokenizer (no recursion, so any nesting budget is safe).
#include "kova/json/parse.hpp"

#include "document.hpp"

#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"

namespace kova::json {

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  Tokenizer tok(text, TokenizerOptions{options.nesting_budget});
  return detail::parse_document(tok, options.canonical_integers, true);
}

std::expected<std::string, Error> normalize(std::string_view text, int nesting_budget) {
  auto v = parse(text, ParseOptions{nesting_budget, true});
  if (!v) return std::unexpected(std::move(v.error()));
  // The compact form is never longer than the text it was read from: one allocation.
  std::string out;
  out.reserve(text.size());
  Writer(out).value(*v);
  return out;
}

}  // namespace kova::json
