// The runtime download through the real executable, its release host answering with a redirect
// whose body never ends or is announced at 1 GiB: the redirect is followed (to another port, or
// within the host) without reading that body, and the install completes.
#include <gtest/gtest.h>

#include <limits>

#include "kova/python/runtime.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
namespace rt = kova::python::runtime;

TEST(PythonRuntimeRedirectE2E, ARedirectsOwnBodyIsNotReadOnTheWayToTheArchive) {
  struct Case {
    const char* name;
    bool endless;       // else a Content-Length of 1 GiB
    bool other_origin;  // the archive lies at another port
  };
  const Case cases[] = {
      {"endless chunked, to another port", true, true},
      {"endless chunked, within the host", true, false},
      {"1 GiB announced, to another port", false, true},
      {"1 GiB announced, within the host", false, false},
  };
  test_support::TempDir scratch("kova-release");
  const auto archive = scratch.path() / "runtime.tar.gz";
  ASSERT_TRUE(make_archive(archive, runtime_entries()));
  const std::string bytes = test_support::read_file(archive);
  const std::string digest = *rt::file_sha256(archive);
  const std::string path = "/releases/download/" + rt::pinned_runtime().release + "/" + rt::pinned_runtime().asset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer release;
    testkit::FakeServer mirror;
    mirror.route("GET", "/archive", testkit::Reply::text(bytes, "application/gzip"));
    release.route("GET", "/archive", testkit::Reply::text(bytes, "application/gzip"));
    testkit::Reply moved;
    moved.status = 302;
    moved.headers = {{"Location", (c.other_origin ? mirror.base_url() : release.base_url()) + "/archive"}};
    moved.stream_bytes = c.endless ? std::numeric_limits<std::size_t>::max() : std::size_t{1} << 30;
    moved.declare_length = !c.endless;
    release.route("GET", path, moved);

    test_support::HeadlessApp kova({.endpoints = {{"python-runtime", release.base_url()}},
                                    .env = {{"KOVA_PYTHON_RUNTIME_SHA256", digest}}});
    ASSERT_TRUE(kova.wait_ready());
    auto installed = kova.call("python_install_runtime", R"({"progress":{"$channel":7}})", "main",
                               std::chrono::seconds(60));
    ASSERT_TRUE(installed.ok) << installed.line;
    EXPECT_EQ(json::to_string(installed.result), R"({"pythonVersion":"3.12.15","state":"ready"})");
    // The fake wrote what the socket buffers took, nowhere near the redirect's body.
    EXPECT_LT(release.streamed_bytes(), std::size_t{32} << 20);
    EXPECT_EQ(mirror.request_count(), c.other_origin ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kova::app
