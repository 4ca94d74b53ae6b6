// Child processes without a shell: each argument passed as given, the child leading a process
// group of its own, ended with that whole group and always reaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::process {

// An owned file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Where one standard stream of the child goes.
enum class Stdio : unsigned char {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child hands out
  Inherit,  // this process's own stream
};

struct Command {
  std::filesystem::path program;  // taken as given; no PATH lookup
  std::vector<std::string> args;  // the arguments after the program's name
  // Variables set (or replaced) in, and removed from, this process's environment for the child.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> working_dir;  // this process's own when unset
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // Starts the child as the first process of a user and PID namespace of its own, with this
  // process's user and group inside: when it ends, every process in the namespace ends with it,
  // whatever session, name or environment it took (see own_pid_namespaces_work).
  bool own_pid_namespace = false;
  // Starts the child as the leader of a session of its own (and so of its process group), with
  // the mark of a contained tree that every process of its tree keeps: what it leaves behind can
  // be told apart from the rest of this process's children, whatever session it takes (see
  // become_subreaper_of_last_resort).
  bool own_session = false;
  // Ending the child first sends it this signal alone and waits up to `end_grace` for it to
  // end (a child that ends what it started itself), and only then kills its group; 0: the
  // group is killed at once.
  int end_signal = 0;
  std::chrono::milliseconds end_grace{0};
  // When the leader is found ended, what is left of its group is killed before the leader is
  // reaped; false leaves it running (a launcher whose browser stays in its group). Ending the
  // child (kill) always ends the group.
  bool group_ends_with_leader = true;
  // Under a keeper: the program is the user's (a browser's launcher) and runs on once this
  // process has gone; otherwise the keeper ends its group as soon as this process has gone,
  // however it ended (killed included).
  bool outlives_application = false;
};

// Remembers the process groups that are alive, so that a shutdown path can end them all.
class GroupTracker {
 public:
  virtual ~GroupTracker() = default;
  virtual void adopt(pid_t pgid) = 0;
  virtual void forget(pid_t pgid) = 0;
};

// A system call's failure: the system's message (or `why`, where kova can say more), then
// " (os error N)".
struct OsError {
  int code = 0;
  std::string why = {};
  std::string text() const;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;    // -1 when ended by a signal
  int signal = 0;   // 0 when it exited
  bool success() const noexcept { return signal == 0 && code == 0; }
};

// One started child. Every operation may be called from any thread. The group never outlives
// its leader: when the leader is found ended, what is left of its group is killed before the
// leader is reaped (the process id stays reserved until then, so no other group is hit).
// Destroying the last handle kills and reaps.
class Child {
 public:
  Child() = default;

  pid_t pid() const noexcept;
  // The parent's ends of the pipes; each can be taken once (an empty fd afterwards).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // SIGKILL to the whole group, then the leader reaped, waiting at most kReapLimit; a leader
  // that cannot be reaped by then (a tracer that never waits holds its exit) counts as ended
  // and is left to the reaper thread. With an end signal, the leader is given its grace first
  // (with no lock held), unless it is stopped and so cannot act on it. Idempotent.
  void kill();
  // SIGKILL to the whole group, as kill() but never waiting: no end signal's grace, and the
  // leader left to its keeper or the reaper thread to reap. It then counts as ended by SIGKILL
  // (or as it had ended already). For a caller that must not wait on another process.
  void end_now();
  // The exit status when the leader has ended (its group killed and the leader reaped), or none
  // while it runs. Never waits, but once, at most kReapLimit, for a leader a tracer holds.
  std::optional<ExitStatus> try_wait();
  // Waits until the leader ends; then as try_wait (a leader that has ended is never waited for
  // past kReapLimit).
  ExitStatus wait();
  bool is_running() { return !try_wait().has_value(); }
  // A descriptor that turns readable once the leader has ended (owned by the Child; -1 when the
  // system offers none). For poll() beside the child's pipes.
  int exit_fd() const noexcept;

  explicit operator bool() const noexcept { return state_ != nullptr; }

  struct State;

 private:
  friend std::expected<Child, OsError> spawn(const Command& command, GroupTracker* tracker);
  explicit Child(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// How long ending a child waits for its leader to be reaped once it has ended or been killed.
inline constexpr std::chrono::milliseconds kReapLimit{250};

// Starts the command without a shell in a new process group, with SIGPIPE and SIGTERM at their
// default handling and every descriptor but the three standard ones closed. The tracker, when
// given, adopts the group now and forgets it once the leader is reaped.
std::expected<Child, OsError> spawn(const Command& command, GroupTracker* tracker = nullptr);

// ---- keepers ----

// From now on every child started without `own_session` or `own_pid_namespace` runs under a
// keeper of its own, the program at `keeper` (kova-keeper; an empty path: none, as before). The
// keeper is the child subreaper of the child's tree: what the tree leaves behind (a browser a
// launcher started and left, a tool's daemon) goes to it rather than to this process, and lives
// on, even after this process has ended; it reaps, kills nothing it was left, and ends once it
// has no child left. Once this process has gone, however it ended, a keeper starts nothing more
// and ends its program's group, unless the program is the user's (`outlives_application`). A keeper
// killed from outside leaves what it held to this process (or the system):
// it carries no contained tree's mark, so the subreaper of last resort does not end it. The
// killed keeper is reaped at once and the program it held is ended through its pidfd (its group
// is no longer safe to signal by id); the Child then counts as ended by SIGKILL. The Child is
// handled as before: its group, its end signal, its status; its pid is the program's (the keeper
// holds it until the Child has done with it), and only ever the keeper's own child leading a
// group of its own: a report naming any other process fails the start (EPROTO).
void start_children_under_keeper(std::filesystem::path keeper);
// From now on every child that would be given a keeper is refused instead (ENOENT, saying `why`):
// for an application whose keeper cannot be found or run, so that nothing it starts for the
// user runs without one. The contained trees (`own_session`, `own_pid_namespace`) start as before.
void refuse_children_without_keeper(std::string why);
// kova-keeper in the installation folder, where it is shipped, or why it cannot be found.
std::expected<std::filesystem::path, std::string> shipped_keeper();

// For the application's end: from now on no child is started (ECANCELED), and the keepers whose
// program's start is still waited for are killed with their group, so that nothing asked for and
// not yet started runs after the application. A program a keeper reports started meanwhile is
// killed too. True once their starters have reaped them all, false when `limit` passed first.
// What was started before is left as it is.
bool close_starts(std::chrono::milliseconds limit);

// The first executable regular file of that name in the folders of PATH (none for a name with a
// slash, or when PATH is unset).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Holds SIGPIPE off the calling thread while it writes to a pipe whose reader may be gone; a
// SIGPIPE such a write raised (`write_broke`) is taken before the thread's mask is given back,
// unless one was already pending before.
class SigpipeHold {
 public:
  SigpipeHold() noexcept;
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  void write_broke() noexcept { broke_ = true; }

 private:
  sigset_t old_{};
  bool was_pending_ = false;
  bool broke_ = false;
};

// Writes the whole buffer, retrying partial and interrupted writes; a write into a pipe whose
// reader is gone fails with EPIPE (the signal is held off for the calling thread).
std::expected<void, OsError> write_all(int fd, std::string_view data);

// Resident bytes of a process (/proc/<pid>/statm) and the machine's physical memory.
std::optional<std::uint64_t> resident_bytes(pid_t pid);
std::optional<std::uint64_t> total_physical_bytes();

// True while a process of the group lives (zombies do not count).
bool group_alive(pid_t pgid);
// The groups among `pgids` that a process still lives in, in their order: one walk of the
// process table for all of them, whose cost is the machine's count of processes.
std::vector<pid_t> groups_alive(std::span<const pid_t> pgids);

// ---- what a child leaves behind ----

// True where an unprivileged process may start a child in a user and PID namespace of its own
// (tried once, by starting one that starts a process of its own inside; later calls answer the
// first answer).
bool own_pid_namespaces_work();

// Makes this process the child subreaper of its descendants: what they leave when their parent
// ends is given to it, never to a process above it. False where the system refuses.
bool become_child_subreaper();

// Reaps the child `pid`, waiting at most `limit`: how it ended (unknown when someone else reaped
// it), or none when it could not be reaped in time; the reaper thread, off every caller's
// thread, then reaps it as soon as it can.
std::optional<ExitStatus> reap_within(pid_t pid, std::chrono::milliseconds limit);

// Makes this process the child subreaper of last resort for the trees it starts with
// `own_session`: when the top of such a tree ends before its tree (killed, say), what is left
// comes to this process, and the reaper thread ends and reaps every process that comes to it
// outside this process's own session carrying such a tree's mark (a hard limit of file locks
// below ours, which no unprivileged process can raise). What comes to it inside its session, or
// without the mark (what a killed keeper held), is not ended, and is reaped once it has ended and
// its starter has not reaped it within a moment (kUnclaimedGrace). The thread works
// only when one of its children has ended (it watches their pidfds), never on a period, but for
// a leader a tracer holds. Idempotent; false where the system refuses.
bool become_subreaper_of_last_resort();

// How long a child that ended and that no handle of ours waits for is left to whoever started
// it, before the reaper thread reaps it.
inline constexpr std::chrono::milliseconds kUnclaimedGrace{300};

// Ends and reaps what came to this process as the subreaper of last resort until none is left
// (true; at once when it is none) or `limit` passed (false). For the application's end, which
// would otherwise hand what is left to the system.
bool end_orphans(std::chrono::milliseconds limit);

// Kills every child of this process and reaps it. What they leave is given to this process (as
// the subreaper of its tree) and is killed in turn, until it has no child left; true then,
// false when `limit` passed first. Kills nothing outside this process's own tree.
bool end_all_children(std::chrono::milliseconds limit);

// The children of a process, as the system lists them (empty when they cannot be read).
std::vector<pid_t> children_of(pid_t pid);
// The start time of a process (clock ticks after boot), which with its pid names one process.
std::optional<unsigned long long> start_time_of(pid_t pid);

// Raises this process's soft limit of open descriptors to its hard limit (every connection, pipe
// and file takes one); answers the soft limit now in force.
std::expected<std::uint64_t, OsError> raise_open_file_limit();

}  // namespace kova::process
