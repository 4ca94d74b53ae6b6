// The bridge's tool catalogue: 23 tools with the descriptions and input schemas the AI reads.
// The descriptions are the AI's only guide to each tool's defaults and limits; the services
// that answer the tools apply the defaults they announce.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kova/mcp/catalog.hpp"

namespace kova::mcp {

const std::string_view server_instructions =
    R"(These tools read the reader's own market data from Kova Zirurur. Every price, volume and ratio crosses as a decimal string, never a float; an empty string is an absent figure, not zero. Answers carry a `columns` array and a `rows` array of arrays where the data is a table, and a nested object where it has sections. Call `quote` for a current price, `history` for bars, `news` for headlines (by symbol, by source, by phrase, or the whole wire), `xFeed` for what the X accounts the reader follows are posting, and `profile`, `financials`, `statistics`, `earnings`, `dividends`, `ownership` or `segments` for a company's research pages.)";

namespace {

// The X web site's domain, as the xFeed description names it before "url".
constexpr std::string_view x_domain = "x.com";

constexpr std::string_view quote_symbol_hint =
    R"(Indices by name: SPX, NDX, DJI, IXIC, RUT, VIX, DXY, DAX, FTSE, SX5E, CAC, FTMIB (Yahoo's ^GSPC, ^IXIC and the like are read as the same). Forex pairs with a slash: EUR/USD. Crypto: BTC/USD.)";

// An object built from members moved in (an initializer list would copy every subtree).
template <class... M>
json::Value object(M&&... members) {
  std::vector<json::Member> list;
  list.reserve(sizeof...(M));
  (list.push_back(std::forward<M>(members)), ...);
  return json::Object::from_unsorted(std::move(list));
}

json::Member member(std::string_view key, json::Value value) {
  return json::Member{std::string(key), std::move(value)};
}

json::Value string_param(std::string_view description) {
  return object(member("description", description), member("type", "string"));
}

json::Value enum_param(std::string_view description, std::initializer_list<std::string_view> values) {
  json::Array allowed;
  allowed.reserve(values.size());
  for (auto v : values) allowed.emplace_back(v);
  return object(member("description", description), member("enum", std::move(allowed)), member("type", "string"));
}

json::Value integer_enum_param(std::string_view description, std::initializer_list<int> values) {
  json::Array allowed;
  allowed.reserve(values.size());
  for (int v : values) allowed.emplace_back(v);
  return object(member("description", description), member("enum", std::move(allowed)), member("type", "integer"));
}

json::Value integer_param(std::string_view description, int minimum, int maximum) {
  return object(member("description", description), member("maximum", maximum), member("minimum", minimum),
                member("type", "integer"));
}

// fundamentals' list of symbols: the one array parameter, and the one without a description.
json::Value symbols_param() {
  return object(member("items", object(member("type", "string"))), member("maxItems", 20), member("minItems", 1),
                member("type", "array"));
}

// A parameter of a schema, its value built in place.
struct Param {
  std::string_view name;
  json::Value schema;
};

// "required" is left out entirely (not an empty array) when no parameter is required.
template <class... P>
json::Value schema(std::initializer_list<std::string_view> required, P&&... params) {
  std::vector<json::Member> properties;
  properties.reserve(sizeof...(P));
  (properties.push_back(member(params.name, std::move(params.schema))), ...);
  std::vector<json::Member> members;
  members.push_back(member("additionalProperties", false));
  members.push_back(member("properties", json::Object::from_unsorted(std::move(properties))));
  if (required.size() != 0) {
    json::Array names;
    for (auto r : required) names.emplace_back(r);
    members.push_back(member("required", std::move(names)));
  }
  members.push_back(member("type", "object"));
  return json::Object::from_unsorted(std::move(members));
}

json::Value tool(std::string_view name, std::string description, json::Value input_schema) {
  return object(member("description", std::move(description)), member("inputSchema", std::move(input_schema)),
                member("name", name));
}

}  // namespace

json::Value symbol_schema(std::string_view hint) {
  std::string description = "The ticker symbol, e.g. AAPL. ";
  description += hint;
  return schema({"symbol"}, Param{"symbol", string_param(description)});
}

json::Array tool_catalog() {
  json::Array tools;
  tools.reserve(23);
  tools.push_back(tool("quote",
      R"(The current price of one instrument: last, change percent, volume, currency, and when it was observed. Works for equities, ETFs, indices, forex and crypto by symbol.)",
      symbol_schema(quote_symbol_hint)));
  tools.push_back(tool("history",
      R"(Price bars for one symbol over a number of days back from now. Returns columns date, open, high, low, close, volume and one row per bar.)",
      schema({"symbol"},
          Param{"symbol", string_param(R"(The ticker symbol. Indices by name, at every interval: SPX, NDX, DJI, IXIC, RUT, VIX, DXY, DAX, FTSE, SX5E, CAC, FTMIB (Yahoo's ^DJI and the like are read as the same). Ask for the index itself rather than substituting an ETF.)")},
          Param{"interval", enum_param(R"(Bar size. Default 1d.)", {"1m", "5m", "15m", "30m", "1h", "4h", "1d", "1w", "1mo"})},
          Param{"days", integer_param(R"(How many days back. Default 365. Keep intraday intervals under 30 days.)", 1, 7300)})));
  tools.push_back(tool("search",
      R"(Find instruments by name or partial symbol. Use it when the reader names a company rather than a ticker.)",
      schema({"query"},
          Param{"query", string_param(R"(A company name or symbol fragment.)")},
          Param{"limit", integer_param(R"(Default 20.)", 1, 50)})));
  tools.push_back(tool("news",
      R"(Recent headlines from the reader's news wire: the same buffer their News widget shows, with its Telegram channels and its RSS feeds, plus a headline search. Give a symbol for a company's news merged from several sources; a source to read one publisher or channel (the name the widget shows, e.g. 'Kova News', 'Reuters', matched as a case-blind substring); a query for a phrase in the headline, summary, source or tagged symbols; or none of them for the whole wire newest first. Source and query combine. Without a symbol the wire is read first and the headline search appended after it, so an untagged wire story is found by its words. Each item has headline, summary, source, url, publishedAt and tagged symbols; sources lists what is on the wire and whether each answered; note says when the wire is not live or a source name matched nothing.)",
      schema({},
          Param{"symbol", string_param(R"(A ticker symbol. Takes precedence over query; source still applies.)")},
          Param{"source", string_param(R"(A publisher or channel name as the News widget shows it, e.g. 'Kova News'. Case-blind substring.)")},
          Param{"query", string_param(R"(A phrase to look for in the headline, summary, source or symbols, e.g. 'rate cut'.)")},
          Param{"limit", integer_param(R"(Default 25.)", 1, 100)})));
  tools.push_back(tool("xFeed",
      std::string(R"(Recent posts from the X accounts the reader follows in their X feed widget: macro, markets and finance voices. What people are saying, as distinct from the news wire's headlines; read it beside news for sentiment, chatter, or what a named account said. Filter by handle for one account (a retweet is found under both the account that forwarded it and its author), by symbol for posts carrying that cashtag, by query for a phrase in the text, or by none of them for the whole feed newest first. Each post has handle, author, kind (post, retweet, quote, reply), text, the quoted post when there is one, symbols, publishedAt, impact and its)") + " " + std::string(x_domain) + " " + R"(url; accounts lists who is followed and whether each answered. The source runs ten to fifteen minutes behind X and carries no like or repost counts. Name the handle when you quote a post.)",
      schema({},
          Param{"handle", string_param(R"(One X account, with or without the @. Only followed accounts have posts of their own in the feed.)")},
          Param{"symbol", string_param(R"(A ticker; matches posts that cashtag it, e.g. $NVDA.)")},
          Param{"query", string_param(R"(A phrase to look for in the post text, e.g. 'rate cut'.)")},
          Param{"limit", integer_param(R"(Default 50.)", 1, 200)})));
  tools.push_back(tool("movers",
      R"(Today's market movers: gainers, losers, most active, dollar volume or relative volume, with last price, change percent, volume and market cap.)",
      schema({},
          Param{"category", enum_param(R"(Default gainers.)", {"gainers", "losers", "active", "dollarVolume", "relativeVolume"})},
          Param{"limit", integer_param(R"(15, 20, 25, 50 or 100; another number rounds up to the next of those. Default 25.)", 1, 100)})));
  tools.push_back(tool("calendar",
      R"(The economic calendar from today forward: scheduled releases with country, period, actual, consensus, previous and impact.)",
      schema({},
          Param{"days", integer_param(R"(How many days ahead. Default 7.)", 1, 60)})));
  tools.push_back(tool("members",
      R"(The constituents of an index with their weights and today's moves.)",
      schema({},
          Param{"index", enum_param(R"(Default sp500.)", {"sp500", "dow"})})));
  tools.push_back(tool("profile",
      R"(A company's profile: description, sector, industry, valuation block, analyst block, key people.)",
      symbol_schema("")));
  tools.push_back(tool("financials",
      R"(A company's income statement, balance sheet and cash flow, annual and quarterly, from its filings.)",
      symbol_schema("")));
  tools.push_back(tool("fundamentals",
      R"(Valuation snapshot for up to twenty symbols at once: market cap, P/E, price to book, dividend yield, EPS. Cheaper than one profile per symbol.)",
      schema({"symbols"}, Param{"symbols", symbols_param()})));
  tools.push_back(tool("fundamentalsHistory",
      R"(Fundamental series over time for one company, from its filings: revenue, earnings, margins and the like, one row per series per period.)",
      symbol_schema("")));
  tools.push_back(tool("ownership",
      R"(Who owns a company: institutional and insider holders, and recent insider transactions.)",
      symbol_schema("")));
  tools.push_back(tool("earnings",
      R"(A company's earnings history and the consensus for the next report.)",
      symbol_schema("")));
  tools.push_back(tool("statistics",
      R"(Return and risk statistics for a symbol: returns over standard windows, volatility, drawdown, beta.)",
      symbol_schema("")));
  tools.push_back(tool("dividends",
      R"(A company's dividend record: payment history, yield, growth.)",
      symbol_schema("")));
  tools.push_back(tool("segments",
      R"(Revenue by business segment and geography, from the company's filings.)",
      symbol_schema("")));
  tools.push_back(tool("optionChain",
      R"(One expiry of a symbol's listed option chain: every call and put with strike, last, bid, ask, volume, open interest, implied volatility and greeks, the underlying price, and the list of expiries available. Default expiry is the nearest.)",
      schema({"symbol"},
          Param{"symbol", string_param(R"(The underlying's ticker symbol.)")},
          Param{"expiry", string_param(R"(YYYY-MM-DD, one of the expirations an earlier call listed. Default the nearest.)")})));
  tools.push_back(tool("optionSurface",
      R"(A symbol's implied-volatility surface across every listed expiry: per-expiry values by strike, the at-the-money term structure with its shape, and the skew per expiry (put wing, at-the-money, call wing, risk reversal, butterfly) with days to expiry. Use this for skew, term structure and how they change toward expiry.)",
      schema({"symbol"},
          Param{"symbol", string_param(R"(The underlying's ticker symbol.)")},
          Param{"metric", enum_param(R"(What the surface measures. Default iv.)", {"iv", "delta", "gamma", "vega", "theta"})},
          Param{"axis", enum_param(R"(How strikes are placed. Default strike.)", {"strike", "moneyness", "delta"})})));
  tools.push_back(tool("writeScript",
      R"(Save a Python script into this conversation's project, for a chart or an analysis the answer needs. It runs in Kova's own Python with pandas, numpy, matplotlib and plotly (scipy and others after installPackage); `kova` is already imported. Data: kova.history(symbol, period='1y', interval='1d', start=None, end=None, days=None) returns a DataFrame INDEXED BY DATE with columns open, high, low, close, volume as Decimal, so .astype(float) before arithmetic and keep the date index; period is a number and a unit (5d, 2w, 18mo, 3y), ytd or max, or give start/end as YYYY-MM-DD for an exact range, or days as an integer back from today. kova.statistics(symbol, period='1y', start=None, end=None) takes months or years up to 5y (6m, 18mo, 3y) or a start/end pair. kova.quote, kova.option_chain(symbol, expiry=None), kova.option_surface(symbol), kova.fundamentals, kova.statistics and the rest of these tools by name return dicts. Drawing: plotly for anything the reader will rotate, zoom or hover (surfaces, scatters, several series), saved with kova.artifact(fig, "name") which embeds plotly.js and the dark template itself; kova.chart(frame, y=..., name="name") for a price series on the app's own crosshair chart (it draws at once and returns None, so never wrap it in kova.artifact); matplotlib only for a quick static picture, captured automatically or named with kova.artifact(fig, "name"). Never call plt.show, fig.show or pip. Overwrites a script of the same name.)",
      schema({"name", "code"},
          Param{"name", string_param(R"(A short file name, letters, digits, - and _; .py is added.)")},
          Param{"code", string_param(R"(The whole script.)")})));
  tools.push_back(tool("runScript",
      R"(Run a script saved with writeScript. Returns what it printed, its error if it raised, and the names of the artifacts it drew. The artifacts are shown to the reader in the chat automatically, so describe them by name rather than repeating their numbers; read a value back by printing it.)",
      schema({"name"},
          Param{"name", string_param(R"(The script's name.)")})));
  tools.push_back(tool("installPackage",
      R"(Install a PyPI package for this conversation's scripts, once: plotly, scipy, statsmodels. The next runScript starts a fresh kernel that can import it.)",
      schema({"name"},
          Param{"name", string_param(R"(A package name, optionally with a version: plotly, or scipy==1.14.1.)")})));
  tools.push_back(tool("screen",
      R"(Rank a whole universe by a valuation field in one call, with price, volume, market cap, both P/Es, price to book, dividend yield, EPS and book value per row.)",
      schema({},
          Param{"universe", string_param(R"(sp500, nasdaq100, dow30, russell2000, all, a sector (technology, healthcare, financials, consumer, energy, industrials, utilities, communicationServices, realEstate, basicMaterials), or megaCap, largeCap, midCap, smallCap. Default sp500.)")},
          Param{"sort", enum_param(R"(Default marketCap.)", {"ticker", "marketCap", "lastPrice", "changePercent", "volume", "averageVolume", "trailingPe", "priceToBook", "dividendYield"})},
          Param{"direction", enum_param(R"(Default desc.)", {"asc", "desc"})},
          Param{"limit", integer_enum_param(R"(Default 500; prefer 50 or 100 unless the whole list is needed.)", {50, 100, 250, 300, 500, 1000, 2000})})));

  return tools;
}

}  // namespace kova::mcp
