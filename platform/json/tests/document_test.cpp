// Parsed values are nodes of a shared document: they must behave like the values they stand
// for when copied, moved, compared, written, edited and read after the root is gone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "key_order.hpp"
#include "kova/json/json.hpp"

namespace json = kova::json;

namespace {
json::Value parsed(std::string_view text) { return json::parse(text).value(); }
}  // namespace

TEST(Document, ObjectsSortedAndLastRepeatedKeyKept) {
  // Arrays of records repeat one key sequence; a changed sequence must not reuse the old order.
  struct Case {
    std::string_view text;
    std::string_view compact;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"([{"b":1,"a":2},{"b":3,"a":4},{"a":5,"b":6},{"b":1,"b":2,"a":0},{"b":1,"b":2,"a":0},{"b":7}])",
            R"([{"a":2,"b":1},{"a":4,"b":3},{"a":5,"b":6},{"a":0,"b":2},{"a":0,"b":2},{"b":7}])"},
           {R"({"z":{"y":"long text beyond eight","x":[]},"a":{},"é":"x","":null})",
            R"({"":null,"a":{},"z":{"x":[],"y":"long text beyond eight"},"é":"x"})"},
           {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
           // A record and the records inside it take turns.
           {R"([{"y":{"d":1,"c":2},"x":0},{"y":{"c":3,"d":4},"x":1},{"y":{"d":5,"c":6},"x":2}])",
            R"([{"x":0,"y":{"c":2,"d":1}},{"x":1,"y":{"c":3,"d":4}},{"x":2,"y":{"c":6,"d":5}}])"},
           // The key that followed last time is tried first: prefixes, longer keys and escaped
           // spellings of it must still be told apart.
           {R"([{"ab":1,"cd":2},{"ab":3,"c":4},{"a\u0062":5,"cd":6},{"abc":7},{"a\"":8,"a\"":9}])",
            R"([{"ab":1,"cd":2},{"ab":3,"c":4},{"ab":5,"cd":6},{"abc":7},{"a\"":9}])"},
           {R"(["", "12345678", "123456789", -0, 1.5e3, true, false, null])",
            R"(["","12345678","123456789",-0,1.5e3,true,false,null])"},
       }) {
    EXPECT_EQ(json::to_string(parsed(c.text)), c.compact) << c.text;
  }
  EXPECT_EQ(json::normalize(R"({"b":-0,"a":[-0.0]})").value(), R"({"a":[-0.0],"b":0})");
  // Failures right after a key taken that way keep their places.
  for (const auto& [text, error] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"([{"ab":1},{"ab" 1}])", "expected `:` at line 1 column 17"},
           {R"([{"ab":1},{"ab)", "EOF while parsing a string at line 1 column 14"},
           {R"([{"ab":1},{"ab":})", "expected value at line 1 column 17"},
       }) {
    auto v = json::parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().text(), error) << text;
  }
}

TEST(Document, ManyKeySequencesTakingTurns) {
  // More sequences than the orders worked out are kept: rotations of ten keys, twice over.
  std::string text = "[";
  std::string want = "[";
  for (int round = 0; round < 2; ++round) {
    for (int rotation = 0; rotation < 10; ++rotation) {
      if (text.size() > 1) {
        text += ',';
        want += ',';
      }
      text += '{';
      for (int i = 0; i < 10; ++i) {
        const int k = (i + rotation) % 10;
        if (i) text += ',';
        text += "\"k" + std::to_string(k) + "\":" + std::to_string(k * 10 + rotation);
      }
      text += '}';
      want += '{';
      for (int k = 0; k < 10; ++k) {
        if (k) want += ',';
        want += "\"k" + std::to_string(k) + "\":" + std::to_string(k * 10 + rotation);
      }
      want += '}';
    }
  }
  text += ']';
  want += ']';
  EXPECT_EQ(json::to_string(parsed(text)), want);
}

TEST(Document, AccessorsCompareAndWriteLikeBuiltValues) {
  const json::Value built(json::Object{
      {"name", "Acme Corporation Limited"},
      {"n", json::Value::number("12.50")},
      {"tags", json::Array{"a", json::Value(), true}},
      {"nested", json::Object{{"k", 1}}},
  });
  const json::Value v = parsed(R"({"tags":["a",null,true],"n":12.50,"nested":{"k":1},"name":"Acme Corporation Limited"})");
  EXPECT_EQ(v, built);
  EXPECT_EQ(built, v);
  EXPECT_EQ(json::to_string(v), json::to_string(built));
  EXPECT_EQ(v.find("name")->as_string(), "Acme Corporation Limited");
  EXPECT_EQ(v.find("n")->number_text(), "12.50");
  EXPECT_TRUE(v.find("tags")->as_array()[2].as_bool());
  EXPECT_EQ(v.as_object().size(), 4u);
  EXPECT_EQ(v.as_object()[0].key, "n");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_THROW((void)v.as_array(), std::bad_variant_access);
  EXPECT_THROW((void)v.find("name")->as_bool(), std::bad_variant_access);
}

TEST(Document, NodesOutliveTheirRootAndEditIndependently) {
  json::Value member;
  json::Value copy;
  {
    json::Value root = parsed(R"({"args":{"request":{"ticker":"AAPL","limit":5}},"token":"t"})");
    member = *root.find("args");
    copy = root;
    // Editing a copy changes neither the original nor other nodes of the document.
    json::Value edited = root;
    edited.as_object().set("token", "u");
    edited.as_object().find("args")->as_object().set("extra", 1);
    EXPECT_EQ(root.find("token")->as_string(), "t");
    EXPECT_EQ(root.find("args")->find("extra"), nullptr);
    EXPECT_EQ(edited.find("args")->find("extra")->number_text(), "1");
    // Moving a member out of an edited root (what the call reader does with "args").
    json::Value* args = root.as_object().find("args");
    json::Value taken = std::move(*args);
    EXPECT_TRUE(args->is_null());
    EXPECT_EQ(taken.find("request")->find("ticker")->as_string(), "AAPL");
  }
  EXPECT_EQ(member.find("request")->find("limit")->number_text(), "5");
  // Elements copied out of a const root's containers keep the document alive too.
  json::Value element;
  {
    const json::Value root = parsed(R"({"list":[{"k":"a text longer than eight"}]})");
    element = root.find("list")->as_array()[0];
  }
  EXPECT_EQ(element.find("k")->as_string(), "a text longer than eight");
  EXPECT_EQ(copy.find("token")->as_string(), "t");
  std::string& text = copy.as_object().find("token")->as_string();
  text += "!";
  EXPECT_EQ(copy.find("token")->as_string(), "t!");
}

TEST(Document, SharedAcrossThreads) {
  const json::Value v = parsed(R"({"a":[1,2,3],"b":"a text longer than eight","c":{"d":true}})");
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        json::Value copy = v;
        good[static_cast<std::size_t>(t)] += copy.find("b")->as_string() == "a text longer than eight" &&
                                             v.find("a")->as_array().size() == 3 && v.find("c")->find("d")->as_bool();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 200);
}

TEST(Document, KeyComparisonWordWide) {
  // Every length around the four- and eight-byte steps, a difference at every place.
  for (std::size_t n = 0; n <= 19; ++n) {
    const std::string a(n, 'k');
    EXPECT_TRUE(json::key_equal(a, std::string(n, 'k'))) << n;
    EXPECT_FALSE(json::key_equal(a, std::string(n + 1, 'k'))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'x';
      EXPECT_FALSE(json::key_equal(a, b)) << n << " at " << i;
    }
  }
}
