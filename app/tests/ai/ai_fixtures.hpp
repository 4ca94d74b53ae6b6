// What the AI tests share: variables set for one test, files written as stand-in tools, and a
// machine of its own (HOME, PATH and the npm prefix in a temporary folder).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "test_support.hpp"

namespace kova::app::ai_test {

namespace fs = std::filesystem;
using test_support::TempDir;

// A script that writes `calls` data requests of 50 KB for "history" past kova.call, each waited
// for by the script itself in `waiters`; what follows it decides what to wait for and print.
// `refused(w)` tells a request refused because too many of its kernel's were waiting.
inline std::string host_call_storm(int calls) {
  return "import threading, time\n"
         "g = kova.call.__globals__\n"
         "emit, calls, lock = g['_emit'], g['_calls'], g['_calls_lock']\n"
         "pad = 'x' * 50000\n"
         "waiters = []\n"
         "for i in range(" + std::to_string(calls) + "):\n"
         "    w = {'event': threading.Event(), 'reply': None}\n"
         "    with lock:\n"
         "        calls['storm-%d' % i] = w\n"
         "    waiters.append(w)\n"
         "    emit({'type': 'host_call', 'id': 'storm-%d' % i, 'command': 'history', 'payload': {'symbol': 'AAPL', 'pad': pad}})\n"
         "def refused(w):\n"
         "    return bool(w['reply']) and 'too many data requests of this kernel' in (w['reply'].get('error') or '')\n";
}

// Sets variables for one test and puts the old values back after it.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const fs::path& path, std::string_view text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A machine of its own: HOME, PATH and the npm prefix in a temporary folder.
struct Machine {
  Machine() {
    env.set("HOME", (root.path() / "home").string());
    env.set("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");
    env.set("npm_config_prefix", std::nullopt);
    env.set("CODEX_HOME", std::nullopt);
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "bin");
  }
  fs::path home() const { return root.path() / "home"; }
  fs::path bin() const { return root.path() / "bin"; }
  TempDir root;
  EnvGuard env;
};


}  // namespace kova::app::ai_test
