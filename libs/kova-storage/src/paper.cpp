// The paper account store.
#include "kova/storage/paper.hpp"

#include <algorithm>

#include "kova/decimal/checked.hpp"
#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"
#include "row_values.hpp"
#include "store_clock.hpp"
#include "text_rules.hpp"

namespace kova::storage::paper {

namespace {
// Stores the paper account's single row, its fills, and a record of order progress in which each
// step is linked to the fill it produced. record_fill and record_order_fill both run check_fill
// and then insert_fill, so a manual fill and an order's fill obey the same rules. Fills come back
// through fill_from_row in time order, either as a plain list or split by read_fills into readable
// and unread ones. The account is upserted and read back within one hold of the connection.
constexpr std::size_t max_text_bytes = 200;
constexpr std::size_t max_note_bytes = 4000;

// Positions 0 to 18 are what fill_from_row reads, and both listings share this text. The id has to
// stay first, because read_fills also takes it from column 0 to name a row it could not read.
constexpr std::string_view fill_columns =
    "id, instrument_id, symbol, display_name, asset_class, currency, exchange, contract_multiplier, provider_symbol, "
    "provider_dataset, quantity, price, fees, filled_at, origin, note, broker, broker_mode, broker_account";

// NULL and an unknown word both come back as no value, and an unknown word does not fail the row.
// A fill with a broker word this build does not know therefore still lists, only without its
// broker.
template <kova::domain::RegisteredEnum E>
std::optional<E> lenient_word(Row& row, int column) {
  const std::optional<std::string> word = row.optional_text(column);
  if (!word) return std::nullopt;
  return kova::domain::from_camel<E>(*word);
}

// The write side of lenient_word: no value stays no value instead of becoming some default word.
template <kova::domain::RegisteredEnum E>
std::optional<std::string_view> optional_word(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return kova::domain::to_camel(*value);
}

// Problems are noted on the row, not returned, and the remaining columns are still read. The
// result can therefore mix real values with defaults, and is usable only if the row has not
// failed.
PaperFillRow fill_from_row(Row& row) {
  PaperFillRow r;
  r.id = row.integer(0);
  const std::string instrument_id = row.text(1);
  // The failed() test in the other branch protects the first reason: if the text could not be read
  // at all, parsing what is left would only add a misleading second error.
  if (auto id = kova::domain::parse_instrument_id(instrument_id)) {
    r.instrument.id = std::move(*id);
  } else if (!row.failed()) {
    row.fail(1, "text", kova::domain::to_string(id.error()));
  }
  r.instrument.symbol = row.text(2);
  r.instrument.display_name = row.text(3);
  r.instrument.asset_class = parse_asset_class_column(row, 4);
  const std::string currency = row.text(5);
  if (auto code = kova::domain::parse_currency_code(currency)) {
    r.instrument.currency = std::move(*code);
  } else if (!row.failed()) {
    row.fail(5, "text", kova::domain::to_string(code.error()));
  }
  r.instrument.exchange = row.optional_text(6);
  r.instrument.contract_multiplier = parse_decimal_column(row, 7);
  r.provider_symbol = row.text(8);
  r.provider_dataset = row.optional_text(9);
  r.quantity = parse_decimal_column(row, 10);
  r.price = parse_decimal_column(row, 11);
  r.fees = parse_decimal_column(row, 12);
  r.filled_at = row.text(13);
  // The origin is read strictly, while the broker words below it are lenient: an unreadable origin
  // fails the fill, an unknown broker does not.
  r.origin = parse_enum_column<FillOrigin>(row, 14);
  r.note = row.text(15);
  r.broker = lenient_word<BrokerId>(row, 16);
  r.broker_mode = lenient_word<BrokerMode>(row, 17);
  r.broker_account = row.optional_text(18);
  return r;
}

// Checks nothing itself, so callers must have run check_fill. It opens no transaction either,
// which lets record_order_fill make it one step of its own. The decimal figures are written as
// text through decimal_text, not as binary floating point.
std::expected<std::int64_t, StorageError> insert_fill(Connection& db, const PaperFillDraft& fill) {
  const auto& i = fill.instrument;
  auto inserted = db.execute(
      "INSERT INTO paper_fills(instrument_id, symbol, display_name, asset_class, currency, exchange, "
      "contract_multiplier, provider_symbol, provider_dataset, quantity, price, fees, filled_at, origin, note, broker, "
      "broker_mode, broker_account) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18)",
      {i.id, i.symbol, i.display_name, kova::domain::to_camel(i.asset_class), i.currency, i.exchange,
       decimal_text(i.contract_multiplier), fill.provider_symbol, fill.provider_dataset, decimal_text(fill.quantity),
       decimal_text(fill.price), decimal_text(fill.fees), fill.filled_at, kova::domain::to_camel(fill.origin), fill.note,
       optional_word(fill.broker), optional_word(fill.broker_mode), fill.broker_account});
  if (!inserted) return std::unexpected(inserted.error());
  // No trim: every fill is kept, since positions and the journal are rebuilt from all fills.
  return db.last_insert_rowid();
}

// Works on a connection already held, so save_account can call it straight after its write. An
// empty optional means no account has been saved yet.
std::expected<std::optional<PaperAccountRow>, StorageError> read_account(Connection& db) {
  return db.query_optional(
      "SELECT base_currency, opening_cash, created_at FROM paper_account WHERE singleton_id = 1", {}, [](Row& row) {
        PaperAccountRow account;
        const std::string currency = row.text(0);
        if (auto code = kova::domain::parse_currency_code(currency)) {
          account.base_currency = std::move(*code);
        } else if (!row.failed()) {
          row.fail(0, "text", kova::domain::to_string(code.error()));
        }
        account.opening_cash = parse_decimal_column(row, 1);
        account.created_at = row.text(2);
        return account;
      });
}
}  // namespace

// The quantity may be negative but not zero, the price and the multiplier must be above zero, and
// fees may be zero but not negative. The symbol and provider symbol must not be blank, while the
// display name is only limited in length.
std::expected<void, StorageError> check_fill(const PaperFillDraft& fill) {
  const auto& i = fill.instrument;
  const bool ok = !text::is_blank(i.symbol) && i.symbol.size() <= max_text_bytes &&
                  i.display_name.size() <= max_text_bytes && (!i.exchange || i.exchange->size() <= max_text_bytes) &&
                  i.contract_multiplier.signum() > 0 && !text::is_blank(fill.provider_symbol) &&
                  fill.provider_symbol.size() <= max_text_bytes &&
                  (!fill.provider_dataset || fill.provider_dataset->size() <= max_text_bytes) &&
                  !fill.quantity.is_zero() && fill.price.signum() > 0 && fill.fees.signum() >= 0 &&
                  clock::is_rfc3339(fill.filled_at) && fill.note.size() <= max_note_bytes &&
                  !text::has_control(fill.note, U"\t\n");
  if (!ok) return refuse(StorageErrorKind::InvalidPaperFill);
  // The book subtracts quantity × price × multiplier and the fees from its cash: a fill whose
  // figures leave the decimal range could never be booked.
  const CheckedDecimal cash_effect = CheckedDecimal(fill.quantity) * fill.price * i.contract_multiplier + fill.fees;
  // A quantity of 10 at 2.50 with a multiplier of 100 and fees of 1.25 comes to 2501.25 and
  // passes. A result out of range gets its own error, so the caller can tell it from a fill
  // refused by the rules above.
  if (!cash_effect) return std::unexpected(StorageError::beyond_decimal_range(StorageErrorKind::InvalidPaperFill));
  return {};
}

// The id breaks ties, so fills with the same filled_at come back in a fixed order. Row failures
// are left to query_all here, whereas read_fills takes each one out itself.
std::expected<std::vector<PaperFillRow>, StorageError> list_fills(Store& store) {
  const std::string sql = std::string("SELECT ") + std::string(fill_columns) + " FROM paper_fills ORDER BY filled_at, id";
  return store.with_connection([&](Connection& db) { return db.query_all(sql, {}, fill_from_row); });
}

// One unreadable fill does not hide the others: it goes into the unread list with its id and
// reason. A failure of the query itself still fails the call.
std::expected<FillListing, StorageError> read_fills(Store& store) {
  const std::string sql = std::string("SELECT ") + std::string(fill_columns) + " FROM paper_fills ORDER BY filled_at, id";
  FillListing listing;
  auto read = store.with_connection([&](Connection& db) {
    return db.for_each_row(sql, {}, [&](Row& row) {
      PaperFillRow fill = fill_from_row(row);
      // Has to be asked before the fill is kept; otherwise the defaults standing in for unreadable
      // columns would pass as real figures.
      if (auto reason = row.take_failure()) {
        listing.unread.push_back(UnreadFill{row.integer(0), std::move(*reason)});
      } else {
        listing.fills.push_back(std::move(fill));
      }
      return true;
    });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Rows arrive by filled_at, which says little about a damaged row, so the unread ones are put in
  // id order: 7 then 3 becomes 3 then 7.
  std::sort(listing.unread.begin(), listing.unread.end(),
            [](const UnreadFill& a, const UnreadFill& b) { return a.id < b.id; });
  // Logged once with_connection has returned, so the connection is not held while the warnings are
  // written.
  for (const auto& unread : listing.unread) {
    kova::log::warn("kova.storage", "paper_fill_unreadable", {{"fill_id", unread.id}, {"error", unread.reason}});
  }
  return listing;
}

std::expected<std::int64_t, StorageError> record_fill(Store& store, const PaperFillDraft& fill) {
  if (auto checked = check_fill(fill); !checked) return std::unexpected(checked.error());
  return store.with_connection([&](Connection& db) { return insert_fill(db, fill); });
}

// False means no fill had this id, which is not treated as an error; deleting the same id twice
// gives true and then false.
std::expected<bool, StorageError> delete_fill(Store& store, std::int64_t id) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StorageError> {
    auto removed = db.execute("DELETE FROM paper_fills WHERE id = ?1", {id});
    if (!removed) return std::unexpected(removed.error());
    return *removed > 0;
  });
}

// Books an order's fill at most once per reported progress. The progress row, the fill and the
// link between them share one transaction, and each early return leaves before the commit. An
// empty optional means this progress was already booked: repeating a report adds no second fill,
// while a report with new progress does.
std::expected<std::optional<std::int64_t>, StorageError> record_order_fill(Store& store,
                                                                          const PaperOrderFillDraft& draft) {
  if (auto checked = check_fill(draft.fill); !checked) return std::unexpected(checked.error());
  using Result = std::expected<std::optional<std::int64_t>, StorageError>;
  return store.with_connection([&](Connection& db) -> Result {
    auto tx = db.begin();
    if (!tx) return std::unexpected(tx.error());
    // The progress row goes in first because its insert is what detects a repeat, before any fill
    // is written. Its paper_fill_id is 0 for the moment, since the fill does not exist yet.
    auto step = db.execute(
        "INSERT OR IGNORE INTO paper_order_fills(broker_order_id, client_order_id, cumulative_quantity, "
        "cumulative_average_price, paper_fill_id, recorded_at) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
        {draft.broker_order_id, draft.client_order_id, draft.cumulative_quantity, draft.cumulative_average_price,
         draft.recorded_at});
    if (!step) return std::unexpected(step.error());
    if (*step == 0) {
      tx->rollback();  // this progress was recorded before
      return std::optional<std::int64_t>{};
    }
    // Must be read before insert_fill, whose own insert would replace the last row id and make the
    // link below update the wrong row.
    const std::int64_t step_id = db.last_insert_rowid();
    auto fill_id = insert_fill(db, draft.fill);
    if (!fill_id) return std::unexpected(fill_id.error());
    auto linked = db.execute("UPDATE paper_order_fills SET paper_fill_id=?1 WHERE id=?2", {*fill_id, step_id});
    if (!linked) return std::unexpected(linked.error());
    // The fill id is handed out only after the commit succeeds, so a caller never holds the id of
    // a fill that was not kept.
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return std::optional<std::int64_t>(*fill_id);
  });
}

// Ordered by id, which is the order the steps were recorded in, so the last element is the latest
// one. An order with no recorded steps gives an empty list.
std::expected<std::vector<PaperOrderFillProgress>, StorageError> order_fill_progress(Store& store,
                                                                                    std::string_view broker_order_id) {
  return store.with_connection([&](Connection& db) {
    return db.query_all(
        "SELECT cumulative_quantity, cumulative_average_price FROM paper_order_fills WHERE broker_order_id = ?1 "
        "ORDER BY id",
        {broker_order_id}, [](Row& row) {
          PaperOrderFillProgress progress;
          progress.cumulative_quantity = parse_decimal_column(row, 0);
          progress.cumulative_average_price = parse_decimal_column(row, 1);
          return progress;
        });
  });
}

std::expected<std::optional<PaperAccountRow>, StorageError> load_account(Store& store) {
  return store.with_connection([&](Connection& db) { return read_account(db); });
}

// The first save creates the row and later ones change it in place, as the id is fixed at 1.
// created_at is left out of the update, so it keeps the time of the first save. Opening cash of
// zero is allowed.
std::expected<PaperAccountRow, StorageError> save_account(Store& store, std::string_view base_currency,
                                                          const kova::Decimal& opening_cash) {
  if (opening_cash.signum() < 0) return refuse(StorageErrorKind::InvalidPaperAccount);
  const std::string now = now_text();
  return store.with_connection([&](Connection& db) -> std::expected<PaperAccountRow, StorageError> {
    auto written = db.execute(
        "INSERT INTO paper_account(singleton_id, base_currency, opening_cash, created_at) VALUES (1, ?1, ?2, ?3) "
        "ON CONFLICT(singleton_id) DO UPDATE SET base_currency=excluded.base_currency, "
        "opening_cash=excluded.opening_cash",
        {base_currency, decimal_text(opening_cash), now});
    if (!written) return std::unexpected(written.error());
    // Read back instead of built from the arguments: on a later save the stored created_at is the
    // original one, not the `now` bound above.
    auto stored = read_account(db);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(database_failure("the saved paper account was not found"));
    // The first star opens the expected and the second the optional; both were tested just above.
    return std::move(**stored);
  });
}

}  // namespace kova::storage::paper
