// A process's state as the process table tells it, for tests that watch processes end or what
// they hold.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string_view>

namespace kova::testkit {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...); 0 when the process is gone.
char process_state(pid_t pid);

// In the table and not a zombie.
bool process_running(pid_t pid);

// A field of /proc/<pid>/status given in kB ("VmRSS", "VmHWM"), in bytes; nullopt when the process
// is gone or has no such field.
std::optional<long long> status_field_bytes(pid_t pid, std::string_view field);

// The most the process has held resident so far (VmHWM), in bytes; 0 when it is gone.
long long peak_resident_bytes(pid_t pid);

// The processor time the process has used so far, user and system, its ended threads included
// (in steps of the clock tick, 10 ms); 0 when it is gone.
double processor_seconds(pid_t pid);

// Nanoseconds each thread of the process has waited for a processor while it could run, by thread
// id (the second figure of /proc/<pid>/task/<tid>/schedstat); empty where the kernel keeps none or
// the process is gone.
std::map<pid_t, long long> processor_waits(pid_t pid);

// The same of the process and of every process below it, by thread id.
std::map<pid_t, long long> tree_processor_waits(pid_t root);

// Both figures of schedstat of every thread of the process and of every process below it, read
// in one walk: what each waited for a processor, and what it ran on one (ns, by thread id).
struct ProcessorTimes {
  std::map<pid_t, long long> waits;
  std::map<pid_t, long long> runs;
};
ProcessorTimes tree_processor_times(pid_t root);

// What the one thread that waited most for a processor waited between two takings of
// tree_processor_waits, in ms; a thread not in the first counts from its birth. Work that goes
// from one thread to another waits at least that much of the machine's business.
long long most_waited_ms(const std::map<pid_t, long long>& before, const std::map<pid_t, long long>& after);

// A process id that no process has now: a child's, once it has ended and been reaped.
pid_t ended_process_id();

}  // namespace kova::testkit
