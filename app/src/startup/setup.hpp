// The set-up step: data root, database, examples shelf, media folders, running phase, services.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

// Runs once on the UI thread when the shell is ready; the first failure ends the application
// (the error's display text). Background services start on `runtime` when one is given.
std::expected<void, std::string> setup_application(AppState& state, shell::Shell& shell,
                                                   async::Runtime* runtime = nullptr);

}  // namespace kova::app
