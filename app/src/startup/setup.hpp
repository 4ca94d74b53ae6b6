// The set-up step: data root, database, examples shelf, media folders, running phase, services.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kova::shell {
class Shell;
}
namespace kova::async {
class Runtime;
}

namespace kova::app {

class AppState;

// "resources/examples" beside the executable, when it is a folder.
std::optional<std::filesystem::path> shipped_examples_dir(const std::filesystem::path& resource_dir);

// The first set-up steps (the data root, the credential vault, the database) need neither the
// shell nor the runtime. Started on a thread of their own as soon as the state exists, they
// overlap the building of the runtime and the shell; they still take effect one after the
// other (a new database file is written beside the vault's files but named after them), so
// their effects on disk keep their order. Whoever starts them waits for them (wait(), or the
// destructor) before the process may end.
class StorageSetup {
 public:
  explicit StorageSetup(AppState& state);
  ~StorageSetup();
  StorageSetup(const StorageSetup&) = delete;
  StorageSetup& operator=(const StorageSetup&) = delete;
  // The data root once the steps are done, or the failure's display text.
  const std::expected<std::filesystem::path, std::string>& wait();

 private:
  std::expected<std::filesystem::path, std::string> result_;  // before the thread that writes it
  std::thread thread_;
};

// Runs `start` once: when the shell's first call has been answered, or `longest` after this
// call when no answer came by then (on the runtime's timer), whichever is first.
void start_after_first_answer(shell::Shell& shell, async::Runtime& runtime, std::chrono::milliseconds longest,
                              std::function<void()> start);

// How long the news task waits for the first answer before it builds the news hub anyway.
inline constexpr std::chrono::milliseconds news_task_longest_wait{250};

// Runs once on the UI thread when the shell is ready; the first failure ends the application
// (the error's display text). Background services start on `runtime` when one is given. The
// first steps are `storage`'s when it is given, run here otherwise.
std::expected<void, std::string> setup_application(AppState& state, shell::Shell& shell,
                                                   async::Runtime* runtime = nullptr,
                                                   StorageSetup* storage = nullptr);

}  // namespace kova::app
