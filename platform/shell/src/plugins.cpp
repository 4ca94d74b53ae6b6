// Plugin services the backend calls itself: the URL opener and desktop notifications.
#include <libnotify/notify.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "kova/dynlib/library.hpp"
#include "kova/log/log.hpp"
#include "kova/process/process.hpp"
#include "kova/shell/shell.hpp"

namespace kova::shell {

std::expected<void, std::string> open_url(const std::string& url) {
  auto handler = process::find_on_path("xdg-open");
  if (!handler) return std::unexpected(std::string("cannot start xdg-open: ") + std::strerror(ENOENT));
  // The URL is one argv entry of the desktop's handler: no shell ever sees it. Standard input and
  // output are not the handler's: in headless mode they carry the protocol. It gets a process
  // group of its own (a signal meant for us does not reach the browser) and, where the
  // application has one, a keeper: the browser it starts and leaves lives on, whatever this
  // process is for what its other children leave.
  auto child = process::spawn(process::Command{.program = *handler,
                                               .args = {url},
                                               .in = process::Stdio::Null,
                                               .out = process::Stdio::Null,
                                               .err = process::Stdio::Inherit,
                                               .group_ends_with_leader = false,
                                               .outlives_application = true});
  if (!child) return std::unexpected("cannot start xdg-open: " + child.error().text());
  // The caller (the bridge thread) is not held while a handler starts: the hand-over counts as
  // done once xdg-open runs, and a thread of its own logs a handler that refused the URL. The
  // handler's group is not ended when it ends: a browser may stay in it.
  try {
    std::thread([handler = std::move(*child)]() mutable {
      const process::ExitStatus status = handler.wait();
      if (!status.success()) log::warn("kova.shell", "open_url_failed", {{"status", status.signal == 0 ? status.code : -1}});
    }).detach();
  } catch (const std::system_error&) {
    // No thread: nobody waits, and the handler is not ended either (its keeper, or the system,
    // reaps it).
    (void)child->try_wait();
  }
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
