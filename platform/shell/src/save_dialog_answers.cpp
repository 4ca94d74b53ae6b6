// Bounded, short-lived record of save dialog answers.
#include "kova/shell/save_dialog_answers.hpp"

#include <algorithm>

namespace kova::shell {

// Keeps window and path pairs in the order they were recorded, under one mutex. record() adds a
// pair, holds() looks without changing anything, and take() looks and removes, so that one
// recorded answer serves one take(). This helper takes no lock itself: its callers hold the mutex
// already.
void SaveDialogAnswers::drop_expired(Clock::time_point now) {
  std::erase_if(answers_, [&](const Answer& a) { return now - a.at >= kLifetime || now < a.at; });
}

void SaveDialogAnswers::record(std::string_view window, std::string_view path, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  // The same path chosen again starts its lifetime anew.
  std::erase_if(answers_, [&](const Answer& a) { return a.window == window && a.path == path; });
  const auto in_window = std::count_if(answers_.begin(), answers_.end(),
                                       [&](const Answer& a) { return a.window == window; });
  // At the window's limit its own earliest entry goes, the first match because entries are
  // appended; the other windows keep theirs.
  if (static_cast<std::size_t>(in_window) >= kPerWindow) {
    answers_.erase(std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.window == window; }));
  }
  if (answers_.size() >= kTotal) answers_.pop_front();
  answers_.push_back(Answer{std::string(window), std::string(path), now});
}

bool SaveDialogAnswers::holds(std::string_view window, std::string_view path, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return std::any_of(answers_.begin(), answers_.end(), [&](const Answer& a) {
    // Nothing is dropped in this const lookup, so the age is tested here: exactly kLifetime is
    // already too old.
    return a.window == window && a.path == path && now >= a.at && now - a.at < kLifetime;
  });
}

bool SaveDialogAnswers::take(std::string_view window, std::string_view path, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto it = std::find_if(answers_.begin(), answers_.end(),
                         [&](const Answer& a) { return a.window == window && a.path == path; });
  if (it == answers_.end()) return false;
  answers_.erase(it);
  return true;
}

void SaveDialogAnswers::forget_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  std::erase_if(answers_, [&](const Answer& a) { return a.window == window; });
}

std::size_t SaveDialogAnswers::size() const {
  std::lock_guard lock(mutex_);
  // Expired entries still count until the next record() or take() drops them.
  return answers_.size();
}

}  // namespace kova::shell
