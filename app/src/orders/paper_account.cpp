// The fill book.
#include "orders/paper_account.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>

#include "kova/decimal/checked.hpp"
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
  // A text made only of spaces is empty by now, and the back() calls below need at least one
  // character.
  if (text.empty()) return std::nullopt;
  if (text.back() == 'Z' || text.back() == 'z') return std::chrono::minutes(0);
  if (text.size() >= 3) {
    auto tail = text.substr(text.size() - 3);
    if ((tail[0] == 'U' || tail[0] == 'u') && (tail[1] == 'T' || tail[1] == 't') && (tail[2] == 'C' || tail[2] == 'c'))
      return std::chrono::minutes(0);
  }
  // The sign stands after the time of day: search past the date.
  if (text.size() < 11) return std::nullopt;
  // In a text such as YYYY-MM-DDT09:30:00-05:00 the last sign is at index 19. Without an offset
  // the search finds the date's second dash at index 7, which the test against 11 turns down.
  const auto sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 11) return std::nullopt;
  std::string digits;
  // Only digits are kept, so -05:00 and -0500 both give 0500.
  for (char c : text.substr(sign + 1))
    if (c >= '0' && c <= '9') digits.push_back(c);
  // An offset of hours alone, such as +05, gives two digits and does not read.
  if (digits.size() != 4) return std::nullopt;
  const int hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const int minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  const auto offset = std::chrono::minutes(hours * 60 + minutes);
  // The sign covers hours and minutes together: -05:30 is 5 * 60 + 30 = 330, so -330 minutes.
  return text[sign] == '-' ? -offset : offset;
}

// Two clocks for one fill: the instant orders fills and measures elapsed seconds, while the local
// time gives days, hours and weekdays as the text states them.
struct Written {
  timetext::Instant instant;
  std::chrono::sys_time<std::chrono::nanoseconds> local;  // the wall time as written
};

// The written time of a fill whose instant has been read; none when its offset does not read.
std::optional<Written> read_time(std::string_view text, const std::optional<timetext::Instant>& instant) {
  if (!instant) return std::nullopt;
  auto offset = written_offset(text);
  if (!offset) return std::nullopt;
  // Adding the offset restores the written wall time: 14:30 UTC with -05:00 gives 09:30. The
  // result only looks like a system time and must not be compared with real instants.
  return Written{*instant, *instant + *offset};
}

// `trip` is set exactly while the position's quantity is not zero; apply_fill dereferences it on
// that ground. `opened` stays after a close and is overwritten by the next opening fill.
struct Instrument {
  OpenPosition position;
  std::optional<RoundTrip> trip;
  std::optional<Written> opened;  // the written time of the trip's opening fill
};

// The results weigh differently in apply_fill: TimesUnread keeps the fill and drops only the round
// trip, while OutOfRange rejects the whole fill.
enum class Finished : std::uint8_t { Listed, TimesUnread, OutOfRange };

// The figures of a completed round trip: listed, left out because its times do not read, or not
// formed because a figure leaves the decimal range.
Finished finish(RoundTrip& t, const std::optional<Written>& entry, const std::optional<Written>& exit, std::size_t n) {
  if (!entry || !exit) return Finished::TimesUnread;
  // CheckedDecimal carries a failure through later arithmetic, so the steps run without tests and
  // one check follows. The zero tests avoid a division by zero.
  const CheckedDecimal entry_price =
      t.entry_quantity.is_zero() ? CheckedDecimal(Decimal::zero()) : CheckedDecimal(t.entry_notional) / t.entry_quantity;
  const CheckedDecimal exit_price =
      t.exit_quantity.is_zero() ? CheckedDecimal(Decimal::zero()) : CheckedDecimal(t.exit_notional) / t.exit_quantity;
  // Notionals are price times quantity without the multiplier. Long 10 at 5, sold at 6, multiplier
  // 100: (60 - 50) * 100 = 1000 gross. A short swaps the two sides.
  const CheckedDecimal gross = t.long_side ? (CheckedDecimal(t.exit_notional) - t.entry_notional) * t.multiplier
                                           : (CheckedDecimal(t.entry_notional) - t.exit_notional) * t.multiplier;
  const CheckedDecimal net = gross - t.fees;
  const CheckedDecimal invested = CheckedDecimal(t.entry_notional) * t.multiplier;
  // A failed gross shows up in net, so it needs no test of its own. Of the trip's fields, none is
  // written before this point.
  if (!entry_price || !exit_price || !net || !invested) return Finished::OutOfRange;
  std::optional<Decimal> net_return;
  // An entry that cost nothing has no meaningful return, so net_return stays empty.
  if (!(*invested).is_zero()) {
    // The return is a fraction, not a percentage: with a net of 998 on 5000 invested it is 0.1996.
    const CheckedDecimal r = (net / invested).round_dp(6);
    if (!r) return Finished::OutOfRange;
    net_return = *r;
  }
  // `n` counts completed trips across the whole book, which tells apart trips with the same symbol
  // and opening time. Adding or deleting an earlier fill can therefore change a later trip's key.
  t.trade_key = t.symbol + "-" + t.opened_at + "-" + std::to_string(n);
  t.entry_price = *entry_price;
  t.exit_price = *exit_price;
  t.net_profit = *net;
  t.net_return = net_return;
  using namespace std::chrono;
  t.hold_seconds = std::max<std::int64_t>(0, duration_cast<seconds>(exit->instant - entry->instant).count());
  // Days are full 24-hour spans of written time, not calendar dates: 23:00 to 22:00 the next day
  // is 0. The written clocks may use different offsets, so the difference can be negative and is
  // held at 0.
  t.hold_days = std::max<std::int64_t>(0, duration_cast<days>(exit->local - entry->local).count());
  const auto entry_day = floor<days>(entry->local);
  t.entry_hour = static_cast<int>(duration_cast<hours>(entry->local - entry_day).count());
  const weekday exit_day{floor<days>(exit->local)};
  // c_encoding counts from Sunday as 0; the shift makes Monday 0, (1 + 6) % 7, and Sunday 6, (0 +
  // 6) % 7.
  t.exit_weekday = static_cast<int>((exit_day.c_encoding() + 6) % 7);
  return Finished::Listed;
}

// What one fill did to the book's running figures.
struct Sums {
  // Starts from the book's own totals; aggregate_by_symbol writes the results back only if the
  // fill is accepted.
  Decimal realized;
  std::size_t completed = 0;
  std::optional<RoundTrip> closed;  // the round trip it completed, when that is listed
};

// One fill applied to its instrument: false when a figure leaves the decimal range, with the
// instrument then part-way changed (the caller works on a copy).
bool apply_fill(const PaperFillRow& fill, const std::optional<Written>& written, Instrument& held, Sums& sums) {
  const Decimal multiplier = fill.instrument.contract_multiplier;
  OpenPosition& pos = held.position;
  // The details are overwritten by each fill, so the position ends with those of the latest
  // accepted fill in time order.
  pos.instrument = fill.instrument;
  pos.provider_symbol = fill.provider_symbol;
  pos.provider_dataset = fill.provider_dataset;
  ++pos.fill_count;

  Decimal rest = fill.quantity;
  Decimal fees = fill.fees;
  // Runs at most twice. With 10 held long and a fill of -15, the first pass closes 10 and leaves
  // -5; the second finds the position flat, opens a short of 5 and breaks.
  while (!rest.is_zero()) {
    // A flat position or a fill on the same side opens or adds; anything else closes first.
    if (pos.quantity.is_zero() || pos.quantity.signum() == rest.signum()) {
      if (pos.quantity.is_zero()) {
        RoundTrip t;
        t.symbol = fill.instrument.symbol;
        t.currency = fill.instrument.currency;
        // The trip's side comes from what is left of the fill, so after a flip it is the new side
        // and not that of the position just closed.
        t.long_side = !rest.is_negative();
        t.multiplier = multiplier;
        t.opening_fill_id = fill.id;
        t.opened_at = fill.filled_at;
        held.trip = std::move(t);
        held.opened = written;
        pos.opened_at = fill.filled_at;
      }
      RoundTrip& t = *held.trip;
      const Decimal size = rest.abs();
      const CheckedDecimal entry_quantity = CheckedDecimal(t.entry_quantity) + size;
      const CheckedDecimal entry_notional = CheckedDecimal(t.entry_notional) + CheckedDecimal(size) * fill.price;
      const CheckedDecimal trip_fees = CheckedDecimal(t.fees) + fees;
      const CheckedDecimal quantity = CheckedDecimal(pos.quantity) + rest;
      // The cost is signed and includes the multiplier, unlike entry_notional: a short of 5 at 4
      // with multiplier 100 has notional 20 and cost -2000.
      const CheckedDecimal cost = CheckedDecimal(pos.cost) + CheckedDecimal(rest) * fill.price * multiplier;
      if (!entry_quantity || !entry_notional || !trip_fees || !quantity || !cost) return false;
      t.entry_quantity = *entry_quantity;
      t.entry_notional = *entry_notional;
      t.fees = *trip_fees;
      // An opening leg takes all the fees still left, which after a flip is only the part not
      // charged to the closing leg.
      t.legs.push_back(FillLeg{fill.filled_at, fill.id, size, fill.price, fees, true});
      pos.quantity = *quantity;
      pos.cost = *cost;
      break;
    }
    RoundTrip& t = *held.trip;
    const Decimal closing = std::min(rest.abs(), pos.quantity.abs());
    const bool closes_all = closing == pos.quantity.abs();
    // Fees are split by size. A fill of -15 with a fee of 3 that closes 10 charges 3 * 10 / 15 = 2
    // to the old trip and leaves 1 for the new one.
    const CheckedDecimal fee_share =
        fees.is_zero() ? CheckedDecimal(Decimal::zero()) : CheckedDecimal(fees) * closing / rest.abs();
    // Closing C of a long takes C off, of a short adds C back.
    const Decimal moved = pos.quantity.is_negative() ? -closing : closing;
    const CheckedDecimal exit_quantity = CheckedDecimal(t.exit_quantity) + closing;
    const CheckedDecimal exit_notional = CheckedDecimal(t.exit_notional) + CheckedDecimal(closing) * fill.price;
    const CheckedDecimal trip_fees = CheckedDecimal(t.fees) + fee_share;
    // A position closed whole starts again at no cost: its average need not be worked out.
    const CheckedDecimal cost =
        closes_all ? CheckedDecimal(Decimal::zero()) : CheckedDecimal(pos.cost) - CheckedDecimal(pos.cost) / pos.quantity * moved;
    // For a short of 5 bought back by 3, `moved` is -3: the quantity becomes -5 + 3 = -2, and the
    // rest 3 - 3 = 0, which ends the loop.
    const CheckedDecimal quantity = CheckedDecimal(pos.quantity) - moved;
    const CheckedDecimal remaining = CheckedDecimal(rest) + moved;
    const CheckedDecimal fees_left = CheckedDecimal(fees) - fee_share;
    if (!fee_share || !exit_quantity || !exit_notional || !trip_fees || !cost || !quantity || !remaining || !fees_left) {
      return false;
    }
    t.exit_quantity = *exit_quantity;
    t.exit_notional = *exit_notional;
    t.fees = *trip_fees;
    t.legs.push_back(FillLeg{fill.filled_at, fill.id, closing, fill.price, *fee_share, false});
    // A partial close removes cost at the average: 10 held at a cost of 5000, closing 4, leaves
    // 5000 - 500 * 4 = 3000. The average of what remains is unchanged.
    pos.cost = *cost;
    pos.quantity = *quantity;
    rest = *remaining;
    fees = *fees_left;
    if (pos.quantity.is_zero()) {
      pos.cost = Decimal::zero();
      pos.opened_at.clear();
      // Counted before finish runs and whether or not the trip gets listed, since the number goes
      // into the key and tells the caller that a trip ended.
      ++sums.completed;
      RoundTrip done = std::move(*held.trip);
      // Clearing the trip keeps it in step with the flat position. The reference `t` above refers
      // to the cleared object and must not be used from here on.
      held.trip.reset();
      switch (finish(done, held.opened, written, sums.completed)) {
        case Finished::Listed: {
          // Realized profit grows only by listed trips, net of their fees; a partial close adds
          // nothing until the trip ends.
          const CheckedDecimal realized = CheckedDecimal(sums.realized) + done.net_profit;
          if (!realized) return false;
          sums.realized = *realized;
          sums.closed = std::move(done);
          break;
        }
        // The position is closed and the trip counted, but its profit enters neither the list nor
        // the realized total.
        case Finished::TimesUnread:
          break;
        case Finished::OutOfRange:
          return false;
      }
    }
  }
  return true;
}

}  // namespace

// Replays the fills in time order into one book, with instrument.id as the grouping key. Each fill
// is applied whole or not at all, and rejected ids go to left_out. An instrument stays among the
// positions after it is closed, with quantity zero.
FillBook aggregate_by_symbol(std::span<const PaperFillRow> fills, LeftOutWarnings warnings) {
  // Time order: the stored order is by text, which is not time order across offsets.
  std::vector<std::size_t> order(fills.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::optional<timetext::Instant>> at(fills.size());
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (auto t = timetext::parse_rfc3339(fills[i].filled_at)) at[i] = *t;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Fills whose time does not read go last. Among themselves they compare equal, so the stable
    // sort keeps their stored order; equal instants are ordered by id.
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
    // Buying lowers cash and selling raises it, as the quantity is signed; fees always come off.
    // Buying 10 at 5 with multiplier 100 and a fee of 2 gives -5002.
    const CheckedDecimal cash =
        CheckedDecimal(book.cash_effect) - CheckedDecimal(fill.quantity) * fill.price * fill.instrument.contract_multiplier -
        fill.fees;
    auto [found, added] = by_id.try_emplace(fill.instrument.id);
    Instrument& held = found->second;
    // The fill works on a copy, so that one whose figures leave the decimal range changes
    // nothing. The open trip's legs stay out of the copy (a fill adds at most two).
    const bool had_trip = held.trip.has_value();
    std::vector<FillLeg> earlier_legs;
    // From here until the fill is settled the legs live only in `earlier_legs`, so both the
    // rejected and the accepted path have to put them back.
    if (had_trip) earlier_legs = std::exchange(held.trip->legs, {});
    Instrument next = held;
    Sums sums{book.realized, book.completed, std::nullopt};
    // A cash figure out of range stops the fill before apply_fill runs. Either failure leaves
    // `held` and the book's totals as they were.
    if (!cash || !apply_fill(fill, read_time(fill.filled_at, at[index]), next, sums)) {
      // Left out of the book (it stays listed and deletable): an older build, an order fill or
      // an edited file may hold such a row.
      if (had_trip) held.trip->legs = std::move(earlier_legs);
      // The entry was made for this fill alone; left in place it would show as an empty position.
      if (added) by_id.erase(found);
      if (warnings == LeftOutWarnings::Logged) {
        log::warn("kova.portfolio", "paper_fill_not_computed", {{"fill_id", fill.id}});
      }
      book.left_out.push_back(fill.id);
      continue;
    }
    if (had_trip) {
      // The trip that was open before is the one this fill completed, or still the open one.
      RoundTrip* earlier = sums.completed != book.completed ? (sums.closed ? &*sums.closed : nullptr) : &*next.trip;
      if (earlier) {
        // The new legs go behind the earlier ones, so a trip's legs stay in the order the fills
        // were applied.
        earlier_legs.insert(earlier_legs.end(), std::make_move_iterator(earlier->legs.begin()),
                            std::make_move_iterator(earlier->legs.end()));
        earlier->legs = std::move(earlier_legs);
      }
    }
    // All changes are taken over together after the last point of failure, keeping position, cash
    // and realized profit in agreement.
    held = std::move(next);
    book.cash_effect = *cash;
    book.realized = sums.realized;
    book.completed = sums.completed;
    if (sums.closed) book.round_trips.push_back(std::move(*sums.closed));
  }
  book.positions.reserve(by_id.size());
  // Walking the map gives the positions in order of instrument id.
  for (auto& [id, held] : by_id) book.positions.push_back(std::move(held.position));
  return book;
}

namespace {

// None when the share cannot be represented.
std::optional<Decimal> percent(Decimal part, Decimal whole) {
  // Rounded to six places: 1 of 3 gives 33.333333. Callers check that `whole` is not zero before
  // they ask.
  return (CheckedDecimal(part) / whole * Decimal(100)).round_dp(6).optional();
}

}  // namespace

// Positions, cash and equity come from the broker's snapshot; the application's fills supply only
// the realized profit, the left-out ids and the fill list. Without a snapshot the positions are
// empty and those fills still count.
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
    // An observation stamped later than `now` would give a negative age, which is shown as 0.
    const auto age = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - broker_account->observed_at).count());
    for (const auto& bp : broker_account->positions) {
      auto id = domain::parse_instrument_id("alpaca:" + bp.symbol);
      // A symbol that forms no valid id is skipped whole: it is neither listed nor counted in the
      // gap figures.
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
        // The change is per unit, price less previous close, not multiplied by the quantity held.
        p.day_change = (CheckedDecimal(*bp.current_price) - *bp.previous_close).optional();
        if (p.day_change && !bp.previous_close->is_zero()) p.day_change_percent = percent(*p.day_change, *bp.previous_close);
      }
      // A cost basis beyond the decimal range is not shown, and the position is not valued.
      p.cost_basis = (CheckedDecimal(bp.quantity) * bp.average_price * bp.contract_multiplier).optional();
      if (!p.cost_basis) {
        p.average_price = bp.average_price;
      } else if (bp.quantity.is_zero() || bp.contract_multiplier.is_zero()) {
        // Dividing the basis back by a zero quantity or multiplier is impossible, so the average
        // is given as zero.
        p.average_price = Decimal::zero();
      } else {
        p.average_price = (CheckedDecimal(*p.cost_basis) / bp.quantity / bp.contract_multiplier).value_or(bp.average_price);
      }
      std::optional<PositionMark> mark;
      // An entry in `marks` takes precedence over the broker's own price, and that holds for a
      // refusal too: a refused mark is not replaced by the broker's price.
      if (auto it = marks.find(*id); it != marks.end()) {
        if (const auto* refused = std::get_if<MarkRefusal>(&it->second)) p.refusal = *refused;
        else mark = std::get<PositionMark>(it->second);
      } else if (bp.current_price) {
        mark = PositionMark{*bp.current_price, bp.currency, MarkProvenance{domain::ProviderId::Alpaca, observed, age, false}};
      } else {
        p.refusal = MarkRefusal::NotQuoted;
      }
      if (mark) {
        // The provenance is set before valuation, so a position that cannot be valued still shows
        // where its mark came from and can count as stale.
        p.mark_provenance = mark->provenance;
        auto valued = domain::value_position(domain::Price{p.average_price, bp.currency, domain::PriceKind::Execution},
                                             domain::Price{mark->price, mark->currency, domain::PriceKind::Mark},
                                             bp.quantity, bp.contract_multiplier);
        if (!valued) {
          // Figures beyond the decimal range leave the position unvalued without a refusal kind.
          if (valued.error() == domain::ValuationRefusal::CurrencyMismatch) p.refusal = MarkRefusal::CurrencyMismatch;
          if (valued.error() == domain::ValuationRefusal::InvalidMultiplier) p.refusal = MarkRefusal::InvalidMultiplier;
        } else {
          // The mark itself is filled in only together with the figures worked out from it.
          p.mark = mark->price;
          p.market_value = valued->market_value;
          p.unrealized = valued->unrealized;
          p.unrealized_percent = valued->unrealized_percent;
        }
      }
      p.indicative_mark = bp.asset_class == domain::AssetClass::Option;
      p.option = domain::parse_occ_option_symbol(bp.symbol, today);
      // A difference is only logged; the value worked out here remains the one shown.
      if (p.market_value && bp.market_value && *p.market_value != *bp.market_value) {
        log::warn("kova.portfolio", "broker_market_value_disagrees",
                  {{"symbol", bp.symbol}, {"ours", p.market_value->to_string()}, {"broker", bp.market_value->to_string()}});
      }
      out.positions.push_back(std::move(p));
    }
  }
  // Sorted by size regardless of side, so a short worth -900 stands before a long worth 500.
  // Unvalued positions come last, and ties go by symbol.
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
    // If the account is in EUR and each position is in USD, the position totals are in USD. With
    // mixed foreign currencies the account's currency stays and the positions count as foreign.
    if (!any_in_account && one_currency) t.positions_currency = first;
  }
  Decimal valued_cost;
  // Tells a total of zero from having nothing valued, in which case the market value and
  // unrealized totals are not set.
  bool any_valued = false;
  Decimal market;
  Decimal unrealized;
  for (const auto& p : out.positions) {
    if (p.instrument.currency != t.positions_currency) {
      ++out.totals.gap.foreign_positions;
      auto& list = out.totals.gap.foreign_currencies;
      if (std::find(list.begin(), list.end(), p.instrument.currency) == list.end()) list.push_back(p.instrument.currency);
      continue;
    }
    // A position whose figures would take a total beyond the decimal range is left out of the
    // totals and counted as unvalued.
    const CheckedDecimal cost = p.cost_basis ? CheckedDecimal(t.cost_basis) + *p.cost_basis
                                             : CheckedDecimal(std::unexpected(DecimalError::Overflow));
    const bool valued = p.market_value && p.unrealized;
    const CheckedDecimal market_sum = valued ? CheckedDecimal(market) + *p.market_value : CheckedDecimal(market);
    const CheckedDecimal unrealized_sum = valued ? CheckedDecimal(unrealized) + *p.unrealized : CheckedDecimal(unrealized);
    const CheckedDecimal valued_sum = valued ? CheckedDecimal(valued_cost) + *p.cost_basis : CheckedDecimal(valued_cost);
    // The sums are all tested before one is stored, so a position enters every total it belongs to
    // or none.
    if (!cost || !market_sum || !unrealized_sum || !valued_sum) {
      ++out.totals.gap.unvalued_positions;
    } else {
      t.cost_basis = *cost;
      if (valued) {
        any_valued = true;
        market = *market_sum;
        unrealized = *unrealized_sum;
        // Kept apart from cost_basis, which also includes unvalued positions. With 1000 valued at
        // a gain of 100 and 500 unvalued, the basis is 1500 but the percentage is 100 of 1000, so
        // 10.
        valued_cost = *valued_sum;
      } else {
        ++out.totals.gap.unvalued_positions;
      }
    }
    // Also counts stale marks on unvalued positions; foreign ones never get here because of the
    // `continue` above.
    if (p.mark_provenance && p.mark_provenance->stale) ++out.totals.gap.stale_marks;
  }
  std::sort(out.totals.gap.foreign_currencies.begin(), out.totals.gap.foreign_currencies.end());
  if (any_valued) {
    t.positions_market_value = market;
    t.unrealized = unrealized;
  }
  if (any_valued && !valued_cost.is_zero()) t.unrealized_percent = percent(unrealized, valued_cost);
  if (broker_account) {
    t.cash = broker_account->account.cash;
    t.equity = broker_account->account.equity;
    if (const auto& last = broker_account->account.last_equity) {
      // The day's change compares the broker's two equity figures and does not add up the
      // positions' day changes.
      t.daily = (CheckedDecimal(broker_account->account.equity) - *last).optional();
      if (t.daily && !last->is_zero()) t.daily_percent = percent(*t.daily, *last);
    }
  }
  t.realized = book.realized;
  t.gap.left_out_fills = book.left_out;
  std::sort(t.gap.left_out_fills.begin(), t.gap.left_out_fills.end());
  // Copied in reverse of the order in which they were passed in, not in the time order the book
  // uses.
  out.fills.assign(fills.rbegin(), fills.rend());
  out.as_of = timetext::format_rfc3339(now, timetext::Offset::PlusZero);
  return out;
}

}  // namespace kova::app::paper_account
