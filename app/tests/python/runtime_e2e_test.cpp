// End to end through the real executable: the runtime installed from a loopback release host
// (an archive made in the test, its digest given in the test environment), progress, packages,
// disk use, the install slot, and reset.
#include <gtest/gtest.h>

#include <algorithm>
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

std::string message_of(const test_support::CallAnswer& a) {
  const auto* m = a.result.find("message");
  return m && m->is_string() ? m->as_string() : a.line;
}

// The answer lines of raw calls, by id, and the order they came in.
struct Answers {
  std::map<int, std::string> lines;
  std::vector<int> arrival;
  std::string& operator[](int id) { return lines[id]; }
  std::size_t position(int id) const {
    return static_cast<std::size_t>(std::find(arrival.begin(), arrival.end(), id) - arrival.begin());
  }
};

Answers answers_of(HeadlessApp& app, std::vector<int> ids) {
  Answers out;
  for (int i = 0; i < 400 && out.arrival.size() < ids.size(); ++i) {
    const std::string line = app.next_line(std::chrono::milliseconds(100));
    for (int id : ids) {
      if (line.starts_with("{\"id\":" + std::to_string(id) + ",")) {
        out.lines[id] = line;
        out.arrival.push_back(id);
      }
    }
  }
  return out;
}

struct Release {
  test_support::TempDir scratch{"kova-release"};
  testkit::FakeServer server;
  std::string path = "/releases/download/" + rt::pinned_runtime().release + "/" + rt::pinned_runtime().asset;
  std::string digest;

  explicit Release(std::vector<ArchiveEntry> entries) {
    const auto archive = scratch.path() / "runtime.tar.gz";
    EXPECT_TRUE(make_archive(archive, entries));
    digest = *rt::file_sha256(archive);
    server.route("GET", path, testkit::Reply::text(test_support::read_file(archive), "application/gzip"));
  }

  test_support::HeadlessOptions options() const {
    test_support::HeadlessOptions o;
    o.endpoints = {{"python-runtime", server.base_url()}};
    o.env = {{"KOVA_PYTHON_RUNTIME_SHA256", digest}};
    return o;
  }
};

TEST(PythonRuntimeE2E, InstallListChangeMeasureAndReset) {
  Release release(runtime_entries());
  HeadlessApp kova(release.options());
  ASSERT_TRUE(kova.wait_ready());

  EXPECT_EQ(json::to_string(kova.call("python_runtime_status", "{}").result),
            R"({"downloadBytes":34289539,"pythonVersion":"3.12.15","state":"absent"})");
  EXPECT_EQ(message_of(kova.call("python_packages", "{}")), "no runtime is installed");
  EXPECT_EQ(message_of(kova.call("python_add_package", R"({"name":"scipy"})")), "no runtime is installed to install into");
  EXPECT_FALSE(kova.call("python_cancel_install", "{}").result.as_bool());

  auto installed = kova.call("python_install_runtime", R"({"progress":{"$channel":7}})", "widget-2",
                             std::chrono::seconds(60));
  ASSERT_TRUE(installed.ok) << installed.line;
  EXPECT_EQ(json::to_string(installed.result), R"({"pythonVersion":"3.12.15","state":"ready"})");
  auto progress = kova.wait_channel(7, 2);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].find("phase")->as_string(), "download");
  EXPECT_EQ(json::to_string(progress.back()), R"({"downloadedBytes":0,"phase":"packages","totalBytes":0})");
  EXPECT_FALSE(std::filesystem::exists(rt::staging_dir(kova.data_root())));

  // The runtime got its initial packages from its own pip.
  auto listed = kova.call("python_packages", "{}");
  ASSERT_TRUE(listed.ok) << listed.line;
  EXPECT_EQ(json::to_string(listed.result),
            R"([{"name":"matplotlib","shipped":true,"version":"1.0"},{"name":"pandas","shipped":true,"version":"1.0"},)"
            R"({"name":"pip","shipped":true,"version":"24.0"},{"name":"plotly","shipped":false,"version":"1.0"},)"
            R"({"name":"setuptools","shipped":true,"version":"69.0"}])");
  auto added = kova.call("python_add_package", R"({"name":" scipy==1.14.1 "})");
  ASSERT_TRUE(added.ok) << added.line;
  EXPECT_NE(added.line.find(R"({"name":"scipy","version":"1.14.1","shipped":false})"), std::string::npos);
  EXPECT_EQ(message_of(kova.call("python_add_package", R"({"name":"numpy>=1.2,<2"})")),
            "numpy>=1.2,<2 is not a package name. A name, and optionally a version - scipy, or pandas==2.1.4.");
  EXPECT_EQ(message_of(kova.call("python_remove_package", R"({"name":" Pandas "})")),
            "Pandas came with the runtime and VUV needs it. Reset the runtime to start over.");
  EXPECT_EQ(message_of(kova.call("python_remove_package", R"({"name":"numpy>=0"})")),
            "numpy>=0 came with the runtime and VUV needs it. Reset the runtime to start over.");
  auto removed = kova.call("python_remove_package", R"({"name":"plotly"})");
  ASSERT_TRUE(removed.ok) << removed.line;
  EXPECT_EQ(removed.line.find("plotly"), std::string::npos);

  auto usage = kova.call("python_runtime_usage", "{}");
  ASSERT_TRUE(usage.ok) << usage.line;
  EXPECT_EQ(usage.result.find("path")->as_string(), rt::runtime_dir(kova.data_root()).string());
  EXPECT_NE(usage.result.find("bytes")->number_text(), "0");

  // Installed already: answered at once, no second download.
  const auto requests = release.server.request_count();
  EXPECT_TRUE(kova.call("python_install_runtime", R"({"progress":{"$channel":8}})").ok);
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
  options.env["KOVA_PYTHON_RUNTIME_SHA256"] = std::string(64, 'a');
  HeadlessApp kova(options);
  ASSERT_TRUE(kova.wait_ready());
  auto refused = kova.call("python_install_runtime", R"({"progress":{"$channel":1}})");
  EXPECT_EQ(message_of(refused), "the runtime archive did not match its expected checksum: expected " +
                                     std::string(64, 'a') + ", got " + release.digest);
  EXPECT_FALSE(std::filesystem::exists(rt::download_dir(kova.data_root()) / rt::pinned_runtime().asset));

  // A slow body: cancelled while it streams; the slot stays taken until the run has ended.
  testkit::Reply slow;
  slow.stream_bytes = 400u * 1024 * 1024;
  slow.chunk_delay = std::chrono::milliseconds(20);
  release.server.route("GET", release.path, slow);
  kova.send(R"({"id":900,"window":"main","cmd":"python_install_runtime","args":{"progress":{"$channel":2}}})");
  ASSERT_EQ(kova.wait_channel(2, 1).size(), 1u);
  EXPECT_EQ(message_of(kova.call("python_install_runtime", R"({"progress":{"$channel":3}})")),
            "an install is already running; cancel it before starting another");
  EXPECT_TRUE(kova.call("python_cancel_install", "{}").result.as_bool());
  auto answers = answers_of(kova, {900});
  EXPECT_NE(answers[900].find("the runtime installation was cancelled"), std::string::npos) << answers[900];
  EXPECT_FALSE(std::filesystem::exists(rt::download_dir(kova.data_root()) / rt::pinned_runtime().asset));

  // Package changes and a reset wait for a running install; the reset cancels it first.
  kova.send(R"({"id":903,"window":"main","cmd":"python_install_runtime","args":{"progress":{"$channel":4}}})");
  ASSERT_EQ(kova.wait_channel(4, 1).size(), 1u);
  kova.send(R"({"id":904,"window":"main","cmd":"python_add_package","args":{"name":"scipy"}})");
  kova.send(R"({"id":905,"window":"main","cmd":"python_reset_runtime","args":{}})");
  auto order = answers_of(kova, {903, 904, 905});
  EXPECT_NE(order[903].find("the runtime installation was cancelled"), std::string::npos) << order[903];
  EXPECT_NE(order[904].find("no runtime is installed to install into"), std::string::npos) << order[904];
  EXPECT_NE(order[905].find(R"("state":"absent")"), std::string::npos) << order[905];
  // The install held the runtime lock when 904 and 905 came in (its progress had arrived), so both ran
  // after it ended; their answers may still be written before the install's own, from another thread.
  EXPECT_FALSE(kova.call("python_cancel_install", "{}").result.as_bool());
}

TEST(PythonRuntimeE2E, TheDigestOverrideIsForTestsOnly) {
  test_support::TempDir scratch("kova-sha-env");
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
