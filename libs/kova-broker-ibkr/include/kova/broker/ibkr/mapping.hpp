// Interactive Brokers figures in the system's exact types: the account from the account
// summary, one position per holding and the book of a session's holdings, the session's mode
// from its account ids, and the shared conversions (doubles to decimals, security types to asset
// classes, symbol normalisation).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/broker.hpp"

namespace kova::broker::ibkr {

// The shortest round-trip text of the double read as a decimal, normalised; none for NaN and
// the infinities.
std::optional<Decimal> decimal_from_double(double value);
// OPT/FOP option, FUT/CONTFUT future, IND index, CASH currency, BOND bond, FUND etf, CMDTY
// commodity, CRYPTO crypto, else equity.
domain::AssetClass asset_class_of(std::string_view security_type);
// Trimmed and ASCII upper-cased; an option symbol also loses every inner blank.
std::string normalise_symbol(std::string_view text, domain::AssetClass asset_class);

// One account's summary: tag to (value text, currency text), as the host sent them.
using AccountSummary = std::map<std::string, std::pair<std::string, std::string>>;

// The account figures of the tags; missing or unreadable values fall back (USD, 0, "active").
domain::BrokerAccount account_from_summary(std::string_view account_id, const AccountSummary& summary);

// One holding of a session.
struct IbkrPosition {
  std::string symbol;
  std::string local_symbol;
  std::string currency;
  std::string account;
  Decimal multiplier = Decimal::one();
  Decimal quantity;
  Decimal average_price;
  std::int32_t contract_id = 0;
  domain::AssetClass asset_class = domain::AssetClass::Equity;
  bool operator==(const IbkrPosition&) const = default;
};

// What a position message carries.
struct PositionEvent {
  std::string symbol;
  std::string local_symbol;
  std::string security_type;
  std::string multiplier;
  std::string currency;
  std::string account;
  std::optional<Decimal> position;  // exact, as the host sent it
  double average_cost = 0;
  std::int32_t contract_id = 0;
};

// None when the symbol is empty, the quantity absent or zero, or the currency unreadable.
std::optional<IbkrPosition> position_from_event(const PositionEvent& event);
bool position_is_flat(const PositionEvent& event);

// At most 200 holdings in arrival order, one per contract id, and how many were reported.
struct PositionsBook {
  static constexpr std::size_t kMaxPositions = 200;
  std::vector<IbkrPosition> positions;
  std::uint32_t reported = 0;
  bool operator==(const PositionsBook&) const = default;
};

struct PositionRemoval {
  std::int32_t contract_id = 0;
};
using PositionChange = std::variant<IbkrPosition, PositionRemoval>;

void apply_position_change(PositionsBook& book, const PositionChange& change);

// The mode all classified ids share; none when none classifies or paper and live are mixed.
std::optional<domain::BrokerMode> mode_of_accounts(const std::vector<std::string>& account_ids);

// A holding as the account views show it (the price fields a session does not know stay empty).
domain::BrokerPosition broker_position(const IbkrPosition& position);

}  // namespace kova::broker::ibkr
