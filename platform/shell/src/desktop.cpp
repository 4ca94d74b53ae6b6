// The desktop front end's module: libkova-shell-gtk.so beside the executable, opened only when a
// window is wanted, so that a headless process never maps GTK or WebKit (nor pays for binding
// them at start).
#include <dlfcn.h>

#include <expected>
#include <string>

#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"

namespace kova::shell {
namespace {

constexpr const char* kModuleFile = "libkova-shell-gtk.so";

// A symbol of the module; the module is opened once (dlopen counts the openings of a file) and
// stays open to the end of the process.
template <class Function>
std::expected<Function*, std::string> module_function(const char* name) {
  // By its full path beside the executable: no search path decides which file is loaded.
  const auto& folder = resource_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::string path = (*folder / kModuleFile).string();
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(error != nullptr ? std::string(error) : "cannot open " + path);
  }
  void* symbol = ::dlsym(module, name);
  if (symbol == nullptr) return std::unexpected(std::string("the desktop module has no ") + name);
  return reinterpret_cast<Function*>(symbol);
}

}  // namespace

int run_gtk(Shell& shell) {
  auto run = module_function<int(Shell*)>("kova_shell_gtk_run");
  if (!run) {
    log::error("kova.shell", "desktop_module_unavailable", {{"error", run.error()}});
    return 1;
  }
  return (*run)(&shell);
}

bool show_error_dialog(const std::string& title, const std::string& message) {
  auto dialog = module_function<bool(const std::string*, const std::string*)>("kova_shell_gtk_error_dialog");
  return dialog && (*dialog)(&title, &message);
}

}  // namespace kova::shell
