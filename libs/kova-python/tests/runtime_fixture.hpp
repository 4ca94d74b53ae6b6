// Test runtimes and archives: a wrapper interpreter (pip answered by fake_pip.py, anything else
// by Debian's python3) and gzip-compressed tar archives built with Python's tarfile.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"
#include "kova/process/process.hpp"

namespace kova::python::test {

namespace fs = std::filesystem;

// KOVA_TEST_DIR has to be defined by the build as a string literal, or this header doesn't
// compile.
inline fs::path fixtures() { return fs::path(KOVA_TEST_DIR) / "fixtures"; }

// Bytes come back unchanged, which archives need. A file that can't be opened gives an empty
// string, just like an empty file.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Filled by position in the tests, so the order of the fields matters. {"../x", "file", "x"} gets
// mode 0644 and no target; only link entries set a target.
struct Entry {
  std::string name;
  std::string type = "file";
  std::string data;
  int mode = 0644;
  std::string target;
};

// The entries of a runtime: python/bin/python3 (the wrapper) and python/fake_pip.py.
inline std::vector<Entry> runtime_entries() {
  // The interpreter needs mode 0755 because the install runs it for pip after unpacking.
  return {{"python/", "dir", "", 0755, ""},
          {"python/bin/python3", "file", read_text(fixtures() / "wrapper.sh"), 0755, ""},
          {"python/fake_pip.py", "file", read_text(fixtures() / "fake_pip.py"), 0644, ""}};
}

// Runs make_archive.py; answers whether it succeeded.
inline bool make_archive(const fs::path& out, const std::vector<Entry>& entries, std::size_t pad_bytes = 0) {
  json::Array list;
  for (const auto& e : entries) {
    list.push_back(json::Value(json::Object{{"name", e.name},
                                            {"type", e.type},
                                            {"data", e.data},
                                            {"mode", e.mode},
                                            {"target", e.target}}));
  }
  const std::string spec = json::to_string(
      json::Value(json::Object{{"out", out.string()}, {"entries", json::Value(std::move(list))}, {"pad_bytes", pad_bytes}}));
  auto child = process::spawn(process::Command{.program = "/usr/bin/python3",
                                               .args = {(fixtures() / "make_archive.py").string()},
                                               .in = process::Stdio::Pipe,
                                               .out = process::Stdio::Null,
                                               .err = process::Stdio::Inherit});
  if (!child) return false;
  {
    // The handle lives only in this block, so the pipe is closed before wait(). A script that
    // reads to the end of its input would otherwise never finish, and neither would the wait.
    auto in = child->take_stdin();
    if (!process::write_all(in.get(), spec)) return false;
  }
  return child->wait().success();
}

// A fresh folder removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    static int n = 0;
    // The process id keeps parallel test processes apart and the counter keeps folders within one
    // process apart: process 4711 makes kova-python-test-4711-0, then kova-python-test-4711-1. The
    // counter has no lock, so make these from one thread at a time.
    dir = fs::temp_directory_path() / ("kova-python-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir);
  }
  ~Scratch() {
    // With an error code, a failed removal is ignored and doesn't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace kova::python::test
