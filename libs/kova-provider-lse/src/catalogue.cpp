// Catalogue rows to instruments and macro series, and the instrument search ranking.
#include "kova/provider/lse/catalogue.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "ascii.hpp"
#include "kova/domain/values.hpp"

namespace kova::provider::lse {

namespace {

// Turns vendor catalogue rows into instruments and macro series, and searches the resulting
// instruments. Rows from the stream are first rebuilt as ordinary catalogue rows and then take the
// same path as REST rows, so both get their ids, venues and symbols by the same rules. A row that
// fits no known class or fails a check gives nullopt, and the caller leaves it out. The fixed
// tables match normalised text only, so input is trimmed, changed in case or compacted before a
// lookup. Search normalises the query, keeps instruments that match all its words, then ranks and
// cuts the list.
struct DatasetClass {
  std::string_view word;
  AssetClass asset_class;
};

// Keys are lower case. Words missing here, such as "economics" or "options", give no instrument.
// The words are also accepted by category_for for the same class, so an instrument's
// provider_dataset can be used in a history request.
constexpr std::array<DatasetClass, 18> kDatasets{{
    {"stocks", AssetClass::Equity},
    {"etf", AssetClass::Etf},
    {"etfs", AssetClass::Etf},
    {"index", AssetClass::Index},
    {"indices", AssetClass::Index},
    {"volatility", AssetClass::Index},
    {"currency_index", AssetClass::Index},
    {"fx", AssetClass::Currency},
    {"forex", AssetClass::Currency},
    {"currencies", AssetClass::Currency},
    {"commodity", AssetClass::Commodity},
    {"commodities", AssetClass::Commodity},
    {"future", AssetClass::Future},
    {"futures", AssetClass::Future},
    {"eurex", AssetClass::Future},
    {"crypto", AssetClass::Crypto},
    {"cryptocurrency", AssetClass::Crypto},
    {"cryptocurrencies", AssetClass::Crypto},
}};

std::optional<AssetClass> class_of_dataset(std::string_view word) {
  for (const auto& d : kDatasets) {
    if (d.word == word) return d.asset_class;
  }
  return std::nullopt;
}

// Gives the first part of the instrument id. The words become part of stored or compared ids, so
// changing one changes the id of every instrument in that class.
std::string_view kind_word(AssetClass c) {
  switch (c) {
    case AssetClass::Equity: return "equity";
    case AssetClass::Etf: return "etf";
    case AssetClass::Index: return "index";
    case AssetClass::Currency: return "currency";
    case AssetClass::Commodity: return "commodity";
    case AssetClass::Future: return "future";
    case AssetClass::Crypto: return "crypto";
    default: return {};
  }
}

struct IndexSymbol {
  std::string_view key, symbol, venue;
};

// Maps vendor index names to the index symbol and its venue. Keys are in the form compact_symbol
// gives for upper-cased text, so "SPX500/USD" is found as "SPX500USD" and becomes SPX at CBOE.
constexpr std::array<IndexSymbol, 14> kIndexSymbols{{
    {"VIX", "VIX", "CBOE"},
    {"VIXUSD", "VIX", "CBOE"},
    {"DXY", "DXY", "ICE"},
    {"DXYUSD", "DXY", "ICE"},
    {"US30USD", "DJI", "SPDJI"},
    {"DE30EUR", "DAX", "STOXX"},
    {"EU50EUR", "SX5E", "STOXX"},
    {"FR40EUR", "CAC", "EURONEXT"},
    {"IT40EUR", "FTMIB", "FTSE"},
    {"UK100GBP", "FTSE", "FTSE"},
    {"NAS100USD", "NDX", "GIDS"},
    {"SPX500USD", "SPX", "CBOE"},
    {"US2000USD", "RUT", "FTSE"},
    {"NASCOMPUSD", "IXIC", "GIDS"},
}};

// Expects a trimmed, lower-case name, as venue_from_row passes it. Unknown names give nullopt, and
// the next source is tried.
std::optional<std::string_view> country_name_venue(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kNames{{
      {"uk", "LN"},
      {"united kingdom", "LN"},
      {"usa", "US"},
      {"united states", "US"},
      {"china", "CN"},
      {"japan", "JP"},
      {"germany", "GR"},
      {"hong kong", "HK"},
      {"switzerland", "SW"},
  }};
  for (const auto& [n, v] : kNames) {
    if (n == name) return v;
  }
  return std::nullopt;
}

bool symbol_char(char c) noexcept { return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; }

// Returns a view into the given text, so that text must outlive the result. "EUR/USD" with '/'
// gives "USD"; text without the separator gives an empty view, not the whole text.
std::string_view after_last(std::string_view text, char sep) {
  const auto at = text.rfind(sep);
  return at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
}

// Tries the country code, then the country name, then the exchange, and last a default for the
// class. A source that is absent or gives nothing usable falls through to the next, so there is
// always a venue for the id.
std::string venue_from_row(const CatalogRow& row, AssetClass c) {
  if (row.country) {
    if (auto v = normalise_venue_code(*row.country)) return *v;
  }
  if (row.country_name) {
    if (auto v = country_name_venue(to_lower_ascii(trimmed(*row.country_name)))) return std::string(*v);
  }
  if (row.exchange) {
    if (auto v = normalise_venue_code(*row.exchange)) return *v;
  }
  if (c == AssetClass::Currency) return "FX1";
  if (c == AssetClass::Commodity) return "CMDTY";
  return "GLOBAL";
}

// Translates a stream category into a word of kDatasets. An empty result means the category is not
// taken over, and the row is dropped.
std::string_view stream_dataset(std::string_view category_lower) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCategories{{
      {"etfs", "etf"},
      {"forex", "fx"},
      {"stocks", "stocks"},
      {"crypto", "crypto"},
      {"indices", "indices"},
      {"commodities", "commodity"},
  }};
  for (const auto& [c, d] : kCategories) {
    if (c == category_lower) return d;
  }
  return {};
}

struct Suffix {
  std::string_view suffix, country, currency;
};

// The last entry, with the empty suffix, is the default for US stocks. It must stay last, because
// the lookup stops just before it and lands on it when nothing matches.
constexpr std::array<Suffix, 18> kStockSuffixes{{
    {"L", "LN", "GBP"},   {"LSE", "LN", "GBP"}, {"F", "GR", "EUR"},  {"DE", "GR", "EUR"},
    {"T", "JP", "JPY"},   {"V", "CA", "CAD"},   {"TO", "CA", "CAD"}, {"AX", "AU", "AUD"},
    {"BR", "EURONEXT", "EUR"}, {"AS", "EURONEXT", "EUR"}, {"PA", "EURONEXT", "EUR"},
    {"MC", "BME", "EUR"}, {"MI", "FTSE", "EUR"}, {"SW", "SW", "CHF"},  {"HK", "HK", "HKD"},
    {"KS", "KR", "KRW"},  {"KQ", "KR", "KRW"},  {"", "US", "USD"},
}};

}  // namespace

// Keeps ASCII letters and digits, upper-cased, and stops at 16 characters: "New York Stock
// Exchange" becomes "NEWYORKSTOCKEXCH". Text with none of these characters gives nullopt, so
// callers never get an empty code.
std::optional<std::string> normalise_venue_code(std::string_view text) {
  std::string out;
  for (char c : trimmed(text)) {
    if (!ascii_alnum(c)) continue;
    if (out.size() == 16) break;
    out += ascii_upper(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Leaves the case as it is, so "EUR/USD" gives "EURUSD" but "eur/usd" gives "eurusd". Callers
// upper-case first.
std::string compact_symbol(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (ascii_alnum(c)) out += c;
  }
  return out;
}

// Allows 1 to 20 characters from lower-case letters, digits and underscore, so callers must
// lower-case the text beforehand.
bool is_macro_series_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; });
}

// Builds an instrument from a row, or gives nullopt for an unknown dataset, a blank or unsuitable
// symbol, or an id that does not parse. The row is taken by value so that its name can be moved
// out. The vendor's upper-cased symbol is kept in provider_symbol, while the instrument's own
// symbol may be compacted or mapped.
std::optional<RealtimeInstrument> catalog_row_to_instrument(CatalogRow row) {
  const std::string dataset = to_lower_ascii(trimmed(row.dataset));
  const auto asset_class = class_of_dataset(dataset);
  if (!asset_class) return std::nullopt;
  const auto symbol_text = trimmed(row.symbol);
  if (symbol_text.empty()) return std::nullopt;
  const std::string upper = to_upper_ascii(symbol_text);
  // Index symbols may carry the "^" of index tickers in front ("^VIX" maps to VIX).
  const std::string_view checked =
      *asset_class == AssetClass::Index && upper.starts_with('^') ? std::string_view(upper).substr(1) : upper;
  if (!std::all_of(checked.begin(), checked.end(), symbol_char)) return std::nullopt;

  std::string currency = "USD";
  // A missing currency is turned into a failed parse, so absent and unreadable codes take the same
  // branches below.
  auto own = row.currency ? domain::parse_currency_code(*row.currency)
                          : std::expected<std::string, domain::DomainError>(std::unexpected(domain::DomainError{}));
  if (own) {
    currency = std::move(*own);
  } else if (auto quote = domain::parse_currency_code(after_last(upper, '/'))) {
    currency = std::move(*quote);
  }

  const std::string compact = compact_symbol(upper);
  std::string symbol;
  std::optional<std::string> venue;
  switch (*asset_class) {
    case AssetClass::Equity:
    // Shares keep their punctuation, so "ABC.L" stays whole; the other classes use the compacted
    // form.
    case AssetClass::Etf: symbol = upper; break;
    case AssetClass::Index: {
      const auto hit = std::find_if(kIndexSymbols.begin(), kIndexSymbols.end(),
                                    [&](const IndexSymbol& s) { return s.key == compact; });
      if (hit != kIndexSymbols.end()) {
        symbol = std::string(hit->symbol);
        venue = std::string(hit->venue);
      } else {
        // An index outside the table keeps its compacted name and gets its venue from the row
        // further down.
        symbol = compact;
      }
      break;
    }
    case AssetClass::Currency:
      symbol = compact;
      venue = "FX1";
      break;
    case AssetClass::Commodity:
      symbol = compact;
      // A pair such as "XAU/USD" is placed at OTC, a commodity symbol without a slash at CMDTY.
      venue = upper.find('/') != std::string::npos ? "OTC" : "CMDTY";
      break;
    case AssetClass::Future:
      symbol = compact;
      // Other futures leave the venue unset here, so it comes from the row below.
      if (dataset == "eurex") venue = "EUREX";
      break;
    case AssetClass::Crypto:
      symbol = compact;
      venue = "GLOBAL";
      break;
    default: return std::nullopt;
  }
  if (!venue) venue = venue_from_row(row, *asset_class);
  std::string exchange = *venue;
  // The row's exchange replaces only the exchange field, never a venue fixed above. A currency row
  // with exchange "XYZ" keeps FX1 in its id and shows XYZ as exchange.
  if (row.exchange) {
    if (auto e = normalise_venue_code(*row.exchange)) exchange = std::move(*e);
  }
  // The id has the form kind:venue:symbol, for example "currency:FX1:EURUSD".
  auto id = domain::parse_instrument_id(std::string(kind_word(*asset_class)) + ":" + *venue + ":" + symbol);
  if (!id) return std::nullopt;

  RealtimeInstrument out;
  out.instrument.id = std::move(*id);
  // Must come before the next line, which moves the symbol away that serves here as the fallback
  // name.
  out.instrument.display_name = row.name ? std::move(*row.name) : symbol;
  out.instrument.symbol = std::move(symbol);
  out.instrument.asset_class = *asset_class;
  out.instrument.currency = std::move(currency);
  out.instrument.contract_multiplier = Decimal(1);
  out.instrument.exchange = std::move(exchange);
  out.provider_symbol = upper;
  out.provider_dataset = dataset;
  return out;
}

// Fills a CatalogRow from a stream row and hands it to catalog_row_to_instrument. The dataset
// comes from the category, and the currency from the symbol's quote part or, for stocks, from its
// suffix.
std::optional<RealtimeInstrument> stream_catalog_row_to_instrument(const WebSocketCatalogRow& row) {
  const std::string category = row.category ? to_lower_ascii(*row.category) : std::string();
  std::string dataset;
  // Rows without a category count as stocks, except those labelled "options" and those whose
  // symbol contains a slash, as pairs do.
  if (category.empty()) {
    const std::string_view label = row.name ? std::string_view(*row.name) : std::string_view(row.symbol);
    if (equals_ignore_ascii_case(label, "options") || row.symbol.find('/') != std::string::npos) return std::nullopt;
    dataset = "stocks";
  } else {
    dataset = std::string(stream_dataset(category));
    if (dataset.empty()) return std::nullopt;
  }
  CatalogRow built;
  built.dataset = dataset;
  built.symbol = row.symbol;
  built.name = row.name ? *row.name : row.symbol;
  std::string currency = "USD";
  if (row.symbol.find('/') != std::string::npos) {
    static constexpr std::array<std::string_view, 8> kQuoteCurrencies{"AUD", "CAD", "CHF", "EUR",
                                                                      "GBP", "HKD", "JPY", "KRW"};
    const std::string quote = to_upper_ascii(trimmed(after_last(row.symbol, '/')));
    // A quote outside the list, USD included, leaves the currency at USD.
    if (std::find(kQuoteCurrencies.begin(), kQuoteCurrencies.end(), quote) != kQuoteCurrencies.end()) currency = quote;
  }
  if (dataset == "stocks") {
    const auto dot = row.symbol.rfind('.');
    const std::string suffix = dot == std::string::npos ? std::string() : to_upper_ascii(row.symbol.substr(dot + 1));
    // The search covers all but the last entry, so a miss returns the US default and hit can
    // always be dereferenced. "ABC.L" gives LN and GBP; "ABC" and "ABC.B" give US and USD.
    const auto hit = std::find_if(kStockSuffixes.begin(), kStockSuffixes.end() - 1,
                                  [&](const Suffix& s) { return !suffix.empty() && s.suffix == suffix; });
    built.country = std::string(hit->country);
    built.exchange = std::string(hit->country);
    // For stocks the suffix decides and overrides a currency taken from a slash above.
    currency = std::string(hit->currency);
  }
  built.currency = currency;
  return catalog_row_to_instrument(std::move(built));
}

// Accepts only rows of the "economics" dataset. Absent texts become empty strings, so a series can
// have blank fields but no missing ones.
std::optional<MacroSeries> catalog_row_to_macro_series(const CatalogRow& row) {
  if (!equals_ignore_ascii_case(trimmed(row.dataset), "economics")) return std::nullopt;
  MacroSeries out;
  out.id = to_lower_ascii(trimmed(row.symbol));
  // An id of blanks only stays, empty: the catalogue lists such series.
  if (!out.id.empty() && !is_macro_series_id(out.id)) return std::nullopt;
  const auto text = [](const std::optional<std::string>& v) { return v ? std::string(trimmed(*v)) : std::string(); };
  out.name = text(row.name);
  out.category = text(row.category);
  // A series without a name is shown under its category.
  if (out.name.empty()) out.name = out.category;
  out.country = to_upper_ascii(text(row.country));
  out.country_name = text(row.country_name);
  out.unit = text(row.unit);
  out.frequency = to_lower_ascii(text(row.frequency));
  out.source = text(row.source);
  // Ten characters hold the date part, so "2024-03-05T08:00:00Z" is cut to "2024-03-05". The text
  // is not checked to be a date.
  out.last_date = row.last_tick ? text::take_chars(*row.last_tick, 10) : std::string();
  return out;
}

// Identifies an instrument by class and vendor symbol, not by id, so the same vendor symbol in one
// class counts as a duplicate even when venue or name differ.
std::string merge_key(const RealtimeInstrument& instrument) {
  std::string key(domain::to_camel(instrument.instrument.asset_class));
  if (!key.empty()) key[0] = ascii_upper(key[0]);
  key += ':';
  key += instrument.provider_symbol;
  return key;
}

// Joins the words with single spaces and no space at either end, so "  gold   spot " becomes "GOLD
// SPOT". Only ASCII letters change case; other characters are copied byte for byte. A blank query
// gives an empty string.
std::string normalise_query(std::string_view query) {
  std::string out;
  std::size_t pos = 0;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += to_upper_ascii(word);
    word.clear();
  };
  while (pos < query.size()) {
    const std::size_t start = pos;
    // next_char moves pos past one whole character, so the bytes from start to pos are copied
    // together and a multi-byte character is never split.
    const char32_t c = text::next_char(query, pos);
    if (text::is_white_space(c)) {
      flush();
    } else {
      word.append(query.substr(start, pos - start));
    }
  }
  flush();
  return out;
}

// Rates against the whole query, not its separate words. For "EUR", the symbol EUR scores 1000,
// EURUSD 800, a name such as "Euro index" 600, and any other match 400. The symbol is compared as
// stored, which works because the catalogue keeps symbols in upper case.
std::uint16_t search_score(const RealtimeInstrument& instrument, std::string_view upper_query) {
  const auto& symbol = instrument.instrument.symbol;
  if (symbol == upper_query) return 1000;
  if (symbol.starts_with(upper_query)) return 800;
  if (to_upper_ascii(instrument.instrument.display_name).starts_with(upper_query)) return 600;
  return 400;
}

bool matches_search(const RealtimeInstrument& instrument, std::optional<AssetClass> asset_class,
                    const std::vector<std::string>& words) {
  if (asset_class && instrument.instrument.asset_class != *asset_class) return false;
  const std::string symbol = to_upper_ascii(instrument.instrument.symbol);
  const std::string provider_symbol = to_upper_ascii(instrument.provider_symbol);
  const std::string name = to_upper_ascii(instrument.instrument.display_name);
  const std::string compact_sym = compact_symbol(symbol);
  const std::string compact_provider = compact_symbol(provider_symbol);
  // Every word has to be found, but each may be found in a different field. The words must already
  // be upper case, like the fields they are compared with.
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    if (symbol.find(word) != std::string::npos || provider_symbol.find(word) != std::string::npos ||
        name.find(word) != std::string::npos) {
      return true;
    }
    // Comparing without punctuation lets "EUR-USD" find "EUR/USD", since both become "EURUSD".
    // Names take no part in this second try.
    const std::string compact = compact_symbol(word);
    return compact_sym.find(compact) != std::string::npos || compact_provider.find(compact) != std::string::npos;
  });
}

std::vector<domain::InstrumentSearchHit> search_instruments(const std::vector<RealtimeInstrument>& instruments,
                                                            const domain::InstrumentSearchRequest& query) {
  const std::string normalised = normalise_query(query.query);
  if (normalised.empty() || query.limit == 0) return {};
  std::vector<std::string> words;
  // normalise_query leaves exactly one space between words and none at the ends, so this split
  // never yields an empty word.
  for (std::size_t start = 0; start <= normalised.size();) {
    const auto end = normalised.find(' ', start);
    words.push_back(normalised.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<domain::InstrumentSearchHit> hits;
  for (const auto& instrument : instruments) {
    if (!matches_search(instrument, query.asset_class, words)) continue;
    hits.push_back(domain::InstrumentSearchHit{instrument.instrument, domain::ProviderId::LondonStrategicEdge,
                                               instrument.provider_symbol, instrument.provider_dataset,
                                               search_score(instrument, normalised)});
  }
  // The stable sort keeps catalogue order among equal scores, so equal hits do not change places
  // between searches of one catalogue.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  // The cut has to follow the sort, or a better hit late in the catalogue would be lost.
  if (hits.size() > query.limit) hits.resize(query.limit);
  return hits;
}

}  // namespace kova::provider::lse
