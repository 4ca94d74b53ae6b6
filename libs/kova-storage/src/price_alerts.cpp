// Price alert rules and firings.
#include "kova/storage/price_alerts.hpp"

#include "kova/domain/values.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"
#include "text_checks.hpp"

namespace kova::storage::price_alerts {

namespace {

using kova::domain::AlertOperator;
using kova::domain::AlertParameter;

// The limits count bytes, not characters. Rule text is measured as received, blanks included,
// while event text is measured after trimming.
constexpr std::size_t max_rule_text_bytes = 200;
constexpr std::size_t max_event_text_bytes = 4000;

// Id, symbol and provider symbol must hold more than blanks; the display name may be blank and is
// only bounded in length. The test runs before save_alert takes the connection, so a refused rule
// costs no query.
bool rule_is_valid(const kova::domain::SavePriceAlertInput& input) {
  if (is_blank(input.id) || is_blank(input.instrument.symbol) || is_blank(input.provider_symbol)) return false;
  for (std::string_view text : {std::string_view(input.id), std::string_view(input.instrument.symbol),
                                std::string_view(input.instrument.display_name), std::string_view(input.provider_symbol)}) {
    if (text.size() > max_rule_text_bytes) return false;
  }
  if (input.instrument.exchange && input.instrument.exchange->size() > max_rule_text_bytes) return false;
  if (input.provider_dataset && input.provider_dataset->size() > max_rule_text_bytes) return false;
  return true;
}

// The length and control character tests look at the trimmed alert id and symbol, so blanks around
// them do not use up the limit.
bool event_is_valid(const PriceAlertEventDraft& event) {
  if (is_blank(event.alert_id) || is_blank(event.symbol) || is_blank(event.fired_at)) return false;
  for (std::string_view text : {std::string_view(event.alert_id), std::string_view(event.symbol)}) {
    const auto trimmed = kova::text::trim(text);
    if (trimmed.size() > max_event_text_bytes || has_control_char(trimmed)) return false;
  }
  return true;
}


// A text column that must pass a domain rule; the rule's result is what the row holds.
std::string checked_column(Row& row, int column,
                           std::expected<std::string, kova::domain::DomainError> (*rule)(std::string_view)) {
  // The text gets a name because the rule takes a view of it, which must stay valid during the
  // call. A row that has already failed is left at once, so an earlier error is not replaced by a
  // complaint about the text read after it.
  const std::string text = row.text(column);
  if (row.failed()) return {};
  auto checked = rule(text);
  if (!checked) {
    row.fail(column, "text", kova::domain::fmt_domain_error(checked.error()));
    return {};
  }
  return std::move(*checked);
}

// Column numbers follow the SELECT list of list_alerts, from id at 0 to created_at at 15; a column
// added or moved there must be matched here. A broken domain rule is noted on the row by
// checked_column, which hands back an empty string, so there is no early exit.
PriceAlert alert_from_row(Row& row) {
  PriceAlert alert;
  alert.id = row.text(0);
  alert.instrument.id = checked_column(row, 1, kova::domain::parse_instrument_id);
  alert.instrument.symbol = row.text(2);
  alert.instrument.display_name = row.text(3);
  alert.instrument.asset_class = parse_asset_class_column(row, 4);
  alert.instrument.currency = checked_column(row, 5, kova::domain::parse_currency_code);
  alert.instrument.exchange = row.optional_text(6);
  alert.instrument.contract_multiplier = parse_decimal_column(row, 7);
  alert.provider_symbol = row.text(8);
  alert.provider_dataset = row.optional_text(9);
  alert.parameter = parse_enum_column<AlertParameter>(row, 10);
  alert.op = parse_enum_column<AlertOperator>(row, 11);
  alert.threshold = parse_decimal_column(row, 12);
  alert.armed = row.flag(13);
  alert.enabled = row.flag(14);
  alert.created_at = row.text(15);
  return alert;
}

// Column numbers follow the SELECT list of list_events. Operator and threshold come from the
// firing row itself, so a later change of the rule through save_alert does not alter what a past
// firing shows.
PriceAlertEventRow event_from_row(Row& row) {
  PriceAlertEventRow event;
  event.id = row.integer(0);
  event.alert_id = row.text(1);
  event.symbol = row.text(2);
  event.parameter = parse_enum_column<AlertParameter>(row, 3);
  event.op = parse_enum_column<AlertOperator>(row, 4);
  event.threshold = parse_decimal_column(row, 5);
  event.value = parse_decimal_column(row, 6);
  event.fired_at = row.text(7);
  return event;
}

}  // namespace

std::expected<void, StorageError> save_alert(Store& store, const kova::domain::SavePriceAlertInput& input) {
  if (!rule_is_valid(input)) return std::unexpected(StorageError(StorageErrorKind::InvalidPriceAlert));
  const std::string created_at = now_text();
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    // The count and the write run under one hold of the lock: nothing comes between them.
    auto others = c.query_one("SELECT COUNT(*) FROM price_alerts WHERE id <> ?1", {input.id},
                              [](Row& row) { return row.integer(0); });
    if (!others) return std::unexpected(std::move(others.error()));
    // The rule being saved is left out of the count, so an existing rule can still be edited when
    // the table is full. With a limit of 3 and 3 rules stored, editing one counts 2 others and
    // passes, while a new id counts 3 and is refused.
    if (*others >= max_alerts) return std::unexpected(StorageError(StorageErrorKind::TooManyPriceAlerts));
    const auto& instrument = input.instrument;
    // Armed is written as the literal 1, which is why enabled is parameter 14 and created_at 15.
    // On a known id the update sets armed back to 1, so saving re-arms a rule that set_armed had
    // disarmed. It leaves created_at out, so the rule keeps its first creation time and its place
    // in list_alerts.
    auto written = c.execute(
        "INSERT INTO price_alerts(id, instrument_id, symbol, display_name, asset_class, currency, exchange, "
        "contract_multiplier, provider_symbol, provider_dataset, parameter, operator, threshold, armed, enabled, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14, ?15) "
        "ON CONFLICT(id) DO UPDATE SET instrument_id=excluded.instrument_id, symbol=excluded.symbol, "
        "display_name=excluded.display_name, asset_class=excluded.asset_class, currency=excluded.currency, "
        "exchange=excluded.exchange, contract_multiplier=excluded.contract_multiplier, "
        "provider_symbol=excluded.provider_symbol, provider_dataset=excluded.provider_dataset, "
        "parameter=excluded.parameter, operator=excluded.operator, threshold=excluded.threshold, armed=1, "
        "enabled=excluded.enabled",
        {input.id, instrument.id, instrument.symbol, instrument.display_name,
         kova::domain::to_camel(instrument.asset_class), instrument.currency, instrument.exchange,
         decimal_text(instrument.contract_multiplier), input.provider_symbol, input.provider_dataset,
         kova::domain::to_camel(input.parameter), kova::domain::to_camel(input.op),
         decimal_text(input.threshold), input.enabled, created_at});
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  });
}

std::expected<std::vector<PriceAlert>, StorageError> list_alerts(Store& store) {
  return store.with_connection([](Connection& c) {
    return c.query_all(
        "SELECT id, instrument_id, symbol, display_name, asset_class, currency, exchange, contract_multiplier, "
        "provider_symbol, provider_dataset, parameter, operator, threshold, armed, enabled, created_at "
        "FROM price_alerts ORDER BY created_at DESC, id ASC",
        {}, alert_from_row);
  });
}

// An unknown id is not an error: the statement changes no row and the result is false.
std::expected<bool, StorageError> delete_alert(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& c) -> std::expected<bool, StorageError> {
    auto changed = c.execute("DELETE FROM price_alerts WHERE id = ?1", {id});
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
  });
}

// Touches the armed flag alone, so enabled and the rest of the rule stay as saved. False means
// that no row matched the id.
std::expected<bool, StorageError> set_armed(Store& store, std::string_view id, bool armed) {
  return store.with_connection([&](Connection& c) -> std::expected<bool, StorageError> {
    auto changed = c.execute("UPDATE price_alerts SET armed = ?2 WHERE id = ?1", {id, armed});
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
  });
}

std::expected<std::vector<PriceAlertEventRow>, StorageError> list_events(Store& store) {
  return store.with_connection([](Connection& c) {
    return c.query_all(
        "SELECT id, alert_id, symbol, parameter, operator, threshold, value, fired_at FROM price_alert_events "
        "ORDER BY fired_at DESC, id DESC",
        {}, event_from_row);
  });
}

std::expected<void, StorageError> record_event(Store& store, const PriceAlertEventDraft& event) {
  if (!event_is_valid(event)) return std::unexpected(StorageError(StorageErrorKind::InvalidPriceAlert));
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto inserted = c.execute(
        "INSERT INTO price_alert_events(alert_id, symbol, parameter, operator, threshold, value, fired_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {event.alert_id, event.symbol, kova::domain::to_camel(event.parameter),
         kova::domain::to_camel(event.op), decimal_text(event.threshold), decimal_text(event.value),
         event.fired_at});
    // An insert error returns before the trim, so a firing that could not be stored does not push
    // out an older one. With a limit of 3 and ids 1 to 4 after the insert, the subquery picks 4, 3
    // and 2, and row 1 goes; with fewer rows than the limit it picks them all and nothing is
    // deleted.
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Keep the newest firings by row id, whatever their fired_at.
    auto trimmed = c.execute(
        "DELETE FROM price_alert_events WHERE id NOT IN (SELECT id FROM price_alert_events ORDER BY id DESC LIMIT ?1)",
        {kept_events});
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    return {};
  });
}

}  // namespace kova::storage::price_alerts
