// The application shell's core: windows by label, the call bridge with its access check, window
// events with close prevention, events to pages, asset serving and the plugin services. Two front
// ends drive it: a GTK window with a WebKit webview, and JSON lines for machines without a display.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/shell/access.hpp"
#include "kova/shell/assets.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/shell/save_dialog_answers.hpp"

namespace kova::shell {

// The window the shell creates at start.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // the page, relative to the application's origin
  std::string title;
  int width = 1440, height = 900;
  int min_width = 960, min_height = 640;
  std::uint32_t background_rgba = 0x121212FF;
};

// What the shell needs from the application, fixed before it runs.
struct ShellConfig {
  std::string product_name;
  std::string identifier;  // names the data and log folders
  WindowConfig main_window;
  AccessRule access;
  ContentSecurityPolicy policy;
  const EmbeddedAssetSet* assets = nullptr;
};

enum class WindowEventKind { CloseRequested, Destroyed };

class Shell;

// A window event as the listener sees it; a close request may be held back.
class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  WindowEventKind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  std::string label_;
  bool prevented_ = false;
};

// What each front end provides to the core. Every method but post() is called on the UI thread.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Runs fn on the UI thread (from any thread).
  virtual void post(std::function<void()> fn) = 0;
  // Opens a window (the main window at start, widget windows at the page's request).
  virtual void open_window(const WindowConfig& config) = 0;
  // Destroys a window without a close request; the front end then reports window_destroyed.
  virtual void destroy_window(const std::string& label) = 0;
  // Dispatches a DOM event of that name in the window's page.
  virtual std::expected<void, std::string> dispatch_event(const std::string& label, const std::string& event) = 0;
  // Ends the event loop.
  virtual void quit() = 0;
  // Native dialogs where the front end has them.
  virtual std::expected<std::optional<std::string>, std::string> file_dialog(bool save, const std::string& title);
};

// A folder whose direct files the webview may load through the asset scheme.
class AssetScope {
 public:
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  // True when the path lies in an allowed folder (directly, unless that folder was recursive).
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, bool>> dirs_;
};

// The folder of files shipped beside the executable (the installation folder), or why it cannot
// be found.
const std::expected<std::filesystem::path, std::string>& resource_dir();

// A custom URI scheme's handler: given the calling window's label and the full request URI.
using SchemeHandler = std::function<HttpResponse(const std::string& window, const std::string& uri)>;

// The plugin services the backend uses itself.
// Opens a URL with the desktop's handler (argv, no shell).
std::expected<void, std::string> open_url(const std::string& url);
// Shows a desktop notification.
std::expected<void, std::string> notify(const std::string& app_name, const std::string& title,
                                        const std::string& body);

// The largest call a front end takes in (a headless line, a page's bridge message): a longer
// one is refused without being held, and the front end goes on serving.
inline constexpr std::size_t max_call_bytes = 32 * 1024 * 1024;

class Shell {
 public:
  // Answers true when the command is known (it has answered or will), false to hand the
  // call back to the shell, which answers "Command X not found".
  using Dispatcher = std::function<bool(Invocation&)>;
  using Listener = std::function<void(Shell&, WindowEvent&)>;
  using Setup = std::function<std::expected<void, std::string>(Shell&)>;
  using InputEnd = std::function<void()>;

  explicit Shell(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_dispatcher(Dispatcher d);
  void set_window_listener(Listener l);
  void set_setup(Setup s);
  // Heard when a front end's input has ended (every call before it handed over), before the
  // calls still in flight are waited for.
  void set_input_end(InputEnd e);
  // Heard after that, once the calls in flight at the end of the input are answered and before
  // the windows close: background work begun for them (a refresh) may finish here.
  void set_input_settled(InputEnd e);

  // Custom URI schemes, registered before the shell runs, served by the front end in order.
  void register_uri_scheme(std::string scheme, SchemeHandler handler);
  const std::vector<std::pair<std::string, SchemeHandler>>& uri_schemes() const { return schemes_; }

  const ShellConfig& config() const { return config_; }
  AssetScope& asset_scope() { return scope_; }
  // Paths the save dialog answered, by the window that opened it.
  SaveDialogAnswers& save_dialog_answers() { return save_answers_; }

  // --- called by front ends (UI thread) ---
  void attach(FrontEnd* front_end);
  // Runs the set-up step; on failure the caller ends the application.
  std::expected<void, std::string> run_setup();
  // The reply handle of a new call; the shell counts it in flight until it is answered.
  Reply make_reply(Reply::Sink sink);
  // A page's call: checked against the access rule, then a shell operation or the dispatcher.
  // The call is carried to the bridge thread; the UI thread returns at once.
  void invoke(Invocation call);
  // The user asked to close a window: the listener may hold it back; else it is destroyed.
  void close_requested(const std::string& label);
  // A window is gone: the listener hears of it; with no window left the loop ends.
  void window_opened(const std::string& label);
  void window_destroyed(const std::string& label);
  // The front end's input ended; and then its calls were answered.
  void input_ended();
  void input_settled();

  // --- for the application (any thread) ---
  std::vector<std::string> window_labels() const;
  bool has_window(std::string_view label) const;
  // Destroys a window without a close request.
  std::expected<void, std::string> destroy_window(const std::string& label);
  // Dispatches the DOM event in the window's page.
  std::expected<void, std::string> dispatch_event(const std::string& label, const std::string& event);
  // Runs `job` once the first call has been answered, on the thread that answered it, right
  // after the answer went out; at once when a call was answered already. Work that no first
  // answer needs waits here, so that it never shares a busy core with that answer.
  void after_first_answer(std::function<void()> job);
  // Calls in flight (answered ones excluded); the front ends wait for 0 before exiting.
  std::size_t calls_in_flight() const;
  // Blocks until every call has been answered or the time has passed; true when none is left.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // Blocks until every call has been answered, for as long as answers keep coming: gives up
  // only when none came for `stall`. True when none is left.
  bool wait_answered(std::chrono::milliseconds stall) const;

 private:
  struct Bridge;
  void run_call(Invocation& call);
  bool run_shell_operation(Invocation& call);

  ShellConfig config_;
  Dispatcher dispatcher_;
  Listener listener_;
  Setup setup_;
  InputEnd input_end_;
  InputEnd input_settled_;
  std::atomic<FrontEnd*> front_end_{nullptr};
  AssetScope scope_;
  SaveDialogAnswers save_answers_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  mutable std::mutex windows_mutex_;
  std::vector<std::string> windows_;
  struct InFlight;
  std::shared_ptr<InFlight> in_flight_;
  std::unique_ptr<Bridge> bridge_;
};

// Which front end: KOVA_SHELL=headless|gtk, else gtk when DISPLAY or WAYLAND_DISPLAY is set.
enum class FrontEndKind { Gtk, Headless };
FrontEndKind choose_front_end();

// Holds SIGTERM, SIGINT and SIGHUP off the calling thread and every thread it starts from then
// on, so that run_headless takes them as the end of its input (a second one ends the process at
// once). Called before any thread is started; what is spawned gets them back at their default.
void hold_end_signals();

// Runs the shell with the headless front end on standard input and output until the main
// window is gone; answers the exit code.
int run_headless(Shell& shell);
// Waits until what the headless front end took to write is written out, or nothing has been for
// `stall` (its reader no longer reads): false then, what waits dropped. True at once without it.
bool drain_headless_output(std::chrono::milliseconds stall);
// Runs the shell in a GTK window; answers the exit code. Fails when no display opens.
int run_gtk(Shell& shell);

// A native modal error dialog with one OK button; returns once the user closed it. False when
// no display can be opened.
bool show_error_dialog(const std::string& title, const std::string& message);

}  // namespace kova::shell
