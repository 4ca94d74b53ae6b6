// The runtime archive's digest and unpacking, 60 MB, beside `sha256sum` and `tar xzf` of the same
// archive in the same iteration (of_tools: their time over ours; 1 is as fast).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"
#include "kova/process/process.hpp"
#include "kova/python/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = kova::python::runtime;

bool run(const std::vector<std::string>& argv) {
  kova::process::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.out = kova::process::Stdio::Null;
  c.err = kova::process::Stdio::Null;
  auto child = kova::process::spawn(c);
  return child && child->wait().success();
}

fs::path make_archive(const fs::path& dir) {
  const fs::path out = dir / "runtime.tar.gz";
  // Half of it random (what compresses badly), half repeated text, across many files.
  std::string entries = "[";
  for (int i = 0; i < 400; ++i) {
    if (i) entries += ',';
    std::string data(75'000, static_cast<char>('a' + i % 26));
    entries += R"({"name":"python/lib/file)" + std::to_string(i) + R"(.py","type":"file","data":")" + data + R"("})";
  }
  entries += "]";
  const std::string spec = R"({"out":")" + out.string() + R"(","entries":)" + entries + R"(,"pad_bytes":30000000})";
  kova::process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {std::string(KOVA_PYTHON_FIXTURES) + "/make_archive.py"};
  c.in = kova::process::Stdio::Pipe;
  c.out = kova::process::Stdio::Null;
  auto child = kova::process::spawn(c);
  {
    auto in = child->take_stdin();
    (void)kova::process::write_all(in.get(), spec);
  }
  child->wait();
  return out;
}

void BM_DigestAndUnpack(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kova-archive-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path archive = make_archive(dir);
  std::string digest = *rt::file_sha256(archive);
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        fs::remove_all(dir / "ours");
        return rt::verify_archive_digest(archive, digest).has_value() && rt::unpack_archive(archive, dir / "ours").has_value();
      },
      [&] {
        fs::remove_all(dir / "tools");
        fs::create_directories(dir / "tools");
        return run({"/usr/bin/sha256sum", archive.string()}) &&
               run({"/usr/bin/tar", "xzf", archive.string(), "-C", (dir / "tools").string()});
      });
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive));
  state.counters["of_tools"] = ratio;
  kova::benchkit::report_peak_memory(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_DigestAndUnpack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
