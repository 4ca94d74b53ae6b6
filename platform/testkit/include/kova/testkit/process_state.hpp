// A process's state as the process table tells it, for tests that watch processes end or what
// they hold.
#pragma once

#include <sys/types.h>

namespace kova::testkit {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...); 0 when the process is gone.
char process_state(pid_t pid);

// In the table and not a zombie.
bool process_running(pid_t pid);

// The most the process has held resident so far (VmHWM of /proc/<pid>/status), in bytes; 0 when it
// is gone.
long long peak_resident_bytes(pid_t pid);

}  // namespace kova::testkit
