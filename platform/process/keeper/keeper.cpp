// kova-keeper: the parent of one program the application starts for the user, and the child
// subreaper of that program's tree. What the tree leaves behind when its parents end (a browser
// a launcher started and left, a tool's daemon) comes here instead of to the application, is
// never ended here, and is reaped once it ends; the keeper ends once it has no child left.
//
//   kova-keeper ends|stays <program> [arguments...]
//
// "ends": the program is the application's (an AI tool, a sign-in) and goes with it: once the
// application has gone, however it ended, its group is killed. "stays": the program is the
// user's (a browser's launcher) and runs on. Either way nothing starts once the application has
// gone.
//
// Descriptor 3 is the application's end of a sequenced-packet socket. The keeper reports on it
// that the program started (its pid) or could not (the error number), and later how it ended.
// The program's process id stays reserved until the application closes its end: until then the
// program is not reaped, so that the application can signal it and its group by id safely.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "keeper_report.hpp"
#include "proc_files.hpp"
#include "reap_child.hpp"

namespace {

using kova::process::detail::KeeperReport;
using kova::process::detail::read_proc_file;
using kova::process::detail::reaped_now;

constexpr int kControl = 3;
constexpr int kUsage = 125;

// The application's end of the socket is closed: it let go of the program, or it has gone.
bool application_gone() {
  pollfd p{kControl, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  return ::recv(kControl, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

void report(KeeperReport::Kind kind, std::int32_t a, std::int32_t b = 0) {
  const KeeperReport r{static_cast<std::int32_t>(kind), a, b};
  // The application may be gone: no signal for that, and nothing more to tell.
  while (::send(kControl, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Reaps every ended child but `held`, one by one from the children list: a wait for any child
// would take `held` too.
void reap_all_but(pid_t held) {
  if (!kova::process::detail::proc_is_own_namespace()) {
    // The list /proc holds names children by an outer namespace's ids: the system is asked which
    // child has ended instead, until it names `held` (the rest then waits for its release).
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == held) return;
      (void)reaped_now(info.si_pid);
    }
  }
  const std::string self = std::to_string(::getpid());
  const std::string text = read_proc_file("/proc/" + self + "/task/" + self + "/children");
  for (std::size_t at = 0; at < text.size();) {
    pid_t child = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), child);
    if (ec != std::errc()) break;
    at = static_cast<std::size_t>(end - text.data()) + 1;
    if (child != held) (void)reaped_now(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || ::fcntl(kControl, F_SETFD, FD_CLOEXEC) != 0) return kUsage;
  const std::string_view mode = argv[1];
  if (mode != "ends" && mode != "stays") return kUsage;
  const bool ends_with_application = mode == "ends";
  char** const command = argv + 2;
  // Asked for by an application that has gone meanwhile (a keeper slow to come): nothing starts.
  if (application_gone()) return 0;
  // Where the system refuses, what the program leaves goes on to the application as before.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &chld, &before);
  const int signals = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int exec_report[2];
  if (signals < 0 || ::pipe2(exec_report, O_CLOEXEC) != 0) {
    report(KeeperReport::Kind::Failed, errno);
    return kUsage;
  }

  const pid_t program = ::fork();
  if (program < 0) {
    report(KeeperReport::Kind::Failed, errno);
    return kUsage;
  }
  if (program == 0) {
    // A group of its own, so that the application can end it with everything it started there.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execv(command[0], command);
    const int code = errno;
    (void)!::write(exec_report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::setpgid(program, program);  // also here: the group exists before the pid is reported
  ::close(exec_report[1]);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(exec_report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    while (!reaped_now(program)) ::usleep(1000);
    report(KeeperReport::Kind::Failed, code);
    return 127;
  }
  report(KeeperReport::Kind::Started, program);
  // The program's streams are its own: holding them would keep their readers from their end.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }

  bool released = false;    // the application's end is closed: the program may be reaped
  bool told = false;        // its end was reported
  bool ended_here = false;  // its group was killed for an application that has gone
  bool program_reaped = false;
  for (;;) {
    if (!told) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == program) {
        report(KeeperReport::Kind::Ended, info.si_code, info.si_status);
        told = true;
      }
    }
    // Let go of while it runs: the application has gone without ending it (killed, say). The
    // program is our child and not reaped, so its ids are still its own.
    if (released && !told && !ended_here && ends_with_application) {
      ::kill(-program, SIGKILL);
      ::kill(program, SIGKILL);
      ended_here = true;
    }
    if (released && !program_reaped) program_reaped = reaped_now(program);
    if (program_reaped) {
      for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(-1, &raw, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 0;  // no child left
        if (r == 0) break;
      }
    } else {
      reap_all_but(program);
    }
    pollfd fds[2] = {{signals, POLLIN, 0}, {released ? -1 : kControl, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo drained[16];
      while (::read(signals, drained, sizeof drained) > 0) {
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char byte;
      const ssize_t n = ::recv(kControl, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        released = true;
        ::close(kControl);
      }
    }
  }
}
