// The fill book.
#include "orders/paper_account.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>

#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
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

// The written time of a fill whose instant has been read; none when its offset does not read.
std::optional<Written> read_time(std::string_view text, const std::optional<timetext::Instant>& instant) {
  if (!instant) return std::nullopt;
  auto offset = written_offset(text);
  if (!offset) return std::nullopt;
  return Written{*instant, *instant + *offset};
}

struct Instrument {
  OpenPosition position;
  std::optional<RoundTrip> trip;
  std::optional<Written> opened;  // the written time of the trip's opening fill
};

Decimal abs_of(Decimal d) { return d.abs(); }

// The figures of a completed round trip; false when its times do not read.
bool finish(RoundTrip& t, const std::optional<Written>& entry, const std::optional<Written>& exit, std::size_t n) {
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
  // A fill completes at most one round trip; capacity that is never written costs no memory, and
  // growing the list would move every trip again.
  book.round_trips.reserve(fills.size());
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
          t.currency = fill.instrument.currency;
          t.long_side = !rest.is_negative();
          t.multiplier = multiplier;
          t.opening_fill_id = fill.id;
          t.opened_at = fill.filled_at;
          held.trip = std::move(t);
          held.opened = read_time(fill.filled_at, at[index]);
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
      const bool closes_all = closing == abs_of(pos.quantity);
      const Decimal fee_share = fees.is_zero() ? Decimal::zero() : fees * closing / abs_of(rest);
      t.exit_quantity += closing;
      t.exit_notional += closing * fill.price;
      t.fees += fee_share;
      t.legs.push_back(FillLeg{fill.filled_at, fill.id, closing, fill.price, fee_share, false});
      const Decimal side = pos.quantity.is_negative() ? Decimal(-1) : Decimal(1);
      // A position closed whole starts again at no cost: its average need not be worked out.
      if (!closes_all) pos.cost -= pos.cost / pos.quantity * closing * side;
      pos.quantity -= closing * side;
      rest += closing * side;
      fees -= fee_share;
      if (pos.quantity.is_zero()) {
        pos.cost = Decimal::zero();
        pos.opened_at.clear();
        ++book.completed;
        RoundTrip done = std::move(*held.trip);
        held.trip.reset();
        if (finish(done, held.opened, read_time(fill.filled_at, at[index]), book.completed)) {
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

namespace {

Decimal percent(Decimal part, Decimal whole) { return (part / whole * Decimal(100)).round_dp(6); }

}  // namespace

PortfolioSnapshot value(const storage::paper::PaperAccountRow& account,
                        std::span<const storage::paper::PaperFillRow> fills, const Marks& marks,
                        const std::optional<domain::BrokerAccountSnapshot>& broker_account,
                        const domain::BrokerAccountView& broker_view, timetext::Instant now) {
  PortfolioSnapshot out;
  out.broker = broker_view;
  out.account = account;
  const FillBook book = aggregate_by_symbol(fills);
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));

  if (broker_account) {
    const std::string observed = timetext::format_rfc3339(broker_account->observed_at, timetext::Offset::PlusZero);
    const auto age = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - broker_account->observed_at).count());
    for (const auto& bp : broker_account->positions) {
      auto id = domain::parse_instrument_id("alpaca:" + bp.symbol);
      if (!id) continue;
      PortfolioPosition p;
      p.instrument.id = *id;
      p.instrument.symbol = bp.symbol;
      p.instrument.display_name = bp.symbol;
      p.instrument.asset_class = bp.asset_class;
      p.instrument.currency = bp.currency;
      p.instrument.contract_multiplier = bp.contract_multiplier;
      p.quantity = bp.quantity;
      if (bp.current_price && bp.previous_close) {
        p.day_change = *bp.current_price - *bp.previous_close;
        if (!bp.previous_close->is_zero()) p.day_change_percent = percent(*p.day_change, *bp.previous_close);
      }
      p.cost_basis = bp.quantity * bp.average_price * bp.contract_multiplier;
      p.average_price = bp.quantity.is_zero() || bp.contract_multiplier.is_zero()
                            ? Decimal::zero()
                            : p.cost_basis / bp.quantity / bp.contract_multiplier;
      std::optional<PositionMark> mark;
      if (auto it = marks.find(*id); it != marks.end()) {
        if (const auto* refused = std::get_if<MarkRefusal>(&it->second)) p.refusal = *refused;
        else mark = std::get<PositionMark>(it->second);
      } else if (bp.current_price) {
        mark = PositionMark{*bp.current_price, bp.currency, MarkProvenance{domain::ProviderId::Alpaca, observed, age, false}};
      } else {
        p.refusal = MarkRefusal::NotQuoted;
      }
      if (mark) {
        p.mark_provenance = mark->provenance;
        auto valued = domain::value_position(domain::Price{p.average_price, bp.currency, domain::PriceKind::Execution},
                                             domain::Price{mark->price, mark->currency, domain::PriceKind::Mark},
                                             bp.quantity, bp.contract_multiplier);
        if (!valued) {
          p.refusal = valued.error() == domain::ValuationRefusal::CurrencyMismatch ? MarkRefusal::CurrencyMismatch
                                                                                    : MarkRefusal::InvalidMultiplier;
        } else {
          p.mark = mark->price;
          p.market_value = valued->market_value;
          p.unrealized = valued->unrealized;
          p.unrealized_percent = valued->unrealized_percent;
        }
      }
      p.indicative_mark = bp.asset_class == domain::AssetClass::Option;
      p.option = domain::parse_occ_option_symbol(bp.symbol, today);
      if (p.market_value && bp.market_value && *p.market_value != *bp.market_value) {
        log::warn("kova.portfolio", "broker_market_value_disagrees",
                  {{"symbol", bp.symbol}, {"ours", p.market_value->to_string()}, {"broker", bp.market_value->to_string()}});
      }
      out.positions.push_back(std::move(p));
    }
  }
  std::stable_sort(out.positions.begin(), out.positions.end(), [](const PortfolioPosition& a, const PortfolioPosition& b) {
    if (a.market_value.has_value() != b.market_value.has_value()) return a.market_value.has_value();
    if (a.market_value && a.market_value->abs() != b.market_value->abs()) return a.market_value->abs() > b.market_value->abs();
    return a.instrument.symbol < b.instrument.symbol;
  });

  PortfolioTotals& t = out.totals;
  t.currency = broker_account ? broker_account->account.currency : "USD";
  t.positions_currency = t.currency;
  if (!out.positions.empty()) {
    const bool any_in_account = std::any_of(out.positions.begin(), out.positions.end(),
                                            [&](const PortfolioPosition& p) { return p.instrument.currency == t.currency; });
    const std::string& first = out.positions.front().instrument.currency;
    const bool one_currency = std::all_of(out.positions.begin(), out.positions.end(),
                                          [&](const PortfolioPosition& p) { return p.instrument.currency == first; });
    if (!any_in_account && one_currency) t.positions_currency = first;
  }
  Decimal valued_cost;
  bool any_valued = false;
  Decimal market;
  Decimal unrealized;
  for (const auto& p : out.positions) {
    if (p.instrument.currency != t.positions_currency) {
      ++out.gap.foreign_positions;
      auto& list = out.gap.foreign_currencies;
      if (std::find(list.begin(), list.end(), p.instrument.currency) == list.end()) list.push_back(p.instrument.currency);
      continue;
    }
    t.cost_basis += p.cost_basis;
    if (p.market_value && p.unrealized) {
      any_valued = true;
      market += *p.market_value;
      unrealized += *p.unrealized;
      valued_cost += p.cost_basis;
    } else {
      ++out.gap.unvalued_positions;
    }
    if (p.mark_provenance && p.mark_provenance->stale) ++out.gap.stale_marks;
  }
  std::sort(out.gap.foreign_currencies.begin(), out.gap.foreign_currencies.end());
  if (any_valued) {
    t.positions_market_value = market;
    t.unrealized = unrealized;
  }
  if (any_valued && !valued_cost.is_zero()) t.unrealized_percent = percent(unrealized, valued_cost);
  if (broker_account) {
    t.cash = broker_account->account.cash;
    t.equity = broker_account->account.equity;
    if (const auto& last = broker_account->account.last_equity) {
      t.daily = broker_account->account.equity - *last;
      if (!last->is_zero()) t.daily_percent = percent(*t.daily, *last);
    }
  }
  t.realized = book.realized;
  out.fills.assign(fills.rbegin(), fills.rend());
  out.as_of = timetext::format_rfc3339(now, timetext::Offset::PlusZero);
  return out;
}

}  // namespace kova::app::paper_account
