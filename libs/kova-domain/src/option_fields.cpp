// The shared option payload helpers.
#include "kova/domain/option_fields.hpp"

#include <array>
#include <limits>

#include "kova/decimal/checked.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain::options_chain {

namespace {

// Compares against the ASCII ranges directly, so the answer does not depend on the C locale, and a
// byte of 0x80 or above is refused whether char is signed or not.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The readers and formatters below that check a date all go through here, so they accept the same
// spellings. A refusal by the parser becomes nullopt.
std::optional<std::chrono::year_month_day> read_iso_date(std::string_view text) {
  auto date = timetext::parse_date(text);
  if (!date) return std::nullopt;
  return *date;
}

// Rounds down to the day that contains the instant, also before 1970. For -1 the division gives 0
// with remainder -1, so the day becomes -1, which is 1969-12-31.
std::optional<std::chrono::year_month_day> utc_date_of_unix_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  // Integer division truncates toward zero, which is one day late for a negative value with a
  // remainder. An exact multiple such as -86400 is already right and must not be moved.
  if (seconds % 86400 != 0 && seconds < 0) --days;
  // Bounded before the calendar conversion, whose arithmetic would overflow far outside it.
  using namespace std::chrono;
  // Both bounds are inclusive day counts from 1970-01-01, so years 0 to 9999 pass.
  constexpr auto first = sys_days{year{0} / January / 1}.time_since_epoch().count();
  constexpr auto last = sys_days{year{9999} / December / 31}.time_since_epoch().count();
  if (days < first || days > last) return std::nullopt;
  return year_month_day{sys_days{std::chrono::days{days}}};
}

// Uses floor rather than a truncating cast, so an instant before 1970 also lands on the day it
// belongs to.
std::chrono::year_month_day utc_date(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)};
}

// All or nothing: if one of the four sums fails, no totals are returned. Empty sides are not a
// failure and give zeros.
std::optional<OptionChainTotals> chain_totals(const std::vector<OptionContract>& calls,
                                              const std::vector<OptionContract>& puts) {
  CheckedDecimal call_volume = Decimal::zero();
  CheckedDecimal call_open_interest = Decimal::zero();
  CheckedDecimal put_volume = Decimal::zero();
  CheckedDecimal put_open_interest = Decimal::zero();
  for (const auto& c : calls) {
    call_volume += c.volume;
    call_open_interest += c.open_interest;
  }
  for (const auto& p : puts) {
    put_volume += p.volume;
    put_open_interest += p.open_interest;
  }
  // The loops do not test the single additions, so this one check covers them, and it must come
  // before the sums are dereferenced below.
  if (!call_volume || !call_open_interest || !put_volume || !put_open_interest) return std::nullopt;
  OptionChainTotals totals;
  totals.call_volume = *call_volume;
  totals.call_open_interest = *call_open_interest;
  totals.put_volume = *put_volume;
  totals.put_open_interest = *put_open_interest;
  return totals;
}

// Brings the padded and the compact spelling to one form: "aapl  240119c00150000" becomes
// "AAPL240119C00150000", 19 characters long.
std::optional<std::string> normalize_contract_symbol(std::string_view text) {
  const auto trimmed = text::trim(text);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    // Only the space character is dropped inside the text. A tab there is kept and then fails the
    // alphanumeric test, which refuses the whole symbol.
    if (c == ' ') continue;
    out.push_back(text::ascii_upper(c));
  }
  // Measured after the spaces are gone. The lower limit of 15 is the length of the fixed tail (six
  // date digits, one right letter, eight strike characters) that the readers below slice from the
  // end.
  if (out.size() < 15 || out.size() > 32) return std::nullopt;
  for (char c : out)
    if (!is_ascii_alnum(c)) return std::nullopt;
  return out;
}

// The key order is the priority. A key that is missing, not a string or not a valid symbol does
// not end the search, it only passes the turn to the next one.
std::optional<std::string> read_contract_symbol(const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  for (std::string_view key : {"ticker", "contract_symbol", "contractSymbol", "symbol"}) {
    const auto* v = row.find(key);
    if (!v || !v->is_string()) continue;
    if (auto symbol = normalize_contract_symbol(v->as_string())) return symbol;
  }
  return std::nullopt;
}

// An explicit date field wins over the date inside the contract symbol, which is the fallback. A
// row that is not an object ends with nullopt, because the symbol reader refuses it too.
std::optional<std::string> read_expiration_date(const json::Value& row) {
  if (row.is_object()) {
    for (std::string_view key : {"expiration", "expiry", "expiration_date", "expiry_date"}) {
      const auto* v = row.find(key);
      if (!v || !v->is_string()) continue;
      const std::string& s = v->as_string();
      // Ten bytes hold a date such as 2024-01-19. Longer text is accepted and cut, so
      // "2024-01-19T00:00:00Z" yields its date part.
      if (s.size() < 10) continue;
      // The 11th byte must begin a character: a UTF-8 continuation byte would split one.
      if (s.size() > 10 && (static_cast<unsigned char>(s[10]) & 0xC0) == 0x80) continue;
      const std::string_view head(s.data(), 10);
      if (head[4] != '-' || head[7] != '-') continue;
      // A head that the date parser refuses moves on to the next key, so one bad field does not
      // hide a good one.
      if (!read_iso_date(head)) continue;
      return std::string(head);
    }
  }
  auto symbol = read_contract_symbol(row);
  if (!symbol || symbol->size() < 15) return std::nullopt;
  // Takes the first six of the last 15 characters, so the length of the root does not matter. In
  // "AAPL240119C00150000" that starts at offset 19 - 15 = 4 and reads "240119".
  const std::string_view digits(symbol->data() + symbol->size() - 15, 6);
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  // The symbol holds a two-digit year, which is placed in the 2000s: "240119" becomes
  // "2024-01-19".
  std::string out = "20";
  out.append(digits.substr(0, 2)).append("-").append(digits.substr(2, 2)).append("-").append(digits.substr(4, 2));
  return out;
}

// Rows without a readable expiration are skipped, so positions in the result do not line up with
// the rows. Order and duplicates are kept.
std::vector<std::string> collect_row_expirations(std::span<const json::Value> rows) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (auto expiry = read_expiration_date(row)) out.push_back(std::move(*expiry));
  return out;
}

// Seconds outside the supported years are dropped, so the result can be shorter than the input.
// Duplicates stay.
std::vector<std::string> collect_yahoo_expirations(std::span<const std::int64_t> seconds) {
  std::vector<std::string> out;
  out.reserve(seconds.size());
  for (const auto s : seconds)
    if (auto date = utc_date_of_unix_seconds(s)) out.push_back(timetext::format_date(*date));
  return out;
}

// Only trims and uppercases. Unlike normalize_contract_symbol it keeps inner spaces and tests
// neither length nor alphabet, so an entry is not proven to be a contract symbol.
ContractSymbolSet normalize_contract_symbols(std::span<const std::string> requested) {
  ContractSymbolSet out;
  for (const auto& symbol : requested) {
    const auto trimmed = text::trim(symbol);
    if (trimmed.empty()) continue;
    out.insert(text::to_ascii_upper(trimmed));
  }
  return out;
}

// Forms the union without normalizing again, so the sets passed in must already share one
// spelling.
ContractSymbolSet subscribed_contract_symbols(std::span<const ContractSymbolSet> subscriptions) {
  ContractSymbolSet out;
  for (const auto& set : subscriptions) out.insert(set.begin(), set.end());
  return out;
}

// Parses the number's own text instead of going through a double, so no binary rounding enters the
// decimal. Strings take the same path; other kinds give nullopt.
std::optional<Decimal> json_value_to_decimal(const json::Value& value) {
  std::string_view text;
  if (value.is_number()) {
    text = value.number_text();
  } else if (value.is_string()) {
    text = value.as_string();
  } else {
    return std::nullopt;
  }
  if (auto plain = Decimal::parse(text)) return *plain;
  // The scientific parser is tried only after the plain one has refused the text and an exponent
  // letter is present, as in "1.5e3".
  if (text.find_first_of("eE") != std::string_view::npos) {
    if (auto sci = Decimal::parse_scientific(text)) return *sci;
  }
  return std::nullopt;
}

// Zero stands for an unreadable date, a past date and today alike, so callers cannot tell them
// apart. From 2024-01-12 to 2024-01-19 the result is 7.
std::uint16_t days_to_expiry(std::string_view expiry, std::chrono::year_month_day today) {
  auto date = read_iso_date(expiry);
  if (!date) return 0;
  const auto diff = (std::chrono::sys_days{*date} - std::chrono::sys_days{today}).count();
  if (diff <= 0) return 0;
  // Without this cap the cast would wrap, and 65536 days would come out as 0.
  if (diff > 65535) return 65535;
  return static_cast<std::uint16_t>(diff);
}

// Works backward from the end: in "AAPL240119C00150000" the ninth character from the end is C and
// the last eight give 150000, which at scale 3 is a strike of 150. The bool is true for a call.
// The letter must be uppercase.
std::optional<std::pair<bool, Decimal>> occ_right_and_strike(std::string_view symbol) {
  if (symbol.size() < 15) return std::nullopt;
  // With ASCII only, one byte is one character, so the byte offsets from the end cannot cut into a
  // character.
  for (char c : symbol)
    if (static_cast<unsigned char>(c) > 127) return std::nullopt;
  const char right = symbol[symbol.size() - 9];
  if (right != 'C' && right != 'P') return std::nullopt;
  const std::string_view tail = symbol.substr(symbol.size() - 8);
  bool negative = false;
  std::string_view digits = tail;
  // A sign takes one of the eight places, leaving seven digits: "-0150000" reads as -150.
  if (tail[0] == '+' || tail[0] == '-') {
    negative = tail[0] == '-';
    digits = tail.substr(1);
  }
  // At most eight digits are read, so the value stays below 100000000 and cannot overflow.
  std::int64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  auto strike = Decimal::from_scaled(negative ? -n : n, 3);
  if (!strike) return std::nullopt;
  return std::pair{right == 'C', strike->normalized()};
}

// Accepts one to 12 characters after trimming, so "brk.b" becomes "BRK.B". A space inside is
// refused, not removed.
std::optional<std::string> normalize_chain_ticker(std::string_view text) {
  const std::string out = text::to_ascii_upper(text::trim(text));
  if (out.empty() || out.size() > 12) return std::nullopt;
  for (char c : out)
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return std::nullopt;
  return out;
}

// Parsing and formatting again gives equal dates one spelling, so the result can be compared as
// text.
std::optional<std::string> normalize_expiration_request(std::string_view text) {
  auto date = read_iso_date(text);
  if (!date) return std::nullopt;
  return timetext::format_date(*date);
}

}  // namespace kova::domain::options_chain
