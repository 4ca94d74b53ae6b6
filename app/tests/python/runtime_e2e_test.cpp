// End to end through the real executable: the runtime installed from a loopback release host
// (an archive made in the test, its digest given in the test environment), progress, packages,
// disk use, the install slot, and reset.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <string>

#include "kova/json/parse.hpp"
#include "kova/python/runtime.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
using test_support::HeadlessApp;
namespace rt = kova::python::runtime;

// Runs the app headless against a fake release host or a prepared data root and checks its
// answers, its channel messages and the folders left on disk. Release builds the archive, serves
// it and hands out the options that point the app at it; tests swap the reply on its path to make
// downloads fail or drag. A command tested alone goes through call. Commands that have to overlap
// go out through send with fixed ids, a wait for progress or process ids shows the earlier one is
// under way, and their answers are matched by id afterwards.
std::string message_of(const test_support::CallAnswer& a) {
  const auto* m = a.result.find("message");
  return m && m->is_string() ? m->as_string() : a.line;
}

// The answer lines of raw calls, by id, and the order they came in.
struct Answers {
  // A second answer to the same id would replace the line here but still add another entry to
  // arrival.
  std::map<int, std::string> lines;
  std::vector<int> arrival;
  // The map inserts an empty string for an id that never answered, so a search in it finds nothing
  // and the expectation fails on an empty line.
  std::string& operator[](int id) { return lines[id]; }
  std::size_t position(int id) const {
    return static_cast<std::size_t>(std::find(arrival.begin(), arrival.end(), id) - arrival.begin());
  }
};

// Gives up after 400 reads of 100 ms each, some 40 s of silence, and returns what it has; it does
// not fail the test itself. Lines for ids not asked for are dropped, so ids that may answer in any
// order have to be collected in one call.
Answers answers_of(HeadlessApp& app, std::vector<int> ids) {
  Answers out;
  for (int i = 0; i < 400 && out.arrival.size() < ids.size(); ++i) {
    const std::string line = app.next_line(std::chrono::milliseconds(100));
    for (int id : ids) {
      // The comma closes the number: without it, id 90 would also match a line that begins with
      // {"id":900. The match needs id to be the first key, written without spaces.
      if (line.starts_with("{\"id\":" + std::to_string(id) + ",")) {
        out.lines[id] = line;
        out.arrival.push_back(id);
      }
    }
  }
  return out;
}

// Declared before the app in each test, so the server is still there when the app shuts down. The
// server answers with bytes read into memory, and path is open to tests so that they can route
// another reply to the same address.
struct Release {
  test_support::TempDir scratch{"kova-release"};
  testkit::FakeServer server;
  // Built from the app's own pinned release and asset, so the route follows when the pin is moved
  // to another runtime.
  std::string path = "/releases/download/" + rt::pinned_runtime().release + "/" + rt::pinned_runtime().asset;
  std::string digest;

  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failure to make the archive
  // is recorded with EXPECT.
  explicit Release(std::vector<ArchiveEntry> entries, const ManyFiles& many = {}) {
    const auto archive = scratch.path() / "runtime.tar.gz";
    EXPECT_TRUE(make_archive(archive, entries, many));
    // Taken from the finished file, so a changed entry list gets a matching digest and an install
    // fails on the entries, not on the checksum.
    digest = *rt::file_sha256(archive);
    server.route("GET", path, testkit::Reply::text(test_support::read_file(archive), "application/gzip"));
  }

  // Returns a new value at each call, so a test can change or clear the environment in its copy
  // without touching the release.
  test_support::HeadlessOptions options() const {
    test_support::HeadlessOptions o;
    o.endpoints = {{"python-runtime", server.base_url()}};
    o.env = {{"KOVA_PYTHON_RUNTIME_SHA256", digest}};
    return o;
  }
};

// One app goes through the whole life of a runtime, and the steps depend on their order: refusals
// while it is absent, install, package changes, a repeated install, then reset.
TEST(PythonRuntimeE2E, InstallListChangeMeasureAndReset) {
  Release release(runtime_entries());
  HeadlessApp kova(release.options());
  ASSERT_TRUE(kova.wait_ready());

  // The parsed result prints its keys in alphabetical order, whatever order the app sent them in.
  // The raw answer line keeps the sent order, which is why searches in a line below list the same
  // fields differently.
  EXPECT_EQ(json::to_string(kova.call("python_runtime_status", "{}").result),
            R"({"downloadBytes":34289539,"pythonVersion":"3.12.15","state":"absent"})");
  EXPECT_EQ(message_of(kova.call("python_packages", "{}")), "no runtime is installed");
  EXPECT_EQ(message_of(kova.call("python_add_package", R"({"name":"scipy"})")), "no runtime is installed to install into");
  // With no install running, a cancel is an ordinary answer of false and not an error.
  EXPECT_FALSE(kova.call("python_cancel_install", "{}").result.as_bool());

  // Sent as a widget window, which shows that installing is not kept to the main one. The longer
  // wait covers download, unpacking and the pip run.
  auto installed = kova.call("python_install_runtime", R"({"progress":{"$channel":7}})", "widget-2",
                             std::chrono::seconds(60));
  ASSERT_TRUE(installed.ok) << installed.line;
  EXPECT_EQ(json::to_string(installed.result), R"({"pythonVersion":"3.12.15","state":"ready"})");
  auto progress = kova.wait_channel(7, 2);
  // Two messages: the single download message of this small archive and then the packages phase,
  // which carries zero for both byte counts.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].find("phase")->as_string(), "download");
  EXPECT_EQ(json::to_string(progress.back()), R"({"downloadedBytes":0,"phase":"packages","totalBytes":0})");
  EXPECT_FALSE(std::filesystem::exists(rt::staging_dir(kova.data_root())));

  // The runtime got its initial packages from its own pip.
  auto listed = kova.call("python_packages", "{}");
  ASSERT_TRUE(listed.ok) << listed.line;
  // plotly is installed with the others but has shipped false, and that flag is what lets it be
  // removed below while pandas is refused.
  EXPECT_EQ(json::to_string(listed.result),
            R"([{"name":"matplotlib","shipped":true,"version":"1.0"},{"name":"pandas","shipped":true,"version":"1.0"},)"
            R"({"name":"pip","shipped":true,"version":"24.0"},{"name":"plotly","shipped":false,"version":"1.0"},)"
            R"({"name":"setuptools","shipped":true,"version":"69.0"}])");
  // The blanks around the name are trimmed, and an exact version after == is accepted; a range, as
  // in the next call, is not.
  auto added = kova.call("python_add_package", R"({"name":" scipy==1.14.1 "})");
  ASSERT_TRUE(added.ok) << added.line;
  EXPECT_NE(added.line.find(R"({"name":"scipy","version":"1.14.1","shipped":false})"), std::string::npos);
  EXPECT_EQ(message_of(kova.call("python_add_package", R"({"name":"numpy>=1.2,<2"})")),
            "numpy>=1.2,<2 is not a package name. A name, and optionally a version - scipy, or pandas==2.1.4.");
  // The name is trimmed and compared without regard to case, while the message repeats it as
  // typed, less the blanks.
  EXPECT_EQ(message_of(kova.call("python_remove_package", R"({"name":" Pandas "})")),
            "Pandas came with the runtime and VUV needs it. Reset the runtime to start over.");
  // The part before the version condition decides, and the message quotes the whole text. numpy is
  // not in the listing above, so the refusal goes by the name and not by what is installed.
  EXPECT_EQ(message_of(kova.call("python_remove_package", R"({"name":"numpy>=0"})")),
            "numpy>=0 came with the runtime and VUV needs it. Reset the runtime to start over.");
  auto removed = kova.call("python_remove_package", R"({"name":"plotly"})");
  ASSERT_TRUE(removed.ok) << removed.line;
  // Searches the whole answer line, so the package list that comes back with the removal may not
  // name plotly any more.
  EXPECT_EQ(removed.line.find("plotly"), std::string::npos);

  auto usage = kova.call("python_runtime_usage", "{}");
  ASSERT_TRUE(usage.ok) << usage.line;
  EXPECT_EQ(usage.result.find("path")->as_string(), rt::runtime_dir(kova.data_root()).string());
  EXPECT_NE(usage.result.find("bytes")->number_text(), "0");

  // Installed already: answered at once, no second download.
  const auto requests = release.server.request_count();
  EXPECT_TRUE(kova.call("python_install_runtime", R"({"progress":{"$channel":8}})").ok);
  // An equal count means the second install did not contact the host at all.
  EXPECT_EQ(release.server.request_count(), requests);

  auto reset = kova.call("python_reset_runtime", "{}");
  EXPECT_EQ(json::to_string(reset.result), R"({"downloadBytes":34289539,"pythonVersion":"3.12.15","state":"absent"})");
  EXPECT_FALSE(std::filesystem::exists(rt::runtime_dir(kova.data_root())));
  EXPECT_EQ(message_of(kova.call("python_start_kernel", R"({"widgetId":"w","events":{"$channel":9}})")),
            "no Python runtime is installed");
}

TEST(PythonRuntimeE2E, ARefusedDownloadAndACancelledOne) {
  Release release(runtime_entries());
  // The digest of another archive: refused and removed.
  auto options = release.options();
  // 64 hex digits have the form of a SHA-256 digest, so the value is accepted as one and the
  // install fails at the comparison.
  options.env["KOVA_PYTHON_RUNTIME_SHA256"] = std::string(64, 'a');
  HeadlessApp kova(options);
  ASSERT_TRUE(kova.wait_ready());
  auto refused = kova.call("python_install_runtime", R"({"progress":{"$channel":1}})");
  EXPECT_EQ(message_of(refused), "the runtime archive did not match its expected checksum: expected " +
                                     std::string(64, 'a') + ", got " + release.digest);
  EXPECT_FALSE(std::filesystem::exists(rt::download_dir(kova.data_root()) / rt::pinned_runtime().asset));

  // A slow body: cancelled while it streams.
  testkit::Reply slow;
  // 400 MiB with a pause of 20 ms a chunk goes on far longer than the commands below take, so the
  // cancel arrives in the middle of the transfer.
  slow.stream_bytes = 400u * 1024 * 1024;
  slow.chunk_delay = std::chrono::milliseconds(20);
  release.server.route("GET", release.path, slow);
  // send does not wait for the answer; call would hold the test here until the install had ended.
  kova.send(R"({"id":900,"window":"main","cmd":"python_install_runtime","args":{"progress":{"$channel":2}}})");
  // The first progress message proves that the install has begun. Without this wait the next
  // install could be taken first and the refusal would not come.
  ASSERT_EQ(kova.wait_channel(2, 1).size(), 1u);
  // A second install is refused at once and not queued, unlike the package change further down,
  // which waits.
  EXPECT_EQ(message_of(kova.call("python_install_runtime", R"({"progress":{"$channel":3}})")),
            "an install is already running; cancel it before starting another");
  EXPECT_TRUE(kova.call("python_cancel_install", "{}").result.as_bool());
  auto answers = answers_of(kova, {900});
  EXPECT_NE(answers[900].find("the runtime installation was cancelled"), std::string::npos) << answers[900];
  EXPECT_FALSE(std::filesystem::exists(rt::download_dir(kova.data_root()) / rt::pinned_runtime().asset));

  // Package changes wait for a running install; a reset cancels the install and the waiting add.
  kova.send(R"({"id":903,"window":"main","cmd":"python_install_runtime","args":{"progress":{"$channel":4}}})");
  ASSERT_EQ(kova.wait_channel(4, 1).size(), 1u);
  // The install is known to be running by now, so the add has something to wait for. All three
  // answers are gathered together because their order is not fixed.
  kova.send(R"({"id":904,"window":"main","cmd":"python_add_package","args":{"name":"scipy"}})");
  kova.send(R"({"id":905,"window":"main","cmd":"python_reset_runtime","args":{}})");
  auto order = answers_of(kova, {903, 904, 905});
  EXPECT_NE(order[903].find("the runtime installation was cancelled"), std::string::npos) << order[903];
  // The add was ended by the reset while it waited, or (when its task started after the reset's)
  // found no runtime to install into.
  EXPECT_TRUE(order[904].find("the runtime installation was cancelled") != std::string::npos ||
              order[904].find("no runtime is installed to install into") != std::string::npos)
      << order[904];
  EXPECT_NE(order[905].find(R"("state":"absent")"), std::string::npos) << order[905];
  // False shows that the reset also gave up the install slot, not just the files.
  EXPECT_FALSE(kova.call("python_cancel_install", "{}").result.as_bool());
}

// A body past the published size, a transfer cut short and an archive whose entry would leave
// its folder: each install fails with its text and leaves nothing under <data root>/python.
TEST(PythonRuntimeE2E, AFailedDownloadOrUnpackLeavesNothingBehind) {
  // Looks at the folders themselves, so even an empty download or staging folder left after a
  // failure is caught.
  const auto nothing_left = [](const HeadlessApp& kova) {
    EXPECT_FALSE(std::filesystem::exists(rt::download_dir(kova.data_root())));
    EXPECT_FALSE(std::filesystem::exists(rt::staging_dir(kova.data_root())));
    EXPECT_FALSE(std::filesystem::exists(rt::runtime_dir(kova.data_root())));
  };
  {
    // The published digest: the body may hold the published size and no more.
    Release release(runtime_entries());
    auto options = release.options();
    // Takes away the digest override, which puts the app back on its published digest and size.
    options.env.clear();
    HeadlessApp kova(options);
    ASSERT_TRUE(kova.wait_ready());
    testkit::Reply large;
    large.stream_bytes = rt::pinned_runtime().size + 1'000'000;
    release.server.route("GET", release.path, large);
    EXPECT_EQ(message_of(kova.call("python_install_runtime", R"({"progress":{"$channel":1}})", "main",
                                   std::chrono::seconds(60))),
              "the runtime download failed: response body too large");
    nothing_left(kova);

    testkit::Reply cut = testkit::Reply::text(std::string(300'000, 'x'), "application/gzip");
    // 300,000 bytes are promised and the transfer stops after 100,000, so the client sees a broken
    // body and not a short but complete one.
    cut.cut_after = 100'000;
    // The same app installs again, so the failure before must have freed the slot; otherwise the
    // answer would be that an install is already running.
    release.server.route("GET", release.path, cut);
    const std::string failed = message_of(kova.call("python_install_runtime", R"({"progress":{"$channel":2}})"));
    // Just the start is compared, as the rest of the text describes the broken transfer.
    EXPECT_TRUE(failed.starts_with("the runtime download failed: ")) << failed;
    nothing_left(kova);
  }
  {
    auto entries = runtime_entries();
    // Seen from the folder it is unpacked into, ../x lies one level up. The digest is made from
    // this very archive, so the checksum passes and the entry itself is what gets refused.
    entries.push_back({"../x", "file", "x"});
    Release release(std::move(entries));
    HeadlessApp kova(release.options());
    ASSERT_TRUE(kova.wait_ready());
    EXPECT_EQ(message_of(kova.call("python_install_runtime", R"({"progress":{"$channel":3}})")),
              "the runtime archive contains an entry that escapes its directory: ../x");
    nothing_left(kova);
  }
}

// A cancel answers before the cancelled work has stopped. The slot is free from then on, but the
// runtime folder is not, so a second install is accepted at once and has to wait its turn.
TEST(PythonRuntimeE2E, ACancelFreesTheSlotWhileTheCancelledInstallStillUnpacks) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  // These times go into the printed summary and are not checked, so a slow machine does not fail
  // the test through them.
  const auto seconds_since = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  // Enough entries that the unpacking is still going when the cancel comes in.
  Release release(runtime_entries(), ManyFiles{"python/lib/m", ".py", 30000, "x = 1\n"});
  std::string parts = fmt::format("archive made in {:.2f} s", seconds_since(began));
  HeadlessApp kova(release.options());
  ASSERT_TRUE(kova.wait_ready());
  const auto started = Clock::now();
  kova.send(R"({"id":920,"window":"main","cmd":"python_install_runtime","args":{"progress":{"$channel":5}}})");
  // The whole archive is down once a download message counts every byte; unpacking follows.
  auto downloaded = until(kova, 5, [](const json::Value& v) {
    return v.find("downloadedBytes")->number_text() == v.find("totalBytes")->number_text();
  });
  ASSERT_TRUE(downloaded.has_value());
  parts += fmt::format(", downloaded {:.2f} s after the install was asked", seconds_since(started));
  EXPECT_TRUE(kova.call("python_cancel_install", "{}").result.as_bool());
  // The first cancel has already emptied the slot, so a second one finds nothing, although the
  // unpacking may still be going on.
  EXPECT_FALSE(kova.call("python_cancel_install", "{}").result.as_bool());
  // A new install is taken at once; it waits for the cancelled one to let go of the runtime.
  const auto cancelled = Clock::now();
  parts += fmt::format(", cancelled after {:.2f} s", std::chrono::duration<double>(cancelled - started).count());
  kova.send(R"({"id":921,"window":"main","cmd":"python_install_runtime","args":{"progress":{"$channel":6}}})");
  // Two unpackings of the archive, the removal of one and a pip run: some 20 s on two busy cores.
  Answers answers;
  // answers_of would give up after about 40 s and notes no times, so this loop reads the lines
  // itself with a limit of 120 s.
  const auto answers_by = cancelled + std::chrono::seconds(120);
  while (answers.arrival.size() < 2 && Clock::now() < answers_by) {
    const std::string line = kova.next_line(std::chrono::milliseconds(100));
    for (int id : {920, 921}) {
      if (line.starts_with("{\"id\":" + std::to_string(id) + ",")) {
        answers[id] = line;
        answers.arrival.push_back(id);
        parts += fmt::format(", {} answered {:.2f} s after the cancel", id, seconds_since(cancelled));
      }
    }
  }
  std::cout << "a cancel while 30000 files unpack: " << parts << "\n";
  EXPECT_NE(answers[920].find("the runtime installation was cancelled"), std::string::npos) << answers[920];
  EXPECT_NE(answers[921].find(R"("ok":{"state":"ready","pythonVersion":"3.12.15"})"), std::string::npos) << answers[921];
  // Asked after both answers are in: the cancelled install, in clearing up its own files, must not
  // have taken the runtime of the second one with it.
  EXPECT_EQ(json::to_string(kova.call("python_runtime_status", "{}").result),
            R"({"pythonVersion":"3.12.15","state":"ready"})");
  EXPECT_FALSE(kova.call("python_cancel_install", "{}").result.as_bool());
}

// The process ids a hanging fake pip has written, one a line.
std::vector<pid_t> hanging_pips(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::istringstream lines(test_support::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    pid_t pid = 0;
    // A line that does not begin with a number is skipped, an empty one included.
    if (std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc{}) pids.push_back(pid);
  }
  return pids;
}

TEST(PythonRuntimeE2E, AResetEndsEveryPipRunWithoutWaitingForIt) {
  test_support::TempDir folder("kova-reset-pip");
  // The runtime is put in place before the app starts, in the data root it will use under this
  // folder. The blank in the name runs through every path that pip is started with.
  const auto data_root = folder.path() / "data root";
  test_support::install_test_runtime(data_root, fixture("fake_pip.py"));
  const auto pip_dir = rt::runtime_dir(data_root) / "python";
  // The file is empty: its presence alone makes the fake pip hang.
  std::ofstream(pip_dir / "hang.txt") << "";
  HeadlessApp kova(test_support::HeadlessOptions{.folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready());

  // An add that holds the runtime lock in its pip run, a listing beside it, and a removal waiting.
  kova.send(R"({"id":930,"window":"main","cmd":"python_add_package","args":{"name":"scipy"}})");
  kova.send(R"({"id":931,"window":"main","cmd":"python_packages","args":{}})");
  // Two ids mean that the add and the listing both have a pip running, so the listing did not wait
  // for the lock the add holds. The removal goes out after this, when the lock is surely taken.
  ASSERT_TRUE(testkit::wait_until([&] { return hanging_pips(pip_dir / "hanging.txt").size() == 2; },
                                  std::chrono::seconds(20)));
  kova.send(R"({"id":932,"window":"main","cmd":"python_remove_package","args":{"name":"scipy"}})");
  // Read before the reset, which deletes the runtime folder and this file with it.
  const auto pids = hanging_pips(pip_dir / "hanging.txt");

  // The pips hang, so a reset that waited for them to finish would run into this limit.
  auto reset = kova.call("python_reset_runtime", "{}", "main", std::chrono::seconds(10));
  ASSERT_TRUE(reset.answered) << "the reset did not answer within 10 s";
  EXPECT_EQ(json::to_string(reset.result), R"({"downloadBytes":34289539,"pythonVersion":"3.12.15","state":"absent"})");
  auto answers = answers_of(kova, {930, 931, 932});
  for (int id : {930, 931}) {
    EXPECT_NE(answers[id].find(R"("message":"the runtime installation was cancelled")"), std::string::npos)
        << answers[id];
  }
  // The removal was cancelled waiting for the lock, or (had it not asked yet) found nothing to remove from.
  EXPECT_TRUE(answers[932].find(R"("message":"the runtime installation was cancelled")") != std::string::npos ||
              answers[932].find(R"("message":"no runtime is installed")") != std::string::npos)
      << answers[932];
  for (pid_t pid : pids) {
    // On Linux an ended process keeps its /proc entry until its parent has collected it, so this
    // also checks that the app reaps the pips it ends.
    EXPECT_TRUE(testkit::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
        << "pip " << pid << " is still there";
  }
}

TEST(PythonRuntimeE2E, AResetRemovesAFileOrALinkAtTheRuntimeFolder) {
  test_support::TempDir folder("kova-reset-odd");
  const auto data_root = folder.path() / "data root";
  const auto outside = folder.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  // Shows whether a removal followed the link: deleting through it would take this file, deleting
  // the link leaves it.
  std::ofstream(outside / "keep.txt") << "stays";
  std::filesystem::create_directories(rt::runtime_dir(data_root).parent_path());
  std::ofstream(rt::runtime_dir(data_root)) << "a file in the runtime's place";
  std::filesystem::create_directory_symlink(outside, rt::staging_dir(data_root));
  HeadlessApp kova(test_support::HeadlessOptions{.folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready());
  const std::string absent = R"({"downloadBytes":34289539,"pythonVersion":"3.12.15","state":"absent"})";
  EXPECT_EQ(json::to_string(kova.call("python_reset_runtime", "{}").result), absent);
  std::error_code ec;
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target, so a link left dangling would pass as removed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rt::runtime_dir(data_root), ec)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rt::staging_dir(data_root), ec)));
  EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "stays");
  // A link in the runtime's own place goes the same way.
  std::filesystem::create_directory_symlink(outside, rt::runtime_dir(data_root));
  EXPECT_EQ(json::to_string(kova.call("python_reset_runtime", "{}").result), absent);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rt::runtime_dir(data_root), ec)));
  EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "stays");
}

TEST(PythonRuntimeE2E, ARefusingReleaseHostIsNamedByItsStatus) {
  Release release(runtime_entries());
  // Replaces the archive on the release path, so the app meets the status where it expects the
  // download.
  release.server.route("GET", release.path, testkit::Reply::status_only(405));
  HeadlessApp kova(release.options());
  ASSERT_TRUE(kova.wait_ready());
  EXPECT_EQ(message_of(kova.call("python_install_runtime", R"({"progress":{"$channel":1}})")),
            "the runtime download failed: the release server answered 405 Method Not Allowed");
  // 599 has no standard reason phrase, so the message carries a placeholder after the number.
  release.server.route("GET", release.path, testkit::Reply::status_only(599));
  EXPECT_EQ(message_of(kova.call("python_install_runtime", R"({"progress":{"$channel":2}})")),
            "the runtime download failed: the release server answered 599 <unknown status code>");
}

TEST(PythonRuntimeE2E, TheDigestOverrideIsForTestsOnly) {
  test_support::TempDir scratch("kova-sha-env");
  // The process has to stop by itself, so it is run to its exit and not awaited as ready. The
  // digest is well formed, which leaves the environment as the reason for the refusal, and HOME
  // points into the scratch folder.
  auto outcome = test_support::run_to_exit(
      {test_support::kova_executable().string()},
      {{"KOVA_APP_ENV", "production"}, {"KOVA_PYTHON_RUNTIME_SHA256", std::string(64, 'b')}, {"KOVA_SHELL", "headless"},
       {"HOME", scratch.path().string()}},
      scratch.path());
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_NE(outcome.err.find("KOVA_PYTHON_RUNTIME_SHA256 is accepted only when KOVA_APP_ENV=test"), std::string::npos)
      << outcome.err;
}

}  // namespace
}  // namespace kova::app
