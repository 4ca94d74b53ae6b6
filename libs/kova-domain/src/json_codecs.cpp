// JSON readers of the domain values.
#include "kova/domain/json_codecs.hpp"

#include "kova/domain/values.hpp"

#include <algorithm>
#include <cstdint>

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
  // The usual text ("-"?, digits, "." and digits, at most 19 digits) built in place: the
  // decimal's own reader gives the same value for it, and its answer would be copied through
  // two returns first.
  {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    std::uint64_t v = 0;
    const char* const first = p;
    for (; p != end && static_cast<unsigned>(*p - '0') < 10u; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    std::size_t digits = static_cast<std::size_t>(p - first);
    std::size_t fraction = 0;
    if (digits != 0 && p != end && *p == '.') {
      const char* const start = ++p;
      for (; p != end && static_cast<unsigned>(*p - '0') < 10u; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
      fraction = static_cast<std::size_t>(p - start);
      if (fraction == 0) digits = 0;
    }
    // Counted before the value could overflow: 19 digits always fit 64 bits.
    if (p == end && digits != 0 && digits + fraction <= 19) {
      out = Decimal::make(v, static_cast<unsigned>(fraction), negative);
      return true;
    }
  }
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
