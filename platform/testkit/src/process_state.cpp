// A process's state letter, read from after the last ')' of its stat file (its name may hold any).
#include "kova/testkit/process_state.hpp"

#include <cstdlib>
#include <string>

#include "kova/testkit/file_text.hpp"

namespace kova::testkit {

char process_state(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool process_running(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z';
}

long long peak_resident_bytes(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find("\nVmHWM:");
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + 7) * 1024;  // kB
}

}  // namespace kova::testkit
