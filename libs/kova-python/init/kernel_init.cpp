// kova-kernel-init: the first process of a kernel's tree. It starts the kernel, passes it the
// interrupt and quit signals, reaps every process that comes to it, and ends with the kernel,
// with the application (its parent-death signal, or its input's writer gone) or when asked.
//
//   kova-kernel-init namespace|subreaper <program> [arguments...]
//
// "namespace": it was started as the first process of a PID namespace of its own, so its end
// ends every process inside. "subreaper": it becomes the child subreaper of the kernel's tree,
// and before it ends it kills every process below it until none is left; the application starts
// it in a session of its own and is the subreaper of last resort for what a killed init leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kova/process/process.hpp"

namespace {

constexpr int kUsage = 125;
constexpr int kNoExec = 127;
// How long the subreaper may take to end its tree; far more than a tree ever needs.
constexpr auto kEndLimit = std::chrono::seconds(10);

void say(std::string_view text) {
  std::string line = "kova-kernel-init: ";
  line.append(text);
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

int exit_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    say("usage: kova-kernel-init namespace|subreaper <program> [arguments...]");
    return kUsage;
  }
  const std::string_view road = argv[1];
  const bool subreaper = road == "subreaper";
  if (!subreaper && road != "namespace") {
    say("the road must be namespace or subreaper");
    return kUsage;
  }
  // Nothing of the tree below may attach to this process and hold it stopped: a process that
  // is not dumpable can be traced only with a privilege the tree does not hold.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Ends with the application. A parent that died before this line is seen below: its end of
  // our input has no writer any more. In a namespace of its own its end ends everything inside,
  // so a SIGKILL does it, and a stopped init cannot hold it off. A subreaper must live on to end
  // its tree, so it is asked (the application, while it lives, kills a stopped one, and its
  // tree comes to the application in turn).
  ::prctl(PR_SET_PDEATHSIG, subreaper ? SIGTERM : SIGKILL, 0, 0, 0);
  if (subreaper && !kova::process::become_child_subreaper()) {
    say(std::string("the system refused a child subreaper: ") + std::strerror(errno));
    return kUsage;
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&handled, sig);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) {
    say(std::string("no signal descriptor: ") + std::strerror(errno));
    return kUsage;
  }

  const pid_t kernel = ::fork();
  if (kernel < 0) {
    say(std::string("the kernel could not be started: ") + std::strerror(errno));
    return kNoExec;
  }
  if (kernel == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execv(argv[2], argv + 2);
    say(std::string("the kernel could not be started: ") + std::strerror(errno));
    ::_exit(kNoExec);
  }
  // The kernel's output is its own: this process writes nothing to it and holds no end of it.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }

  // Watched only when it is open (the kernel's input always is).
  const int input = ::fcntl(0, F_GETFD) >= 0 ? 0 : -1;
  bool kernel_ended = false;
  int status = 0;
  bool end = false;
  while (!end) {
    // Our input is the kernel's: never read here, only watched for its writer going away.
    pollfd fds[2] = {{signals, POLLIN, 0}, {input, 0, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      status = 128 + SIGHUP;
      break;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    switch (static_cast<int>(info.ssi_signo)) {
      case SIGCHLD:
        // Every process that ended is reaped at once: orphans of the tree come here.
        for (;;) {
          int raw = 0;
          const pid_t r = ::waitpid(-1, &raw, WNOHANG);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          if (r == kernel) {
            kernel_ended = true;
            status = exit_code(raw);
            end = true;
          }
        }
        break;
      case SIGTERM:
      case SIGHUP:
        status = 128 + static_cast<int>(info.ssi_signo);
        end = true;
        break;
      default:
        // The interrupt and the others are the kernel's.
        if (!kernel_ended) ::kill(kernel, static_cast<int>(info.ssi_signo));
        break;
    }
  }
  // The namespace's first process ending ends all of it; a subreaper ends its tree itself.
  if (subreaper) {
    if (!kernel_ended) ::kill(kernel, SIGKILL);
    if (!kova::process::end_all_children(kEndLimit)) say("the kernel's processes did not all end");
  }
  return status;
}
