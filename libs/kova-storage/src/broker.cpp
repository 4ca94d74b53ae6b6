// Broker links, the selected link and the Interactive Brokers contract cache.
#include "kova/storage/broker.hpp"

#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage::broker {

namespace {

// Stores broker links, the one selected link and resolved Interactive Brokers contracts, each call
// running its SQL on the connection lent by store.with_connection. Links are keyed by broker_id
// and mode. save_link writes the endpoint and observed state, while arm_link and disarm_link write
// the arming, which a later save_link keeps or drops depending on the endpoint. The selection
// lives in a single row, whose absence and whose NULLs mean different things to load_selection.
// Contracts are written by contract_id but looked up by symbol, security type, currency and age.
// SQLite failures come back as StorageError.
BrokerLinkRow link_from_row(Row& row) {
  BrokerLinkRow link;
  // The numbers are positions in the SELECT of list_links, so the column list and these reads must
  // change together. Columns declared NOT NULL are read with text. The nullable ones need the
  // optional readers, since a NULL read by text is recorded as a failure of the row.
  link.broker_id = row.text(0);
  link.mode = row.text(1);
  link.host = row.optional_text(2);
  link.address = row.optional_text(3);
  link.port = row.optional_integer(4);
  link.client_id = row.optional_integer(5);
  link.account_id = row.optional_text(6);
  link.state = row.text(7);
  link.message = row.optional_text(8);
  link.armed_account_id = row.optional_text(9);
  link.armed_at = row.optional_text(10);
  link.observed_at = row.optional_text(11);
  return link;
}

// The arming is kept only while the endpoint is the same; IS makes two NULLs equal.
constexpr std::string_view keep_arming_when_same_endpoint =
    "CASE WHEN broker_links.host IS excluded.host AND broker_links.address IS excluded.address "
    "AND broker_links.port IS excluded.port AND broker_links.client_id IS excluded.client_id ";

}  // namespace

// The order is that of the stored words, so for one broker "live" comes before "paper". A table
// without rows gives an empty vector, not an error.
std::expected<std::vector<BrokerLinkRow>, StorageError> list_links(Store& store) {
  return store.with_connection([](Connection& c) {
    return c.query_all(
        "SELECT broker_id, mode, host, address, port, client_id, account_id, state, message, armed_account_id, "
        "armed_at, observed_at FROM broker_links ORDER BY broker_id, mode",
        {}, link_from_row);
  });
}

// Inserts the link or overwrites the one with the same broker_id and mode. The armed fields of the
// given row are not written: a new row starts with both NULL, and arm_link is the way to set them.
// For example, an armed link saved again with port 5000 unchanged stays armed, while saving it
// with port 5001 sets armed_account_id and armed_at to NULL.
std::expected<void, StorageError> save_link(Store& store, const BrokerLinkRow& link) {
  // Kept in a local because the parameter list refers to its characters, which must stay alive
  // until the statement has run.
  const std::string updated_at = now_text();
  // Built once, on the first call, since the text does not depend on the link. SQLite works out
  // the right-hand sides of SET from the row as it was before the update, so the comparison still
  // sees the old endpoint although host and port are assigned earlier in the list. Both armed
  // columns use the same condition, so they are kept or dropped together.
  static const std::string sql =
      "INSERT INTO broker_links(broker_id, mode, host, address, port, client_id, account_id, state, message, "
      "observed_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(broker_id, mode) DO UPDATE SET host=excluded.host, address=excluded.address, "
      "port=excluded.port, client_id=excluded.client_id, account_id=excluded.account_id, state=excluded.state, "
      "message=excluded.message, observed_at=excluded.observed_at, updated_at=excluded.updated_at, "
      "armed_account_id=" + std::string(keep_arming_when_same_endpoint) +
      "THEN broker_links.armed_account_id ELSE NULL END, "
      "armed_at=" + std::string(keep_arming_when_same_endpoint) + "THEN broker_links.armed_at ELSE NULL END";
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto done = c.execute(sql, {link.broker_id, link.mode, link.host, link.address, link.port, link.client_id,
                                link.account_id, link.state, link.message, link.observed_at, updated_at});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

// Returns false when no link with this broker_id and mode exists; nothing is inserted then. The
// two form the primary key, so the update touches one row or none.
std::expected<bool, StorageError> arm_link(Store& store, std::string_view broker_id, std::string_view mode,
                                           std::string_view armed_account_id, std::string_view armed_at) {
  return store.with_connection([&](Connection& c) -> std::expected<bool, StorageError> {
    auto changed = c.execute(
        "UPDATE broker_links SET armed_account_id = ?3, armed_at = ?4 WHERE broker_id = ?1 AND mode = ?2",
        {broker_id, mode, armed_account_id, armed_at});
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The count is of matched rows, so arming again with the same values still gives true.
    return *changed == 1;
  });
}

// A link that is missing or not armed is no error: the statement then changes nothing that matters
// and the call succeeds. Callers that need to know whether the link exists do not learn it here.
std::expected<void, StorageError> disarm_link(Store& store, std::string_view broker_id, std::string_view mode) {
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto done = c.execute(
        "UPDATE broker_links SET armed_account_id = NULL, armed_at = NULL WHERE broker_id = ?1 AND mode = ?2",
        {broker_id, mode});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

// Removes the arming along with the link, as both are in one row. A link saved again later under
// the same key therefore starts unarmed. Deleting a missing link succeeds. The row in
// broker_selection is not touched.
std::expected<void, StorageError> delete_link(Store& store, std::string_view broker_id, std::string_view mode) {
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto done = c.execute("DELETE FROM broker_links WHERE broker_id = ?1 AND mode = ?2", {broker_id, mode});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

// Tells three cases apart: no row gives NeverSet, a row with NULLs gives Cleared, and a row with
// both words gives Chosen.
std::expected<StoredBrokerSelection, StorageError> load_selection(Store& store) {
  return store.with_connection([](Connection& c) -> std::expected<StoredBrokerSelection, StorageError> {
    auto row = c.query_optional("SELECT broker_id, mode FROM broker_selection WHERE id = 1", {}, [](Row& r) {
      return std::pair(r.optional_text(0), r.optional_text(1));
    });
    // Two layers are unwrapped in turn: the outer one says whether the query worked, the inner one
    // whether there was a row. Testing them in the other order would read a value that is not
    // there.
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return NeverSet{};
    auto& [broker_id, mode] = **row;
    // The table's CHECK lets broker_id and mode be NULL only together, so this test does not hide
    // a half-filled selection.
    if (!broker_id || !mode) return Cleared{};
    return Chosen{std::move(*broker_id), std::move(*mode)};
  });
}

// The id is fixed at 1, which the table's CHECK also demands, so choosing again overwrites the
// earlier choice instead of adding a row. Nothing here checks that a link for the pair exists.
std::expected<void, StorageError> save_selection(Store& store, std::string_view broker_id, std::string_view mode,
                                                 std::string_view selected_at) {
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto done = c.execute(
        "INSERT INTO broker_selection(id, broker_id, mode, selected_at) VALUES (1, ?1, ?2, ?3) "
        "ON CONFLICT(id) DO UPDATE SET broker_id = excluded.broker_id, mode = excluded.mode, "
        "selected_at = excluded.selected_at",
        {broker_id, mode, selected_at});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

// Writes a row of NULLs instead of deleting the row. With a DELETE, load_selection would answer
// NeverSet and the fact that the selection was cleared would be lost.
std::expected<void, StorageError> clear_selection(Store& store, std::string_view selected_at) {
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto done = c.execute(
        "INSERT INTO broker_selection(id, broker_id, mode, selected_at) VALUES (1, NULL, NULL, ?1) "
        "ON CONFLICT(id) DO UPDATE SET broker_id = NULL, mode = NULL, selected_at = excluded.selected_at",
        {selected_at});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

}  // namespace kova::storage::broker

namespace kova::storage::ibkr_contracts {

namespace {

// The fields are filled by position, so the SELECT of find_contract, this list and the members of
// IbkrContractRow must keep one order. Swapping two text columns would compile and read without a
// failure.
IbkrContractRow contract_from_row(Row& row) {
  return IbkrContractRow{row.integer(0), row.text(1), row.text(2), row.text(3),
                         row.text(4),    row.text(5), row.text(6), row.text(7)};
}

}  // namespace

// Gives the most recently resolved match, or an empty optional when none is recent enough. The
// bound is inclusive: a contract resolved exactly at oldest_resolved_at still counts. Several
// contract_ids may share symbol, security type and currency, hence the ordering and the limit of
// one row.
std::expected<std::optional<IbkrContractRow>, StorageError> find_contract(Store& store, std::string_view symbol,
                                                                          std::string_view security_type,
                                                                          std::string_view currency,
                                                                          std::string_view oldest_resolved_at) {
  // Resolution times and the bound compare as text, so both are kept in the store's form.
  const std::string bound = normal_time_text(oldest_resolved_at);
  return store.with_connection([&](Connection& c) {
    return c.query_optional(
        "SELECT contract_id, symbol, local_symbol, security_type, exchange, currency, multiplier, resolved_at "
        "FROM ibkr_contracts WHERE symbol = ?1 AND security_type = ?2 AND currency = ?3 AND resolved_at >= ?4 "
        "ORDER BY resolved_at DESC LIMIT 1",
        {symbol, security_type, currency, bound}, contract_from_row);
  });
}

// Saving a known contract_id replaces its other columns, resolved_at included, which makes the
// entry count as fresh for find_contract again. The time is taken as given, so an older
// resolved_at also replaces a newer one.
std::expected<void, StorageError> save_contract(Store& store, const IbkrContractRow& contract) {
  const std::string resolved_at = normal_time_text(contract.resolved_at);
  return store.with_connection([&](Connection& c) -> std::expected<void, StorageError> {
    auto done = c.execute(
        "INSERT INTO ibkr_contracts(contract_id, symbol, local_symbol, security_type, exchange, currency, "
        "multiplier, resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(contract_id) DO UPDATE SET "
        "symbol=excluded.symbol, local_symbol=excluded.local_symbol, security_type=excluded.security_type, "
        "exchange=excluded.exchange, currency=excluded.currency, multiplier=excluded.multiplier, "
        "resolved_at=excluded.resolved_at",
        {contract.contract_id, contract.symbol, contract.local_symbol, contract.security_type, contract.exchange,
         contract.currency, contract.multiplier, resolved_at});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

}  // namespace kova::storage::ibkr_contracts
