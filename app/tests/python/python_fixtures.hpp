// What the Python tests share: the fake pip of test runtimes, test archives made with Python's
// tarfile, and waiting for a kernel's channel messages.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/json/value.hpp"
#include "kova/json/writer.hpp"
#include "kova/process/process.hpp"
#include "kova/testkit/process_state.hpp"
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

// Files <prefix><i><suffix>, i from 0, all holding `data`: put in the archive ahead of its entries.
struct ManyFiles {
  std::string prefix;
  std::string suffix;
  int count = 0;
  std::string data;
};

inline bool make_archive(const fs::path& out, const std::vector<ArchiveEntry>& entries, const ManyFiles& many = {}) {
  json::Array list;
  for (const auto& e : entries) {
    list.push_back(json::Value(
        json::Object{{"name", e.name}, {"type", e.type}, {"data", e.data}, {"mode", e.mode}, {"target", e.target}}));
  }
  json::Object spec_object{{"out", out.string()}, {"entries", json::Value(std::move(list))}};
  if (many.count > 0) {
    spec_object.set("many", json::Value(json::Object{{"prefix", many.prefix},
                                                     {"suffix", many.suffix},
                                                     {"count", many.count},
                                                     {"data", many.data}}));
  }
  const std::string spec = json::to_string(json::Value(std::move(spec_object)));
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
// A kernel's run may import heavy modules (matplotlib, pandas): on two busy cores, tens of seconds.
inline std::optional<std::vector<json::Value>> until(test_support::HeadlessApp& app, std::uint64_t channel,
                                                     const std::function<bool(const json::Value&)>& want,
                                                     std::chrono::seconds limit = std::chrono::seconds(90)) {
  std::vector<json::Value> seen;
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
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

inline constexpr std::uint64_t kEvents = 1;

inline std::string text_of(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// A cell that starts the escapes of libs/kova-python/tests/fixtures/escapes.py (their pids go to
// `report`) and then turns on its init as init_attacks.py does (`attack`, told in `told`).
inline std::string escapes_then_attack_cell(const fs::path& report, std::string_view attack, const fs::path& told) {
  return "import sys\n"
         "sys.dont_write_bytecode = True\n"
         "sys.path.insert(0, '" + fixtures().string() + "')\n"
         "import escapes, init_attacks\n"
         "escapes.start('" + report.string() + "')\n"
         "init_attacks.turn('" + std::string(attack) + "', '" + told.string() + "')\n";
}

// The pids written one a line to a report file.
inline std::vector<pid_t> pids_in(const fs::path& report) {
  std::vector<pid_t> out;
  std::ifstream in(report);
  for (pid_t p = 0; in >> p;) out.push_back(p);
  return out;
}

struct KernelApp {
  test_support::TempDir folder{"kova-kernel-e2e"};
  std::optional<test_support::HeadlessApp> kova;

  // `endpoints` point provider groups at loopback fakes (HeadlessOptions::endpoints); `ca_pem` is
  // an HTTPS fake's trust anchor; `env` as HeadlessOptions::env.
  explicit KernelApp(std::map<std::string, std::string> endpoints = {}, std::optional<std::string> ca_pem = {},
                     std::map<std::string, std::string> env = {}) {
    test_support::install_test_runtime(folder.path() / "data root", fixture("fake_pip.py"));
    kova.emplace(test_support::HeadlessOptions{.endpoints = std::move(endpoints),
                                               .extra_ca_pem = std::move(ca_pem),
                                               .env = std::move(env),
                                               .folder = folder.path()});
  }

  test_support::CallAnswer call(std::string_view cmd, const std::string& args, std::string_view window = "main") {
    return kova->call(cmd, args, window);
  }

  // Starts a kernel for the widget and waits until it has said it is idle.
  void start(const std::string& widget, std::uint64_t channel = kEvents) {
    auto started = call("python_start_kernel", R"({"widgetId":")" + widget + R"(","events":{"$channel":)" +
                                                   std::to_string(channel) + "}}");
    ASSERT_TRUE(started.ok) << started.line;
    EXPECT_TRUE(started.result.find("running")->as_bool());
    auto idle = until(*kova, channel, [](const json::Value& v) {
      return kind_is(v, "status") && text_of(v, "state") == "idle";
    });
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(text_of(idle->back(), "pythonVersion").substr(0, 4), "3.11");
  }

  void execute(const std::string& widget, const std::string& cell, const std::string& code, const std::string& inputs = "{}") {
    std::string code_json;
    json::append_escaped(code_json, code);
    auto answer = call("python_execute", R"({"widgetId":")" + widget + R"(","request":{"cellId":")" + cell +
                                             R"(","code":)" + code_json + R"(,"inputs":)" + inputs + "}}");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_TRUE(answer.result.is_null());
  }

  // The messages of one cell's run, up to its "finished".
  std::vector<json::Value> run(const std::string& widget, const std::string& cell, const std::string& code,
                               const std::string& inputs = "{}", std::uint64_t channel = kEvents) {
    execute(widget, cell, code, inputs);
    auto seen = until(*kova, channel, [&](const json::Value& v) { return kind_is(v, "finished") && text_of(v, "cellId") == cell; });
    EXPECT_TRUE(seen.has_value()) << "no finished message for " << cell;
    return seen.value_or(std::vector<json::Value>{});
  }
};

// What a cell's run printed, with any error message after it.
inline std::string printed_text(const std::vector<json::Value>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (kind_is(m, "stream")) out += text_of(m, "text");
    if (kind_is(m, "error")) out += "error: " + json::to_string(m) + "\n";
  }
  return out;
}

// Python asking the bridge for each (kind, args) of a list `cases` defined before it: "{kind}
// answered", or "{kind} | {failure}" for a kova.HostError.
inline constexpr std::string_view kAskEach = R"(
for kind, args in cases:
    try:
        kova.call(kind, args)
        print(kind, 'answered')
    except kova.HostError as e:
        print(kind, '|', e)
)";

// A field of /proc/<pid>/status ("VmRSS", "VmHWM"), in bytes.
inline std::optional<long long> status_bytes(pid_t pid, std::string_view field) {
  return testkit::status_field_bytes(pid, field);
}

inline const json::Value* find_kind(const std::vector<json::Value>& messages, std::string_view kind) {
  for (const auto& m : messages)
    if (kind_is(m, kind)) return &m;
  return nullptr;
}

}  // namespace kova::app::python_test
