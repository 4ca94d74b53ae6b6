// Scripts and artifacts: the naming rules, the artifact writer, listing and reading through the
// commands, the bridge's script tools, and runs in a real kernel of a test runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ai/ai_fixtures.hpp"
#include "ai/bridge.hpp"
#include "ai/scripts.hpp"
#include "ai/sessions.hpp"
#include "command_harness.hpp"
#include "../python/held_history.hpp"
#include "python/kernel_registry.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/python/runtime.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_support.hpp"

namespace kova::app::ai {
namespace {

namespace fs = std::filesystem;
using ai_test::write_file;
using test_support::command_error_text;
using ::testing::HasSubstr;

// These rules are plain functions of their arguments, so they are checked here without an
// AppState, a kernel or a folder. The tests further down meet the same rules again through the
// commands and the bridge's tools.
TEST(AiScriptRules, NamesStemsAndTexts) {
  // Outer spaces are trimmed before the AI- prefix goes on. The length limit counts the id without
  // that prefix: 64 characters pass and 65 are refused.
  EXPECT_EQ(check_conversation_id(" abc "), "AI-abc");
  EXPECT_EQ(check_conversation_id(std::string(64, 'a')), "AI-" + std::string(64, 'a'));
  // The id becomes a folder name under quant/projects, so a slash would reach into another folder.
  // An empty id is refused as well, rather than giving a project named just AI-.
  for (std::string bad : {std::string(65, 'a'), std::string("a b"), std::string(""), std::string("a/b")}) {
    EXPECT_EQ(check_conversation_id(bad), std::unexpected(std::string("that is not a conversation id"))) << bad;
  }
  const std::unexpected<std::string> bad_script("a script name is letters, digits, - and _, with or without .py");
  EXPECT_EQ(check_script_name(" plot.py "), "plot.py");
  EXPECT_EQ(check_script_name("plot"), "plot.py");
  EXPECT_EQ(check_script_name(std::string(80, 's')), std::string(80, 's') + ".py");
  // The .py ending is matched by exact case and taken off before the rest is judged. So plot.PY
  // keeps a dot that is not allowed, .py leaves nothing, and a.py.py leaves a.py, again with a
  // dot. The limit of 80 is for the name without its ending, so 81 letters fail while 80 letters
  // plus .py pass.
  for (std::string bad : {std::string("plot.PY"), std::string(".py"), std::string("a.py.py"), std::string(""),
                          std::string(81, 's')}) {
    EXPECT_EQ(check_script_name(bad), bad_script) << bad;
  }
  EXPECT_EQ(artifact_kind("a.chart.json"), (AiSessionArtifact{"a", "a.chart.json", AiArtifactKind::Chart}));
  // The kind comes from the ending alone, matched by exact case, and the name is whatever stands
  // before it. A bare .png therefore still counts as an image with an empty name, which is how the
  // listing shows it, though ai_read_artifact refuses to read it.
  EXPECT_EQ(artifact_kind(".png"), (AiSessionArtifact{"", ".png", AiArtifactKind::Image}));
  EXPECT_EQ(artifact_kind("t.table.json")->kind, AiArtifactKind::Table);
  EXPECT_EQ(artifact_kind("p.html")->kind, AiArtifactKind::Html);
  EXPECT_EQ(artifact_kind("p.PNG"), std::nullopt);
  // Characters that may not stand in a stem each become a dash, and dashes at the ends are then
  // dropped. The space and the bracket before the 2 give two dashes in a row, which are not
  // merged; the closing bracket's dash is at the end and goes. A name with nothing left, such as
  // three stars, falls back to the default.
  EXPECT_EQ(artifact_stem(std::string("  My Chart (2) "), "d"), "My-Chart--2");
  EXPECT_EQ(artifact_stem(std::string("***"), "plot-3"), "plot-3");
  EXPECT_EQ(artifact_stem(std::nullopt, "plot-1"), "plot-1");
  EXPECT_EQ(artifact_stem(std::string("é.x"), "d"), "x");  // one dash a character, then the dashes go
  EXPECT_EQ(artifact_stem(std::string("é"), "d"), "d");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  // Bytes above 0x7f have to be taken as unsigned for this to come out right, and the slashes show
  // the standard alphabet, not the URL one.
  EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");

  using ::kova::python::event::Error;
  // The last traceback line that is not blank is the candidate for the detail in brackets. Here
  // the blank line is passed over and the one before it only repeats the error itself, so nothing
  // is added. In the next case the last line says where the error was, so it is trimmed and
  // appended.
  EXPECT_EQ(python_error_text(Error{std::nullopt, "ValueError", "bad", {"Traceback", "ValueError: bad", "  "}}),
            "ValueError: bad");
  EXPECT_EQ(python_error_text(Error{std::nullopt, "ValueError", "bad", {"x", "  File \"s.py\", line 3 "}}),
            "ValueError: bad (File \"s.py\", line 3)");
  EXPECT_EQ(python_error_text(Error{std::nullopt, "ValueError", "bad", {}}), "ValueError: bad");

  // Reaching the limit already counts as cut: 16,383 characters come back as they are, while
  // exactly 16,384 get the mark although none was removed. Changing the comparison by one would
  // change that middle case.
  EXPECT_EQ(limit_output(std::string(16'383, 'o')), std::string(16'383, 'o'));
  EXPECT_EQ(limit_output(std::string(16'384, 'o')), std::string(16'384, 'o') + "\n\u2026 (cut)");
  EXPECT_EQ(limit_output(std::string(20'000, 'o')), std::string(16'384, 'o') + "\n\u2026 (cut)");

  using ::kova::python::event::ChartSeries;
  const auto series = [](std::string time) { return std::vector<ChartSeries>{{"s", {{time, "1"}}}}; };
  // A time of one to seven digits is taken for a row number. Eight digits are left alone, since a
  // date written as 20240102 has that shape, and a chart without series has no time to judge. The
  // hint ends in a newline because it is put into the script's stdout as a line of its own.
  const std::string hint = "chart lbl: its time axis is row numbers, not dates; keep the frame's date index for kova.chart\n";
  EXPECT_EQ(chart_row_axis_hint("lbl", series("0")), hint);
  EXPECT_EQ(chart_row_axis_hint("lbl", series("1234567")), hint);
  EXPECT_EQ(chart_row_axis_hint("lbl", series("12345678")), std::nullopt);
  EXPECT_EQ(chart_row_axis_hint("lbl", series("2024-01-02")), std::nullopt);
  EXPECT_EQ(chart_row_axis_hint("lbl", {}), std::nullopt);

  // The folder is written into Python source as a string literal, so its quotes and backslashes
  // must be escaped or the prologue would not parse. Importing os under another name leaves the
  // name os unbound for the script that follows.
  EXPECT_EQ(script_prologue("/data/a \"b\"\\c"),
            "import kova\nimport os as _kova_os\n_kova_os.chdir(\"/data/a \\\"b\\\"\\\\c\")\n");
}

TEST(AiScriptRules, ArtifactsAreNamedWithinTheirRun) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> offered;
    std::vector<std::string> stems;
  };
  const auto none = std::nullopt;
  // The default stem takes its number from a counter that moves on with each offer, named or not:
  // after a and the unusable three stars, the unnamed third offer is plot-3. A repeated name takes
  // the number of artifacts so far plus one: with a and b listed, the second a becomes a-3. If
  // that is taken, as with x and x-3 listed, the number goes up until one is free, giving x-4.
  const Case cases[] = {
      {"defaults count the offers", {none, none}, {"plot-1", "plot-2"}},
      {"a repeat takes the list's length plus one", {"a", "b", "a"}, {"a", "b", "a-3"}},
      {"a repeat next to the list", {"My Chart (2)", "  My Chart (2) "}, {"My-Chart--2", "My-Chart--2-2"}},
      {"a number the run used already is passed over", {"x", "x-3", "x"}, {"x", "x-3", "x-4"}},
      {"a default after named ones", {"a", "***", none}, {"a", "plot-2", "plot-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // A file of an earlier run plays no part: the new artifact of that name replaces it.
    write_file(dir.path() / "plot-1.png", "old run");
    write_file(dir.path() / "a.png", "old run");
    // The context is one run's state: the offer counter from 0, the stem for defaults, the
    // artifacts written so far and the folder. Names are compared with that list and not with the
    // folder, so a new context starts its names over.
    ArtifactContext context{0, "plot", {}, dir.path()};
    for (const auto& name : c.offered) EXPECT_EQ(write_artifact(context, name, AiArtifactKind::Image, "new"), std::nullopt);
    std::vector<std::string> stems;
    for (const auto& a : context.artifacts) {
      stems.push_back(a.name);
      EXPECT_EQ(a.file, a.name + ".png");
      EXPECT_EQ(test_support::read_file(dir.path() / a.file), "new");
    }
    EXPECT_EQ(stems, c.stems);
  }
  // A write that fails leaves the counter moved on.
  test_support::TempDir dir;
  // The folder does not exist, so the write fails after the counter has gone to 1. The next
  // default is therefore plot-2, and the list holds just that one because a failed write is not
  // recorded. The value_or turns an unexpected success into a failed match instead of a read of an
  // empty optional.
  ArtifactContext context{0, "plot", {}, dir.path() / "missing"};
  EXPECT_THAT(write_artifact(context, std::nullopt, AiArtifactKind::Image, "x").value_or(""),
              ::testing::StartsWith("an artifact could not be written: "));
  context.folder = dir.path();
  EXPECT_EQ(write_artifact(context, std::nullopt, AiArtifactKind::Chart, "x"), std::nullopt);
  EXPECT_EQ(context.artifacts, (std::vector<AiSessionArtifact>{{"plot-2", "plot-2.chart.json", AiArtifactKind::Chart}}));
}

// An artifact written again takes away what an ended run left of its temporaries; the files of
// other names (the script's own, another artifact's leftovers) stay.
TEST(AiScriptRules, AnArtifactsWriteRemovesWhatAnEndedRunLeftOfIt) {
  test_support::TempDir dir;
  // A temporary's name carries a process id, and this one belongs to a process that has ended, so
  // nobody can still be writing the file.
  const std::string gone = std::to_string(testkit::ended_process_id());
  const std::vector<std::string> leftovers{".plot-1.png." + gone + ".41.tmp", ".plot-1.png." + gone + ".42.tmp"};
  // Each of these misses the pattern in one way: the first belongs to another artifact, the second
  // has one number where two are needed, the third lacks the leading dot, and the last is the
  // script's own data. A looser match in the cleanup would delete one of them.
  const std::vector<std::string> kept{".plot-2.png." + gone + ".43.tmp", ".plot-1.png.44.tmp", "plot-1.png.tmp", "data.csv"};
  for (const auto& name : leftovers) write_file(dir.path() / name, "left");
  for (const auto& name : kept) write_file(dir.path() / name, "kept");
  ArtifactContext context{0, "plot", {}, dir.path()};
  EXPECT_EQ(write_artifact(context, std::nullopt, AiArtifactKind::Image, "new"), std::nullopt);
  EXPECT_EQ(test_support::read_file(dir.path() / "plot-1.png"), "new");
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(test_support::read_file(dir.path() / name), "kept") << name;
}

// Commands and bridge tools run here against one AppState, so a script written through tool() can
// be run through call() and the other way round. Both block on the harness's runtime until the
// answer is there.
class AiScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    state.install_data_root(root());
    state.store_phase(ShutdownPhase::Running);
    ai_sessions(state).kernel_resources = fs::path(KOVA_BINARY_DIR) / "app";
  }
  // Kernels are ended here, while the runtime that has to drive their shutdown and the folder they
  // work in still exist. One test has already called shutdown_all by then, so a second call must
  // do no harm.
  void TearDown() override { harness.runtime().block_on(ai_sessions(state).shutdown_all()); }
  // The space and the quotes in the folder's name send each kernel run through the escaping of
  // script_prologue.
  fs::path root() const { return dir.path() / "data \"root\""; }
  fs::path project(std::string_view id) const { return root() / "quant" / "projects" / ("AI-" + std::string(id)); }
  std::string call(const std::string& command, const std::string& args) { return harness.call(command, args).json; }
  mcp::ToolOutcome tool(const std::string& widget, const std::string& name, const std::string& args) {
    // The outer value() throws if the call gave no outcome at all, which fails the test. A tool's
    // refusal is inside the outcome returned, so tests can compare its text. The arguments must be
    // valid JSON.
    return harness.runtime().block_on(answer_tool_call(state, widget, name, json::parse(args).value())).value();
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // harness points at the state, and the state's data root lies inside the folder.
  test_support::TempDir dir;
  AppState state{AppConfig{}};
  test_support::CommandHarness harness{&state};
};

TEST_F(AiScripts, ListsAndReadsAConversationsFiles) {
  EXPECT_EQ(call("ai_list_scripts", R"({"conversation":" abc "})"), R"({"project":"AI-abc","scripts":[],"artifacts":[]})");
  // Listing a conversation that has no files answers empty lists and must not create its project
  // folder.
  EXPECT_FALSE(fs::exists(project("abc")));
  EXPECT_EQ(call("ai_list_scripts", R"({"conversation":"a b"})"), command_error_text("ai", "that is not a conversation id", true));

  write_file(project("abc") / "b.py", "print(2)\n");
  write_file(project("abc") / "a.py", "print(1)\n");
  write_file(project("abc") / "new.py", "x\n");
  write_file(project("abc") / "notes.txt", "n");
  write_file(project("abc") / "x.PY", "n");
  // Both older scripts get the same time, so their order rests on the name alone: newest first,
  // then a.py before b.py, although b.py was written first.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(project("abc") / "a.py", when);
  fs::last_write_time(project("abc") / "b.py", when);
  write_file(project("abc") / "artifacts" / "plot-1.png", "ab");
  // The byte 0xff is not valid UTF-8. Reading this chart has to answer text with U+FFFD in its
  // place, since the answer itself is JSON.
  write_file(project("abc") / "artifacts" / "c.chart.json", "{\"a\":\"\xff\"}");
  write_file(project("abc") / "artifacts" / ".png", "x");
  write_file(project("abc") / "artifacts" / "odd.PNG", "x");
  const std::string listed = call("ai_list_scripts", R"({"conversation":"abc"})");
  const auto listing = json::parse(listed).value();
  std::vector<std::string> scripts;
  for (const auto& s : listing.find("scripts")->as_array()) scripts.push_back(s.find("name")->as_string());
  EXPECT_EQ(scripts, (std::vector<std::string>{"new.py", "a.py", "b.py"}));
  EXPECT_THAT(listed, HasSubstr(R"("artifacts":[{"name":"","kind":"image","file":".png"},{"name":"c","kind":"chart","file":"c.chart.json"},)"
            R"({"name":"plot-1","kind":"image","file":"plot-1.png"}]})"));
  EXPECT_THAT(listed, HasSubstr(R"({"name":"b.py","bytes":9,"modifiedAt":)"));

  EXPECT_EQ(call("ai_read_artifact", R"({"conversation":"abc","file":" plot-1.png "})"),
            R"({"name":"plot-1","kind":"image","file":"plot-1.png","text":null,"base64":"YWI="})");
  EXPECT_EQ(call("ai_read_artifact", R"({"conversation":"abc","file":"c.chart.json"})"),
            "{\"name\":\"c\",\"kind\":\"chart\",\"file\":\"c.chart.json\",\"text\":\"{\\\"a\\\":\\\"\xef\xbf\xbd\\\"}\",\"base64\":null}");
  // The first two files do exist in the folder, so the refusal comes from the name and not from a
  // missing file. A well-formed name without a file, gone.html below, gets the read error instead.
  for (const char* bad : {".png", "odd.PNG", "my chart.png", "x.txt"}) {
    EXPECT_EQ(call("ai_read_artifact", std::string(R"({"conversation":"abc","file":")") + bad + "\"}"),
              command_error_text("ai", "that is not an artifact", true))
        << bad;
  }
  EXPECT_THAT(call("ai_read_artifact", R"({"conversation":"abc","file":"gone.html"})"),
              HasSubstr("could not read gone.html: "));
}

TEST_F(AiScripts, ScriptToolsWriteAndRunInTheConversationsKernel) {
  const auto failed = [](std::string text) { return mcp::ToolOutcome(std::unexpected(std::move(text))); };
  // The empty arguments would be refused too, so this text shows that the conversation is looked
  // up before the arguments are checked.
  EXPECT_EQ(tool("w1", "writeScript", "{}"), failed("no conversation is open for this session"));
  ai_sessions(state).link_conversation("w1", "conv-1");
  EXPECT_EQ(tool("w1", "writeScript", R"({"name":"a"})"), failed("writeScript needs a code"));
  EXPECT_EQ(tool("w1", "writeScript", R"({"name":"a","code":5})"), failed("writeScript needs a code"));
  EXPECT_EQ(tool("w1", "writeScript", R"({"name":"  ","code":"x"})"), failed("writeScript needs a name"));
  EXPECT_EQ(tool("w1", "writeScript", R"({"name":"a.PY","code":"x"})"),
            failed("a script name is letters, digits, - and _, with or without .py"));
  // Both the name and the length are wrong here, and the length is reported, so it is checked
  // first. The limit is 262,144 bytes: the next call reaches it exactly with one # and 262,143
  // letters, and is accepted.
  EXPECT_EQ(tool("w1", "writeScript", R"({"name":"a.PY","code":")" + std::string(262'145, 'x') + "\"}"),
            failed("that script is longer than a script should be"));
  auto full = tool("w1", "writeScript", R"({"name":"big","code":"#)" + std::string(262'143, 'x') + "\"}");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(json::to_string(*full),
            R"({"bytes":262144,"next":"call runScript with this name to run it","project":"AI-conv-1","script":"big.py"})");

  test_support::install_test_runtime(root(), test_support::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
  auto written = tool("w1", "writeScript", R"({"name":" first.py ","code":"shared = 41\nprint('one')\n"})");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(json::to_string(*written->find("script")), "\"first.py\"");
  // The error is raised after the print and the chart, so that the run below can show that a
  // failed script still returns its output and its artifacts.
  ASSERT_TRUE(tool("w1", "writeScript",
                   R"({"name":"second","code":"print(shared + 1)\nkova.chart('line', [{'name': 's', 'points': [{'time': 0, 'value': 1}]}], name='My Chart')\nraise ValueError('bad')\n"})"));

  auto one = tool("w1", "runScript", R"({"name":"first"})");
  ASSERT_TRUE(one) << one.error();
  // The comparison stops after 29 characters, just before the duration, which differs from run to
  // run.
  EXPECT_EQ(json::to_string(*one).substr(0, 29), R"({"artifacts":[],"durationMs":)");
  EXPECT_THAT(json::to_string(*one), HasSubstr(R"("error":null,"note":"the artifacts are already drawn in the chat under this run; refer to them by name","ok":true,"script":"first.py","stdout":"one\n"})"));
  EXPECT_TRUE(ai_sessions(state).plotly_ready.load());

  // The same kernel: what the first script defined is there for the second.
  auto run = call("ai_run_script", R"({"conversation":"conv-1","name":"second.py"})");
  const auto two = json::parse(run).value();
  EXPECT_EQ(two.find("stdout")->as_string(),
            "42\nchart My Chart: its time axis is row numbers, not dates; keep the frame's date index for kova.chart\n")
      << run;
  EXPECT_FALSE(two.find("ok")->as_bool());
  EXPECT_THAT(two.find("error")->as_string(), ::testing::StartsWith("ValueError: bad"));
  EXPECT_THAT(run, HasSubstr(R"("artifacts":[{"name":"My-Chart","kind":"chart","file":"My-Chart.chart.json"}])"));
  EXPECT_EQ(test_support::read_file(project("conv-1") / "artifacts" / "My-Chart.chart.json"),
            R"({"kind":"line","series":[{"name":"s","points":[{"time":"0","value":"1"}]}],"title":""})");
  // A run of it again writes its chart under the same name, over the first run's.
  run = call("ai_run_script", R"({"conversation":"conv-1","name":"second"})");
  EXPECT_THAT(run, HasSubstr(R"("artifacts":[{"name":"My-Chart","kind":"chart","file":"My-Chart.chart.json"}])"));
  EXPECT_FALSE(fs::exists(project("conv-1") / "artifacts" / "My-Chart-2.chart.json"));

  // A run past its limit is stopped; what it leaves behind does not count for the next run.
  ASSERT_TRUE(tool("w1", "writeScript", R"({"name":"slow","code":"import time\ntime.sleep(60)\n"})"));
  // The script sleeps for 60 seconds, so half a second is sure to stop it. The 180 seconds in the
  // expected error is fixed text and does not follow this limit.
  ai_sessions(state).limits.script = std::chrono::milliseconds(500);
  const auto slow = json::parse(call("ai_run_script", R"({"conversation":"conv-1","name":"slow"})")).value();
  EXPECT_EQ(slow.find("error")->as_string(), "the script did not finish within 180 seconds and was stopped");
  // The limit must go back up before the next run, which could otherwise be stopped by the half
  // second as well.
  ai_sessions(state).limits.script = std::chrono::seconds(120);
  const auto after = json::parse(call("ai_run_script", R"({"conversation":"conv-1","name":"first"})")).value();
  EXPECT_TRUE(after.find("ok")->as_bool()) << json::to_string(after);
  EXPECT_EQ(after.find("stdout")->as_string(), "one\n");

  // A package install ends the conversation's kernel, so the next run starts afresh.
  auto installed = tool("w1", "installPackage", R"({"name":" scipy==1.14.1 "})");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(json::to_string(*installed->find("installed")), "\" scipy==1.14.1 \"");
  EXPECT_THAT(json::to_string(*installed->find("packages")), HasSubstr("\"scipy\""));
  // A leading dash is refused because pip would read the name as an option.
  EXPECT_EQ(tool("w1", "installPackage", R"({"name":"-x"})"),
            failed("-x is not a package name. A name, and optionally a version: plotly, or scipy==1.14.1."));
  const auto fresh = json::parse(call("ai_run_script", R"({"conversation":"conv-1","name":"second"})")).value();
  // The second script reads a variable that the first one defined. The NameError shows that the
  // old kernel and its variables are gone.
  EXPECT_THAT(fresh.find("error")->as_string(), ::testing::StartsWith("NameError"));
  EXPECT_EQ(call("ai_run_script", R"({"conversation":"conv-1","name":"nothere"})"),
            command_error_text("ai", "there is no project named nothere.py", true));
}


TEST_F(AiScripts, PlotlyIsInstalledOnceAndAFailedInstallStopsTheRun) {
  test_support::install_test_runtime(root(), test_support::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
  const fs::path pip_dir = ::kova::python::runtime::runtime_dir(root()) / "python";
  write_file(pip_dir / "fail_install.txt", "plotly\nCollecting plotly\nERROR: No matching distribution found for plotly\n\n");
  ai_sessions(state).link_conversation("w1", "conv-p");
  ASSERT_TRUE(tool("w1", "writeScript", R"({"name":"hello","code":"print('hello')\n"})"));

  // The install's last error line is the run's refusal; no kernel is started for it.
  EXPECT_EQ(call("ai_run_script", R"({"conversation":"conv-p","name":"hello"})"),
            command_error_text("ai",
                               "plotly could not be installed: the runtime archive could not be unpacked: ERROR: No "
                               "matching distribution found for plotly",
                               true));
  // The flag stays false after a failed install, so the next run tries again, and the check comes
  // before a kernel is started. That is why the same call succeeds below once the failure switch
  // is removed.
  EXPECT_FALSE(ai_sessions(state).plotly_ready.load());
  EXPECT_EQ(ai_sessions(state).find_script_kernel("AI-conv-p"), nullptr);

  fs::remove(pip_dir / "fail_install.txt");
  auto ran = json::parse(call("ai_run_script", R"({"conversation":"conv-p","name":"hello"})")).value();
  EXPECT_EQ(ran.find("stdout")->as_string(), "hello\n") << json::to_string(ran);
  EXPECT_TRUE(ai_sessions(state).plotly_ready.load());
  EXPECT_THAT(test_support::read_file(pip_dir / "fake_pip_state.json"), HasSubstr(R"("name": "plotly")"));

  // Checked once: with plotly gone and its install failing again, the next run does not ask pip.
  fs::remove(pip_dir / "fake_pip_state.json");
  write_file(pip_dir / "fail_install.txt", "plotly\nERROR: offline\n");
  ran = json::parse(call("ai_run_script", R"({"conversation":"conv-p","name":"hello"})")).value();
  EXPECT_TRUE(ran.find("ok")->as_bool()) << json::to_string(ran);
  EXPECT_FALSE(fs::exists(pip_dir / "fake_pip_state.json"));
}

TEST_F(AiScripts, RuntimeErrorsAnswerTheirDisplayText) {
  const auto failed = [](std::string text) { return mcp::ToolOutcome(std::unexpected(std::move(text))); };
  ai_sessions(state).link_conversation("w1", "conv-e");
  ASSERT_TRUE(tool("w1", "writeScript", R"({"name":"hello","code":"print('hello')\n"})"));
  EXPECT_EQ(tool("w1", "installPackage", R"({"name":"x"})"),
            failed("the runtime archive could not be unpacked: no runtime is installed to install into"));

  test_support::install_test_runtime(root(), test_support::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
  const fs::path pip_dir = ::kova::python::runtime::runtime_dir(root()) / "python";
  struct Case {
    const char* name;
    std::string file;  // the fake pip's failure switch
    std::string content;
    // The call is kept as a function because it has to run after the case's switch file is
    // written, not while the table is built.
    std::function<std::string()> call;
    std::string expected;
  };
  // The two run cases depend on plotly never having been found ready in this state; a run that
  // succeeded before them would set the flag and skip the check. A failed listing gives the
  // runtime's text alone, while a failed install is also introduced by the name of the package.
  const std::vector<Case> cases = {
      {"the package tool's install", "fail_install.txt", "x\nCollecting x\nERROR: No matching distribution found for x\n",
       [&] { return tool("w1", "installPackage", R"({"name":"x"})").error(); },
       "the runtime archive could not be unpacked: ERROR: No matching distribution found for x"},
      {"the package tool's listing", "fail_list.txt", "  list broke  \n",
       [&] { return tool("w1", "installPackage", R"({"name":"y"})").error(); },
       "the runtime archive could not be unpacked: list broke"},
      {"a run's plotly check", "fail_list.txt", "list broke\n",
       [&] { return call("ai_run_script", R"({"conversation":"conv-e","name":"hello"})"); },
       command_error_text("ai", "the runtime archive could not be unpacked: list broke", true)},
      {"a run's plotly install", "fail_install.txt", "plotly\nERROR: offline\n",
       [&] { return call("ai_run_script", R"({"conversation":"conv-e","name":"hello"})"); },
       command_error_text("ai", "plotly could not be installed: the runtime archive could not be unpacked: ERROR: offline", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(pip_dir / c.file, c.content);
    EXPECT_EQ(c.call(), c.expected);
    // The switch is removed after each case, or the next one could fail for the earlier reason.
    fs::remove(pip_dir / c.file);
  }
}

TEST_F(AiScripts, ARunsHostCallsAreAnsweredAndShutdownEndsItsKernel) {
  test_support::install_test_runtime(root(), test_support::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
  ai_sessions(state).link_conversation("w1", "conv-h");
  // Both refusals come from the data bridge before any provider is asked.
  ASSERT_TRUE(tool("w1", "writeScript", R"({"name":"ask","code":"for kind, args in [('members', {'index': 'dow30'}), ('news', {'query': 'x' * 201})]:\n    try:\n        kova.call(kind, args)\n    except kova.HostError as e:\n        print(kind, '|', e)\n"})"));
  auto run = tool("w1", "runScript", R"({"name":"ask"})");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->find("stdout")->as_string(),
            "members | 'dow30' is not an index this build knows; try sp500 or dow\n"
            "news | that query is too long\n")
      << json::to_string(*run);

  // The kernel is looked up before the shutdown and kept, because afterwards the lookup answers
  // null and its supervisor could no longer be asked whether it stopped.
  auto kernel = ai_sessions(state).find_script_kernel("AI-conv-h");
  ASSERT_NE(kernel, nullptr);
  EXPECT_TRUE(kernel->supervisor->is_running());
  EXPECT_GT(state.child_processes().size(), 0u);
  harness.runtime().block_on(ai_sessions(state).shutdown_all());
  EXPECT_FALSE(kernel->supervisor->is_running());
  EXPECT_EQ(ai_sessions(state).find_script_kernel("AI-conv-h"), nullptr);
  EXPECT_TRUE(testkit::wait_until([&] { return state.child_processes().size() == 0; }, std::chrono::seconds(20)));
}

// The storm of 300 requests: how many were refused at once and how many others were answered.
const std::string kStorm = ai_test::host_call_storm(300) + R"(
end = time.time() + 60
for w in waiters[256:]:
    w['event'].wait(max(0, end - time.time()))
refused_now = sum(1 for w in waiters if refused(w))
print('refused', refused_now, 'others', sum(1 for w in waiters if w['reply']) - refused_now)
)";

// A script's host calls keep to the bounds of every kernel's: sixteen under way at once, 256
// waiting or under way and the rest refused at once; and they end with the run.
TEST_F(AiScripts, ARunsHostCallsKeepToTheKernelsBoundsAndEndWithTheRun) {
  test_support::install_test_runtime(root(), test_support::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
  // This provider holds the requests that reach it and counts them, so the script's calls stay
  // outstanding until the run ends.
  auto lse = std::make_shared<python_test::HeldHistory>();
  ASSERT_TRUE(state.provider_registry().register_provider(lse).has_value());
  ai_sessions(state).link_conversation("w1", "conv-storm");
  std::string code_json;
  // The script has quotes and line breaks, so it is escaped into a JSON string, quotes included,
  // before it is joined into the arguments.
  json::append_escaped(code_json, kStorm);
  ASSERT_TRUE(tool("w1", "writeScript", R"({"name":"storm","code":)" + code_json + "}"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto run = tool("w1", "runScript", R"({"name":"storm"})");
    ASSERT_TRUE(run) << run.error();
    // The room of the first run's calls is back for the second.
    EXPECT_EQ(run->find("stdout")->as_string(), "refused 44 others 0\n") << json::to_string(*run);
    auto kernel = ai_sessions(state).find_script_kernel("AI-conv-storm");
    ASSERT_NE(kernel, nullptr);
    // Calls are wound down after the run's answer has come, so these two counts are waited for
    // before the exact checks that follow.
    EXPECT_TRUE(testkit::wait_until([&] { return lse->under_way.load() == 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(testkit::wait_until([&] { return kernel->host_calls.outstanding_calls() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(kernel->host_calls.outstanding_bytes(), 0u);
    // This budget belongs to the kernel registry and not to this one kernel, so room left taken
    // here would be missing for other kernels too.
    EXPECT_EQ(python::kernel_registry(state).host_call_budget()->outstanding(), 0u);
    EXPECT_LE(lse->most_at_once.load(), 16);
    EXPECT_EQ(lse->ended.load(), lse->came.load());
  }
  // Without this the checks above could pass with no request having reached the provider, as they
  // would compare zero with zero.
  EXPECT_GT(lse->came.load(), 0);
}

}  // namespace
}  // namespace kova::app::ai
