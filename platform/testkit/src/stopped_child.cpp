// A forked child held between two steps by a pipe.
#include "kova/testkit/stopped_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kova::testkit {

// The child runs begin, sends its text as one line and blocks until finish() writes a byte. Its
// exit codes tell the steps apart: 2 for no text from begin, 3 for a failed write, 4 for no byte
// to go on, then 0 or 1 from finish.
StoppedChild::StoppedChild(std::function<std::optional<std::string>()> begin, std::function<bool()> finish) {
  int told[2], go[2];
  if (::pipe(told) != 0) return;
  if (::pipe(go) != 0) {
    ::close(told[0]);
    ::close(told[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(told[0]);
    ::close(go[1]);
    const auto said = begin();
    if (!said) ::_exit(2);
    const std::string line = *said + "\n";
    if (::write(told[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);
    ::_exit(finish() ? 0 : 1);
  }
  ::close(told[1]);
  ::close(go[0]);
  go_ = go[1];
  // Returns at the newline, or at end of file if the child exits first, which leaves told_ without
  // a full line.
  char c = 0;
  while (pid_ > 0 && ::read(told[0], &c, 1) == 1 && c != '\n') told_ += c;
  ::close(told[0]);
}

StoppedChild::~StoppedChild() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  reap();
  if (go_ >= 0) ::close(go_);
}

int StoppedChild::finish() {
  if (go_ >= 0) (void)!::write(go_, "g", 1);
  return reap();
}

void StoppedChild::kill_hard() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  reap();
}

// Gives the exit code, or 128 plus the signal: SIGKILL, 9, becomes 137. Clearing pid_ makes a
// later call return -1 instead of waiting again.
int StoppedChild::reap() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (reaped < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kova::testkit
