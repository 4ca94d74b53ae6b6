// Account, position and mode mapping of the Interactive Brokers adapter.
#include "kova/broker/ibkr/mapping.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "kova/domain/values.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::broker::ibkr {

namespace {

using domain::AssetClass;

// The trimmed value of a tag, none when missing or blank.
std::optional<std::string_view> value_of(const AccountSummary& summary, std::string_view tag) {
  // Each entry is a pair of value and currency. The returned view points into the summary, which
  // must outlive it.
  auto it = summary.find(std::string(tag));
  if (it == summary.end()) return std::nullopt;
  const auto v = text::trim(it->second.first);
  if (v.empty()) return std::nullopt;
  return v;
}

// A missing, blank or unreadable value all give none, which leaves the choice of a fallback to the
// caller.
std::optional<Decimal> decimal_of(const AccountSummary& summary, std::string_view tag) {
  auto v = value_of(summary, tag);
  if (!v) return std::nullopt;
  auto d = domain::parse_decimal(*v);
  if (!d) return std::nullopt;
  return *d;
}

// Reads the second half of the entry, so the currency is found even when the value beside it is
// blank.
std::optional<std::string> currency_of(const AccountSummary& summary, std::string_view tag) {
  auto it = summary.find(std::string(tag));
  if (it == summary.end()) return std::nullopt;
  auto code = domain::parse_currency_code(it->second.second);
  if (!code) return std::nullopt;
  return *code;
}

// An optional sign then digits only, within 32 bits.
std::optional<std::int32_t> int32_of(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A sign with nothing after it is not a number.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // The digits are read into 64 bits and negated before the range check. The lowest value,
  // -2147483648, needs this, because 2147483648 without its sign does not fit in 32 bits.
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) out = -out;
  if (out < std::numeric_limits<std::int32_t>::min() || out > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(out);
}

}  // namespace

std::optional<Decimal> decimal_from_double(double value) {
  // NaN and the infinities have no decimal form and are turned away before the conversion.
  if (!std::isfinite(value)) return std::nullopt;
  auto d = Decimal::from_f64(value);
  if (!d) return std::nullopt;
  return d->normalized();
}

AssetClass asset_class_of(std::string_view security_type) {
  const std::string t = text::to_ascii_upper(text::trim(security_type));
  if (t == "OPT" || t == "FOP") return AssetClass::Option;
  if (t == "FUT" || t == "CONTFUT") return AssetClass::Future;
  if (t == "IND") return AssetClass::Index;
  if (t == "CASH") return AssetClass::Currency;
  if (t == "BOND") return AssetClass::Bond;
  if (t == "FUND") return AssetClass::Etf;
  if (t == "CMDTY") return AssetClass::Commodity;
  if (t == "CRYPTO") return AssetClass::Crypto;
  // Any type not listed above, an empty one included, counts as equity.
  return AssetClass::Equity;
}

// For an option "abc  250117c00050000" becomes "ABC250117C00050000". For other classes only the
// outer white space goes, so "abc b" becomes "ABC B".
std::string normalise_symbol(std::string_view text_in, AssetClass asset_class) {
  std::string out = text::to_ascii_upper(text::trim(text_in));
  if (asset_class == AssetClass::Option) {
    std::string compact;
    compact.reserve(out.size());
    // Every white space character inside, the Unicode ones included.
    std::string_view rest = out;
    // Each turn either drops a leading run of white space or copies one byte, so the rest always
    // shrinks and the loop ends.
    while (!rest.empty()) {
      const auto trimmed = text::trim_start(rest);
      if (trimmed.size() != rest.size()) {
        rest = trimmed;
        continue;
      }
      compact.push_back(rest.front());
      rest.remove_prefix(1);
    }
    return compact;
  }
  return out;
}

// Builds a complete account even from an empty summary: the status is then "active", the currency
// "USD" and the cash, equity and buying power are zero.
domain::BrokerAccount account_from_summary(std::string_view account_id, const AccountSummary& summary) {
  domain::BrokerAccount a;
  a.broker = domain::BrokerId::Ibkr;
  a.account_number = std::string(text::trim(account_id));
  if (auto type = value_of(summary, "AccountType")) {
    a.status = text::to_ascii_lower(*type);
  } else {
    a.status = "active";
  }
  if (auto c = currency_of(summary, "NetLiquidation")) {
    a.currency = *c;
  } else if (auto cash_currency = currency_of(summary, "TotalCashValue")) {
    a.currency = *cash_currency;
  } else {
    a.currency = "USD";
  }
  a.cash = decimal_of(summary, "TotalCashValue").value_or(Decimal::zero());
  a.equity = decimal_of(summary, "NetLiquidation").value_or(Decimal::zero());
  // Has no fallback, so an unknown earlier equity stays distinct from zero.
  a.last_equity = decimal_of(summary, "PreviousEquityWithLoanValue");
  // Falls back to the equity, which must therefore be set before this line.
  a.portfolio_value = decimal_of(summary, "GrossPositionValue").value_or(a.equity);
  a.buying_power = decimal_of(summary, "BuyingPower").value_or(Decimal::zero());
  if (auto remaining = value_of(summary, "DayTradesRemaining")) {
    a.day_trades_remaining = int32_of(*remaining);
    // Only a readable zero sets the flag: "0" gives true, while "3", "-1" and an unreadable value
    // give false. Without the tag both fields keep their defaults.
    a.pattern_day_trader = a.day_trades_remaining == 0;
  }
  return a;
}

// Gives none for an empty symbol, a missing or zero quantity, or an unreadable currency.
// position_is_flat tells the zero quantity apart from the other cases.
std::optional<IbkrPosition> position_from_event(const PositionEvent& e) {
  IbkrPosition p;
  p.asset_class = asset_class_of(e.security_type);
  // The local symbol names the single contract. The plain symbol serves only when an option
  // arrives without one.
  if (p.asset_class == AssetClass::Option && !text::trim(e.local_symbol).empty()) {
    p.symbol = normalise_symbol(e.local_symbol, p.asset_class);
  } else {
    p.symbol = text::to_ascii_upper(text::trim(e.symbol));
  }
  if (p.symbol.empty()) return std::nullopt;
  if (!e.position || e.position->is_zero()) return std::nullopt;
  p.quantity = e.position->normalized();
  auto currency = domain::parse_currency_code(e.currency);
  if (!currency) return std::nullopt;
  p.currency = *currency;
  const auto multiplier_text = text::trim(e.multiplier);
  std::optional<Decimal> multiplier;
  if (!multiplier_text.empty()) {
    // A multiplier that is zero, negative or unreadable counts as missing. The value used is thus
    // above zero, which the division below depends on.
    if (auto m = domain::parse_decimal(multiplier_text); m && *m > Decimal::zero()) multiplier = *m;
  }
  p.multiplier = multiplier.value_or(p.asset_class == AssetClass::Option ? Decimal(100) : Decimal::one());
  if (auto cost = decimal_from_double(e.average_cost); cost && !cost->is_zero()) {
    // The host reports an option's average cost per contract.
    auto per_unit = cost->checked_div(p.multiplier);
    // An option cost of 250 with a multiplier of 100 gives a price of 2.5. A division that fails
    // gives zero.
    p.average_price = per_unit ? per_unit->normalized() : Decimal::zero();
  }
  p.local_symbol = normalise_symbol(e.local_symbol, p.asset_class);
  p.account = std::string(text::trim(e.account));
  p.contract_id = e.contract_id;
  return p;
}

// An event without a quantity is not flat: nothing is known about it.
bool position_is_flat(const PositionEvent& event) { return event.position && event.position->is_zero(); }

// Positions are matched by contract id alone. A known contract is replaced in place, which leaves
// both its position in the list and the count unchanged.
void apply_position_change(PositionsBook& book, const PositionChange& change) {
  if (const auto* upsert = std::get_if<IbkrPosition>(&change)) {
    for (auto& p : book.positions) {
      if (p.contract_id == upsert->contract_id) {
        p = *upsert;
        return;
      }
    }
    // The count rises even when the list is full, so it can exceed the number of positions kept.
    // The test stops it at the largest value instead of letting it wrap to zero.
    if (book.reported < std::numeric_limits<std::uint32_t>::max()) ++book.reported;
    if (book.positions.size() < PositionsBook::kMaxPositions) book.positions.push_back(*upsert);
    return;
  }
  const auto id = std::get<PositionRemoval>(change).contract_id;
  const auto before = book.positions.size();
  std::erase_if(book.positions, [id](const IbkrPosition& p) { return p.contract_id == id; });
  // Lowers the count only if something was erased, so removing an unknown contract changes
  // nothing.
  if (book.positions.size() != before && book.reported > 0) --book.reported;
}

// Ids that cannot be classified are skipped. None is returned for an empty list, for a list
// without a recognised id, and for accounts of different modes.
std::optional<domain::BrokerMode> mode_of_accounts(const std::vector<std::string>& account_ids) {
  std::optional<domain::BrokerMode> shared;
  for (const auto& id : account_ids) {
    auto mode = domain::classify_ibkr_account(id);
    if (!mode) continue;
    if (shared && *shared != *mode) return std::nullopt;
    shared = mode;
  }
  return shared;
}

// The contract id, the account and the local symbol are not carried over, so take them from the
// IbkrPosition when they are needed.
domain::BrokerPosition broker_position(const IbkrPosition& p) {
  domain::BrokerPosition out;
  out.symbol = p.symbol;
  out.currency = p.currency;
  out.contract_multiplier = p.multiplier;
  out.quantity = p.quantity;
  out.average_price = p.average_price;
  out.asset_class = p.asset_class;
  return out;
}

}  // namespace kova::broker::ibkr
