// The paper book: the account (base currency and opening cash), its fills, and the fill
// progress of broker orders already turned into fills.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/trading.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::paper {

using kova::domain::BrokerId;
using kova::domain::BrokerMode;
using kova::domain::FillOrigin;

struct PaperFillDraft {
  kova::domain::Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  kova::Decimal quantity;  // not zero; either sign
  kova::Decimal price;     // above zero
  kova::Decimal fees;      // zero or more
  std::string filled_at;   // RFC 3339
  FillOrigin origin = FillOrigin::Manual;
  std::string note;  // at most 4,000 bytes; tab and line feed are the only control characters
  std::optional<BrokerId> broker;
  std::optional<BrokerMode> broker_mode;
  std::optional<std::string> broker_account;
};

struct PaperFillRow {
  std::int64_t id = 0;
  kova::domain::Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  kova::Decimal quantity;
  kova::Decimal price;
  kova::Decimal fees;
  std::string filled_at;
  FillOrigin origin = FillOrigin::Manual;
  std::string note;
  std::optional<BrokerId> broker;
  std::optional<BrokerMode> broker_mode;
  std::optional<std::string> broker_account;
};

struct PaperAccountRow {
  std::string base_currency;
  kova::Decimal opening_cash;
  std::string created_at;
};

// One step of a broker order's fill progress and the fill it adds. The texts are stored as
// given; the cumulative quantity should be the plain text of the normalised decimal so that one
// quantity always has one text.
struct PaperOrderFillDraft {
  std::string broker_order_id;
  std::string client_order_id;
  std::string cumulative_quantity;
  std::string cumulative_average_price;
  std::string recorded_at;
  PaperFillDraft fill;
};

struct PaperOrderFillProgress {
  kova::Decimal cumulative_quantity;
  kova::Decimal cumulative_average_price;
};

// InvalidPaperFill unless every check of the draft holds.
std::expected<void, StorageError> check_fill(const PaperFillDraft& fill);

// A stored fill that does not read back (a figure, word or text that another program or a
// damaged disk wrote): its id, so that it can be shown and deleted, and why.
struct UnreadFill {
  std::int64_t id = 0;
  std::string reason;
  bool operator==(const UnreadFill&) const = default;
};

struct FillListing {
  std::vector<PaperFillRow> fills;  // by filled_at then id
  std::vector<UnreadFill> unread;   // by id
};

// Every fill, by filled_at then id. Fills are never trimmed: the portfolio and the journal are
// rebuilt from all of them.
std::expected<std::vector<PaperFillRow>, StorageError> list_fills(Store& store);
// The same, with the rows that do not read set aside instead of failing the listing; each logs
// "event=paper_fill_unreadable fill_id=<id>" (warn, kova.storage) with its reason.
std::expected<FillListing, StorageError> read_fills(Store& store);
std::expected<std::int64_t, StorageError> record_fill(Store& store, const PaperFillDraft& fill);
std::expected<bool, StorageError> delete_fill(Store& store, std::int64_t id);
// None when this cumulative quantity of this broker order was recorded before.
std::expected<std::optional<std::int64_t>, StorageError> record_order_fill(Store& store, const PaperOrderFillDraft& draft);
std::expected<std::vector<PaperOrderFillProgress>, StorageError> order_fill_progress(Store& store,
                                                                                    std::string_view broker_order_id);
std::expected<std::optional<PaperAccountRow>, StorageError> load_account(Store& store);
// The base currency has passed the currency check; a negative opening cash is refused.
std::expected<PaperAccountRow, StorageError> save_account(Store& store, std::string_view base_currency,
                                                          const kova::Decimal& opening_cash);

}  // namespace kova::storage::paper
