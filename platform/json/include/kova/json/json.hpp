// kova::json: the JSON value, tokenizer, parser, writer and record reading engine.
//
//   auto v = kova::json::parse(R"({"request": {"limit": 50}})");        // Value, keys sorted
//   auto r = kova::json::read_argument<OrdersRequest>(*v, "get_orders", "request");
//   auto doc = kova::json::read_text<Settings>(stored_text);            // text road
//   std::string out;
//   kova::json::Writer w(out);                                          // compact
//   w.begin_object().key("ticker").string("AAPL").key("n").integer(3).end_object();
//
// Record descriptions and codecs: see read.hpp.
#pragma once

#include "kova/json/error.hpp"
#include "kova/json/input.hpp"
#include "kova/json/number.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/read.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"
