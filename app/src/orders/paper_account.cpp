// The fill book.
#include "orders/paper_account.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>

#include "kova/timetext/timetext.hpp"

namespace kova::app::paper_account {

namespace {

using storage::paper::PaperFillRow;

// The offset an RFC 3339 text is written in ("Z", "UTC" or a signed hours and minutes); none
// when the text does not read.
std::optional<std::chrono::minutes> written_offset(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.back() == 'Z' || text.back() == 'z') return std::chrono::minutes(0);
  if (text.size() >= 3) {
    auto tail = text.substr(text.size() - 3);
    if ((tail[0] == 'U' || tail[0] == 'u') && (tail[1] == 'T' || tail[1] == 't') && (tail[2] == 'C' || tail[2] == 'c'))
      return std::chrono::minutes(0);
  }
  // The sign stands after the time of day: search past the date.
  if (text.size() < 11) return std::nullopt;
  const auto sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 11) return std::nullopt;
  std::string digits;
  for (char c : text.substr(sign + 1))
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() != 4) return std::nullopt;
  const int hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const int minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  const auto offset = std::chrono::minutes(hours * 60 + minutes);
  return text[sign] == '-' ? -offset : offset;
}

struct Written {
  timetext::Instant instant;
  std::chrono::sys_time<std::chrono::nanoseconds> local;  // the wall time as written
};

std::optional<Written> read_time(std::string_view text) {
  auto instant = timetext::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  auto offset = written_offset(text);
  if (!offset) return std::nullopt;
  return Written{*instant, *instant + *offset};
}

struct Instrument {
  OpenPosition position;
  std::optional<RoundTrip> trip;
};

Decimal abs_of(Decimal d) { return d.abs(); }

// The figures of a completed round trip; false when its times do not read.
bool finish(RoundTrip& t, std::string_view exit_at, std::size_t n) {
  auto entry = read_time(t.opened_at);
  auto exit = read_time(exit_at);
  if (!entry || !exit) return false;
  t.trade_key = t.symbol + "-" + t.opened_at + "-" + std::to_string(n);
  t.entry_price = t.entry_quantity.is_zero() ? Decimal::zero() : t.entry_notional / t.entry_quantity;
  t.exit_price = t.exit_quantity.is_zero() ? Decimal::zero() : t.exit_notional / t.exit_quantity;
  const Decimal gross =
      t.long_side ? (t.exit_notional - t.entry_notional) * t.multiplier : (t.entry_notional - t.exit_notional) * t.multiplier;
  t.net_profit = gross - t.fees;
  const Decimal invested = t.entry_notional * t.multiplier;
  if (!invested.is_zero()) t.net_return = (t.net_profit / invested).round_dp(6);
  using namespace std::chrono;
  t.hold_seconds = std::max<std::int64_t>(0, duration_cast<seconds>(exit->instant - entry->instant).count());
  t.hold_days = std::max<std::int64_t>(0, duration_cast<days>(exit->local - entry->local).count());
  const auto entry_day = floor<days>(entry->local);
  t.entry_hour = static_cast<int>(duration_cast<hours>(entry->local - entry_day).count());
  const weekday exit_day{floor<days>(exit->local)};
  t.exit_weekday = static_cast<int>((exit_day.c_encoding() + 6) % 7);
  return true;
}

}  // namespace

FillBook aggregate_by_symbol(std::span<const PaperFillRow> fills) {
  // Time order: the stored order is by text, which is not time order across offsets.
  std::vector<std::size_t> order(fills.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::optional<timetext::Instant>> at(fills.size());
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (auto t = timetext::parse_rfc3339(fills[i].filled_at)) at[i] = *t;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (at[a].has_value() != at[b].has_value()) return at[a].has_value();
    if (!at[a]) return false;
    if (*at[a] != *at[b]) return *at[a] < *at[b];
    return fills[a].id < fills[b].id;
  });

  FillBook book;
  std::map<std::string, Instrument> by_id;
  for (const std::size_t index : order) {
    const PaperFillRow& fill = fills[index];
    const Decimal multiplier = fill.instrument.contract_multiplier;
    book.cash_effect -= fill.quantity * fill.price * multiplier;
    book.cash_effect -= fill.fees;

    Instrument& held = by_id[fill.instrument.id];
    OpenPosition& pos = held.position;
    pos.instrument = fill.instrument;
    pos.provider_symbol = fill.provider_symbol;
    pos.provider_dataset = fill.provider_dataset;
    ++pos.fill_count;

    Decimal rest = fill.quantity;
    Decimal fees = fill.fees;
    while (!rest.is_zero()) {
      if (pos.quantity.is_zero() || pos.quantity.signum() == rest.signum()) {
        if (pos.quantity.is_zero()) {
          RoundTrip t;
          t.symbol = fill.instrument.symbol;
          t.long_side = !rest.is_negative();
          t.multiplier = multiplier;
          t.opening_fill_id = fill.id;
          t.opened_at = fill.filled_at;
          held.trip = std::move(t);
          pos.opened_at = fill.filled_at;
        }
        RoundTrip& t = *held.trip;
        t.entry_quantity += abs_of(rest);
        t.entry_notional += abs_of(rest) * fill.price;
        t.fees += fees;
        t.legs.push_back(FillLeg{fill.filled_at, fill.id, abs_of(rest), fill.price, fees, true});
        pos.quantity += rest;
        pos.cost += rest * fill.price * multiplier;
        break;
      }
      RoundTrip& t = *held.trip;
      const Decimal closing = std::min(abs_of(rest), abs_of(pos.quantity));
      const Decimal average = pos.cost / pos.quantity;
      const Decimal fee_share = fees.is_zero() ? Decimal::zero() : fees * closing / abs_of(rest);
      t.exit_quantity += closing;
      t.exit_notional += closing * fill.price;
      t.fees += fee_share;
      t.legs.push_back(FillLeg{fill.filled_at, fill.id, closing, fill.price, fee_share, false});
      const Decimal side = pos.quantity.is_negative() ? Decimal(-1) : Decimal(1);
      pos.cost -= average * closing * side;
      pos.quantity -= closing * side;
      rest += closing * side;
      fees -= fee_share;
      if (pos.quantity.is_zero()) {
        pos.cost = Decimal::zero();
        pos.opened_at.clear();
        ++book.completed;
        RoundTrip done = std::move(*held.trip);
        held.trip.reset();
        if (finish(done, fill.filled_at, book.completed)) {
          book.realized += done.net_profit;
          book.round_trips.push_back(std::move(done));
        }
      }
    }
  }
  book.positions.reserve(by_id.size());
  for (auto& [id, held] : by_id) book.positions.push_back(std::move(held.position));
  return book;
}

}  // namespace kova::app::paper_account
