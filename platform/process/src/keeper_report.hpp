// What kova-keeper tells the application on its socket, one packet each.
#pragma once

#include <cstdint>

namespace kova::process::detail {

struct KeeperReport {
  enum class Kind : std::int32_t {
    Started = 1,  // a: the program's pid
    Failed = 2,   // a: the error number; the keeper ends
    Ended = 3,    // a: the wait's si_code, b: its si_status
  };
  std::int32_t kind = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
};

}  // namespace kova::process::detail
