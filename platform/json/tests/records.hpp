// Small records shaped like the system's own, described once for every test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/json/json.hpp"

namespace testrec {

using kova::json::defaulted;
using kova::json::field;
using kova::json::Record;
using kova::json::Union;

// --- enumerations ---
enum class BrokerMode { paper, live };
// The argument carries no data; std::type_identity makes the enumeration's type select the
// overload, and argument-dependent lookup reaches this namespace through that type. Each overload
// lists the names in enumerator order, so inserting or moving an enumerator means making the same
// change in its array.
inline std::span<const std::string_view> json_enum_names(std::type_identity<BrokerMode>) {
  // Static storage is what lets the returned span outlive the call; a plain local array would
  // leave it dangling. The size is spelled out, so too many names fail to compile, while too few
  // leave empty names at the end.
  static constexpr std::array<std::string_view, 2> n{"paper", "live"};
  return n;
}
enum class BrokerId { alpaca, ibkr };
inline std::span<const std::string_view> json_enum_names(std::type_identity<BrokerId>) {
  static constexpr std::array<std::string_view, 2> n{"alpaca", "ibkr"};
  return n;
}
enum class NewsDelivery { off, feedOnly, feedAndToast };
// These names also appear, in this order, in the failure for an unknown value: "expected one of
// `off`, `feedOnly`, `feedAndToast`". Changing a name or the order changes text that the tests
// compare exactly.
inline std::span<const std::string_view> json_enum_names(std::type_identity<NewsDelivery>) {
  static constexpr std::array<std::string_view, 3> n{"off", "feedOnly", "feedAndToast"};
  return n;
}
enum class ChartDailyRange { ytd, oneYear, fiveYears, max };
inline std::span<const std::string_view> json_enum_names(std::type_identity<ChartDailyRange>) {
  static constexpr std::array<std::string_view, 4> n{"ytd", "oneYear", "fiveYears", "max"};
  return n;
}
enum class AssetClass { equity, etf, index, currency, commodity, future, bond, crypto, option };
inline std::span<const std::string_view> json_enum_names(std::type_identity<AssetClass>) {
  // Nine names stand against nine enumerators, split over two lines: `commodity` is index 4 and
  // `future`, first on the second line, is index 5.
  static constexpr std::array<std::string_view, 9> n{"equity", "etf",    "index",  "currency", "commodity",
                                                     "future", "bond",   "crypto", "option"};
  return n;
}
enum class ChartSeriesField { last, open, high, low, typical, range, volume };
inline std::span<const std::string_view> json_enum_names(std::type_identity<ChartSeriesField>) {
  static constexpr std::array<std::string_view, 7> n{"last", "open", "high", "low", "typical", "range", "volume"};
  return n;
}
enum class ChartAssetClass { equity, etf, crypto, forex, index, commodity };
// This list differs from AssetClass: it has `forex` and no `currency`, so a `currency` key in a
// map keyed by this enumeration is refused as an unknown variant.
inline std::span<const std::string_view> json_enum_names(std::type_identity<ChartAssetClass>) {
  static constexpr std::array<std::string_view, 6> n{"equity", "etf", "crypto", "forex", "index", "commodity"};
  return n;
}
enum class Lonely { only };
inline std::span<const std::string_view> json_enum_names(std::type_identity<Lonely>) {
  static constexpr std::array<std::string_view, 1> n{"only"};
  return n;
}

// --- records of one field ---
struct OrdersRequest {
  // The type sets the range a document may hold, here 0 to 65535. The initialiser only gives a
  // fresh object a defined value; it does not make the key optional.
  std::uint16_t limit = 0;
};
// The description is a function-local static: built once on the first call, with initialisation
// that is thread-safe by the language, then shared by reference for the rest of the program. The
// string is the type's name in failures such as "expected struct RawAccount", and each field ties
// a JSON key to a member pointer.
inline const Record<OrdersRequest>& json_record(std::type_identity<OrdersRequest>) {
  static const Record<OrdersRequest> r{"OrdersRequest", {field<&OrdersRequest::limit>("limit")}};
  return r;
}
struct MarketDigestRequest {
  // One byte holds 0 to 255, so a document with 256 here is out of range rather than wrapped to 0.
  std::uint8_t days = 0;
};
inline const Record<MarketDigestRequest>& json_record(std::type_identity<MarketDigestRequest>) {
  static const Record<MarketDigestRequest> r{"MarketDigestRequest", {field<&MarketDigestRequest::days>("days")}};
  return r;
}
struct DeletePaperFillInput {
  std::int64_t id = 0;
};
inline const Record<DeletePaperFillInput>& json_record(std::type_identity<DeletePaperFillInput>) {
  static const Record<DeletePaperFillInput> r{"DeletePaperFillInput", {field<&DeletePaperFillInput::id>("id")}};
  return r;
}

// Every field kind once.
struct Kinds {
  std::string text;
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  // An empty optional stands for a key that is absent or null, which is why its field below needs
  // no `defaulted` mark.
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  // An enumeration member is stored as its enumerator but written in JSON by the name from
  // json_enum_names.
  BrokerMode mode = BrokerMode::paper;
  // Takes any JSON value, whatever its shape. The nesting test fills this member, because a free
  // value counts against the depth limit while a skipped one does not.
  kova::json::Value free;
};
inline const Record<Kinds>& json_record(std::type_identity<Kinds>) {
  // Every field but the optional one is marked `defaulted`, so a document may name any subset of
  // the keys. The nesting test relies on this when it sends nothing but `free`, or a single
  // undeclared key.
  static const Record<Kinds> r{"Kinds",
                               {
                                   field<&Kinds::text>("text", defaulted),
                                   field<&Kinds::flag>("flag", defaulted),
                                   field<&Kinds::u8>("u8", defaulted),
                                   field<&Kinds::u16>("u16", defaulted),
                                   field<&Kinds::u32>("u32", defaulted),
                                   field<&Kinds::i32>("i32", defaulted),
                                   field<&Kinds::i64>("i64", defaulted),
                                   field<&Kinds::f64>("f64", defaulted),
                                   field<&Kinds::maybe>("maybe"),
                                   field<&Kinds::list>("list", defaulted),
                                   field<&Kinds::map>("map", defaulted),
                                   field<&Kinds::mode>("mode", defaulted),
                                   field<&Kinds::free>("free", defaulted),
                               }};
  return r;
}

// Stand-ins for checked texts: a currency code and a decimal kept as its text.
struct CurrencyCodec {
  // A codec replaces the plain reader and writer for one field. This one reads the string as
  // usual, passes a reader failure on unchanged, and then applies its own rule to the result.
  static kova::json::Result read(kova::json::Input& in, std::string& out) {
    if (auto r = kova::json::read_into(in, out); !r) return r;
    // The rule is a length of three bytes: "USD" passes, "EURO" has four and fails. The failure is
    // made through the input, which can add the place in the text. By this point `out` already
    // holds the refused text, so a caller must look at the result before using it.
    if (out.size() != 3) return std::unexpected(in.fail("invalid ISO currency code"));
    return {};
  }
  // Templated on the writer, so any type with a matching `string` call will do. The length rule
  // belongs to reading and is not applied again here.
  template <class W>
  static void write(W& w, const std::string& s) {
    w.string(s);
  }
};

// The defaulted comparison covers every member, so a member added later joins equality without
// further work, and two instruments that differ only in the spelling of a decimal text are
// unequal.
struct Instrument {
  std::string id;
  std::string symbol;
  std::string display_name;
  AssetClass asset_class = AssetClass::equity;
  std::string currency;
  std::optional<std::string> exchange;
  // As text, "100" and "100.0" stay distinct and no digits pass through a double.
  std::string contract_multiplier;
  friend bool operator==(const Instrument&, const Instrument&) = default;
};
// Members use snake_case and the keys camelCase, so the strings here are the document's format and
// renaming a member does not alter it. The codec is named as a second template argument on
// `currency` alone; the other strings take the plain reader.
inline const Record<Instrument>& json_record(std::type_identity<Instrument>) {
  static const Record<Instrument> r{"Instrument",
                                    {
                                        field<&Instrument::id>("id"),
                                        field<&Instrument::symbol>("symbol"),
                                        field<&Instrument::display_name>("displayName"),
                                        field<&Instrument::asset_class>("assetClass"),
                                        field<&Instrument::currency, CurrencyCodec>("currency"),
                                        field<&Instrument::exchange>("exchange"),
                                        field<&Instrument::contract_multiplier>("contractMultiplier"),
                                    }};
  return r;
}

struct TelegramApiCredentialsInput {
  std::int32_t api_id = 0;
  std::string api_hash;
};
// Neither field is marked `defaulted`, so the zero and the empty string in a fresh object do not
// stand in for missing keys.
inline const Record<TelegramApiCredentialsInput>& json_record(std::type_identity<TelegramApiCredentialsInput>) {
  static const Record<TelegramApiCredentialsInput> r{"TelegramApiCredentialsInput",
                                                     {
                                                         field<&TelegramApiCredentialsInput::api_id>("apiId"),
                                                         field<&TelegramApiCredentialsInput::api_hash>("apiHash"),
                                                     }};
  return r;
}

// A defaulted field before a required one: the short array names the required one's position.
struct ComparisonTarget {
  std::string id;
  // The member ends in an underscore but its key is plain `field`; the string handed to `field<>`
  // decides the JSON name, not the member's.
  ChartSeriesField field_ = ChartSeriesField::last;
  std::string symbol;
};
// Field order matters as well as the names, since a record can also be read from an array by
// position. Here `field` may be left out of an object, yet in an array `symbol` can only be
// reached by supplying the element before it.
inline const Record<ComparisonTarget>& json_record(std::type_identity<ComparisonTarget>) {
  static const Record<ComparisonTarget> r{"ComparisonTarget",
                                          {
                                              field<&ComparisonTarget::id>("id"),
                                              field<&ComparisonTarget::field_>("field", defaulted),
                                              field<&ComparisonTarget::symbol>("symbol"),
                                          }};
  return r;
}

struct CatalogRow {
  std::optional<std::string> dataset;
  std::optional<std::string> country;
  std::optional<std::string> country_name;
};
// The alias lets `country_code` fill the same member as `country`. `country_name` is a field of
// its own and is not touched by it. With all three members optional, an empty object is a valid
// row.
inline const Record<CatalogRow>& json_record(std::type_identity<CatalogRow>) {
  static const Record<CatalogRow> r{"CatalogRow",
                                    {
                                        field<&CatalogRow::dataset>("dataset"),
                                        field<&CatalogRow::country>("country").alias("country_code"),
                                        field<&CatalogRow::country_name>("country_name"),
                                    }};
  return r;
}

// A record whose every field comes from its default instance.
struct Reading {
  // These initialisers differ from default_reading in every member: "medium", "large" and true
  // against "small", "small" and false. A test can therefore tell which of the two supplied a
  // missing field.
  std::string chat = "medium";
  std::string news = "large";
  bool compact = true;
};
// A plain function with no parameters, so its address can be stored in the description and a fresh
// instance made on demand.
inline Reading default_reading() { return Reading{"small", "small", false}; }
inline const Record<Reading>& json_record(std::type_identity<Reading>) {
  // No field is marked `defaulted`; the default belongs to the whole record. It is attached to the
  // temporary before the static is initialised, so no caller can see the description without it.
  static const Record<Reading> r = Record<Reading>{"Reading",
                                                   {
                                                       field<&Reading::chat>("chat"),
                                                       field<&Reading::news>("news"),
                                                       field<&Reading::compact>("compact"),
                                                   }}
                                       .with_default(&default_reading);
  return r;
}

// --- tagged unions ---
struct Trailing {
  std::uint32_t months = 0;
};
inline const Record<Trailing>& json_record(std::type_identity<Trailing>) {
  static const Record<Trailing> r{"Trailing", {field<&Trailing::months>("months")}};
  return r;
}
struct Between {
  std::string start;
  std::string end;
};
inline const Record<Between>& json_record(std::type_identity<Between>) {
  static const Record<Between> r{"Between", {field<&Between::start>("start"), field<&Between::end>("end")}};
  return r;
}
using StatisticsWindow = std::variant<Trailing, Between>;
// Names pair with the variant's alternatives by position: `trailing` is index 0, Trailing, and
// `between` is index 1, Between. Reordering either list alone would bind tags to the wrong type.
// The alias itself names a std::variant, so it is the alternatives that bring this namespace into
// argument-dependent lookup.
inline const Union<StatisticsWindow>& json_union(std::type_identity<StatisticsWindow>) {
  static const Union<StatisticsWindow> u{"StatisticsWindow", {"trailing", "between"}};
  return u;
}

// An alternative without data: the tag alone says everything. It still gets a record, with an
// empty field list, so it can be described like its siblings.
struct Connected {};
inline const Record<Connected>& json_record(std::type_identity<Connected>) {
  static const Record<Connected> r{"Connected", {}};
  return r;
}
struct Local {};
inline const Record<Local>& json_record(std::type_identity<Local>) {
  static const Record<Local> r{"Local", {}};
  return r;
}
// The one alternative of JournalScope with contents; both members are enumerations and so travel
// as names.
struct Book {
  BrokerId broker = BrokerId::alpaca;
  BrokerMode mode = BrokerMode::paper;
};
inline const Record<Book>& json_record(std::type_identity<Book>) {
  static const Record<Book> r{"Book", {field<&Book::broker>("broker"), field<&Book::mode>("mode")}};
  return r;
}
using JournalScope = std::variant<Connected, Local, Book>;
// A default-constructed JournalScope holds Connected, because std::variant starts with its first
// alternative. Moving the alternatives changes that default as well as the pairing with the tags.
inline const Union<JournalScope>& json_union(std::type_identity<JournalScope>) {
  static const Union<JournalScope> u{"JournalScope", {"connected", "local", "book"}};
  return u;
}

struct Daily {
  ChartDailyRange range = ChartDailyRange::ytd;
};
inline const Record<Daily>& json_record(std::type_identity<Daily>) {
  static const Record<Daily> r{"Daily", {field<&Daily::range>("range")}};
  return r;
}
struct Intraday {
  std::uint16_t days = 0;
};
inline const Record<Intraday>& json_record(std::type_identity<Intraday>) {
  static const Record<Intraday> r{"Intraday", {field<&Intraday::days>("days")}};
  return r;
}
struct Range {
  // Instants are a type of the JSON library, not text or a number here, so their form in a
  // document is decided there.
  kova::json::Instant start;
  kova::json::Instant end;
};
inline const Record<Range>& json_record(std::type_identity<Range>) {
  static const Record<Range> r{"Range", {field<&Range::start>("start"), field<&Range::end>("end")}};
  return r;
}
using ChartHistoryWindow = std::variant<Daily, Intraday, Range>;
// The three alternatives describe a window by a named range, a count of days or two instants. The
// tags are lower case and separate from the record names, so `daily` selects the record called
// "Daily".
inline const Union<ChartHistoryWindow>& json_union(std::type_identity<ChartHistoryWindow>) {
  static const Union<ChartHistoryWindow> u{"ChartHistoryWindow", {"daily", "intraday", "range"}};
  return u;
}

// A union nested in a record, read on every road.
struct StatisticsRequest {
  std::string ticker;
  // A fresh request holds the first alternative, Trailing with 0 months, until a window is read.
  StatisticsWindow window;
};
inline const Record<StatisticsRequest>& json_record(std::type_identity<StatisticsRequest>) {
  static const Record<StatisticsRequest> r{"StatisticsRequest",
                                           {
                                               field<&StatisticsRequest::ticker>("ticker"),
                                               field<&StatisticsRequest::window>("window"),
                                           }};
  return r;
}

// --- stored documents (text road) ---
struct ChartDrawingSet {
  std::string symbol;
  std::string interval;
  // Holds JSON as text: in a document this is a quoted string such as "[]", not a nested array,
  // and its contents are not parsed as part of this record.
  std::string drawings_json;
};
// Stored sets may be arrays such as ["AAPL","1d","[]"], where position alone gives meaning. All
// three members are strings, so swapping two fields here would still read old documents but put
// the values in the wrong members.
inline const Record<ChartDrawingSet>& json_record(std::type_identity<ChartDrawingSet>) {
  static const Record<ChartDrawingSet> r{"ChartDrawingSet",
                                         {
                                             field<&ChartDrawingSet::symbol>("symbol"),
                                             field<&ChartDrawingSet::interval>("interval"),
                                             field<&ChartDrawingSet::drawings_json>("drawingsJson"),
                                         }};
  return r;
}
struct AiStoredMessage {
  std::string id;
  std::string role;
  std::string text;
  std::string tools_json;
  std::optional<std::string> error;
  // The initialiser is the value kept when a document lacks the field, so an older message reads
  // as an empty JSON list rather than as empty text.
  std::string scripts_json = "[]";
};
// The `defaulted` field comes last so that an array of five elements still reads. An array of four
// is refused although `error` is optional: in an object an optional key may be absent, but in an
// array its place must be filled, with null if need be.
inline const Record<AiStoredMessage>& json_record(std::type_identity<AiStoredMessage>) {
  static const Record<AiStoredMessage> r{"AiStoredMessage",
                                         {
                                             field<&AiStoredMessage::id>("id"),
                                             field<&AiStoredMessage::role>("role"),
                                             field<&AiStoredMessage::text>("text"),
                                             field<&AiStoredMessage::tools_json>("toolsJson"),
                                             field<&AiStoredMessage::error>("error"),
                                             field<&AiStoredMessage::scripts_json>("scriptsJson", defaulted),
                                         }};
  return r;
}
struct Channel {
  std::string id;
  NewsDelivery route = NewsDelivery::off;
};
// Both keys are required. The `off` initialiser does not help a document without `route`, which
// fails with "missing field `route`".
inline const Record<Channel>& json_record(std::type_identity<Channel>) {
  static const Record<Channel> r{"Channel", {field<&Channel::id>("id"), field<&Channel::route>("route")}};
  return r;
}
struct Defaults {
  // Keys are enumerators, so the map is ordered by their value and not by name or arrival. When a
  // document repeats a key, the later value replaces the earlier.
  std::map<ChartAssetClass, std::string> by_asset_class;
};
inline const Record<Defaults>& json_record(std::type_identity<Defaults>) {
  static const Record<Defaults> r{"Defaults", {field<&Defaults::by_asset_class>("byAssetClass", defaulted)}};
  return r;
}

struct BackupPayload {
  std::string workspace;
  std::vector<ChartDrawingSet> chart_drawings;
};
// Undeclared keys are normally skipped; deny_unknown_keys turns them into failures that list the
// permitted keys. Missing `chartDrawings` gives an empty list, while `workspace` is required.
inline const Record<BackupPayload>& json_record(std::type_identity<BackupPayload>) {
  static const Record<BackupPayload> r =
      Record<BackupPayload>{"BackupPayload",
                            {
                                field<&BackupPayload::workspace>("workspace"),
                                field<&BackupPayload::chart_drawings>("chartDrawings", defaulted),
                            }}
          .deny_unknown_keys();
  return r;
}

// --- outside rows ---
struct YahooContract {
  std::string contract_symbol;
  double strike = 0;
  std::optional<double> implied_volatility;
};
// `strike` is required despite its initialiser of 0, and `impliedVolatility` may be absent. A
// whole number such as 150 is accepted for a double.
inline const Record<YahooContract>& json_record(std::type_identity<YahooContract>) {
  static const Record<YahooContract> r{"YahooContract",
                                       {
                                           field<&YahooContract::contract_symbol>("contractSymbol"),
                                           field<&YahooContract::strike>("strike"),
                                           field<&YahooContract::implied_volatility>("impliedVolatility"),
                                       }};
  return r;
}
struct YahooExpiration {
  // The optional around the vector keeps an absent list apart from one that is present and empty.
  std::optional<std::vector<YahooContract>> calls;
};
inline const Record<YahooExpiration>& json_record(std::type_identity<YahooExpiration>) {
  static const Record<YahooExpiration> r{"YahooExpiration", {field<&YahooExpiration::calls>("calls")}};
  return r;
}
// Keys match by exact case, so `accountNumber` does not fill `account_number`; it is skipped as
// undeclared. `cash` is text and expects a quoted "10.5", while the count must be an unquoted
// whole number from 0 to 4294967295.
struct RawAccount {
  std::optional<std::string> account_number;
  std::optional<std::string> cash;
  std::optional<std::uint32_t> daytrade_count;
};
inline const Record<RawAccount>& json_record(std::type_identity<RawAccount>) {
  static const Record<RawAccount> r{"RawAccount",
                                    {
                                        field<&RawAccount::account_number>("account_number"),
                                        field<&RawAccount::cash>("cash"),
                                        field<&RawAccount::daytrade_count>("daytrade_count"),
                                    }};
  return r;
}

}  // namespace testrec

namespace testrec {

// A union whose variants hold nested records, lists and free values (the quant output shape).
struct Point {
  std::string time;
  // An empty value lets a point keep its time when there is no number for it.
  std::optional<double> value;
};
inline const Record<Point>& json_record(std::type_identity<Point>) {
  static const Record<Point> r{"Point", {field<&Point::time>("time"), field<&Point::value>("value")}};
  return r;
}
struct TextOut {
  std::string text;
};
// The record is named "Text" and not after the C++ type, so a failure would say `struct Text`.
inline const Record<TextOut>& json_record(std::type_identity<TextOut>) {
  static const Record<TextOut> r{"Text", {field<&TextOut::text>("text")}};
  return r;
}
// Combines a list of records with a free value, so reading this alternative passes through nested
// fields and arbitrary JSON in one object.
struct ChartOut {
  std::string title;
  std::vector<Point> points;
  kova::json::Value data;
};
inline const Record<ChartOut>& json_record(std::type_identity<ChartOut>) {
  static const Record<ChartOut> r{"Chart",
                                  {
                                      field<&ChartOut::title>("title"),
                                      field<&ChartOut::points>("points"),
                                      field<&ChartOut::data>("data"),
                                  }};
  return r;
}
using QuantOutput = std::variant<TextOut, ChartOut>;
// The tags `text` and `chart` follow the order TextOut, ChartOut. A new alternative needs its tag
// at the same index.
inline const Union<QuantOutput>& json_union(std::type_identity<QuantOutput>) {
  static const Union<QuantOutput> u{"QuantOutput", {"text", "chart"}};
  return u;
}

}  // namespace testrec
