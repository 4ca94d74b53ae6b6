// Quote-summary value readers.
#include "kova/provider/yfinance/summary_values.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kova/domain/values.hpp"
#include "kova/json/number.hpp"
#include "request.hpp"

namespace kova::provider::yfinance::profile {

using kova::json::Value;

// Walks a parsed quote summary by key path and turns what it finds into text, decimals, dates,
// months and counts, with absence or bad data reported as null or an empty optional. The path
// readers start with at_path, which gives the root itself for an empty path. Dates and counts go
// through read_decimal, so they accept a bare number, numeric text or an object holding "raw".
// Pointers handed back point into the caller's document, which must outlive them.
const Value* at_path(const Value& root, KeyPath path) {
  const Value* at = &root;
  for (const auto key : path) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

const kova::json::Array* list_at(const Value& root, KeyPath path) {
  const Value* at = at_path(root, path);
  return at && at->is_array() ? &at->as_array() : nullptr;
}

std::optional<std::string> read_text(const Value& root, KeyPath path) {
  const Value* at = at_path(root, path);
  if (!at) return std::nullopt;
  // A wrapped value gives its display text from "fmt", whereas read_decimal takes "raw" from such
  // an object. A bare number gives no text.
  if (at->is_object()) at = at->find("fmt");
  if (!at || !at->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_space(at->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<kova::Decimal> parse_decimal_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = domain::parse_decimal(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<kova::Decimal> read_decimal(const Value& value) {
  const Value* at = &value;
  if (at->is_object()) {
    at = at->find("raw");
    if (!at) return std::nullopt;
  }
  if (at->is_number()) {
    // The digits are parsed as written first, so nothing is rounded through a double; floating
    // point is the fallback for number text the decimal parser refuses.
    if (auto exact = parse_decimal_text(at->number_text())) return exact;
    return domain::decimal_from_f64(kova::json::parse_double(at->number_text()));
  }
  if (at->is_string()) return parse_decimal_text(trim_space(at->as_string()));
  return std::nullopt;
}

std::optional<kova::Decimal> read_decimal_at(const Value& root, KeyPath path) {
  const Value* at = at_path(root, path);
  if (!at || at->is_null()) return std::nullopt;
  return read_decimal(*at);
}

namespace {

std::optional<std::chrono::year_month_day> epoch_day(const Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  const auto seconds = read_decimal(*value);
  if (!seconds) return std::nullopt;
  // Fractions are cut, and the test below also drops zero and negative seconds: 0 gives no date,
  // 86400 gives 1970-01-02.
  const auto whole = seconds->trunc().to_i64();
  // Far beyond the dates the calendar holds: none.
  if (!whole || *whole < 1 || *whole > std::int64_t{10'000'000} * 86'400) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{*whole}})};
  if (!day.ok()) return std::nullopt;
  return day;
}

}  // namespace

std::optional<std::string> epoch_date_of(const Value* value) {
  const auto day = epoch_day(value);
  if (!day) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day->year()), static_cast<unsigned>(day->month()),
                     static_cast<unsigned>(day->day()));
}

std::optional<std::string> read_epoch_date(const Value& root, KeyPath path) { return epoch_date_of(at_path(root, path)); }

std::optional<std::uint8_t> read_epoch_month(const Value& root, KeyPath path) {
  const auto day = epoch_day(at_path(root, path));
  if (!day) return std::nullopt;
  return static_cast<std::uint8_t>(static_cast<unsigned>(day->month()));
}

std::optional<std::uint32_t> read_count(const Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  const auto decimal = read_decimal(*value);
  if (!decimal) return std::nullopt;
  const auto whole = decimal->trunc().to_i64();
  // Out-of-range counts are refused, not wrapped: 4294967295 is kept and 4294967296 gives none.
  // The fraction is already cut, so 2.9 counts as 2.
  if (!whole || *whole < 0 || *whole > 4'294'967'295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*whole);
}

}  // namespace kova::provider::yfinance::profile
