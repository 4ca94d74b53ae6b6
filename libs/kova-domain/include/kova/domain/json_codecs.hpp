// How the domain values read from and write to JSON: exact decimals, currency codes,
// instrument identifiers and the enumerations of the registry.
//
//   field<&Price::amount>("amount")                                   // kova::Decimal
//   field<&Price::currency, kova::domain::CurrencyCodeCodec>("currency")
//   field<&Instrument::id, kova::domain::InstrumentIdCodec>("id")
//   field<&Settings::tone>("priceAlertTone")                          // any registered enum
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enum_traits.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// A JSON text read by the decimal text rule; anything else (a JSON number too) fails expecting
// "a string", a refused text with "invalid decimal value".
kova::json::Result read_decimal_field(kova::json::Input& in, Decimal& out);
// A JSON text checked and upper-cased by the currency rule ("invalid ISO currency code").
kova::json::Result read_currency_code_field(kova::json::Input& in, std::string& out);
// The value road's direct reads of a parsed node: false wherever the field readers above would
// not give the same value.
bool read_decimal_node(kova::json::Node n, Decimal& out);
bool read_currency_code_node(kova::json::Node n, std::string& out);
// A JSON text checked and trimmed by the identifier rule ("invalid canonical instrument identifier").
kova::json::Result read_instrument_id_field(kova::json::Input& in, std::string& out);

struct CurrencyCodeCodec {
  static kova::json::Result read(kova::json::Input& in, std::string& out) { return read_currency_code_field(in, out); }
  static bool read_node(kova::json::Node n, std::string& out) { return read_currency_code_node(n, out); }
  template <class W>
  static void write(W& w, const std::string& code) {
    w.string(code);
  }
};

struct InstrumentIdCodec {
  static kova::json::Result read(kova::json::Input& in, std::string& out) { return read_instrument_id_field(in, out); }
  template <class W>
  static void write(W& w, const std::string& id) {
    w.string(id);
  }
};

// The optional form of a codec: JSON null gives none, anything else is read by C.
template <class C>
struct OptionalCodec {
  template <class T>
  static kova::json::Result read(kova::json::Input& in, std::optional<T>& out) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == kova::json::Kind::null) {
      out.reset();
      return in.take_null();
    }
    T value{};
    auto r = C::read(in, value);
    if (r) out = std::move(value);
    return r;
  }
  template <class W, class T>
  static void write(W& w, const std::optional<T>& value) {
    if (value) {
      C::write(w, *value);
    } else {
      w.null();
    }
  }
};

// The variant's text, as every writer puts it down.
template <RegisteredEnum E>
constexpr std::string_view variant_text(E value) noexcept {
  return to_camel(value);
}

// An enumeration value inside a stored document (text and byte roads): a string naming the
// variant, or an object whose single key names it and holds null.
template <RegisteredEnum E>
std::expected<E, kova::json::Error> read_document_enum(kova::json::Input& in) {
  auto index = in.read_enum(enum_names<E>());
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// An enumeration value held bare in a database column: exactly one variant's text.
template <RegisteredEnum E>
std::expected<E, kova::json::Error> read_column_enum(std::string_view column) {
  if (auto value = from_camel<E>(column)) return *value;
  return std::unexpected(kova::json::Error{kova::json::unknown_variant(column, enum_names<E>()), std::nullopt});
}

}  // namespace kova::domain

template <>
struct kova::json::Codec<kova::Decimal> {
  static kova::json::Result read(kova::json::Input& in, kova::Decimal& out) {
    return kova::domain::read_decimal_field(in, out);
  }
  static bool read_node(kova::json::Node n, kova::Decimal& out) { return kova::domain::read_decimal_node(n, out); }
  template <class W>
  static void write(W& w, const kova::Decimal& d) {
    char text[kova::Decimal::kMaxTextSize];
    w.string(std::string_view(text, d.write(text)));
  }
};
