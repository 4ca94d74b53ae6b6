// What the Python tests share: the fake pip of test runtimes, test archives made with Python's
// tarfile, and waiting for a kernel's channel messages.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"
#include "kova/process/process.hpp"
#include "test_support.hpp"

namespace kova::app::python_test {

namespace fs = std::filesystem;

inline fs::path fixtures() { return fs::path(KOVA_PYTHON_FIXTURES); }

inline std::string fixture(const char* name) { return test_support::read_file(fixtures() / name); }

struct ArchiveEntry {
  std::string name;
  std::string type = "file";
  std::string data;
  int mode = 0644;
  std::string target;
};

// python/bin/python3 (Debian's python3, pip answered by the fake) and python/fake_pip.py.
inline std::vector<ArchiveEntry> runtime_entries() {
  return {{"python/bin/python3", "file", fixture("wrapper.sh"), 0755, ""},
          {"python/fake_pip.py", "file", fixture("fake_pip.py"), 0644, ""}};
}

inline bool make_archive(const fs::path& out, const std::vector<ArchiveEntry>& entries) {
  json::Array list;
  for (const auto& e : entries) {
    list.push_back(json::Value(
        json::Object{{"name", e.name}, {"type", e.type}, {"data", e.data}, {"mode", e.mode}, {"target", e.target}}));
  }
  const std::string spec =
      json::to_string(json::Value(json::Object{{"out", out.string()}, {"entries", json::Value(std::move(list))}}));
  auto child = process::spawn(process::Command{.program = "/usr/bin/python3",
                                               .args = {(fixtures() / "make_archive.py").string()},
                                               .in = process::Stdio::Pipe,
                                               .out = process::Stdio::Null,
                                               .err = process::Stdio::Inherit});
  if (!child) return false;
  {
    auto in = child->take_stdin();
    if (!process::write_all(in.get(), spec)) return false;
  }
  return child->wait().success();
}

// Channel messages until one satisfies `want` (all of them, that one last); none when the
// channel goes quiet first.
inline std::optional<std::vector<json::Value>> until(test_support::HeadlessApp& app, std::uint64_t channel,
                                                     const std::function<bool(const json::Value&)>& want) {
  std::vector<json::Value> seen;
  for (int i = 0; i < 400; ++i) {
    auto got = app.wait_channel(channel, 1, std::chrono::milliseconds(50));
    for (auto& v : got) {
      seen.push_back(v);
      if (want(v)) return seen;
    }
  }
  return std::nullopt;
}

inline bool kind_is(const json::Value& v, std::string_view kind) {
  const auto* k = v.find("kind");
  return k && k->is_string() && k->as_string() == kind;
}

}  // namespace kova::app::python_test
