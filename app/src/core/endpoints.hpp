// Every outside endpoint the backend calls: one table of names, default base URLs and the client
// that uses each, and the test environment's replacements of them (KOVA_ENDPOINTS_FILE).
//
// A client factory asks for its base by name; the name is checked when the program is compiled:
//
//   auto base = state.config().endpoints.base_url("finnhub.rest");  // "https://finnhub.io"
//   http::Request::get(base + "/api/v1/company-news")
//
// To add an endpoint, add one row below: "<group>.<endpoint>", the service's real public base
// (https:// or wss://, no trailing '/'), and the client that uses it. The README lists the names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kova::app {

// The community backend's base: a build setting (KOVA_CHAT_DEFAULT_URL), or a host that answers
// nothing until one is set.
#ifndef KOVA_CHAT_DEFAULT_URL
#define KOVA_CHAT_DEFAULT_URL ""
#endif
inline constexpr std::string_view chat_default_base =
    std::string_view(KOVA_CHAT_DEFAULT_URL).empty() ? std::string_view("https://community.kova-zirurur.invalid")
                                                    : std::string_view(KOVA_CHAT_DEFAULT_URL);

struct EndpointRow {
  std::string_view name;          // "<group>.<endpoint>"
  std::string_view default_base;  // the public host; a WebSocket endpoint's base is wss://
  std::string_view client;        // who calls it
};

inline constexpr std::array endpoint_table{
    EndpointRow{"yahoo.query", "https://query1.finance.yahoo.com", "Yahoo Finance quotes, charts, spark, screeners"},
    EndpointRow{"yahoo.query2", "https://query2.finance.yahoo.com", "Yahoo Finance crumb and second query host"},
    EndpointRow{"yahoo.cookie", "https://fc.yahoo.com", "Yahoo Finance cookie page of the session"},
    EndpointRow{"yahoo.consent", "https://consent.yahoo.com", "Yahoo Finance consent page of the session"},
    EndpointRow{"yahoo.finance", "https://finance.yahoo.com", "Yahoo Finance web pages"},
    EndpointRow{"marketmap.constituents", "https://raw.githubusercontent.com",
                "intraday market map, index constituents list"},
    EndpointRow{"marketmap.holdings", "https://www.ishares.com", "intraday market map, index fund holdings file"},
    EndpointRow{"lse.rest", "https://api.deruvo-data.com/vault", "LSE REST client and connection test"},
    EndpointRow{"lse.stream", "wss://stream.deruvo-data.com", "LSE live price stream"},
    EndpointRow{"alpaca.data", "https://data.alpaca.markets", "Alpaca market data and connection test"},
    EndpointRow{"alpaca.stream", "wss://stream.data.alpaca.markets", "Alpaca option quote and news streams"},
    EndpointRow{"alpaca.trading", "https://paper-api.alpaca.markets", "Alpaca paper trading"},
    EndpointRow{"alpaca.trade-updates", "wss://paper-api.alpaca.markets", "Alpaca paper trade updates (path /stream)"},
    EndpointRow{"ibkr.gateway", "tcp://127.0.0.1",
                "Interactive Brokers: the gateway probe and the default connection address (ports 7497, 7496, "
                "4002 and 4001)"},
    EndpointRow{"sec.www", "https://www.sec.gov", "SEC EDGAR filings, archives and ticker lists"},
    EndpointRow{"sec.data", "https://data.sec.gov", "SEC EDGAR submissions and company facts"},
    EndpointRow{"sec.efts", "https://efts.sec.gov", "SEC EDGAR full-text search"},
    EndpointRow{"cftc.reporting", "https://publicreporting.cftc.gov", "CFTC commitments of traders"},
    EndpointRow{"dolthub.api", "https://www.dolthub.com", "DoltHub SQL reads"},
    EndpointRow{"marketbeat.www", "https://www.marketbeat.com", "MarketBeat pages"},
    EndpointRow{"marketbeat.media", "https://content.marketbeat.com",
                "MarketBeat media files: slide decks, press releases, call transcripts"},
    EndpointRow{"finnhub.rest", "https://finnhub.io", "Finnhub company news and connection test"},
    EndpointRow{"azure-speech.tts", "https://{region}.tts.speech.microsoft.com",
                "Azure Speech synthesis and connection test ({region} is the stored region)"},
    // Feeds and article pages are read at their own catalogue addresses; only a test endpoint
    // file gives this row a base, which then serves every feed host (base + "/" + host + path).
    EndpointRow{"news.feeds", "https://feeds.kova-zirurur.invalid", "news feeds and article pages (test fake)"},
    EndpointRow{"x.nitter", "https://nitter.privacydev.net", "X feed, the built-in Nitter instance's RSS feeds"},
    EndpointRow{"x.media", "https://pbs.twimg.com", "X feed pictures (post images and their cache)"},
    EndpointRow{"telegram.preview", "https://t.me", "public Telegram channel preview pages and post links"},
    EndpointRow{"telegram.media", "https://cdn-telegram.org", "Telegram post pictures of the news image cache"},
    // The signed-in account's MTProto data centres: raw TCP with a port of their own.
    EndpointRow{"telegram.dc1", "tcp://149.154.175.53:443", "Telegram account, data centre 1 (MTProto)"},
    EndpointRow{"telegram.dc2", "tcp://149.154.167.51:443", "Telegram account, data centre 2 (MTProto)"},
    EndpointRow{"telegram.dc3", "tcp://149.154.175.100:443", "Telegram account, data centre 3 (MTProto)"},
    EndpointRow{"telegram.dc4", "tcp://149.154.167.91:443", "Telegram account, data centre 4 (MTProto)"},
    EndpointRow{"telegram.dc5", "tcp://91.108.56.130:443", "Telegram account, data centre 5 (MTProto)"},
    EndpointRow{"youtube.www", "https://www.youtube.com", "live TV: a channel's live page"},
    EndpointRow{"updates.service", "https://updates.kova-zirurur.invalid", "updater, first manifest address"},
    EndpointRow{"updates.releases", "https://releases.kova-zirurur.invalid", "updater, second manifest address"},
    EndpointRow{"community.backend", chat_default_base,
                "community chat: e-mail code sign-in, rows, pictures and the realtime socket"},
    EndpointRow{"python-runtime.releases", "https://github.com/astral-sh/python-build-standalone",
                "managed Python runtime, standalone CPython build archives"},
};

// The row of a name, or endpoint_table.size() when the table has none.
constexpr std::size_t find_endpoint(std::string_view name) {
  for (std::size_t i = 0; i < endpoint_table.size(); ++i)
    if (endpoint_table[i].name == name) return i;
  return endpoint_table.size();
}

// A name of the table; a name that is not there does not compile.
class EndpointName {
 public:
  consteval EndpointName(const char* name) : index_(find_endpoint(name)) {  // NOLINT: implicit on purpose
    if (index_ == endpoint_table.size()) throw "not a name of the endpoint table";
  }
  std::size_t index() const { return index_; }
  std::string_view name() const { return endpoint_table[index_].name; }

 private:
  std::size_t index_;
};

// The base URL of every endpoint: the table's defaults, with the replacements of the test
// environment's endpoint file applied.
class Endpoints {
 public:
  Endpoints();

  // Applies an endpoint file's text: a JSON object whose keys are a group ("yahoo") or a full
  // name ("yahoo.query") and whose values are http(s) or ws(s) URLs on a loopback address. A
  // full name wins over its group; a WebSocket endpoint given an http(s) base takes ws(s) on the
  // same host and port. A raw TCP endpoint whose default has no port (tcp://host) takes only the
  // host: its ports are fixed, so an address with a port is refused. One whose default names a
  // port (tcp://host:port) takes tcp on the replacement's host and port (the default port when
  // it names none). The failure text names the entry.
  static std::expected<Endpoints, std::string> with_overrides(std::string_view file_text);

  // The base without a trailing '/'; requests append their path ("/v8/finance/spark").
  const std::string& base_url(EndpointName name) const { return bases_[name.index()]; }
  // True when the endpoint file replaced the default.
  bool overridden(EndpointName name) const { return overridden_[name.index()]; }

  bool operator==(const Endpoints&) const = default;

 private:
  std::vector<std::string> bases_;
  std::vector<bool> overridden_;
};

// The host of a tcp:// base ("127.0.0.1" of "tcp://127.0.0.1", "::1" of "tcp://[::1]:443").
std::string tcp_host(std::string_view base);
// The port of a tcp://host:port base; 0 when it names none.
std::uint16_t tcp_port(std::string_view base);

// The group of a name: "yahoo" of "yahoo.query".
constexpr std::string_view endpoint_group(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace kova::app
