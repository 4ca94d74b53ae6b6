// The quant stores' hot paths beside the tools that do the same work: packing and unpacking a
// 200 MiB mixed project beside GNU tar with gzip -6, listing 50 projects of 1,000 files beside
// find, and saving a 10 MB notebook beside Python's json.load and json.dump(sort_keys=True).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/python/bundles.hpp"
#include "kova/python/notebook.hpp"
#include "kova/python/projects.hpp"

namespace fs = std::filesystem;
namespace apps = kova::python::apps;
namespace nb = kova::python::notebook;

namespace {

// The folder is made on the first call and shared by the benchmarks of this process; the process
// id in its name keeps runs at the same time apart.
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kova-quant-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // The handler builds the path again instead of using `dir`: it is registered before `dir` is
    // fully constructed, so at exit `dir` is destroyed first. The error_code overload keeps a
    // failed removal from throwing out of the handler, which would end in std::terminate.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("kova-quant-bench-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// Replaces an existing file. The temporary stream is flushed and closed at the end of its
// statement, so the file can be read once this returns.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// 200 MiB: half incompressible data files, half source and CSV text in nested folders.
const fs::path& big_project_shelf() {
  static const fs::path shelf = [] {
    const fs::path s = scratch() / "projects";
    // The fixed seed gives the same project bytes in each run, which keeps size ratios comparable.
    std::mt19937_64 rng(7);
    std::string random(4 << 20, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    // 25 files of 4 MiB make 100 MiB. They hold the same bytes, yet gzip cannot use the repeats:
    // its window reaches back 32 KiB, far less than one file.
    for (int i = 0; i < 25; ++i) write(s / "Big" / "data" / ("blob" + std::to_string(i) + ".bin"), random);
    std::string text;
    // Lines are added until the text passes 1 MiB; the remainder keeps the day between 1 and 28.
    for (int i = 0; text.size() < (1 << 20); ++i) text += "2024-01-" + std::to_string(i % 28 + 1) + "," + std::to_string(rng() % 100000) + ".25\n";
    // 100 files of about 1 MiB, ten in each of ten folders: file 37 becomes folder7/prices37.csv.
    for (int i = 0; i < 100; ++i) write(s / "Big" / ("folder" + std::to_string(i % 10)) / ("prices" + std::to_string(i) + ".csv"), text);
    return s;
  }();
  return shelf;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_PackBesideTarGzip(benchmark::State& state) {
  const fs::path shelf = big_project_shelf();
  const fs::path ours = scratch() / "ours.vuv", theirs = scratch() / "theirs.tar.gz";
  const std::string tar = "tar -cf - -C '" + shelf.string() + "' Big | gzip -6 > '" + theirs.string() + "'";
  const double ratio = kova::benchkit::time_beside(
      state, [&] { return apps::send_project(shelf, "Big", ours).has_value(); }, [&] { return run(tar); });
  state.counters["of_tar_gzip"] = ratio;
  // Both archives are still on disk after the timing. A value above 1 means our bundle is the
  // larger one.
  state.counters["size_of_tar_gzip"] = static_cast<double>(fs::file_size(ours)) / static_cast<double>(fs::file_size(theirs));
  kova::benchkit::report_peak_memory(state);
}

void BM_UnpackBesideTarGzip(benchmark::State& state) {
  const fs::path shelf = big_project_shelf();
  const fs::path bundle = scratch() / "unpack.vuv";
  // The bundle is packed once, before the timing, and both sides unpack this same file; tar can
  // read it because a bundle is a gzipped tar.
  if (!apps::send_project(shelf, "Big", bundle)) state.SkipWithError("pack failed");
  const fs::path received = scratch() / "received", untar = scratch() / "untar";
  const std::string tar = "mkdir -p '" + untar.string() + "' && tar -xzf '" + bundle.string() + "' -C '" + untar.string() + "'";
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        std::error_code ec;
        // The shelf is emptied before each unpacking, so the name "Big" is free and the project is
        // not received as "Big (2)". The other callback also clears its folder, so both sides
        // carry a removal.
        fs::remove_all(received, ec);
        fs::create_directories(received);
        return apps::receive_project(received, bundle).has_value();
      },
      [&] {
        std::error_code ec;
        fs::remove_all(untar, ec);
        return run(tar);
      });
  state.counters["of_tar_gzip"] = ratio;
  kova::benchkit::report_peak_memory(state);
}

void BM_ListShelfBesideFind(benchmark::State& state) {
  // Being static, the 50,000 small files are written once even if the library calls this function
  // again. Each project spreads its 1,000 files over 20 folders of 50: file 23 becomes d3/f23.py.
  static const fs::path shelf = [] {
    const fs::path s = scratch() / "many";
    for (int p = 0; p < 50; ++p)
      for (int f = 0; f < 1000; ++f)
        write(s / ("Project " + std::to_string(p)) / ("d" + std::to_string(f % 20)) / ("f" + std::to_string(f) + ".py"), "x");
    return s;
  }();
  const std::string find = "find '" + shelf.string() + "' | wc -l > /dev/null";
  const double ratio = kova::benchkit::time_beside(
      state, [&] { return apps::list_projects(shelf).has_value(); }, [&] { return run(find); });
  state.counters["of_find"] = ratio;
  kova::benchkit::report_peak_memory(state);
}

void BM_SaveNotebookBesidePythonJson(benchmark::State& state) {
  // Cells are added until they pass 10,000,000 bytes. The layout uses one space of indent, the
  // width json.dump is given below.
  static const std::string original = [] {
    std::string cells;
    for (int i = 0; cells.size() < 10'000'000; ++i) {
      if (i) cells += ",\n";
      // The last raw string needs the delimiter j because its text contains )" after 1.50, which
      // would end a plain R"( literal early.
      cells += R"(  {"cell_type": "code", "execution_count": )" + std::to_string(i) +
               R"(, "metadata": {}, "outputs": [{"name": "stdout", "output_type": "stream", "text": ["value )" +
               std::to_string(i) + R"( 1.50\n"]}], "source": ["x = )" + std::to_string(i) + R"j(\n", "print(x * 1.50)"]})j";
    }
    return "{\n \"cells\": [\n" + cells + "\n ],\n \"metadata\": {},\n \"nbformat\": 4,\n \"nbformat_minor\": 5\n}\n";
  }();
  const fs::path file = scratch() / "big.ipynb";
  write(file, original);
  // With -c, sys.argv[1] is the quoted path after the program text. The result goes to a second
  // file ending in .out, so the input stays the same for each iteration.
  const std::string python = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                             "json.dump(d, open(sys.argv[1] + '.out', 'w'), sort_keys=True, indent=1)\" '" +
                             file.string() + "'";
  // The new source must differ from that of cell 0: edits that change nothing are answered with
  // the opened text itself, and no rebuilding would be measured.
  std::vector<nb::CellEdit> edits{nb::CellEdit{0, nb::CellKind::Code, "changed", std::nullopt}};
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        // Our side works on text in memory, while the Python command also starts an interpreter,
        // reads the file and writes its result; the ratio includes that.
        auto text = nb::apply_notebook_edits("big.ipynb", original, edits);
        benchmark::DoNotOptimize(text);
        return text.has_value();
      },
      [&] { return run(python); });
  state.counters["of_python_json"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
  kova::benchkit::report_peak_memory(state);
}

}  // namespace

// Manual time means the reported figure is what was set for each iteration, not the time of the
// whole loop, which runs both sides. The fixed counts here and below stop the library from
// choosing its own number of these slow iterations.
BENCHMARK(BM_PackBesideTarGzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UnpackBesideTarGzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ListShelfBesideFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveNotebookBesidePythonJson)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
