// Plugin services the backend calls itself: the URL opener and desktop notifications.
#include <libnotify/notify.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <cstring>
#include <mutex>

#include "kova/dynlib/library.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"

extern char** environ;

namespace kova::shell {

std::expected<void, std::string> open_url(const std::string& url) {
  // The URL is one argv entry of the desktop's handler: no shell ever sees it.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a signal meant for us does not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Standard input and output are not the handler's: in headless mode they carry the protocol.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &files, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("cannot start xdg-open: ") + std::strerror(rc));
  // The caller (the bridge thread) is not held while a handler starts: the hand-over counts as
  // done once xdg-open runs, and a reaper thread logs a handler that refused the URL.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      log::warn("kova.shell", "open_url_failed", {{"status", WIFEXITED(status) ? WEXITSTATUS(status) : -1}});
  }).detach();
  return {};
}

namespace {

// libnotify (and the GLib beneath it) is opened the first time a notification is shown rather
// than linked: most processes never show one, and would otherwise load it before main.
struct NotifyLibrary {
  decltype(&::notify_init) init;
  decltype(&::notify_notification_new) notification_new;
  decltype(&::notify_notification_show) notification_show;
  decltype(&::g_error_free) error_free;
  decltype(&::g_object_unref) object_unref;
};

std::expected<NotifyLibrary, std::string> open_notify_library() {
  auto opened = dynlib::Library::open("libnotify.so.4");
  if (!opened) return std::unexpected(std::move(opened.error()));
  NotifyLibrary lib{};
  opened->resolve("notify_init", lib.init);
  opened->resolve("notify_notification_new", lib.notification_new);
  opened->resolve("notify_notification_show", lib.notification_show);
  opened->resolve("g_error_free", lib.error_free);  // GLib's, through libnotify's dependencies
  opened->resolve("g_object_unref", lib.object_unref);
  if (auto resolved = opened->finish(); !resolved) return std::unexpected(std::move(resolved.error()));
  return lib;
}

}  // namespace

std::expected<void, std::string> notify(const std::string& app_name, const std::string& title,
                                        const std::string& body) {
  static std::once_flag once;
  static std::expected<NotifyLibrary, std::string> lib = std::unexpected(std::string());
  static bool ready = false;
  std::call_once(once, [&] {
    lib = open_notify_library();
    if (lib) {
      ready = lib->init(app_name.c_str());
    } else {
      log::warn("kova.shell", "notify_library_unavailable", {{"error", lib.error()}});
    }
  });
  if (!ready) return std::unexpected(std::string("the notification service is not available"));
  NotifyNotification* n = lib->notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = lib->notification_show(n, &err);
  std::string message = err ? err->message : "";
  if (err) lib->error_free(err);
  lib->object_unref(n);
  if (!shown) return std::unexpected(message.empty() ? std::string("notification not shown") : message);
  return {};
}

}  // namespace kova::shell
