// The row builders of the widget data replies.
#include "python/host/row_builders.hpp"

#include <utility>

#include "kova/domain/company_overview.hpp"
#include "kova/domain/enums/company.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/intraday_market_map.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/domain/price.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/values.hpp"
#include "kova/domain/x_feed.hpp"
#include "kova/json/writer.hpp"

namespace kova::app::python_host {

// Turns domain records into the JSON of widget replies, either as rows of text cells or as objects
// with named members. Decimal figures leave as strings, and an absent one becomes an empty string,
// so a row keeps its width. Cells in a row carry no names: their order is the contract with the
// column list, and both must change together. Most builders return a value or fill an array
// through text_row, while write_history_reply writes its JSON straight into a string.
std::string plain_decimal(const Decimal& value) { return domain::decimal_to_plain_string(value); }

// The second of the two number formats. Price history and option contracts use plain_decimal;
// fundamentals, market map members and screener rows use this one. A new cell should follow the
// other cells of its row.
std::string scaled_decimal(const Decimal& value) { return value.to_string(); }

// The empty string holds the cell's place. Leaving an absent figure out would shift every later
// cell under the wrong column.
std::string scaled_or_empty(const std::optional<Decimal>& value) {
  return value ? scaled_decimal(*value) : std::string();
}

std::string plain_or_empty(const std::optional<Decimal>& value) { return value ? plain_decimal(*value) : std::string(); }

std::string utc_text(timetext::Instant at) { return timetext::format_rfc3339(at, timetext::Offset::PlusZero); }

// Takes the cells by value so that their texts can be moved into the row instead of copied. Every
// cell becomes a JSON string, numbers included.
json::Value text_row(std::vector<std::string> cells) {
  json::Array row;
  row.reserve(cells.size());
  for (auto& cell : cells) row.emplace_back(std::move(cell));
  return json::Value(std::move(row));
}

json::Array column_names(std::span<const std::string_view> names) {
  json::Array columns;
  columns.reserve(names.size());
  for (auto name : names) columns.emplace_back(name);
  return columns;
}

// The cells are time, open, high, low, close and volume. write_history_reply writes the same six
// in the same order without calling this function, so a change to one belongs in the other.
json::Array history_rows(std::span<const domain::PriceBar> bars) {
  json::Array rows;
  rows.reserve(bars.size());
  for (const auto& bar : bars) {
    rows.push_back(text_row({utc_text(bar.observed_at), plain_decimal(bar.open.value), plain_decimal(bar.high.value),
                             plain_decimal(bar.low.value), plain_decimal(bar.close.value), plain_decimal(bar.volume)}));
  }
  return rows;
}

// Writes the reply directly instead of building a tree of values first, as a history can hold many
// bars. What out already holds is counted in the reservation. The symbol comes from the caller,
// while currency and name come from the history's instrument.
void write_history_reply(std::string_view symbol, const domain::PriceHistory& history, std::string& out) {
  // A row is well under 160 bytes: room asked for once (pages never written cost nothing), so
  // the line is not copied as it grows.
  out.reserve(out.size() + 512 + history.bars.size() * 160);
  json::Writer w(out);
  // The members are written in alphabetical order, from columns to symbol, and this sequence is
  // the order in the output, so a new key has its place among them.
  w.begin_object();
  w.key("columns").begin_array();
  for (auto name : kHistoryColumns) w.string(name);
  w.end_array();
  w.key("currency").string(history.instrument.currency);
  w.key("name").string(history.instrument.display_name);
  w.key("provider").string(domain::member_name(history.provider));
  w.key("rows").begin_array();
  // Each pass must write as many cells as kHistoryColumns has names, because the header above is
  // taken from that list and nothing here compares the two.
  for (const auto& bar : history.bars) {
    w.begin_array();
    w.string(utc_text(bar.observed_at));
    w.string(plain_decimal(bar.open.value));
    w.string(plain_decimal(bar.high.value));
    w.string(plain_decimal(bar.low.value));
    w.string(plain_decimal(bar.close.value));
    w.string(plain_decimal(bar.volume));
    w.end_array();
  }
  w.end_array();
  w.key("symbol").string(symbol);
  w.end_object();
}

// Six text cells come first, then twenty figures from the snapshot, 26 in all, in the order of
// kFundamentalsColumns. The first cell is the caller's symbol, not one taken from the overview,
// just as in fundamentals_empty_row.
json::Value fundamentals_row(std::string_view symbol, const domain::CompanyOverview& overview) {
  const auto& s = overview.snapshot;
  return text_row({std::string(symbol), overview.name, overview.general.sector, overview.general.industry,
                   std::string(domain::member_name(overview.quote_type)), overview.general.currency,
                   scaled_or_empty(s.price), scaled_or_empty(s.market_cap), scaled_or_empty(s.enterprise_value),
                   scaled_or_empty(s.trailing_pe), scaled_or_empty(s.forward_pe), scaled_or_empty(s.price_to_book),
                   scaled_or_empty(s.price_to_sales), scaled_or_empty(s.ev_to_ebitda), scaled_or_empty(s.revenue),
                   scaled_or_empty(s.net_income), scaled_or_empty(s.profit_margin),
                   scaled_or_empty(s.operating_margin), scaled_or_empty(s.return_on_equity),
                   scaled_or_empty(s.return_on_assets), scaled_or_empty(s.dividend_yield),
                   scaled_or_empty(s.payout_ratio), scaled_or_empty(s.beta), scaled_or_empty(s.shares_outstanding),
                   scaled_or_empty(s.week52_high), scaled_or_empty(s.week52_low)});
}

json::Value fundamentals_empty_row(std::string_view symbol) {
  // The width comes from the column list, so this row follows when a column is added, while
  // fundamentals_row has to be extended by hand. front() below needs that list to hold at least
  // one column.
  std::vector<std::string> cells(std::size(kFundamentalsColumns));
  cells.front() = std::string(symbol);
  return text_row(std::move(cells));
}

// Members are found by name here, so each key is present even when its figure is not, with an
// empty string as its value. Strike, volume and open interest are not optional in the contract and
// always have a figure.
json::Value option_contract_value(const domain::OptionContract& contract) {
  const auto& greeks = contract.greeks;
  json::Object out{
      {"strike", plain_decimal(contract.strike)},
      {"last", plain_or_empty(contract.last_price)},
      {"bid", plain_or_empty(contract.bid)},
      {"ask", plain_or_empty(contract.ask)},
      {"volume", plain_decimal(contract.volume)},
      {"openInterest", plain_decimal(contract.open_interest)},
      {"impliedVolatility", plain_or_empty(contract.implied_volatility)},
      {"delta", greeks ? plain_decimal(greeks->delta) : std::string()},
      {"gamma", greeks ? plain_decimal(greeks->gamma) : std::string()},
      {"theta", greeks ? plain_decimal(greeks->theta) : std::string()},
      {"vega", greeks ? plain_decimal(greeks->vega) : std::string()},
  };
  return json::Value(std::move(out));
}

// Appends to rows and keeps what is there, so several spans can be gathered in one array. With 30
// rows present and 20 members given, room is made for 50. A row has eleven cells, and of these
// only the date may be absent, which gives an empty cell.
void member_row_cells(std::span<const domain::IntradayMarketMapMember> members, json::Array& rows) {
  rows.reserve(rows.size() + members.size());
  for (const auto& m : members) {
    rows.push_back(text_row({m.ticker, m.provider_ticker, m.name, m.sector, m.sub_industry, m.map_group, m.cik,
                             m.date_added.value_or(std::string()), scaled_decimal(m.weight), scaled_decimal(m.last),
                             scaled_decimal(m.change_percent)}));
  }
}

// A row has 25 cells: seven texts from the symbol to the currency, then eighteen figures. The
// figures are optional one by one, so a row may mix filled and empty cells.
json::Value screener_row_cells(const domain::EquityScreenerRow& r) {
  const auto text = [](const std::optional<std::string>& value) { return value.value_or(std::string()); };
  return text_row({r.instrument.symbol,
                   r.instrument.display_name,
                   text(r.exchange),
                   text(r.country),
                   text(r.sector),
                   text(r.industry),
                   r.instrument.currency,
                   scaled_or_empty(r.last_price),
                   scaled_or_empty(r.change_percent),
                   scaled_or_empty(r.volume),
                   scaled_or_empty(r.average_volume),
                   scaled_or_empty(r.relative_volume),
                   scaled_or_empty(r.market_cap),
                   scaled_or_empty(r.trailing_pe),
                   scaled_or_empty(r.forward_pe),
                   scaled_or_empty(r.price_to_book),
                   scaled_or_empty(r.dividend_yield),
                   scaled_or_empty(r.eps_trailing),
                   scaled_or_empty(r.eps_forward),
                   scaled_or_empty(r.shares_outstanding),
                   scaled_or_empty(r.book_value),
                   scaled_or_empty(r.fifty_two_week_high),
                   scaled_or_empty(r.fifty_two_week_low),
                   scaled_or_empty(r.fifty_day_average),
                   scaled_or_empty(r.two_hundred_day_average)});
}

json::Value x_post_value(const domain::XPost& post) {
  // Stays a default-constructed value when the post quotes nothing, so the "quoted" member is
  // there in either case. An absent "replyTo" is handled the same way, not with the empty text
  // used in rows.
  json::Value quoted;
  if (post.quoted) {
    quoted = json::Object{{"author", post.quoted->author},
                          {"displayName", post.quoted->display_name},
                          {"text", post.quoted->text}};
  }
  json::Array symbols;
  symbols.reserve(post.symbols.size());
  for (const auto& symbol : post.symbols) symbols.emplace_back(symbol);
  // The two enum members are sent by their camel-case names. Of the images only their number is
  // sent, and the symbols stay a JSON array in the post's order.
  return json::Object{
      {"id", post.id},
      {"handle", post.handle},
      {"author", post.author},
      {"displayName", post.display_name},
      {"kind", std::string(domain::to_camel(post.kind))},
      {"replyTo", post.reply_to ? json::Value(*post.reply_to) : json::Value()},
      {"text", post.text},
      {"quoted", std::move(quoted)},
      {"symbols", std::move(symbols)},
      {"category", post.category},
      {"impact", std::string(domain::to_camel(post.impact))},
      {"publishedAt", post.published_at},
      {"url", post.url},
      {"images", post.images.size()},
      {"hasVideo", post.has_video},
  };
}

}  // namespace kova::app::python_host
