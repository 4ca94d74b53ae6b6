// Plugin services the backend calls itself: the URL opener and desktop notifications.
#include <libnotify/notify.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <mutex>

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
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("cannot start xdg-open: ") + std::strerror(rc));
  // xdg-open hands the URL over and returns; its status says whether a handler took it. Some
  // handlers stay in the foreground: after a short wait the child is left to a reaper thread and
  // the hand-over counts as done, so that the caller's thread is never held.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::unexpected(std::string("cannot wait for xdg-open: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      std::thread([pid] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("xdg-open failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return {};
}

std::expected<void, std::string> notify(const std::string& app_name, const std::string& title,
                                        const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&] { ready = notify_init(app_name.c_str()); });
  if (!ready) return std::unexpected(std::string("the notification service is not available"));
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  std::string message = err ? err->message : "";
  if (err) g_error_free(err);
  g_object_unref(G_OBJECT(n));
  if (!shown) return std::unexpected(message.empty() ? std::string("notification not shown") : message);
  return {};
}

}  // namespace kova::shell
