// The Python records as the UI reads and receives them: key orders, nulls, defaults, refusals.
#include <gtest/gtest.h>

#include "kova/domain/python.hpp"
#include "kova/domain/quant.hpp"
#include "kova/json/parse.hpp"

namespace kova::domain {
namespace {

using kova::json::to_json;

// Comparing whole strings fixes the key order as well as the values: the "kind" tag comes first,
// then the message's own keys. An empty optional is written as null and its key stays, as
// pythonVersion and cellId show.
TEST(PythonRecords, ChannelMessagesKeepTheirKeyOrder) {
  using namespace kernel_channel;
  EXPECT_EQ(to_json(KernelChannelEvent{Status{KernelState::Idle, std::nullopt}}),
            R"({"kind":"status","state":"idle","pythonVersion":null})");
  EXPECT_EQ(to_json(KernelChannelEvent{Stream{std::nullopt, "42\n"}}), R"({"kind":"stream","cellId":null,"text":"42\n"})");
  EXPECT_EQ(to_json(KernelChannelEvent{Finished{"c1"}}), R"({"kind":"finished","cellId":"c1"})");
  // 4294967295 is the largest unsigned 32-bit value, so a signed 32-bit step on the way to the
  // text would show up as a negative total.
  EXPECT_EQ(to_json(KernelChannelEvent{Table{"c", {"a"}, {{"1"}}, 4294967295u, 3}}),
            R"({"kind":"table","cellId":"c","columns":["a"],"rows":[["1"]],"totalRows":4294967295,"omittedRows":3})");
  EXPECT_EQ(to_json(KernelChannelEvent{CommClose{"c", "m"}}), R"({"kind":"commClose","cellId":"c","commId":"m"})");
  // The line count is the last member and is left out here, yet the text holds "lines":1, so its
  // default is one. In the text it comes before bytes, unlike in the initializer.
  EXPECT_EQ(to_json(KernelChannelEvent{Dropped{"c", 5242941, "m"}}),
            R"({"kind":"dropped","cellId":"c","lines":1,"bytes":5242941,"message":"m"})");
  // The trailing 0 overrides the default of one. Zero counts and an empty message are still
  // written, not dropped.
  EXPECT_EQ(to_json(KernelChannelEvent{Dropped{std::nullopt, 0, "", 0}}),
            R"({"kind":"dropped","cellId":null,"lines":0,"bytes":0,"message":""})");
  // 18446744073709551615 is 2^64 - 1 and would be rounded by a double. 4294967296 is 2^32, one
  // more than 32 bits can hold, so the line count needs a wider type.
  EXPECT_EQ(to_json(KernelChannelEvent{Dropped{"c", 18446744073709551615u, "m", 4294967296u}}),
            R"({"kind":"dropped","cellId":"c","lines":4294967296,"bytes":18446744073709551615,"message":"m"})");
  EXPECT_EQ(to_json(KernelChannelEvent{Died{"the kernel process stopped"}}),
            R"({"kind":"died","reason":"the kernel process stopped"})");
  // A point is filled by position: time, value, open, high, low, close. A candlestick point leaves
  // value empty and sets the four prices, which are held and written as strings.
  Chart chart{"c", QuantChart{QuantChartKind::Candlestick, "t", {{"s", {{"2024-01-02", std::nullopt, "1", "2", "0.5", "1.5"}}}}}};
  EXPECT_EQ(to_json(KernelChannelEvent{chart}),
            R"({"kind":"chart","cellId":"c","chart":{"kind":"candlestick","title":"t","series":[{"name":"s","points":)"
            R"([{"time":"2024-01-02","value":null,"open":"1","high":"2","low":"0.5","close":"1.5"}]}]}})");
  // The data member is JSON kept as text, so it is written as a string with its quotes escaped,
  // not as a nested object.
  EXPECT_EQ(to_json(KernelChannelEvent{CommMsg{std::nullopt, "m", R"({"a":1})", {}}}),
            R"({"kind":"commMsg","cellId":null,"commId":"m","data":"{\"a\":1}","buffers":[]})");
}

TEST(PythonRecords, RuntimeStateAndResults) {
  // The runtime state is tagged by "state" where channel messages use "kind". The alternative held
  // decides both the tag and the keys that follow it.
  EXPECT_EQ(to_json(PythonRuntimeState{RuntimeAbsent{34289539, "3.12.15"}}),
            R"({"state":"absent","downloadBytes":34289539,"pythonVersion":"3.12.15"})");
  EXPECT_EQ(to_json(PythonRuntimeState{RuntimeReady{"3.12.15"}}), R"({"state":"ready","pythonVersion":"3.12.15"})");
  EXPECT_EQ(to_json(PythonRuntimeState{RuntimeDamaged{"r"}}), R"({"state":"damaged","reason":"r"})");
  // A default status is a stopped kernel: not running, state "shutdown", with version and memory
  // null.
  EXPECT_EQ(to_json(KernelStatus{}), R"({"running":false,"state":"shutdown","pythonVersion":null,"memory":null})");
  EXPECT_EQ(to_json(KernelStatus{true, KernelState::Busy, "3.11.2", KernelMemory{1, 2}}),
            R"({"running":true,"state":"busy","pythonVersion":"3.11.2","memory":{"rssBytes":1,"totalBytes":2}})");
  EXPECT_EQ(to_json(InstallProgress{InstallPhase::Packages, 0, 0}), R"({"phase":"packages","downloadedBytes":0,"totalBytes":0})");
  EXPECT_EQ(to_json(KernelCompletion{{"abs", "all"}, 3, 5}), R"({"matches":["abs","all"],"replaceStart":3,"replaceEnd":5})");
  EXPECT_EQ(to_json(InterruptOutcome::Killed), R"("killed")");
  EXPECT_EQ(to_json(WidgetFrame{"u/", "u/ext/", {{"a", "b.js"}}}),
            R"({"url":"u/","base":"u/ext/","packages":[{"name":"a","entry":"b.js"}]})");
  EXPECT_EQ(to_json(std::vector<PythonPackage>{{"numpy", "1", true}}), R"([{"name":"numpy","version":"1","shipped":true}])");
}

TEST(PythonRecords, ExecuteRequestAndInputsAreReadWithTheirDefaults) {
  // The parse result is dereferenced directly, so each text given here must be well-formed JSON.
  // Any refusal below then comes from the record reader, not from the parser.
  auto read = [](std::string_view text) { return kova::json::read<ExecuteRequest>(*kova::json::parse(text)); };
  auto minimal = read(R"({"cellId":"c","code":"x"})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->inputs.empty());
  // The two-element array leaves inputs out and still equals the minimal object, so the default
  // applies to both forms.
  EXPECT_EQ(*read(R"(["c","x"])"), *minimal);
  EXPECT_EQ(read(R"({"cellId":"c","code":"x","inputs":{"n":"5"}})")->inputs.at("n"), "5");
  // Leaving inputs out gives an empty map, but an explicit null is refused. Input values must be
  // strings: "5" reads and 5 does not.
  EXPECT_FALSE(read(R"({"cellId":"c","code":"x","inputs":null})"));
  EXPECT_FALSE(read(R"({"cellId":"c","code":"x","inputs":{"n":5}})"));
  EXPECT_FALSE(read(R"({"code":"x"})"));

  // Four keys are enough for an input. The other six are filled in when written back: options is
  // an empty list, min, max, step and group are null, and collapsed is false.
  auto input = kova::json::read<QuantInput>(*kova::json::parse(R"({"name":"n","kind":"slider","label":"L","default":"1"})"));
  ASSERT_TRUE(input);
  EXPECT_EQ(to_json(*input),
            R"({"name":"n","kind":"slider","label":"L","default":"1","options":[],"min":null,"max":null,"step":null,)"
            R"("group":null,"collapsed":false})");
  // Kind names are case-sensitive, so "Slider" fails where "slider" read.
  EXPECT_FALSE(kova::json::read<QuantInput>(*kova::json::parse(R"({"name":"n","kind":"Slider","label":"L","default":"1"})")));
  EXPECT_FALSE(kova::json::read<QuantInput>(*kova::json::parse(R"({"name":"n","kind":"number","label":"L","default":"1","min":0})")));
}

// A chart point's array form always holds all six elements; its object form needs only the time.
TEST(PythonRecords, ChartPointsInARun) {
  struct Case {
    std::string point;
    std::string error;  // empty: reads
    QuantChartPoint read{};
  };
  // Rows with an error leave the expected point empty, since the loop moves on before using it.
  // The two array failures word their message differently: too few elements names the struct, too
  // many gives the expected count.
  const Case cases[] = {
      {R"(["2024-01-02","185.64"])", "invalid length 2, expected struct QuantChartPoint with 6 elements"},
      {R"(["2024-01-02","185.64",null,null,null,null])", "", {"2024-01-02", "185.64", {}, {}, {}, {}}},
      {R"(["2024-01-02",null,"1","2","0.5","1.5",null])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"time":"2024-01-02"})", "", {"2024-01-02", {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // The point is wrapped in a whole run, so it is read through output, chart and series as it
    // would be in a real record.
    const std::string run = R"({"outputs":[{"kind":"chart","chart":{"kind":"line","title":"t","series":)"
                            R"([{"name":"s","points":[)" + c.point + "]}]}}]}";
    auto r = kova::json::read<QuantCellRun>(*kova::json::parse(run));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // The full message is compared, so the layers around the point must pass its error up
      // without adding to it.
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->outputs.size(), 1U);
    // std::get_if gives null if the output holds another alternative, so the pointer is checked
    // before use.
    const auto* chart = std::get_if<QuantChartOutput>(&r->outputs[0]);
    ASSERT_NE(chart, nullptr);
    ASSERT_EQ(chart->chart.series.at(0).points.size(), 1U);
    EXPECT_EQ(chart->chart.series[0].points[0], c.read);
  }
}

}  // namespace
}  // namespace kova::domain
