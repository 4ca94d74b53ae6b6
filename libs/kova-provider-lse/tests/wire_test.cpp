// The vendor's rows: keys, aliases, value forms, array forms and the lists that fail whole on
// one bad row.
#include <gtest/gtest.h>

#include "kova/provider/lse/wire.hpp"
#include "test_support.hpp"

namespace kova::provider::lse {
namespace {

using test::parse;

TEST(LseWire, CatalogRowsReadObjectAndArrayForms) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"dataset":"FX1","symbol":"EURUSD","country_code":"US"})", true},
      {R"({"symbol":"EURUSD"})", false},                                         // no dataset
      {R"({"dataset":null,"symbol":"EURUSD"})", false},                          // null dataset
      {R"({"dataset":"x","symbol":"A","country":"US","country_code":null})", false},  // one field twice
      {R"({"dataset":"x","Symbol":"A"})", false},                                // keys match exactly
      {R"({"dataset":"x","symbol":"A","last_tick":20240101})", false},           // numeric text field
      {R"({"dataset":"x","symbol":"A","isin":"US0378331005","last_tick":"2024"})", true},
      {R"(["FX1","EURUSD",null,null,null,null,null,null,null,null,null,null])", true},
      {R"(["FX1","EURUSD",null,null,null,null,null,null,null,null,null])", false},
      {R"(["FX1","EURUSD",null,null,null,null,null,null,null,null,null,null,null])", false},
      {R"("EURUSD")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_catalog_row(parse(c.json)).has_value(), c.ok);
  }
  auto row = read_catalog_row(parse(R"({"dataset":"FX1","symbol":"EURUSD","country_code":"US","name":""})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->country, "US");
  EXPECT_EQ(row->name, "");
  EXPECT_FALSE(row->currency);
  EXPECT_EQ(catalog_row_field_id("country_code"), 4u);
  EXPECT_EQ(catalog_row_field_id("last_tick"), 11u);
  EXPECT_FALSE(catalog_row_field_id("Country"));
}

TEST(LseWire, CandleRowsTakeEveryKeyAndTheNumbersAsWritten) {
  auto row = read_candle_row(parse(R"({"ts":1700000000,"open":"1.5","high":2,"low":1e-7,"close":1.25})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->timestamp, json::Value::number("1700000000"));
  EXPECT_EQ(row->open.to_string(), "1.5");
  EXPECT_EQ(row->high.to_string(), "2");
  EXPECT_EQ(row->low.to_string(), "0.0000001");
  EXPECT_EQ(row->close.to_string(), "1.25");
  EXPECT_TRUE(row->volume.is_zero());

  // Literal texts are taken as written: trailing zeros and capital exponents included.
  auto exact = read_candle_row(parse(R"({"date":"2024-01-02","open":100.50,"high":1E-7,"low":1e-07,"close":3})"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->open.to_string(), "100.50");
  EXPECT_EQ(exact->high.to_string(), "0.0000001");

  auto option = read_candle_row(parse(
      R"({"datetime":"x","premium_open":"1","premium_high":"2","premium_low":"0.5","premium_close":"1.5","contract_volume":"7"})"));
  ASSERT_TRUE(option);
  EXPECT_EQ(option->volume.to_string(), "7");

  const char* refused[] = {
      R"({"ts":1,"open":1,"high":1,"low":1,"close":1,"close_price":1})",
      R"({"ts":1,"open":1,"high":1,"low":1,"close":1,"volume":1,"contract_volume":1})",
      R"({"date":"x","timestamp":1,"open":1,"high":1,"low":1,"close":1})",
      R"({"ts":1,"open":1,"high":1,"low":1,"close":1,"volume":null})",
      R"({"ts":1,"open":"abc","high":1,"low":1,"close":1})",
      R"({"ts":1,"open":true,"high":1,"low":1,"close":1})",
      R"([1,1,1,1])",
  };
  for (const char* json : refused) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read_candle_row(parse(json)));
  }
  EXPECT_TRUE(read_candle_row(parse(R"({"timestamp":null,"open":1,"high":1,"low":1,"close":1})")));
  auto five = read_candle_row(parse(R"([1,"1","2","0.5","1.5"])"));
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->volume.is_zero());
}

TEST(LseWire, ListsMustBeArraysAndFailWholeOnOneBadRow) {
  for (const char* json : {R"({"rows":[]})", R"("x")", "null"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read_catalog_rows(parse(json)));
  }
  auto empty = read_candle_rows(parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto rows = read_websocket_catalog_rows(parse(R"([{"symbol":" aapl "},["MSFT",null,"stocks"]])"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].symbol, " aapl ");
  EXPECT_EQ((*rows)[1].category, "stocks");

  // One refused row among good ones, first, in the middle or last: nothing of the list is returned.
  struct List {
    const char* name;
    const char* good;
    std::vector<const char*> bad;
    bool (*reads)(const json::Value&);
  };
  const List lists[] = {
      {"catalogue",
       R"({"dataset":"stocks","symbol":"AAPL"})",
       {R"({"dataset":"stocks"})", R"({"dataset":"stocks","symbol":7})"},
       [](const json::Value& v) { return read_catalog_rows(v).has_value(); }},
      {"candles",
       R"({"ts":1,"open":1,"high":1,"low":1,"close":1})",
       {R"({"ts":1,"open":1,"high":1,"low":1})", R"({"ts":1,"open":"abc","high":1,"low":1,"close":1})"},
       [](const json::Value& v) { return read_candle_rows(v).has_value(); }},
      {"stream symbols",
       R"({"symbol":"AAPL"})",
       {R"({"name":"Apple"})", R"({"symbol":"AAPL","name":5})"},
       [](const json::Value& v) { return read_websocket_catalog_rows(v).has_value(); }},
  };
  for (const auto& list : lists) {
    const std::string g = list.good;
    EXPECT_TRUE(list.reads(parse("[" + g + "," + g + "," + g + "]"))) << list.name;
    for (const char* bad : list.bad) {
      const std::string b = bad;
      for (const std::string& json : {"[" + b + "," + g + "," + g + "]", "[" + g + "," + b + "," + g + "]",
                                      "[" + g + "," + g + "," + b + "]", "[7," + g + "]"}) {
        SCOPED_TRACE(std::string(list.name) + ": " + json);
        EXPECT_FALSE(list.reads(parse(json)));
      }
    }
  }
}

}  // namespace
}  // namespace kova::provider::lse
