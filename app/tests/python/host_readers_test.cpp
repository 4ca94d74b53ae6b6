// The data bridge's argument readers and row builders: the texts a script's author reads, the
// defaults and limits of every argument, and the cells of the tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/domain/company_overview.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/intraday_market_map.hpp"
#include "kova/domain/news.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/price.hpp"
#include "kova/domain/x_feed.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "python/host/kinds.hpp"
#include "python/host/readers.hpp"
#include "python/host/row_builders.hpp"

namespace kova::app::python_host {
namespace {

// Unwraps the parse at once, so a case's text must be valid JSON. It need not be an object:
// several cases pass null or an array to see how a reader treats arguments without any fields.
json::Value args(std::string_view text) { return json::parse(text).value(); }

// Folds a read into one string so a table of cases can hold successes and refusals in the same
// column. The value itself is dropped, so a test that cares about it reads again and inspects the
// result.
template <class T>
std::string outcome(const Read<T>& read) {
  return read ? std::string("ok") : read.error();
}

// For literals that are known to parse. The scale of the text survives: "187.50" still prints as
// "187.50" where a table keeps its decimals, which is why the row tests below choose inputs with
// trailing zeros.
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

// The strict reader trims, upper-cases and only then checks, so a refusal echoes the upper-cased
// text. Upper-casing may change the length: "straße" becomes the seven letters STRASSE and passes.
// The length cases pin the limit from both sides, with 24 letters accepted and 25 refused. A
// missing, blank or non-string symbol gets the "needs a symbol" text, built from the kind name
// passed in.
TEST(PythonHostReaders, SymbolsAreTrimmedUpperCasedAndChecked) {
  struct Case {
    std::string args;
    std::string expected;  // the symbol, or the failure text
  };
  const Case cases[] = {
      {R"({"symbol":"  msft  "})", "MSFT"},
      {R"({"symbol":"brk.b"})", "BRK.B"},
      {R"({"symbol":"BRK-B"})", "BRK-B"},
      {R"({"symbol":"BRK/B"})", "'BRK/B' is not a symbol"},
      {R"({"symbol":"straße"})", "STRASSE"},
      {R"({"symbol":"café"})", "'CAFÉ' is not a symbol"},
      {R"({"symbol":"ABCDEFGHIJKLMNOPQRSTUVWX"})", "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {R"({"symbol":"ABCDEFGHIJKLMNOPQRSTUVWXY"})", "'ABCDEFGHIJKLMNOPQRSTUVWXY' is not a symbol"},
      {R"({"symbol":42})", "earnings needs a symbol"},
      {R"({"symbol":"   "})", "earnings needs a symbol"},
      {"null", "earnings needs a symbol"},
      {R"(["AAPL"])", "earnings needs a symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The second argument only supplies the name at the front of the "needs a symbol" text; the
    // "is not a symbol" refusals don't carry it.
    const auto read = read_symbol(args(c.args), "earnings");
    EXPECT_EQ(read ? *read : read.error(), c.expected);
  }
}

// The looser reader accepts slashes, carets, inner blanks and backslashes, and refuses control
// characters, the two Unicode line separators and anything over 64 bytes. An accepted symbol is
// returned raw; escaping applies only to the echo in a refusal, so A\B comes back with its single
// backslash.
TEST(PythonHostReaders, QuoteAndHistorySymbolsTakeAnyTextButControlsAndLength) {
  struct Case {
    std::string args;
    std::string expected;
  };
  // The cut is made on the unescaped text and never splits a character. With 63 letters and a
  // two-byte É the text has 65 bytes, and byte 64 falls inside the É, so just the 63 letters are
  // shown. With a leading backslash and 64 letters, the first 64 bytes are the backslash and 63
  // letters; the backslash is doubled afterwards, so the echo may be longer than 64.
  const Case cases[] = {
      {R"({"symbol":" spy "})", "SPY"},
      {R"({"symbol":"eur/usd"})", "EUR/USD"},
      {R"({"symbol":"^gspc"})", "^GSPC"},
      {R"({"symbol":"a b=c"})", "A B=C"},
      // A refused symbol is echoed with its controls escaped, as Python's repr shows them.
      {R"({"symbol":"AA\nPL"})", R"('AA\nPL' is not a symbol)"},
      {R"({"symbol":"AA\rPL"})", R"('AA\rPL' is not a symbol)"},
      {R"({"symbol":"AA\tPL"})", R"('AA\tPL' is not a symbol)"},
      {R"({"symbol":"AA\u0001PL"})", R"('AA\x01PL' is not a symbol)"},
      {R"({"symbol":"AA\u0007PL"})", R"('AA\x07PL' is not a symbol)"},
      {R"({"symbol":"AA\u007fPL"})", R"('AA\x7fPL' is not a symbol)"},
      {R"({"symbol":"AA\u0085PL"})", R"('AA\x85PL' is not a symbol)"},
      {R"({"symbol":"AA\u2028P\u2029L"})", R"('AA\u2028P\u2029L' is not a symbol)"},
      {R"({"symbol":"A\\\nB"})", R"('A\\\nB' is not a symbol)"},
      // Over 64 bytes: the whole characters of the first 64, then an ellipsis.
      {R"({"symbol":")" + std::string(65, 'a') + "\"}", "'" + std::string(64, 'A') + "\u2026' is not a symbol"},
      {R"({"symbol":")" + std::string(70, 'a') + "\"}", "'" + std::string(64, 'A') + "\u2026' is not a symbol"},
      {R"({"symbol":")" + std::string(63, 'a') + "\u00e9\"}", "'" + std::string(63, 'A') + "\u2026' is not a symbol"},
      {R"({"symbol":")" + std::string(66, 'a') + "\\\\\"}", "'" + std::string(64, 'A') + "\u2026' is not a symbol"},
      {R"({"symbol":"\\)" + std::string(64, 'a') + "\"}", "'\\\\" + std::string(63, 'A') + "\u2026' is not a symbol"},
      {R"({"symbol":")" + std::string(64, 'a') + "\"}", std::string(64, 'A')},
      {R"({"symbol":"A\\B"})", "A\\B"},
      {R"({"symbol":""})", "quote needs a symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto read = read_free_symbol(args(c.args), "quote");
    EXPECT_EQ(read ? *read : read.error(), c.expected);
  }
}

// The list reader checks both the count and each entry. An entry that is not a string gets the
// same refusal as an empty one, and one bad entry refuses the whole list rather than being
// skipped.
TEST(PythonHostReaders, SymbolListsOfTheFundamentalsKind) {
  // Left without its closing bracket until the longer list has been derived from it.
  std::string hundred = "[";
  // The comma goes in front of each entry but the first, so the text stays valid JSON once it is
  // closed.
  for (int i = 0; i < 100; ++i) hundred += std::string(i ? "," : "") + "\"A\"";
  // Must be built before the bracket is added to the shorter list below; otherwise the 101st entry
  // would land after the end of the array and the parse would fail.
  const std::string hundred_one = hundred + ",\"B\"]";
  hundred += "]";
  struct Case {
    std::string args;
    std::string expected;
  };
  // The limit counts entries as given, not distinct symbols: a hundred copies of "A" pass, and one
  // entry more is refused with the actual count in the text.
  const Case cases[] = {
      {R"({"symbols":"AAPL"})", "fundamentals needs a list of symbols"},
      {R"({"symbols":[]})", "fundamentals needs at least one symbol"},
      {R"({"symbols":["MSFT","","AAPL"]})", "fundamentals was given an empty symbol"},
      {R"({"symbols":["MSFT",7]})", "fundamentals was given an empty symbol"},
      {R"({"symbols":["MSFT","BRK/B"]})", "'BRK/B' is not a symbol"},
      {R"({"symbols":)" + hundred + "}", "ok"},
      {R"({"symbols":)" + hundred_one + "}",
       "fundamentals takes at most 100 symbols at once and was given 101; ask in chunks and concatenate the frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(outcome(read_symbols(args(c.args))), c.expected);
  }
  // Both entries normalise to the same symbol and both are kept, in order. The reader does not
  // remove duplicates, so the caller gets one symbol back for each one it asked for.
  const auto kept = read_symbols(args(R"({"symbols":[" msft","MSFT"]})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"MSFT", "MSFT"}));
}

// An argument of the wrong form falls back to the default, while an integer out of range is
// clamped. Neither is an error, so these readers return a plain number instead of a Read.
TEST(PythonHostReaders, WholeNumbersOnlyFromIntegerNumbers) {
  struct Case {
    std::string args;
    std::int64_t days;     // 365 default, clamped to 1..7300
    std::uint64_t limit;   // 20 default, clamped to 1..50
  };
  // The spelling of the number matters, not its value: 20.0 and 2e1 equal 20 but are not written
  // as integers, so days falls back to 365. A negative number is clamped to 1 by the signed reader
  // but is no number to the unsigned one, which uses its default of 20. An integer too large for
  // 64 bits still counts as an integer and is clamped to the upper limit.
  const Case cases[] = {
      {R"({"days":20,"limit":20})", 20, 20},
      {R"({"days":20.0,"limit":20.0})", 365, 20},
      {R"({"days":2e1,"limit":2e1})", 365, 20},
      {R"({"days":"10","limit":"10"})", 365, 20},
      {R"({"days":-3,"limit":-3})", 1, 20},
      {R"({"days":30.5,"limit":0})", 365, 1},
      {R"({"days":100000,"limit":500})", 7300, 50},
      {R"({"days":99999999999999999999999,"limit":99999999999999999999999})", 7300, 50},
      {R"({"days":null,"limit":true})", 365, 20},
      {"[1,2]", 365, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto a = args(c.args);
    // The numbers after the field name are the default, the lowest and the highest value, in that
    // order.
    EXPECT_EQ(clamped_signed(a, "days", 365, 1, 7300), c.days);
    EXPECT_EQ(clamped_unsigned(a, "limit", 20, 1, 50), c.limit);
  }
}

// A period is a count with a unit, matched without regard to case after trimming, or the word form
// "fiveYears". Syntax and range are refused separately: "6w" is not a window at all, while "6y" is
// well formed but comes to 72 months, over the limit of 60. With neither a usable period nor a
// range, the window is one year.
TEST(PythonHostReaders, StatisticsWindows) {
  struct Case {
    std::string args;
    std::string expected;  // a label of the window, or the failure
  };
  // Comparing by label lets a window and a failure share the expected column. It also shows the
  // normal form: "18mo" and "6MO" are both labelled with a plain M.
  const auto label = [](const domain::StatisticsWindow& w) { return domain::window_label(w); };
  // The 32-bit bound applies to the months, after years are multiplied by 12. 357913941y gives
  // 4294967292 months, which fits and is then refused by range; 357913942y gives 4294967304, which
  // does not fit, so the text is refused as no window. For ranges, a blank end counts as absent,
  // and a date must exist in the calendar, so 30 February is refused even though its form is
  // right.
  const Case cases[] = {
      {"{}", "1Y"},
      {R"({"period":"18mo"})", "18M"},
      {R"({"period":"6m"})", "6M"},
      {R"({"period":" 3y "})", "3Y"},
      {R"({"period":"fiveYears"})", "5Y"},
      {R"({"period":"6y"})", "a trailing window is between 1 and 60 months"},
      {R"({"period":"0m"})", "a trailing window is between 1 and 60 months"},
      {R"({"period":"6M"})", "6M"},
      {R"({"period":"1Y"})", "1Y"},
      {R"({"period":"6MO"})", "6M"},
      {R"({"period":" 3Y "})", "3Y"},
      // Counts that fit 32 bits are windows validation refuses; larger ones are no number at all.
      {R"({"period":"4294967295m"})", "a trailing window is between 1 and 60 months"},
      {R"({"period":"357913941y"})", "a trailing window is between 1 and 60 months"},
      {R"({"period":"4294967296m"})",
       "'4294967296m' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":"357913942y"})",
       "'357913942y' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":" 999999999999999999999999999999m "})",
       "'999999999999999999999999999999m' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":"oneyear"})",
       "'oneyear' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":"1.5y"})",
       "'1.5y' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":"12 m"})",
       "'12 m' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":"+6m"})",
       "'+6m' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":"6w"})",
       "'6w' is not a statistics window; write months or years such as 6m, 18mo, 1y or 3y, up to 5y, or a start and "
       "end date"},
      {R"({"period":7})", "1Y"},
      {R"({"start":"2024-01-01"})", "a range names both start and end, as YYYY-MM-DD"},
      {R"({"start":"2024-01-01","end":"  "})", "a range names both start and end, as YYYY-MM-DD"},
      {R"({"start":"2024-02-01","end":"2024-01-01"})", "the window ends before it starts"},
      {R"({"start":"2024-02-30","end":"2024-03-01"})", "'2024-02-30' and '2024-03-01' must both be dates as YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto read = read_statistics_window(args(c.args));
    EXPECT_EQ(read ? label(*read) : read.error(), c.expected);
  }
}

// Metric and axis names are trimmed but matched with their case, unlike the statistics periods.
// The interval lookup is stricter still and takes the exact text only.
TEST(PythonHostReaders, SurfaceOptionsAndIntervals) {
  // Both fields are wrong here and only the metric is reported, so the metric is checked first.
  EXPECT_EQ(outcome(read_surface_options(args(R"({"metric":"IV","axis":"time"})"))),
            "'IV' is not a surface metric; try iv, delta, gamma, vega or theta");
  // Leaving the metric out lets the reader get past it, which brings the axis refusal to light.
  EXPECT_EQ(outcome(read_surface_options(args(R"({"axis":"time"})"))),
            "'time' is not a surface axis; try strike, moneyness or delta");
  // An empty string and a value that is not a string both count as not given, so each field takes
  // its default instead of failing.
  const auto defaults = read_surface_options(args(R"({"metric":"","axis":5})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->metric, domain::OptionSurfaceMetric::Iv);
  EXPECT_EQ(defaults->axis, domain::OptionSurfaceAxis::Strike);
  const auto chosen = read_surface_options(args(R"({"metric":" vega ","axis":"delta"})"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->metric, domain::OptionSurfaceMetric::Vega);
  EXPECT_EQ(chosen->axis, domain::OptionSurfaceAxis::Delta);

  EXPECT_EQ(bar_interval_of("1mo"), domain::BarInterval::OneMonth);
  EXPECT_EQ(bar_interval_of("4h"), domain::BarInterval::FourHours);
  // Case has to matter here: the month is spelled "1mo", and a capital M is not taken as another
  // way to write it.
  EXPECT_FALSE(bar_interval_of("1M"));
  // No trimming happens in this lookup, so a caller holding a script's raw text has to trim it
  // first if blanks are to be allowed.
  EXPECT_FALSE(bar_interval_of(" 1d"));
  EXPECT_FALSE(bar_interval_of("6h"));
}

// The alias table is consulted before the general rules. "^GSPC" therefore becomes SPX from its
// row, while "^N225", which has no row, merely loses its caret and is marked as an index. Text
// that fits neither the table nor a rule passes through upper-cased with no asset class.
TEST(PythonHostReaders, IndexAndCurrencyAliases) {
  struct Case {
    std::string symbol;
    std::string lookup;
    std::optional<domain::AssetClass> asset_class;
    std::optional<std::string> provider_symbol;
    std::optional<std::string> dataset;
  };
  const auto index = domain::AssetClass::Index;
  const auto none = std::nullopt;
  // The currency rule needs exactly six letters before "=X" and splits them into two halves, so
  // EURUSD=X becomes EUR/USD. EURUS1=X has a digit and EURUS=X only five letters, so both stay
  // plain symbols. A lone "^" also stays as it is, since nothing would be left after removing the
  // caret.
  const Case cases[] = {
      // Every alias of the table, matched as the whole upper-cased text.
      {"SPX", "SPX", index, none, none},
      {"^SPX", "SPX", index, none, none},
      {"^GSPC", "SPX", index, none, none},
      {"SP500", "SPX", index, none, none},
      {"S&P500", "SPX", index, none, none},
      {"s&p 500", "SPX", index, none, none},
      {"NDX", "NDX", index, none, none},
      {"^NDX", "NDX", index, none, none},
      {"NASDAQ100", "NDX", index, none, none},
      {"DJI", "DJI", index, none, none},
      {"^DJI", "DJI", index, none, none},
      {"DOW", "DJI", index, none, none},
      {"DJIA", "DJI", index, none, none},
      {"IXIC", "IXIC", index, none, none},
      {"^IXIC", "IXIC", index, none, none},
      {"COMP", "IXIC", index, none, none},
      {"NASDAQ", "IXIC", index, none, none},
      {"RUT", "RUT", index, none, none},
      {"^RUT", "RUT", index, none, none},
      {"RUSSELL2000", "RUT", index, none, none},
      {"FTSE", "FTSE", index, none, none},
      {"^FTSE", "FTSE", index, none, none},
      {"UKX", "FTSE", index, none, none},
      {"FTSE100", "FTSE", index, none, none},
      {"SX5E", "SX5E", index, none, none},
      {"STOXX50", "SX5E", index, none, none},
      {"^STOXX50E", "SX5E", index, none, none},
      {"FTMIB", "FTMIB", index, none, none},
      {"^FTMIB", "FTMIB", index, none, none},
      {"FTSEMIB.MI", "FTMIB", index, none, none},
      {"DAX", "DAX", index, none, none},
      {"^GDAXI", "DAX", index, none, none},
      {"CAC", "CAC", index, none, none},
      {"^FCHI", "CAC", index, none, none},
      {"CAC40", "CAC", index, none, none},
      {"VIX", "VIX", index, "VIX/USD", "volatility"},
      {"^vix", "VIX", index, "VIX/USD", "volatility"},
      {"DXY", "DXY", index, "DXY/USD", "currency_index"},
      {"^DXY", "DXY", index, "DXY/USD", "currency_index"},
      {"DX-Y.NYB", "DXY", index, "DXY/USD", "currency_index"},
      // Spellings outside the table: plain symbols, and "^" forms indexes by the "^" rule.
      {"GSPC", "GSPC", none, none, none},
      {"NASDAQ-100", "NASDAQ-100", none, none, none},
      {"COMPOSITE", "COMPOSITE", none, none, none},
      {"RUSSELL-2000", "RUSSELL-2000", none, none, none},
      {"STOXX50E", "STOXX50E", none, none, none},
      {"EUROSTOXX50", "EUROSTOXX50", none, none, none},
      {"GDAXI", "GDAXI", none, none, none},
      {"FCHI", "FCHI", none, none, none},
      {"FTSEMIB", "FTSEMIB", none, none, none},
      {"^DAX", "DAX", index, none, none},
      {"^SX5E", "SX5E", index, none, none},
      {"^N225", "N225", index, none, none},
      {"^", "^", none, none, none},
      {"EURUSD=X", "EUR/USD", domain::AssetClass::Currency, none, none},
      {"eurusd=x", "EUR/USD", domain::AssetClass::Currency, none, none},
      {"EURUS1=X", "EURUS1=X", none, none, none},
      {"EURUS=X", "EURUS=X", none, none, none},
      {"AAPL", "AAPL", none, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const auto query = instrument_query(c.symbol);
    EXPECT_EQ(query.symbol, c.lookup);
    // An empty optional means the query leaves the class open; it is not a default class. The same
    // holds for the provider symbol and dataset below, which among these cases are filled only for
    // the VIX and DXY rows.
    EXPECT_EQ(query.asset_class, c.asset_class);
    EXPECT_EQ(query.provider_symbol, c.provider_symbol);
    EXPECT_EQ(query.provider_dataset, c.dataset);
  }
  // The quote fallback's Yahoo symbols stay with their rows.
  EXPECT_EQ(instrument_query("S&P 500").keyless_symbol, "^GSPC");
  // The fallback symbol belongs to the matched row and not to the alias typed: "STOXX50" looks up
  // SX5E but falls back to ^STOXX50E.
  EXPECT_EQ(instrument_query("STOXX50").keyless_symbol, "^STOXX50E");
  EXPECT_EQ(instrument_query("DXY").keyless_symbol, "DX-Y.NYB");
  // Outside the table the fallback keeps the caret that the lookup symbol has lost.
  EXPECT_EQ(instrument_query("^N225").keyless_symbol, "^N225");
  // This builder marks the symbol as an index without giving it a provider symbol, so the lookup
  // rests on the symbol and the class alone.
  const auto dax = plain_index_symbol("DAX");
  EXPECT_EQ(dax.symbol, "DAX");
  EXPECT_EQ(dax.asset_class, index);
  EXPECT_FALSE(dax.provider_symbol);
}

// Reading trims and lower-cases the source and the query once, and matching then looks for them
// inside the item's text. When both are given, both must match.
TEST(PythonHostReaders, NewsFilter) {
  EXPECT_EQ(widget_news_filter::from_request(args(R"({"source":")" + std::string(81, 's') + "\"}")).error(),
            "that source name is too long");
  EXPECT_EQ(widget_news_filter::from_request(args(R"({"query":")" + std::string(201, 'q') + "\"}")).error(),
            "that query is too long");
  // The limit in these arguments is no part of the filter and does not disturb the read.
  const auto filter = widget_news_filter::from_request(args(R"({"source":"  Daily ","query":"Rate CUT","limit":3})"));
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->source, "daily");
  EXPECT_EQ(filter->query, "rate cut");
  domain::NewsItem item;
  item.headline = "Fed holds rates";
  item.summary = "no cut in June";
  item.source = "The Daily Brief";
  // The source matches, because "daily" is found inside "The Daily Brief". The query fails: the
  // words "rates" and "cut" both occur, but "rate cut" is sought as one unbroken piece of text.
  EXPECT_FALSE(widget_news_filter::matches(*filter, item));
  // Headline and summary are joined by one blank.
  item.headline = "Fed signals a Rate";
  item.summary = "Cut in June";
  // The phrase now spans the seam between the two fields: "fed signals a rate" and "cut in june"
  // yield "rate cut" only when joined by that blank.
  EXPECT_TRUE(widget_news_filter::matches(*filter, item));
  // The query still matches; changing the source alone is enough to reject the item.
  item.source = "Wire";
  EXPECT_FALSE(widget_news_filter::matches(*filter, item));
  // Lengths are of the lower-cased text: U+0130 grows from two bytes to three, the Kelvin sign shrinks
  // from three to one.
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string dotted_i = "\u0130", kelvin = "\u212a";
  struct Case {
    std::string args;
    std::string outcome;
  };
  // The sizes are picked so that counting before lower-casing would give the opposite answer.
  // Forty dotted capitals are 80 bytes as typed but 120 lower-cased, over the limit of 80; 27
  // Kelvin signs are 81 bytes as typed but 27 lower-cased. For the query limit of 200, 67 of each
  // give 201 and 67 bytes. The last case breaks both limits and shows that the source is checked
  // first.
  const Case limits[] = {
      {R"({"source":")" + repeat(dotted_i, 40) + "\"}", "that source name is too long"},
      {R"({"source":")" + repeat(kelvin, 27) + "\"}", "ok " + std::string(27, 'k')},
      {R"({"source":")" + std::string(80, 'S') + "\"}", "ok " + std::string(80, 's')},
      {R"({"query":")" + repeat(dotted_i, 67) + "\"}", "that query is too long"},
      {R"({"query":")" + repeat(kelvin, 67) + "\"}", "ok " + std::string(67, 'k')},
      {R"({"query":")" + std::string(200, 'Q') + "\"}", "ok " + std::string(200, 'q')},
      {R"({"source":")" + std::string(81, 's') + R"(","query":")" + std::string(201, 'q') + "\"}",
       "that source name is too long"},
  };
  for (const auto& c : limits) {
    // The trace is cut to 40 characters because these arguments run to hundreds.
    SCOPED_TRACE(c.args.substr(0, 40));
    const auto read = widget_news_filter::from_request(args(c.args));
    // Shows the source if there is one, otherwise the query, so a single column serves the cases
    // for either field.
    EXPECT_EQ(read ? "ok " + read->source.value_or(read->query.value_or("-")) : read.error(), c.outcome);
  }
  // A source of blanks counts as absent after trimming, so it places no condition on the item.
  const auto symbols = widget_news_filter::from_request(args(R"({"query":"nvda","source":"   "})"));
  ASSERT_TRUE(symbols);
  EXPECT_FALSE(symbols->source);
  item.symbols = {"NVDA"};
  // Neither the headline, the summary nor the source contains "nvda", so this match can come only
  // from the item's symbols, compared without regard to case.
  EXPECT_TRUE(widget_news_filter::matches(*symbols, item));
}

// Unlike the clamped numbers above, a wrong integer page size is refused with the list of valid
// sizes. Checking stops at the first bad field, with the universe before the sort.
TEST(PythonHostReaders, ScreenAndMembersArguments) {
  struct Case {
    std::string args;
    std::string expected;
  };
  // The universe is trimmed and lower-cased before it is matched, so its refusal echoes the
  // lower-cased text, while sort and direction must match in case and are echoed as typed. A blank
  // universe is refused, but one that is not a string falls back to the default: the case with 5
  // gets as far as the sort field before it fails.
  const Case cases[] = {
      {"null", "ok"},
      {R"({"universe":" SmallCap "})", "ok"},
      {R"({"universe":"Nasdaq-100"})",
       "'nasdaq-100' is not a universe; try sp500, nasdaq100, dow30, russell2000, all, one of the eleven sectors, or "
       "megaCap, largeCap, midCap or smallCap"},
      {R"({"universe":"  "})",
       "'' is not a universe; try sp500, nasdaq100, dow30, russell2000, all, one of the eleven sectors, or megaCap, "
       "largeCap, midCap or smallCap"},
      {R"({"universe":5,"sort":"MarketCap"})",
       "'MarketCap' is not a sort field; try ticker, marketCap, lastPrice, changePercent, volume, averageVolume, "
       "trailingPe, priceToBook or dividendYield"},
      {R"({"direction":"DESC"})", "'DESC' is not a direction; try asc or desc"},
      {R"({"limit":20})", "20 is not a page size; try 50, 100, 250, 300, 500, 1000 or 2000"},
      {R"({"limit":0})", "0 is not a page size; try 50, 100, 250, 300, 500, 1000 or 2000"},
      {R"({"limit":1000})", "ok"},
      {R"({"universe":"x","sort":"y"})",
       "'x' is not a universe; try sp500, nasdaq100, dow30, russell2000, all, one of the eleven sectors, or megaCap, "
       "largeCap, midCap or smallCap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto read = screen_request(args(c.args));
    EXPECT_EQ(read ? std::string("ok") : read.error(), c.expected);
  }
  // The limit is a string here, so it is ignored and the page size is the default 500, not 100.
  // The direction accepts the long word as well as "asc".
  const auto defaults = screen_request(args(R"({"limit":"100","direction":"ascending"})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->universe, domain::EquityScreenerUniverse::Sp500);
  EXPECT_EQ(defaults->sort, domain::EquityScreenerSortField::MarketCap);
  EXPECT_EQ(defaults->direction, domain::SortDirection::Ascending);
  EXPECT_EQ(defaults->page_size, 500);
  EXPECT_EQ(defaults->page, 1);
  EXPECT_EQ(defaults->currency, "USD");
  EXPECT_TRUE(defaults->primary_only);
  EXPECT_TRUE(defaults->filters.empty());

  // Arguments that are not an object mean the default index, whereas an index given as an empty
  // string is refused, as the last case shows.
  EXPECT_EQ(members_index(args("[]")), domain::IntradayMarketMapIndex::Sp500);
  EXPECT_EQ(members_index(args(R"({"index":" ^GSPC "})")), domain::IntradayMarketMapIndex::Sp500);
  EXPECT_EQ(members_index(args(R"({"index":"Dow"})")), domain::IntradayMarketMapIndex::Dow);
  EXPECT_EQ(members_index(args(R"({"index":"dow30"})")).error(), "'dow30' is not an index this build knows; try sp500 or dow");
  // The names accepted here are a separate, shorter set than the aliases of instrument_query,
  // which does take DJI. The echo shows the text after trimming and lower-casing.
  EXPECT_EQ(members_index(args(R"({"index":" DJI "})")).error(), "'dji' is not an index this build knows; try sp500 or dow");
  EXPECT_EQ(members_index(args(R"({"index":""})")).error(), "'' is not an index this build knows; try sp500 or dow");
}

// Each field is cleaned of its decoration before it is checked: leading dollar signs from a
// symbol, and at signs, the profile address and a trailing slash from a handle. What matters is
// when the text becomes empty. A blank handle counts as not given, but "@@/" or "$$" becomes empty
// only through the cleaning and is refused.
TEST(PythonHostReaders, XFeedFilter) {
  struct Case {
    const char* args;
    std::string outcome;  // "ok handle|symbol|query" with "-" for absent, or the refusal
  };
  // Prints the three optional fields in a fixed order so that one string shows both what was read
  // and what was left out.
  auto shown = [](const Read<XFeedRequest>& read) {
    if (!read) return read.error();
    return "ok " + read->handle.value_or("-") + "|" + read->symbol.value_or("-") + "|" + read->query.value_or("-");
  };
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The doubled backslash puts a JSON escape in the text, so the parser produces the character.
  // Lower-cased, 67 of them take 201 bytes, one over the limit. The string is a named local
  // because the case table keeps only a pointer into it.
  const std::string long_dotted = R"({"query":")" + repeat("\\u0130", 67) + "\"}";
  const std::string long_kelvin = R"({"query":")" + repeat("\\u212a", 67) + "\"}";
  const Case cases[] = {
      {R"({})", "ok -|-|-"},
      {R"({"symbol":"$$"})", "'' is not a symbol"},
      {R"({"symbol":" $ "})", "'' is not a symbol"},
      {R"({"symbol":"$$spy"})", "ok -|SPY|-"},
      {long_dotted.c_str(), "that query is too long"},
      {long_kelvin.c_str(), "ok -|-|" + std::string(67, 'k')},
      {R"({"handle":"@Some_Trader"})", "ok some_trader|-|-"},
      {R"({"handle":"https://x.com/some_trader/"})", "ok some_trader|-|-"},
      {R"({"handle":" some_trader "})", "ok some_trader|-|-"},
      {R"({"handle":"some trader"})", "'some trader' is not an X handle"},
      {R"({"handle":"abcdefghijklmnopqrstuvwxyz0123456"})", "'abcdefghijklmnopqrstuvwxyz0123456' is not an X handle"},
      {R"({"handle":"@@/"})", "'' is not an X handle"},
      {R"({"handle":"   ","symbol":7,"query":""})", "ok -|-|-"},
      {R"({"symbol":"$nvda"})", "ok -|NVDA|-"},
      {R"({"symbol":"BRK/B"})", "'BRK/B' is not a symbol"},
      {R"({"query":"  Rate CUT "})", "ok -|-|rate cut"},
      {R"({"query":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
       "that query is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(shown(XFeedRequest::from_request(args(c.args))), c.outcome);
  }

  domain::XPost post;
  post.handle = "Macro_Desk";
  // The author differs from the handle, as in a retweet, so a handle filter has two names it may
  // match on this post.
  post.author = "Some_Trader";
  post.display_name = "Macro Desk";
  post.text = "Cut coming";
  post.quoted = domain::XQuotedPost{"fed", "The Fed", "RATE decision"};
  post.symbols = {"NVDA", "SPY"};
  // Takes the read's value without checking it, so the arguments given to this helper must be ones
  // that from_request accepts. The function called decides on symbols and query as well as on
  // names.
  auto matches = [&](const char* text) { return name_matches_ignore_case(*XFeedRequest::from_request(args(text)), post); };
  EXPECT_TRUE(matches(R"({"handle":"macro_desk"})"));
  EXPECT_TRUE(matches(R"({"handle":"some_trader"})"));  // a retweet of that author
  // The quoted account is not one of the names a handle filter compares.
  EXPECT_FALSE(matches(R"({"handle":"fed"})"));
  EXPECT_TRUE(matches(R"({"symbol":"nvda"})"));
  // A symbol has to be equal to one of the post's symbols; being the start of one is not enough,
  // unlike the query, which may match anywhere in the text.
  EXPECT_FALSE(matches(R"({"symbol":"NVD"})"));
  EXPECT_TRUE(matches(R"({"query":"coming rate"})"));  // the post's text, then the quoted text
  EXPECT_TRUE(matches(R"({"query":"decision macro"})"));  // then the display name
  EXPECT_FALSE(matches(R"({"query":"the fed"})"));  // the quoted author is not searched
  // The handle matches but the symbol does not, and every field that is given has to match.
  EXPECT_FALSE(matches(R"({"handle":"macro_desk","symbol":"AAPL"})"));
}

TEST(PythonHostRows, XFeedStepsAndPosts) {
  using std::chrono::seconds;
  // Starting ten hours after the default instant keeps the subtractions below, of up to an hour,
  // on the positive side of it.
  const async::Instant now = async::Instant{} + std::chrono::hours(10);
  // With the flag set, the step never asks for a refresh here: it waits while there has been no
  // read and otherwise reads, even when the last one is an hour old.
  EXPECT_EQ(x_feed_step(true, std::nullopt, now), XFeedStep::WaitForFirstRead);
  EXPECT_EQ(x_feed_step(true, now - seconds(3600), now), XFeedStep::Read);
  EXPECT_EQ(x_feed_step(false, std::nullopt, now), XFeedStep::Refresh);
  EXPECT_EQ(x_feed_step(false, now - seconds(599), now), XFeedStep::Read);
  // The age limit is inclusive: at exactly 600 seconds the stored posts are still read, and one
  // second later a refresh is due.
  EXPECT_EQ(x_feed_step(false, now - seconds(600), now), XFeedStep::Read);
  EXPECT_EQ(x_feed_step(false, now - seconds(601), now), XFeedStep::Refresh);

  domain::XPost post;
  post.id = "17";
  post.handle = "desk";
  post.author = "desk";
  post.display_name = "Desk";
  post.text = "x";
  post.kind = domain::XPostKind::Retweet;
  // Only the number of images reaches the row, as the 3 in the expected text; the entries
  // themselves are not passed on.
  post.images = {"a", "b", "c"};
  post.symbols = {"SPY"};
  post.category = "macro";
  post.impact = domain::NewsImpact::Breaking;
  post.published_at = "2026-03-05T10:00:00Z";
  post.url = "https://x.com/desk/status/17";
  // Compares the whole text, which pins the set of keys as well as the values. An absent quote or
  // reply target stays in the object as null, so a script can rely on the key being there.
  EXPECT_EQ(json::to_string(x_post_value(post)),
            R"({"author":"desk","category":"macro","displayName":"Desk","handle":"desk","hasVideo":false,"id":"17",)"
            R"("images":3,"impact":"breaking","kind":"retweet","publishedAt":"2026-03-05T10:00:00Z","quoted":null,)"
            R"("replyTo":null,"symbols":["SPY"],"text":"x","url":"https://x.com/desk/status/17"})");
  post.quoted = domain::XQuotedPost{"a", "A", "t"};
  post.reply_to = "b";
  const auto with_quote = x_post_value(post);
  EXPECT_EQ(json::to_string(*with_quote.find("quoted")), R"({"author":"a","displayName":"A","text":"t"})");
  EXPECT_EQ(with_quote.find("replyTo")->as_string(), "b");
}

// There are two policies for decimals. History and option cells are plain, with trailing zeros
// after the point removed, so 187.50 becomes 187.5 and 2.000 becomes 2. Fundamentals, screener and
// member cells keep the scale they were given, so 187.50 stays as it is.
TEST(PythonHostRows, CellsKeepOrPlainTheirDecimalsAsEachTableSays) {
  domain::PriceBar bar;
  bar.observed_at = timetext::parse_rfc3339("2025-03-14T15:59:58.250Z").value();
  bar.open = domain::Price{dec("187.50"), "USD"};
  bar.high = domain::Price{dec("190"), "USD"};
  bar.low = domain::Price{dec("100.10"), "USD"};
  bar.close = domain::Price{dec("2.000"), "USD"};
  bar.volume = dec("1200.00");
  const domain::PriceBar bars[] = {bar};
  // Only zeros after the point are dropped: 190 keeps its last zero and 1200.00 becomes 1200. The
  // time keeps its milliseconds and states its offset as +00:00 instead of Z.
  EXPECT_EQ(json::to_string(json::Value(history_rows(bars))),
            R"([["2025-03-14T15:59:58.250+00:00","187.5","190","100.1","2","1200"]])");
  // The reply written straight from the bars is the reply value's own text, escapes included.
  {
    domain::PriceHistory history;
    // The quotes and the newline force both ways of producing the reply to escape the name, where
    // a hand-written writer could easily differ.
    history.instrument.display_name = "Apple \"Inc\"\n";
    history.instrument.currency = "USD";
    history.provider = domain::ProviderId::YFinance;
    // Two bars, so that the separator between rows is compared too.
    history.bars = {bar, bar};
    json::Object value{{"symbol", "AAPL"},
                       {"name", history.instrument.display_name},
                       {"currency", history.instrument.currency},
                       {"provider", variant_name(history.provider)},
                       {"columns", column_names(kHistoryColumns)},
                       {"rows", history_rows(history.bars)}};
    // The text already in the string must survive, which shows that the writer appends to its
    // output and does not replace it.
    std::string written = "prefix:";
    write_history_reply("AAPL", history, written);
    // The comparison is of text, so the direct writer must also emit its keys in the order the
    // JSON writer does. A column or key added to one form of the reply has to be added to the
    // other.
    EXPECT_EQ(written, "prefix:" + json::to_string(json::Value(std::move(value))));
  }

  domain::OptionContract contract;
  contract.strike = dec("150.00");
  contract.volume = dec("10");
  contract.open_interest = dec("0.2500");
  contract.bid = dec("1.50");
  // A field the contract does not have becomes an empty string, not null and not zero, and its key
  // remains.
  EXPECT_EQ(json::to_string(option_contract_value(contract)),
            R"({"ask":"","bid":"1.5","delta":"","gamma":"","impliedVolatility":"","last":"","openInterest":"0.25",)"
            R"("strike":"150","theta":"","vega":"","volume":"10"})");
  // The values are assigned by position: the second ends up as delta and the fourth as theta.
  // Reordering the fields of the type would silently move them.
  contract.greeks = domain::OptionGreeks{dec("1"), dec("0.50"), dec("0.01"), dec("-0.10"), dec("0.2"), dec("0")};
  const auto with_greeks = option_contract_value(contract);
  EXPECT_EQ(with_greeks.find("delta")->as_string(), "0.5");
  EXPECT_EQ(with_greeks.find("theta")->as_string(), "-0.1");

  domain::CompanyOverview overview;
  overview.name = "Apple Inc.";
  overview.quote_type = domain::CompanyQuoteType::Etf;
  overview.general.sector = "Technology";
  overview.general.currency = "USD";
  overview.snapshot.price = dec("187.50");
  overview.snapshot.week52_low = dec("120.1");
  const auto row = fundamentals_row("AAPL", overview).as_array();
  // Stops the test if the width is wrong, because the checks below index the row by position and
  // must not run past its end.
  ASSERT_EQ(row.size(), std::size(kFundamentalsColumns));
  EXPECT_EQ(row[0].as_string(), "AAPL");
  EXPECT_EQ(row[4].as_string(), "Etf");
  EXPECT_EQ(row[5].as_string(), "USD");
  // The price keeps its trailing zero here, unlike the same number in the history rows.
  EXPECT_EQ(row[6].as_string(), "187.50");
  EXPECT_EQ(row[7].as_string(), "");
  EXPECT_EQ(row[25].as_string(), "120.1");
  // The row for a symbol without data has the same 26 cells as a full one, with the symbol first
  // and the rest empty, so it fits under the same columns.
  const auto empty = fundamentals_empty_row("MSFT").as_array();
  ASSERT_EQ(empty.size(), 26u);
  EXPECT_EQ(empty[0].as_string(), "MSFT");
  for (std::size_t i = 1; i < empty.size(); ++i) EXPECT_EQ(empty[i].as_string(), "");

  domain::EquityScreenerRow screened;
  screened.instrument.symbol = "AAPL";
  screened.instrument.currency = "USD";
  screened.last_price = dec("1.50");
  screened.fifty_two_week_high = dec("200");
  // Positions here have to agree with the order of kScreenerColumns; the size check catches a
  // missing cell, and the spot checks catch a shifted one.
  const auto cells = screener_row_cells(screened).as_array();
  ASSERT_EQ(cells.size(), std::size(kScreenerColumns));
  EXPECT_EQ(cells[2].as_string(), "");
  EXPECT_EQ(cells[7].as_string(), "1.50");
  EXPECT_EQ(cells[21].as_string(), "200");

  domain::IntradayMarketMapMember member;
  member.ticker = "BRK.B";
  member.provider_ticker = "BRK-B";
  member.weight = dec("0.0712");
  member.last = dec("400.50");
  member.change_percent = dec("-1.20");
  const domain::IntradayMarketMapMember members[] = {member};
  json::Array rows;
  // The rows go into an array the caller owns, one inner array for each member. Both tickers are
  // kept side by side, since the provider's spelling may differ, as with BRK.B and BRK-B.
  member_row_cells(members, rows);
  EXPECT_EQ(json::to_string(json::Value(std::move(rows))),
            R"([["BRK.B","BRK-B","","","","","","","0.0712","400.50","-1.20"]])");
}

}  // namespace
}  // namespace kova::app::python_host
