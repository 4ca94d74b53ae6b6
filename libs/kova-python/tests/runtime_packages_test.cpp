// Package specs, protected names, pip's list and failure text, and pip runs that end on
// cancellation with their whole process group.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/python/runtime.hpp"
#include "kova/testkit/fake_server.hpp"
#include "runtime_fixture.hpp"

namespace kova::python::runtime {
namespace {

using test::Scratch;

// Each accepted spec comes back as text a caller can pass on, and a refused one comes back empty,
// so the same call both checks and trims.
TEST(PackageSpec, AcceptedAndRefused) {
  // Blanks and tabs around the spec are cut off. Those inside it are not forgiven: "numpy >=1.2"
  // is among the refused below.
  EXPECT_EQ(check_package_spec("  pandas \t"), "pandas");
  // One operator at most, a lone "=" included, and the version may hold a wildcard, a local part
  // after "+" or an epoch before "!". The text comes back unchanged, so "Pandas" keeps its
  // capital.
  for (const char* ok : {"numpy==1.26.4", "numpy>=1.2", "numpy~=1.2", "numpy!=1.2", "numpy=1", "numpy<2", "plotly==5.*",
                         "torch==2.1+cpu", "pkg==1!2.0", "Pandas", "py_thon-pkg", "a.b"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(check_package_spec(ok), ok);
  }
  // With the 129 letters refused below, this pins the longest accepted spec at exactly 128
  // characters.
  EXPECT_TRUE(check_package_spec(std::string(128, 'a')));
  // Among these, "-e" matters because pip would read it as an option, not a package. The bytes C3
  // AF are a UTF-8 letter outside ASCII.
  for (const std::string& bad : std::vector<std::string>{"", "   ", std::string(129, 'a'), std::string("numpy===1.0"), std::string("numpy=="),
                                std::string("numpy>=1.2,<2"), std::string("numpy >=1.2"), std::string("pandas[excel]"),
                                std::string("-e"), std::string("_private"), std::string("numpy==1.2<2"),
                                std::string("./local.whl"), std::string("a;b"), std::string("na\xC3\xAFve"),
                                std::string("x@y")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_package_spec(bad));
  }
  EXPECT_EQ(spec_name("numpy>=0"), "numpy");
  EXPECT_EQ(spec_name("plotly"), "plotly");
}

TEST(PackageSpec, ProtectedNames) {
  // Case is ignored in the comparison.
  for (const char* p : {"NumPy", "pandas", "PIP", "wheel", "setuptools", "Matplotlib"}) EXPECT_TRUE(is_protected_package(p)) << p;
  // Whole names are compared, with nothing trimmed, cut or normalised: "numpy==2.0" is not
  // protected as it stands, so a caller holding a spec must take its spec_name first.
  for (const char* p : {"Setup_Tools", "numpy2", "numpy==2.0", "numpy ", "plotly"}) EXPECT_FALSE(is_protected_package(p)) << p;
  EXPECT_TRUE(is_removable_package("plotly"));
}

TEST(PipList, ReadSortedAndMarked) {
  // The order ignores case, which puts PIP last, since "pil" sorts before "pip"; byte order would
  // put it first. An unknown key such as "extra" is passed over.
  auto list = read_pip_list(R"([{"name":"numpy","version":"1"},{"name":"Pillow","version":"2","extra":true},
                                {"name":"pandas","version":"3"},{"name":"pillow","version":"4"},{"name":"PIP","version":"5"}])");
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.name + (p.shipped ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"numpy*", "pandas*", "Pillow", "pillow", "PIP*"}));
  EXPECT_TRUE(read_pip_list(" [] ")->empty());
  // A missing version, a repeated key and a top level that is not an array each refuse the whole
  // list.
  EXPECT_FALSE(read_pip_list(R"([{"name":"numpy"}])"));
  EXPECT_FALSE(read_pip_list(R"([{"name":"a","version":"1","version":"2"}])"));
  EXPECT_FALSE(read_pip_list(R"({"name":"a"})"));
}

TEST(PipFailure, TheLastLineThatIsNotBlank) {
  EXPECT_EQ(pip_failure_message("one\ntwo\n\n   \n"), "two");
  // Only the line ending goes, its carriage return included; the spaces around the text stay.
  EXPECT_EQ(pip_failure_message("first\n  spaced  \r\n"), "  spaced  ");
  EXPECT_EQ(pip_failure_message(""), "pip failed with no output");
  EXPECT_EQ(pip_failure_message(" \n\t\n"), "pip failed with no output");
  EXPECT_EQ(pip_failure_message("only"), "only");
}

// A runtime folder with the wrapper interpreter, installed by hand.
fs::path install_fake_runtime(const fs::path& root) {
  const fs::path dir = runtime_dir(root);
  fs::create_directories(dir / "python" / "bin");
  fs::copy_file(test::fixtures() / "wrapper.sh", interpreter_path(dir));
  // This replaces the copied file's mode, so the wrapper can be executed whatever mode the fixture
  // has.
  fs::permissions(interpreter_path(dir), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::copy_file(test::fixtures() / "fake_pip.py", dir / "python" / "fake_pip.py");
  const auto& pin = pinned_runtime();
  // The marker is filled from the pin itself, so a new pin needs no change here. The temporary
  // stream closes at the end of the statement, so the file is complete before the function
  // returns.
  std::ofstream(dir / "kova-runtime.json") << write_runtime_marker({pin.release, pin.python_version, pin.asset, pin.sha256});
  return dir;
}

TEST(PipRuns, InstallListAndUninstall) {
  Scratch s;
  async::Runtime runtime(async::RuntimeOptions{2, 4, nullptr});
  // block_on wraps the task's own result in another: the outer one is for the run, the inner one
  // is pip's answer. Hence the double checks below.
  EXPECT_EQ(runtime.block_on(pip_list(s.dir, async::CancellationToken(), nullptr))->error().text(),
            "the runtime archive could not be unpacked: no runtime is installed");
  EXPECT_EQ(runtime.block_on(pip_install(s.dir, {"scipy"}, async::CancellationToken(), nullptr))->error().detail,
            "no runtime is installed to install into");
  const fs::path dir = install_fake_runtime(s.dir);
  auto installed = runtime.block_on(pip_install(s.dir, {"scipy==1.14.1", "Zeta"}, async::CancellationToken(), nullptr));
  ASSERT_TRUE(installed && *installed) << (*installed).error().text();
  auto list = runtime.block_on(pip_list(s.dir, async::CancellationToken(), nullptr));
  ASSERT_TRUE(list && *list);
  std::vector<std::string> names;
  for (const auto& p : **list) names.push_back(p.name + "=" + p.version);
  EXPECT_EQ(names, (std::vector<std::string>{"pip=24.0", "scipy=1.14.1", "setuptools=69.0", "Zeta=1.0"}));

  // Protection is judged by the name within the spec, while the message quotes the spec as given.
  auto refused = runtime.block_on(pip_uninstall(s.dir, "numpy>=0", async::CancellationToken(), nullptr));
  EXPECT_EQ((*refused).error().detail, "numpy>=0 came with the runtime and VUV needs it. Reset the runtime to start over.");
  auto not_spec = runtime.block_on(pip_uninstall(s.dir, " a b ", async::CancellationToken(), nullptr));
  EXPECT_EQ((*not_spec).error().detail, " a b  is not a package name");
  auto removed = runtime.block_on(pip_uninstall(s.dir, "  scipy ", async::CancellationToken(), nullptr));
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(**removed, "Successfully uninstalled scipy");

  // The error's detail follows the rule of pip_failure_message: the blank line at the end is
  // passed over, and the ERROR line keeps its two spaces on either side.
  std::ofstream(dir / "python" / "fail_install.txt") << "bad\nCollecting bad\n  ERROR: No matching distribution found for bad  \r\n\n";
  auto failed = runtime.block_on(pip_install(s.dir, {"bad"}, async::CancellationToken(), nullptr));
  EXPECT_EQ((*failed).error().detail, "  ERROR: No matching distribution found for bad  ");
}

TEST(PipRuns, ACancelledRunEndsItsGroupBeforeAnswering) {
  Scratch s;
  async::Runtime runtime(async::RuntimeOptions{2, 4, nullptr});
  const fs::path dir = install_fake_runtime(s.dir);
  std::ofstream(dir / "python" / "hang.txt") << "";
  struct Tracker : process::GroupTracker {
    // Atomic because the test thread polls it while a runtime thread may be setting it.
    std::atomic<pid_t> last{0};
    void adopt(pid_t g) override { last = g; }
    // Left empty so that the group's id outlasts the run and can still be checked for survivors.
    void forget(pid_t) override {}
  } tracker;
  // Install, listing and removal alike: a reset ends whichever of them runs.
  using Run = std::function<async::Task<RuntimeError::Kind>(async::CancellationToken)>;
  struct Named {
    const char* name;
    Run start;
  };
  // These coroutines reach their captures through the closure object, so the closures must outlive
  // every run. They live in this vector, and each run is joined before it goes.
  const std::vector<Named> runs{
      {"install", [&](async::CancellationToken t) -> async::Task<RuntimeError::Kind> {
         std::vector<std::string> specs{"x"};
         auto r = co_await pip_install(s.dir, std::move(specs), std::move(t), &tracker);
         // An unexpected success is reported as Io, so it cannot pass for Cancelled.
         co_return r ? RuntimeError::Kind::Io : r.error().kind;
       }},
      {"list", [&](async::CancellationToken t) -> async::Task<RuntimeError::Kind> {
         auto r = co_await pip_list(s.dir, std::move(t), &tracker);
         co_return r ? RuntimeError::Kind::Io : r.error().kind;
       }},
      {"uninstall", [&](async::CancellationToken t) -> async::Task<RuntimeError::Kind> {
         std::string name = "scipy";
         auto r = co_await pip_uninstall(s.dir, std::move(name), std::move(t), &tracker);
         co_return r ? RuntimeError::Kind::Io : r.error().kind;
       }},
  };
  for (const auto& [name, start] : runs) {
    SCOPED_TRACE(name);
    // Without this reset the previous run's group would end the wait below at once.
    tracker.last = 0;
    async::CancellationToken token;
    auto run = runtime.spawn(start(token));
    // Waits up to some 20 s for a process group to be adopted, so that the cancel meets a started
    // pip and not the early exit tested at the end.
    for (int i = 0; i < 20000 && tracker.last == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(tracker.last.load(), 0);
    token.cancel();
    auto result = run.join_blocking();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RuntimeError::Kind::Cancelled);
    // Every member was sent the kill before the answer; one reparented away from us may still be
    // on its way out for a moment on a loaded machine.
    EXPECT_TRUE(testkit::wait_until([&] { return !process::group_alive(tracker.last); }));
  }

  async::CancellationToken fired;
  fired.cancel();
  // Zeroed again, so that a zero afterwards proves that no group was adopted under a token
  // cancelled beforehand.
  tracker.last = 0;
  auto early = runtime.block_on(pip_install(s.dir, {"x"}, fired, &tracker));
  EXPECT_EQ((*early).error().kind, RuntimeError::Kind::Cancelled);
  EXPECT_EQ(tracker.last.load(), 0);  // nothing started
}

}  // namespace
}  // namespace kova::python::runtime
