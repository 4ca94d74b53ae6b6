// The trading answers' records, their reads and their mapping onto the broker records.
#include <algorithm>

#include "kova/domain/values.hpp"
#include "kova/hash/siphash.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::alpaca::trading {

using json::field;

// Turns the text of trading answers into domain records in two steps. The read functions decode a
// body into raw records through the field tables here and refuse any shape but objects. The map
// functions then trim and normalize the text, parse the decimals, and decide what an absent or
// unreadable field becomes: a default, an empty optional, or a refusal of the record. The last
// function is separate and condenses a key pair into one number.
const json::Record<RawAccount>& json_record(std::type_identity<RawAccount>) {
  // Built on the first call and shared by later ones; the language makes that initialization
  // happen once, even with several threads.
  static const json::Record<RawAccount> r{"RawAccount", {
      field<&RawAccount::account_number>("account_number"),
      field<&RawAccount::status>("status"),
      field<&RawAccount::currency>("currency"),
      field<&RawAccount::cash>("cash"),
      field<&RawAccount::equity>("equity"),
      field<&RawAccount::last_equity>("last_equity"),
      field<&RawAccount::portfolio_value>("portfolio_value"),
      field<&RawAccount::buying_power>("buying_power"),
      field<&RawAccount::long_market_value>("long_market_value"),
      field<&RawAccount::short_market_value>("short_market_value"),
      field<&RawAccount::pattern_day_trader>("pattern_day_trader"),
      field<&RawAccount::trading_blocked>("trading_blocked"),
      field<&RawAccount::daytrade_count>("daytrade_count"),
  }};
  return r;
}

const json::Record<RawPosition>& json_record(std::type_identity<RawPosition>) {
  static const json::Record<RawPosition> r{"RawPosition", {
      field<&RawPosition::symbol>("symbol"),
      field<&RawPosition::asset_class>("asset_class"),
      field<&RawPosition::side>("side"),
      field<&RawPosition::qty>("qty"),
      field<&RawPosition::avg_entry_price>("avg_entry_price"),
      field<&RawPosition::current_price>("current_price"),
      field<&RawPosition::lastday_price>("lastday_price"),
      field<&RawPosition::market_value>("market_value"),
  }};
  return r;
}

const json::Record<RawOrder>& json_record(std::type_identity<RawOrder>) {
  static const json::Record<RawOrder> r{"RawOrder", {
      field<&RawOrder::id>("id"),
      field<&RawOrder::client_order_id>("client_order_id"),
      field<&RawOrder::symbol>("symbol"),
      field<&RawOrder::asset_class>("asset_class"),
      field<&RawOrder::qty>("qty"),
      field<&RawOrder::filled_qty>("filled_qty"),
      field<&RawOrder::filled_avg_price>("filled_avg_price"),
      field<&RawOrder::side>("side"),
      field<&RawOrder::type>("type"),
      field<&RawOrder::time_in_force>("time_in_force"),
      field<&RawOrder::status>("status"),
      field<&RawOrder::limit_price>("limit_price"),
      field<&RawOrder::stop_price>("stop_price"),
      field<&RawOrder::submitted_at>("submitted_at"),
      field<&RawOrder::filled_at>("filled_at"),
      field<&RawOrder::canceled_at>("canceled_at"),
      field<&RawOrder::created_at>("created_at"),
  }};
  return r;
}

namespace {

// The record reader also takes a record written as an array; Alpaca's records are objects only.
bool is_object_text(std::string_view body) {
  // Parses the body a second time, into a tree, because the typed read no longer shows which shape
  // the record had.
  auto tree = json::parse(body);
  return tree && tree->is_object();
}

// An empty list passes, which is what an account without positions or orders needs; a single
// element that is not an object refuses the whole list.
bool is_list_of_objects(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree || !tree->is_array()) return false;
  for (const auto& element : tree->as_array()) {
    if (!element.is_object()) return false;
  }
  return true;
}

json::Error not_an_object() { return json::Error{"the answer is not an object", std::nullopt}; }
json::Error not_objects() { return json::Error{"the answer is not a list of objects", std::nullopt}; }

}  // namespace

// The typed read goes first and its own error is returned as it is; the shape is checked only
// after a success, so a failed body is not parsed twice.
std::expected<RawAccount, json::Error> read_account(std::string_view body) {
  auto read = json::read_text<RawAccount>(body);
  if (read && !is_object_text(body)) return std::unexpected(not_an_object());
  return read;
}
// The check reaches into each element: [["AAPL"]] is refused for its inner array, whatever the
// typed read made of it.
std::expected<std::vector<RawPosition>, json::Error> read_positions(std::string_view body) {
  auto read = json::read_text<std::vector<RawPosition>>(body);
  if (read && !is_list_of_objects(body)) return std::unexpected(not_objects());
  return read;
}
std::expected<RawOrder, json::Error> read_order(std::string_view body) {
  auto read = json::read_text<RawOrder>(body);
  if (read && !is_object_text(body)) return std::unexpected(not_an_object());
  return read;
}
std::expected<std::vector<RawOrder>, json::Error> read_orders(std::string_view body) {
  auto read = json::read_text<std::vector<RawOrder>>(body);
  if (read && !is_list_of_objects(body)) return std::unexpected(not_objects());
  return read;
}

namespace {

// Absent and unreadable text both give no value, so each caller's fallback covers the two cases
// alike.
std::optional<Decimal> decimal_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto d = domain::parse_decimal(text::trim(*text));
  if (!d) return std::nullopt;
  return *d;
}

std::string lower_trimmed(std::string_view s) { return text::to_ascii_lower(text::trim(s)); }

// The class of an instrument together with the units that one contract of it stands for.
struct ClassAndMultiplier {
  domain::AssetClass asset_class;
  Decimal multiplier;
};
// Case and outer spaces do not matter: " US_OPTION " gives Option and 100. An absent or unfamiliar
// class counts as Equity with multiplier 1.
ClassAndMultiplier class_of(const std::optional<std::string>& asset_class) {
  const std::string c = asset_class ? lower_trimmed(*asset_class) : std::string();
  if (c == "crypto") return {domain::AssetClass::Crypto, Decimal::one()};
  // A standard US equity option covers 100 shares, so a quantity of 2 stands for 200.
  if (c == "us_option") return {domain::AssetClass::Option, Decimal(100)};
  return {domain::AssetClass::Equity, Decimal::one()};
}

}  // namespace

// Only a currency that is present but unreadable fails the account; other missing or unreadable
// fields get a default or stay empty.
std::expected<domain::BrokerAccount, std::string> map_account(const RawAccount& raw) {
  domain::BrokerAccount a;
  a.broker = domain::BrokerId::Alpaca;
  a.account_number = raw.account_number.value_or("");
  a.status = raw.status ? text::to_ascii_lower(*raw.status) : "unknown";
  // An absent currency is taken as US dollars, but an unreadable one is refused, since the amounts
  // would otherwise carry the wrong unit.
  if (raw.currency) {
    auto code = domain::parse_currency_code(*raw.currency);
    if (!code) return std::unexpected(std::string(kUnreadableCurrency));
    a.currency = *code;
  } else {
    a.currency = "USD";
  }
  a.cash = decimal_of(raw.cash).value_or(Decimal::zero());
  a.equity = decimal_of(raw.equity).value_or(Decimal::zero());
  // Absent stays absent: a 0 here would make the day's change the whole equity.
  a.last_equity = decimal_of(raw.last_equity);
  // Falls back to the equity, so the equity must be set first: with equity "1000.50" and no
  // portfolio value, both are 1000.50.
  a.portfolio_value = decimal_of(raw.portfolio_value).value_or(a.equity);
  a.buying_power = decimal_of(raw.buying_power).value_or(Decimal::zero());
  // The two market values stay empty when unreadable, unlike cash, so that a reader can tell
  // unknown from zero.
  a.long_market_value = decimal_of(raw.long_market_value);
  a.short_market_value = decimal_of(raw.short_market_value);
  a.pattern_day_trader = raw.pattern_day_trader.value_or(false);
  a.trading_blocked = raw.trading_blocked.value_or(false);
  a.daytrade_count = raw.daytrade_count.value_or(0);
  // Fixed here, not read from the answer.
  a.daytrade_limit = 3;
  return a;
}

// Gives no position when the symbol is blank or the quantity is absent, unreadable or zero.
// read_paper_account leaves such entries out of its list but still counts them in
// reported_positions.
std::optional<domain::BrokerPosition> map_position(const RawPosition& raw, std::string_view currency) {
  if (!raw.symbol) return std::nullopt;
  const auto symbol = text::trim(*raw.symbol);
  if (symbol.empty()) return std::nullopt;
  auto quantity = decimal_of(raw.qty);
  if (!quantity || quantity->is_zero()) return std::nullopt;
  domain::BrokerPosition p;
  p.symbol = text::to_ascii_upper(symbol);
  // A short position must end up negative whichever way the answer writes it: side "short" with
  // "5" becomes -5, and "-5" stays -5 instead of being flipped. Other sides keep the sign they
  // came with.
  if (raw.side && lower_trimmed(*raw.side) == "short" && !quantity->is_negative()) quantity = -*quantity;
  p.quantity = *quantity;
  const auto cls = class_of(raw.asset_class);
  p.asset_class = cls.asset_class;
  p.contract_multiplier = cls.multiplier;
  p.currency = std::string(currency);
  p.average_price = decimal_of(raw.avg_entry_price).value_or(Decimal::zero());
  // A zero or negative price is treated as unknown and left unset, so it cannot value the position
  // at nothing; the same goes for the previous close below.
  if (auto current = decimal_of(raw.current_price); current && current->is_positive()) p.current_price = current;
  if (auto close = decimal_of(raw.lastday_price); close && close->is_positive()) p.previous_close = close;
  // Taken with its sign and left empty when unreadable; the account read sorts by its absolute
  // size and counts empty as zero.
  p.market_value = decimal_of(raw.market_value);
  return p;
}

// Only a blank id or symbol refuses an order; other gaps become "unknown", zero or an empty field.
// The date is handed on to the reading of the option symbol.
std::optional<domain::BrokerOrder> map_order(const RawOrder& raw, std::chrono::year_month_day today) {
  if (!raw.id || text::trim(*raw.id).empty()) return std::nullopt;
  if (!raw.symbol || text::trim(*raw.symbol).empty()) return std::nullopt;
  domain::BrokerOrder o;
  o.id = std::string(text::trim(*raw.id));
  o.symbol = text::to_ascii_upper(text::trim(*raw.symbol));
  // Anything but "sell", an absent side included, counts as a buy and gives positive quantities.
  const bool sell = raw.side && lower_trimmed(*raw.side) == "sell";
  o.asset_class = class_of(raw.asset_class).asset_class;
  o.status = raw.status ? lower_trimmed(*raw.status) : "unknown";
  // Reads the status as normalized just above, so case and outer spaces in the answer make no
  // difference.
  o.open = domain::parse_order_status(o.status);
  // Needs the trimmed, upper-case symbol set above, and does not depend on the asset class that
  // the answer names.
  o.option = domain::parse_occ_option_symbol(o.symbol, today);
  if (raw.client_order_id) {
    const auto id = text::trim(*raw.client_order_id);
    // A blank client id is left unset, so it is not mistaken for a real one when orders are
    // matched by it.
    if (!id.empty()) o.client_order_id = std::string(id);
  }
  // The side alone sets the sign and the sign in the text is dropped: a sell of "3" or "-3" gives
  // -3, a buy of either gives 3.
  auto signed_by_side = [sell](const Decimal& d) { return sell ? -d.abs() : d.abs(); };
  // An unreadable quantity stays unset, while an unreadable filled quantity becomes zero on the
  // next line.
  if (auto q = decimal_of(raw.qty)) o.quantity = signed_by_side(*q);
  o.filled_quantity = signed_by_side(decimal_of(raw.filled_qty).value_or(Decimal::zero()));
  o.order_type = raw.type ? lower_trimmed(*raw.type) : "unknown";
  o.time_in_force = raw.time_in_force ? lower_trimmed(*raw.time_in_force) : std::string();
  o.limit_price = decimal_of(raw.limit_price);
  o.stop_price = decimal_of(raw.stop_price);
  o.filled_average_price = decimal_of(raw.filled_avg_price);
  o.submitted_at = raw.submitted_at;
  o.filled_at = raw.filled_at;
  o.canceled_at = raw.canceled_at;
  o.created_at = raw.created_at;
  return o;
}

// The byte after each part marks where it ends: "ab" with "c" and "a" with "bc" would otherwise
// feed the same bytes. 0xFF never occurs in valid UTF-8, so such text cannot imitate the mark.
// Both parts are hashed as given, untrimmed, so outer spaces change the input.
std::uint64_t fingerprint(std::string_view key_id, std::string_view secret) {
  hash::SipHash13 h;
  const std::uint8_t end = 0xFF;
  h.write(key_id);
  h.write(std::span<const std::uint8_t>(&end, 1));
  h.write(secret);
  h.write(std::span<const std::uint8_t>(&end, 1));
  return h.finish();
}

}  // namespace kova::provider::alpaca::trading
