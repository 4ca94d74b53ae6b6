// JSON readers of the domain values.
#include "kova/domain/json_codecs.hpp"

#include "kova/domain/values.hpp"

#include <algorithm>

namespace kova::domain {

namespace {

// The text of a JSON string, or the invalid-type failure expecting "a string".
std::expected<std::string_view, kova::json::Error> take_text(kova::json::Input& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != kova::json::Kind::string) return std::unexpected(in.invalid_type("a string"));
  return in.take_string();
}

}  // namespace

kova::json::Result read_decimal_field(kova::json::Input& in, Decimal& out) {
  auto text = take_text(in);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse_decimal(*text);
  if (!value) return std::unexpected(in.fail(std::string(fmt_domain_error(value.error()))));
  out = *value;
  return {};
}

kova::json::Result read_currency_code_field(kova::json::Input& in, std::string& out) {
  auto text = take_text(in);
  if (!text) return std::unexpected(std::move(text.error()));
  // The usual code is already three capital letters: nothing to trim or fold.
  if (text->size() == 3 && std::all_of(text->begin(), text->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    out.assign(*text);
    return {};
  }
  auto code = parse_currency_code(*text);
  if (!code) return std::unexpected(in.fail(std::string(fmt_domain_error(code.error()))));
  out = std::move(*code);
  return {};
}

bool read_decimal_node(kova::json::Node n, Decimal& out) {
  if (!n.is_string()) return false;
  const std::string_view text = n.text();
  // The usual text read in place; the domain's reader gives the same value for it, and its
  // answer would be copied through two returns first.
  if (Decimal::parse_common(text, out)) return true;
  auto value = parse_decimal(text);
  if (!value) return false;
  out = *value;
  return true;
}

bool read_currency_code_node(kova::json::Node n, std::string& out) {
  if (!n.is_string()) return false;
  const std::string_view text = n.text();
  if (text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    out.assign(text);
    return true;
  }
  auto code = parse_currency_code(text);
  if (!code) return false;
  out = std::move(*code);
  return true;
}

kova::json::Result read_instrument_id_field(kova::json::Input& in, std::string& out) {
  auto text = take_text(in);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = parse_instrument_id(*text);
  if (!id) return std::unexpected(in.fail(std::string(fmt_domain_error(id.error()))));
  out = std::move(*id);
  return {};
}

}  // namespace kova::domain
