// The vendor's rows as they arrive: catalogue rows, candle rows and the stream's symbol-list
// rows, each described once by a field table that reads the object and the array form.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/json/value.hpp"

namespace kova::provider::lse {

// One instrument (or economic series) of the REST catalogue.
struct CatalogRow {
  std::string dataset;
  std::string symbol;
  std::optional<std::string> name;
  std::optional<std::string> currency;
  std::optional<std::string> country;  // also read from "country_code"
  std::optional<std::string> country_name;
  std::optional<std::string> exchange;
  std::optional<std::string> category;
  std::optional<std::string> unit;
  std::optional<std::string> frequency;
  std::optional<std::string> source;
  std::optional<std::string> last_tick;

  bool operator==(const CatalogRow&) const = default;
};

// One bar of "/candles" or "/options/candles" (the option keys are aliases of the plain ones).
struct CandleRow {
  json::Value timestamp;  // read into a time by parse_bar_time
  Decimal open;
  Decimal high;
  Decimal low;
  Decimal close;
  Decimal volume;  // zero when the row has no volume key
};

// One entry of the price stream's symbol list.
struct WebSocketCatalogRow {
  std::string symbol;
  std::optional<std::string> name;
  std::optional<std::string> category;

  bool operator==(const WebSocketCatalogRow&) const = default;
};

// Why a row or a list was refused, in the JSON reader's words (kept out of logs and answers).
struct WireError {
  std::string reason;
};

// One row from a JSON object (keys matched exactly, unknown keys passed over, two keys of one
// field refused) or from an array holding the fields in declared order.
std::expected<CatalogRow, WireError> read_catalog_row(const json::Value& value);
std::expected<CandleRow, WireError> read_candle_row(const json::Value& value);
std::expected<WebSocketCatalogRow, WireError> read_websocket_catalog_row(const json::Value& value);

// A list: the value must be an array (anything else fails), and the first row that does not
// read fails the whole list; a list is never returned in part.
std::expected<std::vector<CatalogRow>, WireError> read_catalog_rows(const json::Value& value);
std::expected<std::vector<CandleRow>, WireError> read_candle_rows(const json::Value& value);
std::expected<std::vector<WebSocketCatalogRow>, WireError> read_websocket_catalog_rows(const json::Value& value);

// The declared position of the catalogue field a key fills ("country_code" fills "country"),
// or none for a key that is passed over.
std::optional<std::size_t> catalog_row_field_id(std::string_view key) noexcept;

// A vendor number: a JSON string or a JSON number's literal text, read as a plain decimal or
// in scientific notation ("100.50" keeps two places, "1E-7" is 0.0000001).
std::expected<Decimal, WireError> read_wire_decimal(const json::Value& value);

}  // namespace kova::provider::lse
