// The runtime install against a loopback release host: archives made in the test, the digest
// replaced by the test archive's, progress, leftovers, cancellation and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/python/runtime.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "runtime_fixture.hpp"

namespace kova::python::runtime {
namespace {

using test::Entry;
using test::Scratch;

// The path has to equal what archive_url() appends to the server's base address, or the route is
// never hit. A new pinned release changes both the folder and the file name here.
constexpr std::string_view kPath = "/releases/download/20261001/"
                                   "cpython-3.12.15+20261001-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz";

// Collects what the install reports from the runtime's threads. The tests read the list only once
// the install has ended; while it runs they look at the atomic count alone.
struct Progress {
  std::mutex mu;
  std::vector<std::tuple<InstallPhase, std::uint64_t, std::uint64_t>> reports;
  std::atomic<std::size_t> count{0};
  InstallProgress callback() {
    // The callback holds a pointer to this object, so the object has to outlive the install that
    // calls it.
    return [this](InstallPhase p, std::uint64_t d, std::uint64_t t) {
      std::lock_guard lock(mu);
      reports.emplace_back(p, d, t);
      // Counted after the report is stored, so a count of 2 means two reports are in the list.
      ++count;
    };
  }
};

// One install with its own folder, server and runtime. Members are destroyed in reverse order, so
// the runtime ends before the server, and the scratch folder goes last. Call serve() before
// options() or run(), since options() copies the digest that serve() computes.
struct Install {
  Scratch scratch;
  testkit::FakeServer server;
  async::Runtime runtime{async::RuntimeOptions{2, 4, nullptr}};
  std::string archive_bytes;
  std::string digest;
  std::uint64_t max_bytes = 1u << 30;
  Progress progress;

  // Builds the archive and serves it as the reply made by `shape`.
  void serve(const std::vector<Entry>& entries, std::function<testkit::Reply(std::string)> shape = nullptr) {
    const fs::path a = scratch.dir / "made.tar.gz";
    ASSERT_TRUE(test::make_archive(a, entries));
    archive_bytes = test::read_text(a);
    // The digest of the archive just made stands in for the pinned one, so the install's check
    // passes unless a test changes the digest or the bytes sent.
    digest = *file_sha256(a);
    testkit::Reply reply = shape ? shape(archive_bytes) : testkit::Reply::text(archive_bytes, "application/gzip");
    server.route("GET", std::string(kPath), std::move(reply));
  }

  // Nothing creates this folder up front. The made archive lies beside it, so it can't be mistaken
  // for something the install left.
  fs::path root() const { return scratch.dir / "data"; }

  InstallOptions options(async::CancellationToken token = {}) {
    InstallOptions o;
    o.data_root = root();
    o.archive_url = archive_url(server.base_url());
    o.sha256 = digest;
    // The total reported when the reply gives no length. It is far from the test archive's real
    // size, which shows in the reports which of the two was used.
    o.download_bytes = 21980002;
    o.max_bytes = max_bytes;
    // Goes into the installed record; the first test reads it back from kova-runtime.json.
    o.record_sha256 = digest;
    o.token = token;
    o.progress = progress.callback();
    return o;
  }

  std::expected<RuntimeStatus, RuntimeError> run(async::CancellationToken token = {}) {
    // The outer result, dereferenced here, tells whether the task itself ended; the inner one is
    // the install's own answer.
    return *kova::testkit::block_on(runtime, install_runtime(options(token)));
  }
};

TEST(RuntimeInstall, InstallsFromTheReleaseHostAndLeavesNothingBehind) {
  Install t;
  t.serve(test::runtime_entries());
  // Has to exist before the run, or the install's log line is missed.
  log::Capture capture;
  auto status = t.run();
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(std::holds_alternative<Ready>(*status));
  EXPECT_TRUE(fs::exists(runtime_dir(t.root()) / "kova-runtime.json"));
  EXPECT_EQ(parse_runtime_marker(test::read_text(runtime_dir(t.root()) / "kova-runtime.json"))->sha256, t.digest);
  EXPECT_FALSE(fs::exists(staging_dir(t.root())));
  EXPECT_FALSE(fs::exists(download_dir(t.root())));
  // The initial packages went in with the staged interpreter's pip.
  EXPECT_NE(test::read_text(runtime_dir(t.root()) / "python" / "fake_pip_state.json").find("plotly"), std::string::npos);
  ASSERT_GE(t.progress.reports.size(), 2u);
  // The last report is for the packages, so the one before it is the final download report. Both
  // its numbers are the archive's real size, because this reply states its length; the 21980002 in
  // the options is not used.
  const auto& [phase, got, total] = t.progress.reports[t.progress.reports.size() - 2];
  EXPECT_EQ(phase, InstallPhase::Download);
  EXPECT_EQ(got, t.archive_bytes.size());
  EXPECT_EQ(total, t.archive_bytes.size());
  EXPECT_EQ(t.progress.reports.back(), std::make_tuple(InstallPhase::Packages, 0ull, 0ull));
  bool logged = false;
  // Other lines may be logged too, so one match among them is enough.
  for (const auto& l : capture.lines(kLogTarget)) logged |= l.starts_with("python runtime 20261001-3.12.15 installed at ");
  EXPECT_TRUE(logged);

  // Installed already: no request, no progress.
  t.progress.reports.clear();
  const auto requests = t.server.request_count();
  auto again = t.run();
  ASSERT_TRUE(again && std::holds_alternative<Ready>(*again));
  EXPECT_EQ(t.server.request_count(), requests);
  EXPECT_TRUE(t.progress.reports.empty());
}

TEST(RuntimeInstall, WithoutALengthTheTotalIsThePublishedSize) {
  Install t;
  t.serve(test::runtime_entries(), [](std::string body) {
    testkit::Reply r;
    r.body = std::move(body);
    // A chunked reply carries no length, so the install can't learn the total from the server and
    // falls back on download_bytes.
    r.chunked = true;
    r.chunk_bytes = 100;
    return r;
  });
  // A stale staging folder and a damaged runtime folder go first.
  fs::create_directories(staging_dir(t.root()) / "old");
  // An empty runtime folder has no record and counts as damaged, not ready, so the install goes
  // ahead and replaces it.
  fs::create_directories(runtime_dir(t.root()));
  auto status = t.run();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(std::holds_alternative<Ready>(*status));
  // Had the stale staging folder been reused, "old" would now sit in the finished runtime.
  EXPECT_FALSE(fs::exists(runtime_dir(t.root()) / "old"));
  for (const auto& [phase, got, total] : t.progress.reports) {
    if (phase == InstallPhase::Download) {
      EXPECT_EQ(total, 21980002u);
    }
  }
}

// A link where the archive is kept leads nowhere: the download goes to a file of its own, which
// then takes the link's place.
TEST(RuntimeInstall, ALinkAtTheArchivesNameIsNotWrittenThrough) {
  Install t;
  t.serve(test::runtime_entries());
  const fs::path user_file = t.scratch.dir / "notes.txt";
  std::ofstream(user_file) << "the user's own\n";
  fs::create_directories(download_dir(t.root()));
  // The link has exactly the name the finished archive gets. A download that simply opened that
  // path for writing would overwrite the user's file.
  fs::create_symlink(user_file, download_dir(t.root()) / pinned_runtime().asset);
  auto status = t.run();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(std::holds_alternative<Ready>(*status));
  EXPECT_EQ(test::read_text(user_file), "the user's own\n");
  // symlink_status looks at the place itself, so even a dangling link left there would count as
  // something remaining.
  EXPECT_FALSE(fs::exists(fs::symlink_status(download_dir(t.root()))));
}

// What a download cut short by the process's own end left under its temporary name is taken by
// the next install, as the archive itself was: nothing of it stays, nor the download folder.
TEST(RuntimeInstall, WhatAnEndedDownloadLeftGoesWithTheNextInstall) {
  Install t;
  t.serve(test::runtime_entries());
  const fs::path downloads = download_dir(t.root());
  fs::create_directories(downloads);
  // The temporary name is a dot, the asset's name, a number and ".tmp". The number differs from
  // the one a new download picks, so the leftover is not simply overwritten; it has to be cleared
  // away.
  const fs::path leftover = downloads / ("." + pinned_runtime().asset + ".1234567890.tmp");
  std::ofstream(leftover) << "half an archive";
  auto status = t.run();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(std::holds_alternative<Ready>(*status));
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads)));
}

// Every failed or refused download and unpack removes what it wrote: the archive, the download
// folder and the staging folder.
TEST(RuntimeInstall, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::function<testkit::Reply(std::string)> shape;
    bool wrong_digest = false;
    std::string text;  // the whole message, or its start when it ends with "..."
    // Stands last so that the rows can leave it out; only the "body too large" row sets it, to 100
    // bytes.
    std::uint64_t max_bytes = 1u << 30;
  };
  // The extra entries come after the good ones, so by the time a bad one is met there are already
  // files in the staging folder to clean up.
  auto with = [](std::vector<Entry> extra) {
    auto e = test::runtime_entries();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // The archive with 300,000 bytes after it, of which the first 100,000 are written before the
  // connection closes.
  auto cut = [](std::string b) {
    auto reply = testkit::Reply::text(b + std::string(300'000, 'x'), "application/gzip");
    reply.cut_after = 100'000;
    return reply;
  };
  // The corrupt row flips bits in one middle byte and keeps the length, so only the digest can
  // tell. In the link row, python/lib points four levels up: from the python folder inside staging
  // to the staging folder, data/python, data, and then the scratch folder. The file "x" would land
  // there, which is why the loop looks for it. Here the link itself is refused, so the error names
  // python/lib and not python/lib/x.
  const std::vector<Case> cases = {
      {"not found", test::runtime_entries(), [](std::string) { return testkit::Reply::status_only(404); }, false,
       "the runtime download failed: the release server answered 404 Not Found"},
      {"body too large", test::runtime_entries(), nullptr, false,
       "the runtime download failed: response body too large", 100},
      {"cut transfer", test::runtime_entries(), cut, false, "the runtime download failed: ..."},
      {"corrupt", test::runtime_entries(), [](std::string b) { b[b.size() / 2] ^= 0x55; return testkit::Reply::text(b); },
       false, "the runtime archive did not match its expected checksum: expected ..."},
      {"wrong digest", test::runtime_entries(), nullptr, true,
       "the runtime archive did not match its expected checksum: expected ..."},
      {"parent entry", with({{"../x", "file", "x"}}), nullptr, false,
       "the runtime archive contains an entry that escapes its directory: ../x"},
      {"absolute entry", with({{"/x", "file", "x"}}), nullptr, false,
       "the runtime archive contains an entry that escapes its directory: /x"},
      {"link out, then a file through it",
       with({{"python/lib", "symlink", "", 0777, "../../../.."}, {"python/lib/x", "file", "x"}}), nullptr, false,
       "the runtime archive contains an entry that escapes its directory: python/lib"},
      {"no interpreter", {{"python/fake_pip.py", "file", "x"}}, nullptr, false,
       "the runtime archive could not be unpacked: the archive unpacked without an interpreter in it"},
      {"pip fails", with({{"python/fail_install.txt", "file", "plotly\nERROR: Could not find plotly\n"}}), nullptr, false,
       "the runtime archive could not be unpacked: ERROR: Could not find plotly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and server for each row, so nothing left by one refusal can hide or cause
    // another.
    Install t;
    t.serve(c.entries, c.shape);
    // Has to follow serve(), which sets the digest to the right one.
    if (c.wrong_digest) t.digest = std::string(64, 'a');
    t.max_bytes = c.max_bytes;
    auto status = t.run();
    ASSERT_FALSE(status);
    const std::string text = status.error().text();
    if (c.text.ends_with("...")) {
      // Cuts off the three dots: "the runtime download failed: ..." asks only that the message
      // starts with "the runtime download failed: ".
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_FALSE(fs::exists(download_dir(t.root())));
    EXPECT_FALSE(fs::exists(staging_dir(t.root())));
    EXPECT_FALSE(fs::exists(runtime_dir(t.root())));
    EXPECT_FALSE(fs::exists(t.scratch.dir / "x"));
    // A refused install leaves the status absent and not damaged, as if it had never been tried.
    EXPECT_TRUE(std::holds_alternative<Absent>(installed_runtime(t.root())));
  }
}

TEST(RuntimeInstall, StatusesAreNamedByTheirReasonPhrases) {
  struct Case {
    int status;
    const char* text;
  };
  // Codes the table doesn't name, 0 among them, keep their number and get one fixed text, so the
  // message is never empty.
  const Case cases[] = {
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {409, "409 Conflict"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {451, "451 Unavailable For Legal Reasons"},
      {501, "501 Not Implemented"},
      {505, "505 HTTP Version Not Supported"},
      {511, "511 Network Authentication Required"},
      {103, "103 Early Hints"},
      {226, "226 IM Used"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
  // And as the install reports a refusing release host.
  for (int status : {405, 599}) {
    SCOPED_TRACE(status);
    Install t;
    t.serve(test::runtime_entries(), [status](std::string) { return testkit::Reply::status_only(status); });
    auto refused = t.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the runtime download failed: the release server answered " + status_text(status));
  }
}

TEST(RuntimeInstall, CancellingWhileTheBodyStreamsRemovesThePartialArchive) {
  Install t;
  testkit::Reply slow;
  // 500 MiB is 524,288,000 bytes, under the limit of 1,073,741,824, so the size check can't end
  // the download before the cancel does. The delay between pieces keeps it running long enough to
  // be caught midway.
  slow.stream_bytes = 500u * 1024 * 1024;
  slow.chunk_delay = std::chrono::milliseconds(20);
  slow.chunked = false;
  t.server.route("GET", std::string(kPath), slow);
  // This test doesn't call serve(), so the digest is set by hand. No archive gets as far as being
  // compared with it.
  t.digest = std::string(64, '0');
  async::CancellationToken token;
  auto running = t.runtime.spawn(install_runtime(t.options(token)));
  // Waits for two reports, so the body is surely arriving when the cancel comes. It gives up after
  // 20,000 naps of a millisecond, at least 20 seconds, and the check below then fails the test.
  for (int i = 0; i < 20000 && t.progress.count < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(t.progress.count.load(), 2u);
  // The install holds its own copy of the token; cancelling this one reaches it.
  token.cancel();
  // The folder may be looked at only after the task has ended, since the partial file is removed
  // on the task's way out.
  auto outcome = running.join_blocking();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text(), "the runtime installation was cancelled");
  EXPECT_FALSE(fs::exists(download_dir(t.root()) / pinned_runtime().asset));
}

TEST(RuntimeInstall, ADownloadLargerThanItsLimitIsRefused) {
  Install t;
  t.serve(test::runtime_entries());
  auto o = t.options();
  // Any limit below the archive's size would do; the archive is larger than 100 bytes. It is set
  // on the options directly, after the digest has been copied into them.
  o.max_bytes = 100;
  auto status = *t.runtime.block_on(install_runtime(o));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("the runtime download failed: ")) << status.error().text();
}

}  // namespace
}  // namespace kova::python::runtime
