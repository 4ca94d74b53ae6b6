// The field tables of Yahoo's answers.
#include "kova/provider/yfinance/wire.hpp"

#include "kova/json/number.hpp"

// Turns the bodies of Yahoo's chart, search, screener and option-chain answers into typed structs.
// The read functions at the end name the outermost struct; the json_record tables pair struct
// members with wire keys, and nested members lead from one table to the next. Number has this
// codec instead of a table: it keeps the number as text, so the caller decides later how to
// convert it. Errors from the JSON reader are passed up unchanged.
kova::json::Result kova::json::Codec<kova::provider::yfinance::wire::Number>::read(
    kova::json::Input& in, kova::provider::yfinance::wire::Number& out) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A quoted "1.5" or a null is a type error here; just a JSON number goes on to take_number.
  if (*kind != kova::json::Kind::number) return std::unexpected(in.invalid_type("a number"));
  auto text = in.take_number();
  if (!text) return std::unexpected(std::move(text.error()));
  // A whole number within 64 bits is kept as its plain digits, so "-0" reads as "0".
  if (*text == "-0") {
    out.text = "0";
  } else {
    // The text is copied into the struct's own string and not converted, so this codec puts no
    // limit on size or precision.
    out.text.assign(text->data(), text->size());
  }
  return {};
}

namespace kova::provider::yfinance::wire {

using kova::json::defaulted;
using kova::json::field;
using kova::json::Record;

// The argument is never read; its type picks the overload. Because the struct is named inside
// type_identity, argument-dependent lookup can find the table in the struct's own namespace, so a
// table for a new struct belongs beside it here.
const Record<TradingPeriod>& json_record(std::type_identity<TradingPeriod>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this first initialisation thread-safe, and the same holds for the
  // tables below.
  static const Record<TradingPeriod> r{"TradingPeriod", {field<&TradingPeriod::end>("end")}};
  return r;
}

// Together with the table above this reaches one time, currentTradingPeriod.regular.end in the
// chart's meta.
const Record<TradingPeriods>& json_record(std::type_identity<TradingPeriods>) {
  static const Record<TradingPeriods> r{"TradingPeriods", {field<&TradingPeriods::regular>("regular")}};
  return r;
}

// Keep the first five fields in this order, with currency after them: an array form has no keys,
// so its values can be told apart by position alone. A field put in earlier would shift the ones
// behind it.
const Record<Meta>& json_record(std::type_identity<Meta>) {
  static const Record<Meta> r{"Meta", {
      field<&Meta::regular_market_price>("regularMarketPrice"),
      field<&Meta::regular_market_time>("regularMarketTime"),
      field<&Meta::regular_market_volume>("regularMarketVolume"),
      field<&Meta::has_pre_post_market_data>("hasPrePostMarketData"),
      field<&Meta::current_trading_period>("currentTradingPeriod"),
      // Defaulted: the five-value array form still reads.
      field<&Meta::currency>("currency", defaulted),
  }};
  return r;
}

// Prices and volumes arrive as parallel lists, one per column, and the same position in each
// belongs to the same timestamp. Any column may be missing, so the empty block {} still reads, and
// the code that builds bars has to cope with lists of unequal length.
const Record<QuoteBlock>& json_record(std::type_identity<QuoteBlock>) {
  static const Record<QuoteBlock> r{"QuoteBlock", {
      field<&QuoteBlock::open>("open", defaulted),
      field<&QuoteBlock::high>("high", defaulted),
      field<&QuoteBlock::low>("low", defaulted),
      field<&QuoteBlock::close>("close", defaulted),
      field<&QuoteBlock::volume>("volume", defaulted),
  }};
  return r;
}

// A missing "quote" is accepted at this level. Whether an empty list is an error is decided later:
// bars_from_chart refuses it when there are timestamps.
const Record<Indicators>& json_record(std::type_identity<Indicators>) {
  static const Record<Indicators> r{"Indicators", {field<&Indicators::quote>("quote", defaulted)}};
  return r;
}

// An answer may leave out timestamp, as {"indicators":{"quote":[{}]}} does in the chart tests,
// where it yields no bars and no error.
const Record<ChartResult>& json_record(std::type_identity<ChartResult>) {
  static const Record<ChartResult> r{"ChartResult", {
      field<&ChartResult::timestamp>("timestamp", defaulted),
      field<&ChartResult::indicators>("indicators"),
      field<&ChartResult::meta>("meta", defaulted),
  }};
  return r;
}

// A missing list is no reading error; bars_from_chart reports an empty one as InstrumentNotFound.
const Record<Chart>& json_record(std::type_identity<Chart>) {
  static const Record<Chart> r{"Chart", {field<&Chart::result>("result", defaulted)}};
  return r;
}

const Record<ChartResponse>& json_record(std::type_identity<ChartResponse>) {
  static const Record<ChartResponse> r{"ChartResponse", {field<&ChartResponse::chart>("chart")}};
  return r;
}

// The name keys are "longname" and "shortname" in search rows but "longName" and "shortName" in
// the screener tables, so entries cannot be copied from one table to another unchanged.
const Record<SearchRow>& json_record(std::type_identity<SearchRow>) {
  static const Record<SearchRow> r{"SearchRow", {
      field<&SearchRow::symbol>("symbol"),
      field<&SearchRow::quote_type>("quoteType"),
      field<&SearchRow::longname>("longname"),
      field<&SearchRow::shortname>("shortname"),
      field<&SearchRow::exchange>("exchange"),
      field<&SearchRow::exch_disp>("exchDisp"),
      field<&SearchRow::currency>("currency"),
  }};
  return r;
}

const Record<SearchResponse>& json_record(std::type_identity<SearchResponse>) {
  static const Record<SearchResponse> r{"SearchResponse", {field<&SearchResponse::quotes>("quotes", defaulted)}};
  return r;
}

// Overlaps with YahooRow without being a subset of it: the previous close and the ten-day volume
// are mapped here alone. If Yahoo renames a shared key, both tables need the change.
const Record<ScreenerRow>& json_record(std::type_identity<ScreenerRow>) {
  static const Record<ScreenerRow> r{"ScreenerRow", {
      field<&ScreenerRow::symbol>("symbol"),
      field<&ScreenerRow::quote_type>("quoteType"),
      field<&ScreenerRow::short_name>("shortName"),
      field<&ScreenerRow::long_name>("longName"),
      field<&ScreenerRow::display_name>("displayName"),
      field<&ScreenerRow::exchange>("exchange"),
      field<&ScreenerRow::full_exchange_name>("fullExchangeName"),
      field<&ScreenerRow::currency>("currency"),
      field<&ScreenerRow::regular_market_price>("regularMarketPrice"),
      field<&ScreenerRow::regular_market_previous_close>("regularMarketPreviousClose"),
      field<&ScreenerRow::regular_market_change>("regularMarketChange"),
      field<&ScreenerRow::regular_market_change_percent>("regularMarketChangePercent"),
      field<&ScreenerRow::regular_market_volume>("regularMarketVolume"),
      field<&ScreenerRow::average_daily_volume_10_day>("averageDailyVolume10Day"),
      field<&ScreenerRow::average_daily_volume_3_month>("averageDailyVolume3Month"),
      field<&ScreenerRow::market_cap>("marketCap"),
  }};
  return r;
}

const Record<ScreenerResult>& json_record(std::type_identity<ScreenerResult>) {
  static const Record<ScreenerResult> r{"ScreenerResult", {field<&ScreenerResult::quotes>("quotes", defaulted)}};
  return r;
}

const Record<ScreenerFinance>& json_record(std::type_identity<ScreenerFinance>) {
  static const Record<ScreenerFinance> r{"ScreenerFinance", {field<&ScreenerFinance::result>("result", defaulted)}};
  return r;
}

const Record<ScreenerResponse>& json_record(std::type_identity<ScreenerResponse>) {
  static const Record<ScreenerResponse> r{"ScreenerResponse", {field<&ScreenerResponse::finance>("finance")}};
  return r;
}

// Members are bound by pointer, so a mistyped member does not compile. The keys are plain text, so
// a mistyped key compiles and then fails to match the answer at run time.
const Record<YahooRow>& json_record(std::type_identity<YahooRow>) {
  static const Record<YahooRow> r{"YahooRow", {
      field<&YahooRow::symbol>("symbol"),
      field<&YahooRow::quote_type>("quoteType"),
      field<&YahooRow::short_name>("shortName"),
      field<&YahooRow::long_name>("longName"),
      field<&YahooRow::display_name>("displayName"),
      field<&YahooRow::exchange>("exchange"),
      field<&YahooRow::full_exchange_name>("fullExchangeName"),
      field<&YahooRow::currency>("currency"),
      field<&YahooRow::region>("region"),
      field<&YahooRow::sector>("sector"),
      field<&YahooRow::industry>("industry"),
      field<&YahooRow::regular_market_price>("regularMarketPrice"),
      field<&YahooRow::regular_market_change>("regularMarketChange"),
      field<&YahooRow::regular_market_change_percent>("regularMarketChangePercent"),
      field<&YahooRow::regular_market_volume>("regularMarketVolume"),
      field<&YahooRow::average_daily_volume_3_month>("averageDailyVolume3Month"),
      field<&YahooRow::market_cap>("marketCap"),
      field<&YahooRow::forward_pe>("forwardPe"),
      field<&YahooRow::trailing_pe>("trailingPe"),
      field<&YahooRow::price_to_book>("priceToBook"),
      field<&YahooRow::dividend_yield>("dividendYield"),
      field<&YahooRow::eps_forward>("epsForward"),
      field<&YahooRow::eps_trailing_twelve_months>("epsTrailingTwelveMonths"),
      field<&YahooRow::shares_outstanding>("sharesOutstanding"),
      field<&YahooRow::book_value>("bookValue"),
      field<&YahooRow::fifty_two_week_high>("fiftyTwoWeekHigh"),
      field<&YahooRow::fifty_two_week_low>("fiftyTwoWeekLow"),
      field<&YahooRow::fifty_day_average>("fiftyDayAverage"),
      field<&YahooRow::two_hundred_day_average>("twoHundredDayAverage"),
  }};
  return r;
}

// total is a value of its own in the answer, not a count of the rows in quotes, so the two can
// differ.
const Record<YahooScreenerResult>& json_record(std::type_identity<YahooScreenerResult>) {
  static const Record<YahooScreenerResult> r{"YahooScreenerResult", {
      field<&YahooScreenerResult::total>("total"),
      field<&YahooScreenerResult::quotes>("quotes", defaulted),
  }};
  return r;
}

const Record<YahooFinance>& json_record(std::type_identity<YahooFinance>) {
  static const Record<YahooFinance> r{"YahooFinance", {field<&YahooFinance::result>("result", defaulted)}};
  return r;
}

// Uses the same outer key "finance" as ScreenerResponse but leads to YahooRow. Nothing in the body
// selects the shape; the caller does, by calling read_equity_screener or read_screener.
const Record<YahooScreenerResponse>& json_record(std::type_identity<YahooScreenerResponse>) {
  static const Record<YahooScreenerResponse> r{"YahooScreenerResponse",
                                               {field<&YahooScreenerResponse::finance>("finance")}};
  return r;
}

// No separate field says whether a contract is a call or a put, so code that merges the two lists
// of YahooExpiration must note the side first.
const Record<YahooContract>& json_record(std::type_identity<YahooContract>) {
  static const Record<YahooContract> r{"YahooContract", {
      field<&YahooContract::contract_symbol>("contractSymbol"),
      field<&YahooContract::strike>("strike"),
      field<&YahooContract::last_price>("lastPrice"),
      field<&YahooContract::bid>("bid"),
      field<&YahooContract::ask>("ask"),
      field<&YahooContract::volume>("volume"),
      field<&YahooContract::open_interest>("openInterest"),
      field<&YahooContract::implied_volatility>("impliedVolatility"),
  }};
  return r;
}

// The lists default independently, so an expiration with calls and no puts, or the reverse, still
// reads.
const Record<YahooExpiration>& json_record(std::type_identity<YahooExpiration>) {
  static const Record<YahooExpiration> r{"YahooExpiration", {
      field<&YahooExpiration::expiration_date>("expirationDate"),
      field<&YahooExpiration::calls>("calls", defaulted),
      field<&YahooExpiration::puts>("puts", defaulted),
  }};
  return r;
}

const Record<YahooQuote>& json_record(std::type_identity<YahooQuote>) {
  static const Record<YahooQuote> r{"YahooQuote", {
      field<&YahooQuote::regular_market_price>("regularMarketPrice"),
      field<&YahooQuote::trailing_annual_dividend_yield>("trailingAnnualDividendYield"),
  }};
  return r;
}

// Each part defaults alone: a result that lists expirationDates but carries no options is still a
// valid answer.
const Record<YahooResult>& json_record(std::type_identity<YahooResult>) {
  static const Record<YahooResult> r{"YahooResult", {
      field<&YahooResult::expiration_dates>("expirationDates", defaulted),
      field<&YahooResult::options>("options", defaulted),
      field<&YahooResult::quote>("quote", defaulted),
  }};
  return r;
}

const Record<YahooChain>& json_record(std::type_identity<YahooChain>) {
  static const Record<YahooChain> r{"YahooChain", {field<&YahooChain::result>("result", defaulted)}};
  return r;
}

// Here even the outer key is defaulted, unlike "chart" and "finance" above, so a body of {} reads
// as an envelope with a default chain. Callers must therefore check for an empty result
// themselves.
const Record<YahooEnvelope>& json_record(std::type_identity<YahooEnvelope>) {
  static const Record<YahooEnvelope> r{"YahooEnvelope", {field<&YahooEnvelope::option_chain>("optionChain", defaulted)}};
  return r;
}

// Failure comes back as the error side of the expected. The defaults above cover missing keys, not
// broken JSON, so a cut-off body still fails.
std::expected<YahooEnvelope, kova::json::Error> read_option_chain(std::string_view body) {
  return kova::json::read_text<YahooEnvelope>(body);
}

// The chart tests feed literal bodies through this same function, so a change to the chart tables
// shows up there as well as in fetched answers.
std::expected<ChartResponse, kova::json::Error> read_chart(std::string_view body) {
  return kova::json::read_text<ChartResponse>(body);
}
std::expected<SearchResponse, kova::json::Error> read_search(std::string_view body) {
  return kova::json::read_text<SearchResponse>(body);
}
std::expected<ScreenerResponse, kova::json::Error> read_screener(std::string_view body) {
  return kova::json::read_text<ScreenerResponse>(body);
}
std::expected<YahooScreenerResponse, kova::json::Error> read_equity_screener(std::string_view body) {
  return kova::json::read_text<YahooScreenerResponse>(body);
}

}  // namespace kova::provider::yfinance::wire
