// Domain values and registry enumerations through the JSON readers and writers.
#include <gtest/gtest.h>

#include "kova/domain/enums/alerts.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/enums/news.hpp"
#include "kova/domain/enums/trading.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/json.hpp"

namespace sample {

using kova::Decimal;
using kova::json::field;
using namespace kova::domain;

// Declares two small records and takes them through the JSON readers and writers, to test the
// codecs for identifiers, currency codes, decimals and enumerations where they are used: as
// fields. Most tests parse a text first and read the record from the parsed value; one reads
// straight from text to get a position with the error. The last test reads each document twice, in
// place and from a rebuilt copy, and requires the same result or the same error.
struct Holding {
  std::string id;
  std::string currency;
  AssetClass asset_class = AssetClass::Equity;
  Decimal multiplier;
  std::optional<std::string> base_currency;
  std::optional<BarInterval> interval;
  // The field is marked as defaulted in the record below, so a text without "host" keeps this
  // value.
  IbkrHost host = IbkrHost::Gateway;
};

// The type_identity parameter lets the library find this function through argument-dependent
// lookup, as Holding lives in the same namespace. The table is built on the first call and then
// shared, so the returned reference stays valid. The order of its fields is the order in which
// keys are written.
inline const kova::json::Record<Holding>& json_record(std::type_identity<Holding>) {
  static const kova::json::Record<Holding> r{
      "Holding",
      {
          field<&Holding::id, InstrumentIdCodec>("id"),
          field<&Holding::currency, CurrencyCodeCodec>("currency"),
          field<&Holding::asset_class>("assetClass"),
          field<&Holding::multiplier>("multiplier"),
          field<&Holding::base_currency, OptionalCodec<CurrencyCodeCodec>>("baseCurrency"),
          field<&Holding::interval>("interval"),
          field<&Holding::host>("host", kova::json::defaulted),
      }};
  return r;
}

// A list of holdings: its elements are read in place on a parsed document.
struct Book {
  std::vector<Holding> holdings;
};
inline const kova::json::Record<Book>& json_record(std::type_identity<Book>) {
  static const kova::json::Record<Book> r{"Book", {field<&Book::holdings>("holdings")}};
  return r;
}

}  // namespace sample

namespace {

using namespace kova::domain;
using sample::Holding;

// Reduces a reading to one text: "ok" on success, otherwise the error. The cases must be valid
// JSON, because a text that does not parse records a failure here and returns an empty string.
std::string read_error(std::string_view json) {
  auto value = kova::json::parse(json);
  EXPECT_TRUE(value.has_value()) << json;
  if (!value) return {};
  auto holding = kova::json::read<Holding>(*value);
  return holding ? std::string("ok") : holding.error().text();
}

// The input is deliberately untidy: spaces around the identifier, a currency in small letters with
// a trailing space, the interval in its object form, and no "host".
constexpr std::string_view kGood =
    R"({"id": " AAPL.US ", "currency": "usd ", "assetClass": "etf", "multiplier": "1.50",
        "baseCurrency": null, "interval": {"oneMonth": null}})";

TEST(DomainJson, ReadsCheckedValues) {
  auto value = kova::json::parse(kGood);
  ASSERT_TRUE(value.has_value());
  auto h = kova::json::read<Holding>(*value);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  // The identifier is only trimmed at its ends; a space inside it is refused in the cases further
  // down. The currency is trimmed and raised to capitals as well.
  EXPECT_EQ(h->id, "AAPL.US");
  EXPECT_EQ(h->currency, "USD");
  EXPECT_EQ(h->asset_class, AssetClass::Etf);
  // Comparing the text rather than the number shows that the scale survived, since 1.5 and 1.50
  // are numerically equal.
  EXPECT_EQ(h->multiplier.to_string(), "1.50");
  EXPECT_FALSE(h->base_currency.has_value());
  EXPECT_EQ(h->interval, BarInterval::OneMonth);
  EXPECT_EQ(h->host, IbkrHost::Gateway);

  // Written back: keys in record order, the decimal keeps its scale, enums as their texts.
  EXPECT_EQ(kova::json::to_json(*h),
            R"({"id":"AAPL.US","currency":"USD","assetClass":"etf","multiplier":"1.50","baseCurrency":null,)"
            R"("interval":"oneMonth","host":"gateway"})");
}

TEST(DomainJson, RefusalTexts) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // Each refused text has a single fault, so its message cannot come from another field. Absent
  // "baseCurrency" and "interval" are no fault, both being optional. An enumeration with two
  // variants lists them with "or", a longer one with "one of". The last case reads, as a decimal
  // may have an exponent.
  const Case cases[] = {
      {R"({"id":"A","currency":"US","assetClass":"etf","multiplier":"1"})", "invalid ISO currency code"},
      {R"({"id":"A","currency":"usdx","assetClass":"etf","multiplier":"1"})", "invalid ISO currency code"},
      {R"({"id":"A","currency":840,"assetClass":"etf","multiplier":"1"})",
       "invalid type: number, expected a string"},
      {R"({"id":"A","currency":null,"assetClass":"etf","multiplier":"1"})",
       "invalid type: null, expected a string"},
      {R"({"id":"AAPL US","currency":"USD","assetClass":"etf","multiplier":"1"})",
       "invalid canonical instrument identifier"},
      {R"({"id":"","currency":"USD","assetClass":"etf","multiplier":"1"})",
       "invalid canonical instrument identifier"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":"abc"})", "invalid decimal value"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":""})", "invalid decimal value"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":100})",
       "invalid type: number, expected a string"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":"1","baseCurrency":"x"})",
       "invalid ISO currency code"},
      {R"({"id":"A","currency":"USD","assetClass":"Etf","multiplier":"1"})",
       "unknown variant `Etf`, expected one of `equity`, `etf`, `index`, `currency`, `commodity`, `future`, "
       "`bond`, `crypto`, `option`"},
      {R"({"id":"A","currency":"USD","assetClass":null,"multiplier":"1"})",
       "invalid type: null, expected string or map"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":"1","interval":"1M"})",
       "unknown variant `1M`, expected one of `oneMinute`, `fiveMinutes`, `fifteenMinutes`, `thirtyMinutes`, "
       "`oneHour`, `fourHours`, `sixHours`, `oneDay`, `oneWeek`, `oneMonth`"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":"1","host":{"gateway":true}})",
       "invalid type: boolean `true`, expected unit"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":"1","host":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":"1","host":"ib"})",
       "unknown variant `ib`, expected `traderWorkstation` or `gateway`"},
      {R"({"id":"A","currency":"USD","assetClass":"etf","multiplier":"1e2"})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error(c.json), c.message);
  }
}

TEST(DomainJson, TextRoadNamesThePlace) {
  auto h = kova::json::read_text<Holding>(R"({"id":"A","currency":"US","assetClass":"etf","multiplier":"1"})");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message, "invalid ISO currency code");
  // Reading from text also records where the failure occurred. Only the presence of the position
  // is checked, and the message itself stays free of it.
  EXPECT_TRUE(h.error().position.has_value());
}

TEST(DomainJson, DocumentAndColumnEnums) {
  struct Case {
    std::string_view text;
    std::string_view result;  // the variant's text, or the failure message
  };
  // Blanks around and inside the document are allowed, but the variant must match exactly. A
  // position is refused both as the text "0" and as the number 0, each with its own message, and
  // an empty document has a message of its own.
  const Case cases[] = {
      {R"("hls")", "hls"},
      {R"( {"youtube" : null} )", "youtube"},
      {R"("HLS")", "unknown variant `HLS`, expected one of `hls`, `youtube`, `youtubeChannel`"},
      {R"("0")", "unknown variant `0`, expected one of `hls`, `youtube`, `youtubeChannel`"},
      {R"(0)", "expected value"},
      {R"({})", "expected value"},
      {R"({"hls": 1})", "invalid type: integer `1`, expected unit"},
      {R"()", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto in = kova::json::make_text_input(c.text);
    auto value = read_document_enum<TvChannelKind>(*in);
    if (value) {
      EXPECT_EQ(variant_text(*value), c.result);
    } else {
      EXPECT_EQ(value.error().message, c.result);
    }
  }

  // The column reader takes the bare word, without JSON quotes, and words its refusal as the JSON
  // readers do.
  EXPECT_EQ(read_column_enum<AlertOperator>("below"), AlertOperator::AtOrBelow);
  EXPECT_EQ(read_column_enum<FillOrigin>("order"), FillOrigin::Order);
  const auto refused = read_column_enum<AlertOperator>("Above");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "unknown variant `Above`, expected `above` or `below`");
  // Blanks are not trimmed here, unlike those around a currency code.
  EXPECT_FALSE(read_column_enum<AssetClass>(" equity").has_value());
}

// The value rebuilt as a tree of its own, which the readers can only take through Input.
kova::json::Value detached(const kova::json::Value& v) {
  using kova::json::Kind;
  // Copies the tree recursively, each array element and object member being rebuilt in turn, so
  // the result shares no node with the parsed document.
  switch (v.kind()) {
    case Kind::null: return kova::json::Value();
    case Kind::boolean: return kova::json::Value(v.as_bool());
    // The number is carried over as its text, so no digit is lost to a conversion through floating
    // point.
    case Kind::number: return kova::json::Value::number(v.number_text());
    case Kind::string: return kova::json::Value(v.as_string());
    case Kind::array: {
      kova::json::Array a;
      for (const auto& e : v.as_array()) a.push_back(detached(e));
      return kova::json::Value(std::move(a));
    }
    case Kind::object: {
      std::vector<kova::json::Member> members;
      for (const auto& m : v.as_object()) members.push_back(kova::json::Member{m.key, detached(m.value)});
      return kova::json::Value(kova::json::Object::from_unsorted(std::move(members)));
    }
  }
  // Reached only for a kind outside the cases above; it gives the function a return on every path.
  return kova::json::Value();
}

// Decimals and currency codes read in place on a parsed document agree with their field readers,
// value and scale alike, and decline to them for every failure.
TEST(DomainJson, DirectReadsAgreeWithTheFieldReaders) {
  // Both texts are pasted into the document as they stand, so they bring their own quotes. That
  // lets a case put a bare 1.5, null or 5 where a string belongs.
  struct Case {
    const char* multiplier;
    const char* currency;
    bool reads;
  };
  // The readable decimals cover signs, a negative zero, an exponent, an underscore, a missing
  // digit on either side of the point, and very long numbers. The table states only whether a text
  // reads; the value is checked by comparing the two readings.
  const Case cases[] = {
      {R"("1.50")", R"("USD")", true},
      {R"("-0.00")", R"("usd ")", true},
      {R"("+1")", R"(" eur")", true},
      {R"("1e3")", R"("USD")", true},
      {R"("1_000")", R"("USD")", true},
      {R"(".5")", R"("USD")", true},
      {R"("5.")", R"("USD")", true},
      {R"("1234567890123456789")", R"("USD")", true},
      {R"("123456789.0123456789")", R"("USD")", true},
      {R"("12345678901234567890123456789")", R"("USD")", true},
      {R"("0.00000000000000000000000000001")", R"("USD")", true},
      {R"("-")", R"("USD")", false},
      {R"("")", R"("USD")", false},
      {R"("1.2.3")", R"("USD")", false},
      {R"("-.")", R"("USD")", false},
      {"1.5", R"("USD")", false},
      {"null", R"("USD")", false},
      {R"("1")", R"("US")", false},
      {R"("1")", R"("EURO")", false},
      {R"("1")", "5", false},
  };
  for (const auto& c : cases) {
    const std::string holding = std::string(R"({"id": "AAPL.US", "assetClass": "etf", "interval": "oneDay", "multiplier": )") +
                                c.multiplier + R"(, "currency": )" + c.currency + R"(, "baseCurrency": null})";
    // The holding appears twice, so the reader must also get past the first element and read a
    // second one correctly.
    const std::string text = R"({"holdings": [)" + holding + "," + holding + "]}";
    SCOPED_TRACE(text);
    auto value = kova::json::parse(text);
    ASSERT_TRUE(value.has_value());
    auto direct = kova::json::read<sample::Book>(*value);
    // The rebuilt tree is a temporary that ends with this statement. The book can outlive it
    // because a Holding owns its strings.
    auto through_input = kova::json::read<sample::Book>(detached(*value));
    ASSERT_EQ(direct.has_value(), c.reads) << (direct ? "" : direct.error().text());
    ASSERT_EQ(through_input.has_value(), c.reads);
    if (c.reads) {
      // Holding defines no equality, and the written text also shows the scale: "1.50" against
      // "1.5" would fail here although the numbers are equal.
      EXPECT_EQ(kova::json::to_json(*direct), kova::json::to_json(*through_input));
    } else {
      // On failure the two readings must agree word for word, so which of them was used cannot be
      // told from the error.
      EXPECT_EQ(direct.error().text(), through_input.error().text());
    }
  }
}

}  // namespace
