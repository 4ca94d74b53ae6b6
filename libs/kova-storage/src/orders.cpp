// Order submission claims and the broker order blotter.
#include "kova/storage/orders.hpp"

#include <algorithm>

#include "kova/log/log.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"
#include "row_values.hpp"
#include "store_clock.hpp"
#include "text_rules.hpp"

namespace kova::storage::orders {

namespace {
// Keeps two tables behind the Store's connection: order_submissions, with one row per client
// reference, and broker_orders, an event log cut back to its newest rows after each insert. A
// submission starts in claim_submission, can be given its API order id by record_api_order_id, and
// has its outcome written by settle_submission; open_submissions lists the rows still 'claimed' or
// 'unknown'. Events pass valid_event before they are written, and recent_broker_orders reads them
// back newest first. The row readers work by column position, so each one is tied to the column
// order of its SELECT.
constexpr auto invalid = StorageErrorKind::InvalidPaperOrder;
// Compared with std::string::size(), so this counts bytes, not characters: 200 bytes hold only 100
// two-byte characters.
constexpr std::size_t max_id_bytes = 200;
constexpr std::size_t max_detail_bytes = 4000;

// The order is a contract with submission_from_row, which reads positions 0 to 15. A column added
// in the middle shifts every later index; one added at the end leaves the existing indexes right.
constexpr std::string_view submission_columns =
    "client_ref, broker_id, mode, account_id, state, perm_id, api_order_id, client_id, conid, symbol, "
    "signed_quantity, order_type, limit_price, message, submitted_at, settled_at";

// Quantity and limit price stay as the stored text here, while the blotter's reader parses its own
// into decimals.
OrderSubmissionRow submission_from_row(Row& row) {
  OrderSubmissionRow r;
  r.client_ref = row.text(0);
  r.broker_id = row.text(1);
  r.mode = row.text(2);
  r.account_id = row.text(3);
  r.state = row.text(4);
  r.perm_id = row.optional_integer(5);
  r.api_order_id = row.optional_integer(6);
  r.client_id = row.optional_integer(7);
  r.conid = row.optional_integer(8);
  r.symbol = row.text(9);
  r.signed_quantity = row.text(10);
  r.order_type = row.text(11);
  r.limit_price = row.optional_text(12);
  r.message = row.optional_text(13);
  r.submitted_at = row.text(14);
  r.settled_at = row.optional_text(15);
  return r;
}

// The blotter's words: an unknown one fails the row as an unreadable order code.
template <kova::domain::RegisteredEnum E>
E order_code_column(Row& row, int column) {
  const std::string word = row.text(column);
  // When the text itself could not be read, that first reason is kept instead of being replaced by
  // a complaint about the word. The E{} returned is a placeholder that means nothing until the row
  // is known not to have failed.
  if (row.failed()) return E{};
  if (auto value = kova::domain::from_camel<E>(word)) return *value;
  row.fail(column, "text", "unreadable order code " + word);
  return E{};
}

// NULL means no value was recorded and is not a failure. Text that is present goes to the strict
// parser, so a damaged price is not mistaken for a missing one.
std::optional<kova::Decimal> optional_decimal_column(Row& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return parse_decimal_column(row, column);
}

// The write side of optional_decimal_column: an absent price stays absent and is not turned into
// 0.
std::optional<std::string> optional_decimal_text(const std::optional<kova::Decimal>& value) {
  if (!value) return std::nullopt;
  return decimal_text(*value);
}

// The indexes follow the SELECT in recent_broker_orders. Reading carries on past a bad column, so
// the result may hold placeholders; the caller has to ask the row for a failure before keeping it.
BlotterEventRow broker_order_from_row(Row& row) {
  BlotterEventRow r;
  r.id = row.integer(0);
  r.client_order_id = row.text(1);
  r.broker_order_id = row.optional_text(2);
  r.event = order_code_column<BlotterEventKind>(row, 3);
  r.symbol = row.text(4);
  r.quantity = parse_decimal_column(row, 5);
  r.order_type = order_code_column<OrderKind>(row, 6);
  r.time_in_force = order_code_column<OrderTif>(row, 7);
  r.limit_price = optional_decimal_column(row, 8);
  r.fill_quantity = optional_decimal_column(row, 9);
  r.fill_price = optional_decimal_column(row, 10);
  r.detail = row.text(11);
  r.recorded_at = row.text(12);
  return r;
}

// Looks at the texts and the timestamp only; it does not judge the quantity or the prices. A
// missing broker order id and an empty detail both pass.
bool valid_event(const BlotterEventDraft& draft) {
  if (text::is_blank(draft.client_order_id) || text::is_blank(draft.symbol)) return false;
  if (!clock::is_rfc3339(draft.recorded_at)) return false;
  // The limits are inclusive: an id of 200 bytes passes and one of 201 is refused.
  if (draft.client_order_id.size() > max_id_bytes || draft.symbol.size() > max_id_bytes) return false;
  if (draft.broker_order_id && draft.broker_order_id->size() > max_id_bytes) return false;
  return draft.detail.size() <= max_detail_bytes;
}
}  // namespace

// An empty optional means this call made the claim; a row means the reference was claimed before,
// and shows how that submission stands. For example, the first call with reference A1 inserts it
// and returns nothing, while a second call with A1 changes nothing and returns the stored row.
std::expected<std::optional<OrderSubmissionRow>, StorageError> claim_submission(Store& store,
                                                                               const OrderSubmissionClaim& claim) {
  return store.with_connection([&](Connection& db) -> std::expected<std::optional<OrderSubmissionRow>, StorageError> {
    // Testing for an earlier claim and making the new one are a single statement, so two callers
    // cannot both find the reference free. A conflict shows up as zero changed rows, not as an
    // error.
    auto inserted = db.execute(
        "INSERT OR IGNORE INTO order_submissions(client_ref, broker_id, mode, account_id, state, symbol, "
        "signed_quantity, order_type, limit_price, submitted_at) VALUES (?1, ?2, ?3, ?4, 'claimed', ?5, ?6, ?7, ?8, ?9)",
        {claim.client_ref, claim.broker_id, claim.mode, claim.account_id, claim.symbol, claim.signed_quantity,
         claim.order_type, claim.limit_price, claim.submitted_at});
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted == 1) return std::optional<OrderSubmissionRow>{};
    // Ignored: the reference is already claimed (or another constraint refused the row, in
    // which case the read finds nothing and fails).
    auto stored = db.query_one(std::string("SELECT ") + std::string(submission_columns) +
                                   " FROM order_submissions WHERE client_ref = ?1",
                               {claim.client_ref}, submission_from_row);
    if (!stored) return std::unexpected(stored.error());
    return std::optional<OrderSubmissionRow>(std::move(*stored));
  });
}

// An id missing from the settlement keeps the stored one through COALESCE: if api_order_id 7 was
// recorded earlier and the settlement has none, 7 stays. The message and settled_at have no such
// fallback and are overwritten each time.
std::expected<void, StorageError> settle_submission(Store& store, std::string_view client_ref,
                                                    const OrderSubmissionSettlement& settlement) {
  // A settlement cannot put a row back to 'claimed', the state claim_submission gives it.
  // 'unknown' is accepted, and such a row still counts as open.
  if (settlement.state == "claimed") return refuse(invalid);
  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    auto updated = db.execute(
        "UPDATE order_submissions SET state = ?2, perm_id = COALESCE(?3, perm_id), "
        "api_order_id = COALESCE(?4, api_order_id), client_id = COALESCE(?5, client_id), "
        "conid = COALESCE(?6, conid), message = ?7, settled_at = ?8 WHERE client_ref = ?1",
        {client_ref, settlement.state, settlement.perm_id, settlement.api_order_id, settlement.client_id,
         settlement.conid, settlement.message, settlement.settled_at});
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
}

// Needs the claim to exist, since it only updates. Both ids are replaced outright, and the state
// is left alone, so the submission stays open until it is settled.
std::expected<void, StorageError> record_api_order_id(Store& store, std::string_view client_ref,
                                                      std::int64_t api_order_id, std::int64_t client_id) {
  return store.with_connection([&](Connection& db) -> std::expected<void, StorageError> {
    auto updated = db.execute("UPDATE order_submissions SET api_order_id = ?2, client_id = ?3 WHERE client_ref = ?1",
                              {client_ref, api_order_id, client_id});
    if (!updated) return std::unexpected(updated.error());
    // No row matched, so nothing was claimed under this reference; without this test the ids would
    // be lost while the caller saw success.
    if (*updated == 0) return refuse(invalid);
    return {};
  });
}

// Returns the submissions of one account at one broker whose outcome is not settled, oldest first.
std::expected<std::vector<OrderSubmissionRow>, StorageError> open_submissions(Store& store, std::string_view broker_id,
                                                                              std::string_view account_id) {
  const std::string sql = std::string("SELECT ") + std::string(submission_columns) +
                          " FROM order_submissions WHERE state IN ('claimed', 'unknown') AND broker_id = ?1 "
                          "AND account_id = ?2 ORDER BY submitted_at ASC";
  return store.with_connection(
      [&](Connection& db) { return db.query_all(sql, {broker_id, account_id}, submission_from_row); });
}

// MAX without GROUP BY yields exactly one row even when nothing matches, so query_one has a row to
// read and the NULL in it becomes an empty optional. MAX also skips rows without an id: 4, NULL
// and 9 give 9.
std::expected<std::optional<std::int64_t>, StorageError> highest_api_order_id(Store& store, std::string_view broker_id,
                                                                              std::string_view account_id,
                                                                              std::int64_t client_id) {
  return store.with_connection([&](Connection& db) {
    return db.query_one(
        "SELECT MAX(api_order_id) FROM order_submissions WHERE broker_id = ?1 AND account_id = ?2 AND client_id = ?3",
        {broker_id, account_id, client_id}, [](Row& row) { return row.optional_integer(0); });
  });
}

// Inserts the event, then trims the table under the same hold of the connection. If the limit were
// 3 and the ids 1 to 4, OFFSET 3 would pick id 1 and the delete would remove it. With three rows
// or fewer the subquery is NULL, the comparison is never true, and nothing goes.
std::expected<std::int64_t, StorageError> record_broker_order_event(Store& store, const BlotterEventDraft& draft) {
  if (!valid_event(draft)) return refuse(invalid);
  const std::string quantity = decimal_text(draft.quantity);
  const auto limit_price = optional_decimal_text(draft.limit_price);
  const auto fill_quantity = optional_decimal_text(draft.fill_quantity);
  const auto fill_price = optional_decimal_text(draft.fill_price);
  return store.with_connection([&](Connection& db) -> std::expected<std::int64_t, StorageError> {
    auto inserted = db.execute(
        "INSERT INTO broker_orders(client_order_id, broker_order_id, event, symbol, quantity, order_type, "
        "time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        {draft.client_order_id, draft.broker_order_id, kova::domain::to_camel(draft.event), draft.symbol, quantity,
         kova::domain::to_camel(draft.order_type), kova::domain::to_camel(draft.time_in_force), limit_price,
         fill_quantity, fill_price, draft.detail, draft.recorded_at});
    if (!inserted) return std::unexpected(inserted.error());
    // Taken right after the insert, because a later insert on this connection would replace the
    // value.
    const std::int64_t id = db.last_insert_rowid();
    // Everything at or below the first row past the newest `blotter_row_limit`: a walk down the
    // key, where keeping a set of the newest ids and scanning the table against it cost
    // milliseconds on every event of a busy pass.
    auto trimmed = db.execute(
        "DELETE FROM broker_orders WHERE id <= (SELECT id FROM broker_orders ORDER BY id DESC LIMIT 1 OFFSET ?1)",
        {blotter_row_limit});
    if (!trimmed) return std::unexpected(trimmed.error());
    return id;
  });
}

std::expected<std::vector<BlotterEventRow>, StorageError> recent_broker_orders(Store& store, std::uint64_t limit) {
  // The cap is applied while the number is still unsigned. Cast first, the largest uint64 would
  // become -1, which SQLite takes as no limit at all.
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, blotter_row_limit));
  std::vector<BlotterEventRow> rows;
  const Param bound[] = {capped};
  auto read = store.with_connection([&](Connection& db) {
    return db.for_each_row(
        "SELECT id, client_order_id, broker_order_id, event, symbol, quantity, order_type, time_in_force, "
        "limit_price, fill_quantity, fill_price, detail, recorded_at FROM broker_orders ORDER BY id DESC LIMIT ?1",
        bound, [&](Row& row) {
          BlotterEventRow event = broker_order_from_row(row);
          // A row another program or a damaged disk wrote is left out; the others still show.
          if (auto reason = row.take_failure()) {
            kova::log::warn("kova.storage", "broker_order_unreadable", {{"row_id", row.integer(0)}, {"error", *reason}});
          } else {
            rows.push_back(std::move(event));
          }
          return true;
        });
  });
  // An error of the query itself fails the whole call and drops the rows gathered so far, unlike a
  // single unreadable row.
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

}  // namespace kova::storage::orders
