// Tokenizer and parser: failure texts with their places, UTF-8, the nesting budget, numbers kept
// as text, object order, and normalising an embedded JSON text.
#include <gtest/gtest.h>

#include "kova/json/json.hpp"

namespace json = kova::json;

namespace {
// nested(3) gives [[[]]], so n is the depth as well as the column of the last opening bracket.
std::string nested(int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); }
}  // namespace

TEST(Parse, FailuresWithPlaces) {
  struct Case {
    std::string_view input;
    const char* error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", "EOF while parsing a value at line 1 column 0"},
           {"   ", "EOF while parsing a value at line 1 column 3"},
           {"[1,]", "trailing comma at line 1 column 4"},
           {R"({"a":1,})", "trailing comma at line 1 column 8"},
           {R"({"a" 1})", "expected `:` at line 1 column 6"},
           {"[1 2]", "expected `,` or `]` at line 1 column 4"},
           {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
           {"{1:2}", "key must be a string at line 1 column 2"},
           {"tru", "EOF while parsing a value at line 1 column 3"},
           {"trux", "expected ident at line 1 column 4"},
           {"nul", "EOF while parsing a value at line 1 column 3"},
           {"01", "invalid number at line 1 column 2"},
           {"1.", "EOF while parsing a value at line 1 column 2"},
           {"1.x", "invalid number at line 1 column 3"},
           {"1e", "EOF while parsing a value at line 1 column 2"},
           {"1e+x", "invalid number at line 1 column 4"},
           {"-", "EOF while parsing a value at line 1 column 1"},
           {"-x", "invalid number at line 1 column 2"},
           {"+1", "expected value at line 1 column 1"},
           {".5", "expected value at line 1 column 1"},
           {"\"abc", "EOF while parsing a string at line 1 column 4"},
           {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
           {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
           {R"("\x")", "invalid escape at line 1 column 3"},
           {R"("\u12G4")", "invalid escape at line 1 column 6"},
           {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
           {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
           {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
           {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
           {"{} x", "trailing characters at line 1 column 4"},
           {"1 2", "trailing characters at line 1 column 3"},
           {"1x", "trailing characters at line 1 column 2"},
           {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
           {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
           {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
           {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
           {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
           {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
           {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
           {"\xC3\xA9", "expected value at line 1 column 1"},
       }) {
    SCOPED_TRACE(c.input);
    auto v = json::parse(c.input);
    // error() may be read only on a failed result, so a text that parses by mistake ends the test
    // here.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(Parse, ValuesAndOrder) {
  // The string mixes a plain escape, a surrogate pair and an escaped slash; they come out as two
  // bytes, four bytes and a bare slash. The numbers include 1E400, which no double can hold, and
  // one with thirty digits, so they survive only if kept as text.
  auto v = json::parse(R"( {"b": [10, 10.0, 1e1, -0, 1E400, 123456789012345678901234567890], "a": "\u00e9\ud83d\ude00\/", "b2": null, "B": true} )");
  ASSERT_TRUE(v) << v.error().text();
  // B sorts before a because 0x42 is less than 0x61, and b comes before b2 because a prefix sorts
  // first.
  EXPECT_EQ(json::to_string(*v),
            "{\"B\":true,\"a\":\"\xC3\xA9\xF0\x9F\x98\x80/\",\"b\":[10,10.0,1e1,-0,1E400,123456789012345678901234567890],\"b2\":null}");
  const auto& b = v->find("b")->as_array();
  EXPECT_EQ(b[1].number_text(), "10.0");
  EXPECT_EQ(v->as_object().size(), 4u);

  // The repeated key lies either side of another one, so the parser cannot rely on equal keys
  // being neighbours in the text.
  auto repeated = json::parse(R"({"days": 1, "x": 0, "days": 7})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(json::to_string(*repeated), R"({"days":7,"x":0})");

  // Byte order, not code point or case order.
  auto bytes = json::parse("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"apiId\":4,\"apiHash\":5}");
  ASSERT_TRUE(bytes);
  // apiHash precedes apiId because H is less than I, and the accented key comes last because its
  // first byte, 0xC3, is above all ASCII.
  EXPECT_EQ(json::to_string(*bytes), "{\"Z\":3,\"apiHash\":5,\"apiId\":4,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(Parse, NestingBudget) {
  // The depth must stay below the budget. By default 127 levels pass and the 128th opening bracket
  // fails, which is why the error names column 128; a budget of 129 lets the same text through.
  EXPECT_TRUE(json::parse(nested(127)));
  auto deep = json::parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(json::parse(nested(128), {.nesting_budget = 129}));
  // The parser is not recursive: a large budget is safe.
  EXPECT_TRUE(json::parse(nested(20000), {.nesting_budget = 1 << 30}));
}

TEST(Parse, PullTokens) {
  json::Tokenizer tok(R"({"a": [1, "x", true, false, null], "b": {}})");
  std::vector<std::string> seen;
  // The end token stops the loop before it is recorded, so the expected list closes with the outer
  // brace.
  for (;;) {
    auto t = tok.next();
    ASSERT_TRUE(t) << t.error().text();
    if (*t == json::Token::end) break;
    std::string s = std::to_string(static_cast<int>(*t));
    // Only these three kinds have their text compared; the others are recorded by number alone.
    if (*t == json::Token::key || *t == json::Token::string || *t == json::Token::number) {
      s.push_back(':');
      s.append(tok.text());
    }
    seen.push_back(s);
  }
  // The numbers are the enumerator values of Token, so reordering that enum breaks this test: 0
  // and 1 open and close an object, 2 and 3 an array, 4 is a key, 5 a string, 6 a number, then
  // true, false and null. Commas and colons yield no token.
  const std::vector<std::string> expected{"0",   "4:a", "2", "6:1", "5:x", "7",   "8",
                                          "9",   "3",   "4:b", "0", "1",   "1"};
  EXPECT_EQ(seen, expected);
}

TEST(Parse, NormalizeEmbeddedText) {
  struct Case {
    const char* input;
    const char* output;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"( [ {"b": 1, "a": 2.50} ] )", R"([{"a":2.50,"b":1}])"},
           {"[-0, 1E5, 1234567890123456789012345, -1.0e-3]", "[0,1E5,1234567890123456789012345,-1.0e-3]"},
           {"[\"\\t\\u0001/\xC3\xA9\\u00e9\"]", "[\"\\t\\u0001/\xC3\xA9\xC3\xA9\"]"},
           {R"([{"a": 1, "a": 2}])", R"([{"a":2}])"},
       }) {
    SCOPED_TRACE(c.input);
    auto r = json::normalize(c.input);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.output);
  }
  EXPECT_TRUE(json::normalize(nested(127)));
  // message holds the reason without the place that text() adds. The depth limit is the same as
  // the default one of parse.
  EXPECT_EQ(json::normalize(nested(128)).error().message, "recursion limit exceeded");
  EXPECT_EQ(json::normalize("[] x").error().message, "trailing characters");
}

// The canonical form is written from the tokens; it is the form a tree of the same text writes.
TEST(Parse, NormalizeWritesWhatTheTreeWrites) {
  // Repeated keys appear at several depths. For two objects under one key the later replaces the
  // earlier whole, so {"a":{"b":1},"a":{"c":2}} keeps just c. Keys are equal after decoding, so
  // the escaped and the plain spelling of one letter count as a repeat.
  const char* const texts[] = {
      R"({"b":{"d":[{"z":1,"y":{"q":-0,"p":[]}}],"c":null},"a":[true,false,{}],"b2":"x"})",
      R"({"a":1,"b":2,"a":3,"c":{"k":1,"k":{"m":2,"l":1}},"b":[{"x":1,"x":2}]})",
      R"({"\"":1,"a":2,"\u00e9":3,"\u0000":4,"":5,"A":6,"aa":7,"a":8})",
      R"( { "id" : "t" , "name" : "quote" , "input" : "{}" } )",
      R"([{"a":1},{"b":2,"a":1},[[{"c":{"e":1,"d":2}}]]])",
      R"({"a":{"b":1},"a":{"c":2}})",
      "[-0, -0.0, 0, -1, 18446744073709551616, 1e-0]",
      "\"only a string\"", "-0", "null", "[]", "{}",
      // The same key written plainly and with an escape, and UTF-8 kept as written.
      "{\"\xC3\xA9\":1,\"a\":\"\xC3\xA9\",\"\\u00e9\":2,\"b\":[\"\xC3\xA9\\n\"]}",
  };
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // Objects past the small size that is sorted in place, out of order and with a repeated key.
  for (const int members : {31, 32, 40}) {
    std::string big = "{";
    // Counting down puts the keys out of order, and the remainder by 23 repeats some of them: with
    // 31 members the run is k8 to k0, then k22 to k1, so k1 to k8 occur twice.
    for (int i = members; i > 0; --i) big += "\"k" + std::to_string(i % 23) + "\":[" + std::to_string(i) + "],";
    // One more k1, whose object must win over the earlier arrays and have its own keys sorted too.
    big += "\"k1\":{\"z\":1,\"y\":2}}";
    all.push_back(std::move(big));
  }
  for (const std::string& text : all) {
    SCOPED_TRACE(text);
    // Plain parse keeps -0 as written but normalize gives 0, so the tree needs the second option
    // to match on texts that contain -0.
    auto tree = json::parse(text, json::ParseOptions{128, true});
    ASSERT_TRUE(tree) << tree.error().text();
    auto r = json::normalize(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, json::to_string(*tree));
  }
  // Both roads must stop at the same place with the same reason, so a change to the checks in one
  // has to be matched in the other. The unclosed and mismatched brackets test this inside
  // containers.
  for (const char* bad : {"", "[1,]", R"({"a":1,})", R"({"a" 1})", "[1] [2]", "[\"\\x\"]", "{\"a\":tru}", "[", "{",
                          "[1 2]", R"({"a":1 "b":2})", R"({"a":})", R"({1:2})", "[nul]", "[01]", "[1.]", "\"open",
                          "[\"\xC3\"]", "{\"a\":[}", "[{]", "x"}) {
    SCOPED_TRACE(bad);
    auto tree = json::parse(bad, json::ParseOptions{128, true});
    auto r = json::normalize(bad);
    ASSERT_FALSE(tree);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tree.error().text());
  }
}

TEST(Parse, WriterOutputReadsBackEqual) {
  // These hold what is easily lost on the way out: a zero byte inside a string, a surrogate pair,
  // empty containers, and an integer one past the 64-bit range.
  const char* docs[] = {
      R"({"a":[1,2.5,-0.0,"\u0000\"\\"],"b":{"c":null,"d":true},"e":""})",
      R"([[],{},[{}],"\ud834\udd1e",1e-7,18446744073709551616])",
  };
  for (const char* d : docs) {
    auto v = json::parse(d);
    ASSERT_TRUE(v) << d;
    for (auto layout : {json::Layout::compact, json::Layout::indented}) {
      auto again = json::parse(json::to_string(*v, layout));
      ASSERT_TRUE(again);
      // Equality compares number literals as text, so -0.0 and 1e-7 must come back in the same
      // spelling, in either layout.
      EXPECT_EQ(*again, *v);
    }
  }
}
