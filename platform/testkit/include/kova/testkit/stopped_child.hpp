// A forked child stopped half way through some work, for tests of what another process sees
// while that work is under way, or once it was killed in the middle.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace kova::testkit {

// In the child `begin` runs and says what it holds (a temporary's name, say); the child then
// waits until told to go on, runs `finish`, and exits 0 when both did their part. Only the
// child runs them; a child still there when this goes is killed and reaped.
class StoppedChild {
 public:
  StoppedChild(std::function<std::optional<std::string>()> begin, std::function<bool()> finish);
  ~StoppedChild();
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;

  // What `begin` told; empty when it failed.
  const std::string& told() const { return told_; }
  // Lets the child finish; answers its exit status (128 and the signal when one ended it).
  int finish();
  // Ends the child with SIGKILL where it stands, and reaps it.
  void kill_hard();

 private:
  int reap();
  pid_t pid_ = -1;
  int go_ = -1;
  std::string told_;
};

}  // namespace kova::testkit
