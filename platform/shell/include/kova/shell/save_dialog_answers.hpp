// The paths the user chose in a save dialog, per window, for a short while: a command that
// writes a file where the page says checks here that the user picked that very path.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace kova::shell {

class SaveDialogAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  // An answer is good this long after the dialog closed; a user saves right after choosing.
  static constexpr std::chrono::minutes kLifetime{5};
  // Answers kept per window and in all; the oldest go first.
  static constexpr std::size_t kPerWindow = 8;
  static constexpr std::size_t kTotal = 64;

  void record(std::string_view window, std::string_view path, Clock::time_point now = Clock::now());
  // True when the window's save dialog answered exactly this path within the lifetime.
  bool holds(std::string_view window, std::string_view path, Clock::time_point now = Clock::now()) const;
  // Uses the answer up (one dialog answer, one write); true when there was one.
  bool take(std::string_view window, std::string_view path, Clock::time_point now = Clock::now());
  // A destroyed window's answers go with it.
  void forget_window(std::string_view window);
  std::size_t size() const;

 private:
  struct Answer {
    std::string window;
    std::string path;
    Clock::time_point at;
  };
  void drop_expired(Clock::time_point now);

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;  // oldest first
};

}  // namespace kova::shell
