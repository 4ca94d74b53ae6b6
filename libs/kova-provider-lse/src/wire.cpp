// Field tables of the vendor's rows and the list readers, which refuse a list with any unreadable row.
#include "kova/provider/lse/wire.hpp"

#include "kova/domain/values.hpp"
#include "kova/json/read.hpp"

namespace kova::provider::lse {

namespace {

// A decimal from a JSON string or from a JSON number's literal text; the places stay as written.
struct WireDecimalCodec {
  // Peeks at the kind first, then takes the value in the matching way, so both "1.50" and 1.50 go
  // through the same decimal parser. Other kinds, null among them, are refused as an invalid type,
  // and out is written on success only.
  static json::Result read(json::Input& in, Decimal& out) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    std::string text;
    if (*kind == json::Kind::string) {
      auto s = in.take_string();
      if (!s) return std::unexpected(std::move(s.error()));
      text = std::string(*s);
    } else if (*kind == json::Kind::number) {
      auto n = in.take_number();
      if (!n) return std::unexpected(std::move(n.error()));
      text = std::string(*n);
    } else {
      return std::unexpected(in.invalid_type("a decimal"));
    }
    auto d = domain::parse_decimal(text);
    if (!d) return std::unexpected(json::Error{"invalid decimal value", std::nullopt});
    out = *d;
    return {};
  }
  template <class W>
  static void write(W& w, const Decimal& d) {
    w.decimal(d);
  }
};

}  // namespace

}  // namespace kova::provider::lse

namespace kova::provider::lse {

// Maps JSON names to the members of CatalogRow; the type_identity argument carries no data and
// merely selects the overload. The table is static, so it is built on first use and the returned
// reference stays valid. The country is also read from "country_code".
inline const json::Record<CatalogRow>& json_record(std::type_identity<CatalogRow>) {
  using json::field;
  static const json::Record<CatalogRow> r{"CatalogRow",
                                          {
                                              field<&CatalogRow::dataset>("dataset"),
                                              field<&CatalogRow::symbol>("symbol"),
                                              field<&CatalogRow::name>("name"),
                                              field<&CatalogRow::currency>("currency"),
                                              field<&CatalogRow::country>("country").alias("country_code"),
                                              field<&CatalogRow::country_name>("country_name"),
                                              field<&CatalogRow::exchange>("exchange"),
                                              field<&CatalogRow::category>("category"),
                                              field<&CatalogRow::unit>("unit"),
                                              field<&CatalogRow::frequency>("frequency"),
                                              field<&CatalogRow::source>("source"),
                                              field<&CatalogRow::last_tick>("last_tick"),
                                          }};
  return r;
}

// The aliases let differently named candle tables fill one row type: a close may arrive as
// "close", "close_price" or "premium_close". Prices and volume go through WireDecimalCodec, so
// they may be strings or numbers. Volume alone is marked defaulted, for rows that do not carry
// one.
inline const json::Record<CandleRow>& json_record(std::type_identity<CandleRow>) {
  using json::field;
  static const json::Record<CandleRow> r{
      "CandleRow",
      {
          field<&CandleRow::timestamp>("timestamp").alias("date").alias("datetime").alias("ts"),
          field<&CandleRow::open, WireDecimalCodec>("open").alias("open_price").alias("premium_open"),
          field<&CandleRow::high, WireDecimalCodec>("high").alias("high_price").alias("premium_high"),
          field<&CandleRow::low, WireDecimalCodec>("low").alias("low_price").alias("premium_low"),
          field<&CandleRow::close, WireDecimalCodec>("close").alias("close_price").alias("premium_close"),
          field<&CandleRow::volume, WireDecimalCodec>("volume", json::defaulted).alias("contract_volume"),
      }};
  return r;
}

// The short row of the stream's symbol list, which the catalogue exchange reads.
inline const json::Record<WebSocketCatalogRow>& json_record(std::type_identity<WebSocketCatalogRow>) {
  using json::field;
  static const json::Record<WebSocketCatalogRow> r{"WebSocketCatalogRow",
                                                   {
                                                       field<&WebSocketCatalogRow::symbol>("symbol"),
                                                       field<&WebSocketCatalogRow::name>("name"),
                                                       field<&WebSocketCatalogRow::category>("category"),
                                                   }};
  return r;
}

namespace {

// Reads one row through its json_record table and turns a JSON error into a WireError with the
// same text. A different Row type needs its own json_record overload.
template <class Row>
std::expected<Row, WireError> read_row(const json::Value& value) {
  // Strings, numbers, booleans and null are turned away here with a plain message; objects and
  // arrays are left to the record reader.
  if (!value.is_object() && !value.is_array()) return std::unexpected(WireError{"a row is neither an object nor an array"});
  auto row = json::read<Row>(value);
  if (!row) return std::unexpected(WireError{row.error().text()});
  return std::move(*row);
}

// All or nothing: the first unreadable row returns its error and the rows read so far are
// discarded. An empty array is valid and gives an empty list.
template <class Row>
std::expected<std::vector<Row>, WireError> read_rows(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(WireError{"the rows are not an array"});
  std::vector<Row> out;
  const auto& items = value.as_array();
  // The final size is known up front, so the rows are not moved around while the list grows.
  out.reserve(items.size());
  for (const auto& item : items) {
    auto row = read_row<Row>(item);
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

// The public readers name their row type here, which lets the templates stay private to this unit.
std::expected<CatalogRow, WireError> read_catalog_row(const json::Value& value) { return read_row<CatalogRow>(value); }
std::expected<CandleRow, WireError> read_candle_row(const json::Value& value) { return read_row<CandleRow>(value); }
std::expected<WebSocketCatalogRow, WireError> read_websocket_catalog_row(const json::Value& value) {
  return read_row<WebSocketCatalogRow>(value);
}

std::expected<std::vector<CatalogRow>, WireError> read_catalog_rows(const json::Value& value) {
  return read_rows<CatalogRow>(value);
}
std::expected<std::vector<CandleRow>, WireError> read_candle_rows(const json::Value& value) {
  return read_rows<CandleRow>(value);
}
// The catalogue exchange reports any error from here as MalformedResponse, so the detailed text
// does not travel further on that path.
std::expected<std::vector<WebSocketCatalogRow>, WireError> read_websocket_catalog_rows(const json::Value& value) {
  return read_rows<WebSocketCatalogRow>(value);
}

// Asks the same table the row reader uses, so a field or alias added there is known here without a
// second list.
std::optional<std::size_t> catalog_row_field_id(std::string_view key) noexcept {
  return json::record_of<CatalogRow>().field_id(key);
}

// The counterpart of WireDecimalCodec for a value that is already parsed: strings and numbers are
// accepted, everything else is "not a decimal". Unlike row_decimal, it does not trim the string
// itself, and it reports an error where that one returns an empty optional.
std::expected<Decimal, WireError> read_wire_decimal(const json::Value& value) {
  // Only a view into value, which must stay alive until the parse below is done.
  std::string_view text;
  if (value.is_string()) {
    text = value.as_string();
  } else if (value.is_number()) {
    text = value.number_text();
  } else {
    return std::unexpected(WireError{"not a decimal"});
  }
  auto d = domain::parse_decimal(text);
  if (!d) return std::unexpected(WireError{"invalid decimal value"});
  return *d;
}

}  // namespace kova::provider::lse
