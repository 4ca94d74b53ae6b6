// End to end: the quant commands and the two schemes through the real executable in headless
// mode, on a temporary data root. Each command's main path and one failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::CallAnswer;
using test_support::HeadlessApp;

// Sends the quant commands to a headless app as JSON and checks the answers, the exact texts of
// refusals and some of the files on disk. Steps within a test build on each other: a project made
// early is filled, published, copied and listed by later lines, so moving a step changes what
// follows. Refusals are read through message, which falls back to the raw answer line so that an
// unexpected success shows in full. Fetches for the schemes go out as raw lines and are read back
// with next_line. Bundles are sent, received again, and also made by hand to be refused.
std::string message(const CallAnswer& a) {
  const auto* m = a.result.find("message");
  return m != nullptr && m->is_string() ? m->as_string() : a.line;
}

// Accepts the null that find gives for a missing key, so lookups can be passed in directly. The
// question mark keeps a missing or non-string value apart from a string that is really empty.
std::string text(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string("?"); }

// A stored chart whose point has two of its six elements is left out of its cell's outputs; the
// outputs around it are kept in their order.
TEST(QuantEndToEnd, StoredChartWithAShortPointIsLeftOut) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_TRUE(kova.call("quant_create_project", R"({"name":"Charts"})").ok);
  // Makes one display output holding a chart with one series and one point. The point is pasted in
  // as raw JSON, so it can be an array or an object.
  const auto chart = [](std::string_view point) {
    return R"({"output_type":"display_data","metadata":{},"data":{"application/vnd.kova.chart+json":)"
           R"({"kind":"line","title":"t","series":[{"name":"s","points":[)" +
           std::string(point) + "]}]}}}";
  };
  const std::string notebook = R"({"cells":[{"cell_type":"code","execution_count":1,"metadata":{},"source":"x",)"
                               R"("outputs":[)" +
                               chart(R"(["2024-01-02","185.64"])") + "," +
                               chart(R"(["2024-01-03","186.01",null,null,null,null])") + "," +
                               chart(R"({"time":"2024-01-04"})") +
                               R"(]}],"metadata":{},"nbformat":4,"nbformat_minor":4})";
  // Written straight into the project folder, past the save commands, so that reading has to deal
  // with a chart the app did not write itself.
  std::ofstream(kova.data_root() / "quant" / "projects" / "Charts" / "nb.ipynb") << notebook;
  auto opened = kova.call("quant_read_project_file", R"({"shelf":"mine","project":"Charts","path":"nb.ipynb"})");
  ASSERT_TRUE(opened.ok) << opened.line;
  const auto& outputs = opened.result.find("notebook")->find("cells")->as_array().at(0).find("outputs")->as_array();
  // Three outputs are stored and two come back: the one with the two-element point is dropped,
  // while the rest of the cell and the notebook still open.
  ASSERT_EQ(outputs.size(), 2u) << opened.line;
  // The first element of the array becomes time and the second value; the four nulls after them
  // fill close, high, low and open.
  EXPECT_EQ(json::to_string(*outputs[0].find("chart")->find("series")),
            R"([{"name":"s","points":[{"close":null,"high":null,"low":null,"open":null,"time":"2024-01-03",)"
            R"("value":"186.01"}]}])");
  // The object form is not held to six elements: with time alone given, the other five fields come
  // back as null.
  EXPECT_EQ(json::to_string(*outputs[1].find("chart")->find("series")),
            R"([{"name":"s","points":[{"close":null,"high":null,"low":null,"open":null,"time":"2024-01-04",)"
            R"("value":null}]}])");
}

// One app serves the whole test, and the project Alpha carries through it from its creation to the
// final listing.
TEST(QuantEndToEnd, ScriptsProjectsFilesAndApps) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());

  // Scripts, also from a widget window.
  auto listed = kova.call("quant_list_scripts", "{}", "widget-3");
  ASSERT_TRUE(listed.ok) << listed.line;
  EXPECT_EQ(json::to_string(listed.result), "[]");
  auto made = kova.call("quant_new_script");
  ASSERT_TRUE(made.ok) << made.line;
  EXPECT_EQ(text(made.result.find("name")), "untitled.py");
  auto saved = kova.call("quant_save_script", R"({"input":{"name":"a.py","code":"print(42)\n"}})");
  ASSERT_TRUE(saved.ok) << saved.line;
  // print(42) is 9 characters, and the \n in the JSON text is decoded to one newline byte, which
  // makes 10.
  EXPECT_EQ(saved.result.find("bytes")->number_text(), "10");
  auto read = kova.call("quant_read_script", R"({"name":"a.py"})");
  ASSERT_TRUE(read.ok) << read.line;
  EXPECT_EQ(json::to_string(read.result), R"({"code":"print(42)\n","name":"a.py","notebook":null})");
  // A script name is a bare file name, so one with a path in it is refused by its form before any
  // lookup.
  auto bad_name = kova.call("quant_read_script", R"({"name":"../a.py"})");
  EXPECT_EQ(message(bad_name), "../a.py is not a valid script name");
  EXPECT_EQ(text(bad_name.result.find("code")), "python");
  EXPECT_TRUE(kova.call("quant_delete_script", R"({"name":"a.py"})").ok);
  // Deleting twice is an error and not a silent success; the project below behaves the same way.
  EXPECT_EQ(message(kova.call("quant_delete_script", R"({"name":"a.py"})")), "there is no script named a.py");

  // Projects: a widget window may not touch them.
  auto refused = kova.call("quant_list_projects", R"({"shelf":"mine"})", "widget-3");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.line.find("not allowed"), std::string::npos) << refused.line;
  // The blanks are trimmed before the project is made, which is why the plain name is taken in the
  // next attempt.
  auto created = kova.call("quant_create_project", R"({"name":"  Alpha  "})");
  ASSERT_TRUE(created.ok) << created.line;
  EXPECT_EQ(text(created.result.find("name")), "Alpha");
  EXPECT_EQ(message(kova.call("quant_create_project", R"({"name":"Alpha"})")), "a project named Alpha already exists");
  // The folder sub does not exist yet: saving a file creates the folders on its way.
  ASSERT_TRUE(kova.call("quant_save_project_file", R"({"project":"Alpha","path":"sub/main.py","code":"x = 1\n"})").ok);
  EXPECT_EQ(message(kova.call("quant_save_project_file", R"({"project":"Alpha","path":"x.ipynb","code":""})")),
            "x.ipynb is not a Python script, and only a script is written as text");
  ASSERT_TRUE(kova.call("quant_create_folder", R"({"project":"Alpha","path":"data"})").ok);
  // The text says project although data is a folder. The answers for missing files and folders
  // further down use the same word.
  EXPECT_EQ(message(kova.call("quant_create_folder", R"({"project":"Alpha","path":"data"})")),
            "a project named data already exists");
  // Alpha was made on the mine shelf and is found under sent too. Its two entries are data and
  // sub, and data comes first.
  auto entries = kova.call("quant_project_entries", R"({"shelf":"sent","project":"Alpha","path":""})");
  ASSERT_TRUE(entries.ok) << entries.line;
  ASSERT_EQ(entries.result.as_array().size(), 2U);
  EXPECT_EQ(text(entries.result.as_array()[0].find("path")), "data");
  EXPECT_EQ(message(kova.call("quant_project_entries", R"({"shelf":"mine","project":"Alpha","path":".."})")),
            ".. is not a valid name");
  // Empty parts of a path are dropped, so /sub//main.py/ is read as sub/main.py.
  auto file = kova.call("quant_read_project_file", R"({"shelf":"mine","project":"Alpha","path":"/sub//main.py/"})");
  ASSERT_TRUE(file.ok) << file.line;
  EXPECT_EQ(text(file.result.find("code")), "x = 1\n");
  // By the same rule this is etc/passwd inside Alpha, which does not exist. The answer is
  // therefore a missing file, with the path quoted as it was given.
  EXPECT_EQ(message(kova.call("quant_read_project_file", R"({"shelf":"mine","project":"Alpha","path":"/etc/passwd"})")),
            "there is no project named /etc/passwd");
  auto renamed = kova.call("quant_rename_project_file", R"({"project":"Alpha","path":"sub/main.py","name":"run.py"})");
  ASSERT_TRUE(renamed.ok) << renamed.line;
  // The new name replaces just the last part: sub/main.py with run.py gives sub/run.py. A name
  // with a slash is refused, so a rename cannot move a file to another folder.
  EXPECT_EQ(renamed.result.as_string(), "sub/run.py");
  EXPECT_EQ(message(kova.call("quant_rename_project_file", R"({"project":"Alpha","path":"sub/run.py","name":"c/d.py"})")),
            "c/d.py is not a valid name");
  const fs::path source = kova.folder() / "data.csv";
  std::ofstream(source) << "a,b\n";
  // The path names the target folder, and the file keeps its own name in it. The source is pasted
  // into the JSON unescaped, which holds as long as the temporary path has no quote or backslash.
  auto imported = kova.call("quant_import_file", R"({"project":"Alpha","path":"data/","source":")" + source.string() + R"("})");
  ASSERT_TRUE(imported.ok) << imported.line;
  EXPECT_EQ(text(imported.result.find("path")), "data/data.csv");
  // Unlike a save, an import does not create a missing folder.
  EXPECT_EQ(message(kova.call("quant_import_file", R"({"project":"Alpha","path":"nope","source":")" + source.string() + R"("})")),
            "there is no project named nope");
  ASSERT_TRUE(kova.call("quant_delete_project_file", R"({"project":"Alpha","path":"data/data.csv"})").ok);
  EXPECT_EQ(message(kova.call("quant_delete_project_file", R"({"project":"Alpha","path":"data"})")),
            "there is no project named data");
  // A link out of the project is refused through every path.
  fs::create_symlink("/etc", kova.data_root() / "quant" / "projects" / "Alpha" / "etc");
  // Here the parts of the path do exist, through the link, and the refusal comes from where they
  // lead. The earlier /etc/passwd never left the project and was simply missing.
  EXPECT_EQ(message(kova.call("quant_read_project_file", R"({"shelf":"mine","project":"Alpha","path":"etc/hostname"})")),
            "etc/hostname is outside its project");

  // Notebooks.
  const std::string notebook = "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n   \"execution_count\": null,\n"
                               "   \"metadata\": {},\n   \"outputs\": [],\n   \"source\": \"1.50\"\n  }\n ],\n"
                               " \"metadata\": {},\n \"nbformat\": 4,\n \"nbformat_minor\": 4\n}\n";
  std::ofstream(kova.data_root() / "quant" / "projects" / "Alpha" / "nb.ipynb") << notebook;
  auto opened = kova.call("quant_read_project_file", R"({"shelf":"mine","project":"Alpha","path":"nb.ipynb"})");
  ASSERT_TRUE(opened.ok) << opened.line;
  // The answer carries the file's text unchanged; a later save has to hand it back as proof of
  // what was opened.
  EXPECT_EQ(text(opened.result.find("notebook")->find("original")), notebook);
  std::string original;
  // Adds the surrounding quotes as well as the escapes, so the result goes into the request as a
  // complete JSON string.
  json::append_escaped(original, notebook);
  auto same = kova.call("quant_save_project_notebook", R"({"project":"Alpha","path":"nb.ipynb","original":)" + original +
                                                           R"(,"cells":[{"origin":0,"kind":"code","source":"1.50"}]})");
  ASSERT_TRUE(same.ok) << same.line;
  // Saving an unchanged cell gives the text back byte for byte, indentation and final newline
  // included.
  EXPECT_EQ(same.result.as_string(), notebook);
  // The same original is still valid here because the save before it left the text as it was. This
  // one adds a run and so changes the file.
  auto run = kova.call("quant_save_project_notebook",
                       R"({"project":"Alpha","path":"nb.ipynb","original":)" + original +
                           R"(,"cells":[{"origin":0,"kind":"code","source":"2","run":{"count":1,"outputs":[{"kind":"text","text":"2\n"}]}}]})");
  ASSERT_TRUE(run.ok) << run.line;
  EXPECT_NE(run.result.as_string().find("\"output_type\": \"stream\""), std::string::npos);
  // The original is now out of date, as the last save rewrote the file. The save is refused, so
  // the empty cell list does not wipe the notebook.
  EXPECT_EQ(message(kova.call("quant_save_project_notebook", R"({"project":"Alpha","path":"nb.ipynb","original":)" + original +
                                                                 R"(,"cells":[]})")),
            "nb.ipynb changed on disk since it was opened. Open it again before saving.");
  // A chart's plain-text form names every series, the unnamed one as an empty name.
  std::string current;
  // The last save answered with the new text of the file, and passing that on as the original is
  // what makes the next save acceptable.
  json::append_escaped(current, run.result.as_string());
  auto charted = kova.call(
      "quant_save_project_notebook",
      R"({"project":"Alpha","path":"nb.ipynb","original":)" + current +
          R"(,"cells":[{"origin":0,"kind":"code","source":"2","run":{"count":2,"outputs":[{"kind":"chart","chart":)"
          R"({"kind":"line","title":"","series":[{"name":"","points":[]},{"name":"B","points":[{"time":"2024-01-02","value":"1"}]}]}}]}}]})");
  ASSERT_TRUE(charted.ok) << charted.line;
  // The names are joined with a comma and a blank, so an empty name followed by B reads as ", B".
  // The line break and the indentation inside the literal are part of what is compared.
  EXPECT_NE(charted.result.as_string().find(R"("text/plain": [
       "[a line chart of , B, 1 points - drawn in VUV]")"),
            std::string::npos)
      << charted.result.as_string();

  // Apps.
  auto published = kova.call("quant_publish_app", R"({"input":{"project":"Alpha","code":"ALPHA","name":" Alpha app ",)"
                                                   R"("entry":"/sub/run.py/","width":640,"height":480,)"
                                                   R"("inputs":[{"name":"symbol","kind":"ticker","label":"Symbol","default":"AAPL"}]}})");
  ASSERT_TRUE(published.ok) << published.line;
  // Shows what publishing tidies up: the name loses its blanks, the entry its outer slashes, and
  // input fields not given are filled in with null, false or an empty list.
  EXPECT_EQ(json::to_string(published.result),
            R"({"code":"ALPHA","entry":"sub/run.py","height":480,"inputs":[{"collapsed":false,"default":"AAPL","group":null,)"
            R"("kind":"ticker","label":"Symbol","max":null,"min":null,"name":"symbol","options":[],"step":null}],)"
            R"("name":"Alpha app","project":"Alpha","shelf":"mine","width":640})");
  // run.py is not at the top of the project either, yet the zero width is what gets named. The
  // manifest published before stays in force, as the next calls show.
  EXPECT_EQ(message(kova.call("quant_publish_app", R"({"input":{"project":"Alpha","code":"ALPHA","name":"n","entry":"run.py",)"
                                                   R"("width":0,"height":1,"inputs":[]}})")),
            "Alpha's kova-app.json could not be read: an app cannot open at zero size. Publish again to rewrite it.");
  auto manifest = kova.call("quant_app_manifest", R"({"shelf":"sent","project":"Alpha"})");
  ASSERT_TRUE(manifest.ok) << manifest.line;
  // The answer gives the shelf that was asked for, although the app was published under mine.
  EXPECT_EQ(text(manifest.result.find("shelf")), "sent");
  auto apps = kova.call("quant_apps");
  ASSERT_TRUE(apps.ok) << apps.line;
  ASSERT_GE(apps.result.as_array().size(), 2U);  // ours first, then the shipped example
  EXPECT_EQ(text(apps.result.as_array()[0].find("code")), "ALPHA");
  EXPECT_EQ(text(apps.result.as_array().back().find("shelf")), "examples");
  ASSERT_TRUE(kova.call("quant_unpublish_app", R"({"project":"Alpha"})").ok);
  // An unpublished project answers with success and null; having no app is not an error. The raw
  // line is searched because the answer has no fields to look at.
  EXPECT_EQ(kova.call("quant_app_manifest", R"({"shelf":"mine","project":"Alpha"})").line.find("\"ok\":null") != std::string::npos, true);
  EXPECT_EQ(message(kova.call("quant_unpublish_app", R"({"project":"a/b"})")), "a/b is not a valid name");

  // Duplicate and delete.
  auto copy = kova.call("quant_duplicate_project", R"({"shelf":"mine","name":"Alpha"})");
  ASSERT_TRUE(copy.ok) << copy.line;
  // The copy goes to the same shelf, where Alpha is taken, so it gets a name of its own.
  EXPECT_EQ(text(copy.result.find("name")), "Alpha copy");
  ASSERT_TRUE(kova.call("quant_delete_project", R"({"shelf":"mine","name":"Alpha copy"})").ok);
  EXPECT_EQ(message(kova.call("quant_delete_project", R"({"shelf":"mine","name":"Alpha copy"})")),
            "there is no project named Alpha copy");
  auto projects = kova.call("quant_list_projects", R"({"shelf":"mine"})");
  ASSERT_TRUE(projects.ok) << projects.line;
  // Just Alpha is left, which shows that the copy is gone and that the refused creations made
  // nothing.
  EXPECT_EQ(projects.result.as_array().size(), 1U);
  // An unknown shelf name is an error and not an empty list.
  EXPECT_FALSE(kova.call("quant_list_projects", R"({"shelf":"others"})").ok);
}

TEST(QuantEndToEnd, SendReceiveAndTheExamplesShelf) {
  // Lives outside the block so that the second app starts on the data the first one left.
  test_support::TempDir folder;
  {
    HeadlessApp kova({.folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    auto examples = kova.call("quant_list_projects", R"({"shelf":"examples"})");
    ASSERT_TRUE(examples.ok) << examples.line;
    ASSERT_EQ(examples.result.as_array().size(), 1U);
    EXPECT_EQ(text(examples.result.as_array()[0].find("name")), "Moving Averages");
    ASSERT_TRUE(kova.call("quant_duplicate_project", R"({"shelf":"examples","name":"Moving Averages"})").ok);

    auto name = kova.call("quant_bundle_file_name", R"({"name":"Moving Averages"})");
    EXPECT_EQ(name.result.as_string(), "Moving Averages.vuv");
    const fs::path destination = kova.folder() / "out" / "Moving Averages.vuv";
    // The app writes a bundle just where a save dialog has pointed. The same request is made
    // before and after the choice, so the choice alone makes the difference.
    auto unchosen = kova.call("quant_send_project", R"({"name":"Moving Averages","destination":")" + destination.string() + R"("})");
    EXPECT_FALSE(unchosen.ok);
    EXPECT_FALSE(fs::exists(destination));
    ASSERT_TRUE(kova.choose_save_path(destination.string()).ok);
    auto sent = kova.call("quant_send_project", R"({"name":"Moving Averages","destination":")" + destination.string() + R"("})");
    ASSERT_TRUE(sent.ok) << sent.line;
    // The size in the answer is that of the finished file on disk.
    EXPECT_EQ(sent.result.find("bytes")->number_text(), std::to_string(fs::file_size(destination)));
    auto log = kova.call("quant_sent_projects");
    ASSERT_TRUE(log.ok) << log.line;
    // Two sends were tried and one is logged, so the refused one left no entry.
    ASSERT_EQ(log.result.as_array().size(), 1U);
    // The successful send has used up the choice, so the same destination is refused again. That
    // check comes before the project is looked up, which is why the message does not speak of
    // Nope.
    EXPECT_EQ(message(kova.call("quant_send_project", R"({"name":"Nope","destination":")" + destination.string() + R"("})")),
              destination.string() + " was not chosen in a save dialog. Choose where to save the bundle first.");

    auto received = kova.call("quant_receive_project", R"({"source":")" + destination.string() + R"("})");
    ASSERT_TRUE(received.ok) << received.line;
    EXPECT_EQ(text(received.result.find("name")), "Moving Averages");
    // Receiving the same bundle again does not overwrite the first copy; the second gets a number
    // after its name.
    EXPECT_EQ(text(kova.call("quant_receive_project", R"({"source":")" + destination.string() + R"("})").result.find("name")),
              "Moving Averages (2)");
    std::ofstream(kova.folder() / "plain.txt") << "not a bundle";
    auto broken = kova.call("quant_receive_project", R"({"source":")" + (kova.folder() / "plain.txt").string() + R"("})");
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(text(broken.result.find("code")), "python");

    // Apps of three shelves: the example, its copy in mine and the received ones share a code.
    auto apps = kova.call("quant_apps");
    ASSERT_TRUE(apps.ok);
    // One example, one copy in mine and two received make four: apps with the same code are listed
    // side by side and not merged.
    EXPECT_EQ(apps.result.as_array().size(), 4U);

    // The schemes answer fetch lines.
    kova.send(R"({"id": 900, "window": "widget-3", "fetch": "vuv-html://localhost/abc"})");
    // Reads whatever line comes next. That works because each call before has already taken its
    // answer, so the fetch must not be sent while another command is pending.
    auto missing = json::parse(kova.next_line()).value();
    EXPECT_EQ(missing.find("status")->number_text(), "404");
    EXPECT_EQ(json::to_string(missing.find("headers")->as_array()[0]), R"(["Content-Type","text/html; charset=utf-8"])");
    EXPECT_EQ(text(missing.find("bodyBase64")), "");
    // A parked page: the same page twice gives one address, which then serves it.
    auto parked = kova.call("python_park_html", R"({"html":"<p>42</p>"})");
    ASSERT_TRUE(parked.ok);
    // The result is the address itself and not an object, so it is passed to text directly.
    const std::string address = text(&parked.result);
    EXPECT_TRUE(address.starts_with("vuv-html://localhost/")) << address;
    auto again = kova.call("python_park_html", R"({"html":"<p>42</p>"})");
    EXPECT_EQ(text(&again.result), address);
    kova.send(R"({"id": 903, "fetch": ")" + address + R"("})");
    auto served = json::parse(kova.next_line()).value();
    EXPECT_EQ(served.find("status")->number_text(), "200");
    EXPECT_NE(text(served.find("bodyBase64")), "");
    kova.send(R"({"id": 901, "fetch": "vuv-widget://localhost/"})");
    auto frame = json::parse(kova.next_line()).value();
    EXPECT_EQ(frame.find("status")->number_text(), "200");
    // The header is taken by its position, so the order of the headers is part of the check.
    EXPECT_EQ(json::to_string(frame.find("headers")->as_array()[2]), R"(["Cache-Control","no-store"])");
    kova.send(R"({"id": 902, "fetch": "other://localhost/"})");
    auto unknown = json::parse(kova.next_line()).value();
    // A scheme the app does not serve gives an error field, where an unknown page on a served
    // scheme gives a 404.
    EXPECT_NE(unknown.find("error"), nullptr);

    ASSERT_TRUE(kova.call("quant_delete_project", R"({"shelf":"examples","name":"Moving Averages"})").ok);
    // The first app has to end in good order before the second one opens the same folder.
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  // The deleted example is back at the next start.
  HeadlessApp again({.folder = folder.path()});
  ASSERT_TRUE(again.wait_ready());
  auto examples = again.call("quant_list_projects", R"({"shelf":"examples"})");
  ASSERT_TRUE(examples.ok);
  EXPECT_EQ(examples.result.as_array().size(), 1U);
}

// A gzip tar at `out` from a Python list of (name, kind, size) entries, made by Python's tarfile.
bool make_bundle(const fs::path& out, const std::string& entries) {
  // Names go into the archive as given, odd ones included. A regular file is filled with the
  // letter a up to its size; other kinds have no content.
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
      "    for name, kind, size in " + entries + ":\n"
      "        i = tarfile.TarInfo(name)\n"
      "        i.type = kind\n"
      "        i.size = size if kind == tarfile.REGTYPE else 0\n"
      "        t.addfile(i, io.BytesIO(b'a' * i.size) if i.size else None)\n";
  test_support::TempDir scratch("kova-bundle");
  return test_support::run_to_exit({"/usr/bin/python3", "-c", script, out.string()}, {}, scratch.path()).exit_code == 0;
}

TEST(QuantEndToEnd, HostileBundleSourcesAreRefusedAndTheShelfStaysEmpty) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  // A bundle of 100,001 entries takes a while to read on a busy machine: the wait is for an answer,
  // not a figure of speed.
  auto receive = [&](const fs::path& source) {
    return kova.call("quant_receive_project", R"({"source":")" + source.string() + R"("})", "main", std::chrono::seconds(60));
  };
  // Compared as text, so [] means that no project came through, not even a partly unpacked one.
  auto shelf = [&] { return json::to_string(kova.call("quant_list_projects", R"({"shelf":"received"})").result); };

  // A FIFO is refused at once, where opening it would wait for a writer that never comes.
  const fs::path fifo = kova.folder() / "pipe.vuv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = receive(fifo);
  // Checks first that there is an answer at all, so a hang is reported as such and not as a wrong
  // message.
  ASSERT_TRUE(piped.answered) << "receiving a FIFO did not answer";
  EXPECT_EQ(message(piped), "the bundle is not a regular file");
  EXPECT_EQ(text(piped.result.find("code")), "python");

  const fs::path dotted = kova.folder() / "dotted.vuv";
  // Alpha/./x.py means the same place as Alpha/x.py, but a dot part is refused all the same. The
  // folder entry before it is valid, so the refusal comes with the bundle already partly read.
  ASSERT_TRUE(make_bundle(dotted, "[('Alpha', tarfile.DIRTYPE, 0), ('Alpha/./x.py', tarfile.REGTYPE, 1)]"));
  EXPECT_EQ(message(receive(dotted)), "Alpha/./x.py is outside its project");
  const fs::path many = kova.folder() / "many.vuv";
  // One entry over the limit of 100,000. All of them have the same name, so it is entries that are
  // counted and not different paths.
  ASSERT_TRUE(make_bundle(many, "[('N', tarfile.DIRTYPE, 0)] * 100001"));
  EXPECT_EQ(message(receive(many)), "many.vuv has more than 100,000 entries, which is more than a project should hold");
  EXPECT_EQ(shelf(), "[]");

  // The receive lane is free for a good bundle next.
  const fs::path good = kova.folder() / "good.vuv";
  ASSERT_TRUE(make_bundle(good, "[('Good', tarfile.DIRTYPE, 0), ('Good/main.py', tarfile.REGTYPE, 3)]"));
  auto received = receive(good);
  ASSERT_TRUE(received.ok) << received.line;
  // The project is named after the top folder inside the bundle and not after the file good.vuv.
  EXPECT_EQ(text(received.result.find("name")), "Good");
}

}  // namespace
}  // namespace kova::app
