// The shell core: call bridge thread, access check, shell operations, window bookkeeping.
#include "kova/shell/shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "kova/json/value.hpp"
#include "json_glue.hpp"
#include "kova/log/log.hpp"
#include "kova/process/installation.hpp"

namespace kova::shell {

// Takes page calls from invoke() to their answers and keeps the list of open windows. The bridge
// thread runs each call through the access check, then hands "plugin:" commands to the shell
// operations and the others to the dispatcher. Work on windows and dialogs is posted to the front
// end, so the bridge does not wait for it. Replies from make_reply() are counted in a shared
// InFlight, which the wait functions watch. The handlers are stored without a lock.
std::expected<std::optional<std::string>, std::string> FrontEnd::file_dialog(bool, const std::string&) {
  return std::unexpected(std::string("dialogs are not available in this front end"));
}

// ---- asset scope ----

void AssetScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(dir, ec);
  std::lock_guard lock(mutex_);
  // A folder that cannot be resolved is still added, by its normalised spelling; allows() compares
  // resolved paths with it.
  dirs_.emplace_back(ec ? dir.lexically_normal() : canon, recursive);
}

bool AssetScope::allows(const std::filesystem::path& path) const {
  std::error_code ec;
  // Resolve links and dot segments first, so that "a/../b" cannot leave a folder.
  auto canon = std::filesystem::weakly_canonical(path, ec);
  // A path that cannot be resolved is refused, whatever folders are listed.
  if (ec) return false;
  std::lock_guard lock(mutex_);
  for (const auto& [dir, recursive] : dirs_) {
    if (!recursive) {
      // Only direct children pass: with /a listed, /a/x is allowed and /a/b/x is not.
      if (canon.parent_path() == dir) return true;
      continue;
    }
    auto rel = canon.lexically_relative(dir);
    // With /a/b listed, /a/b/c/x gives "c/x" and passes, /a/c gives "../c" and is refused, and the
    // folder itself gives "." and is refused too. An empty result means no relative path exists.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

// ---- folders ----

const std::expected<std::filesystem::path, std::string>& resource_dir() { return process::installation_folder(); }

// ---- calls in flight ----

struct Shell::InFlight {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::size_t count = 0;
  // Only grows, so two readings that differ prove that an answer came in between.
  std::uint64_t answered = 0;
  std::vector<std::function<void()>> after_first;  // run by the first answer
  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    // Filled under the lock but run after it is released: a job may call back into methods that
    // take this mutex.
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex);
      --count;
      // Just one call sees the value 1, so the kept jobs run once, on the thread that gave the
      // first answer.
      if (++answered == 1) jobs.swap(after_first);
      // The end's wait looks at the answers' progress when its stall limit passes: woken only
      // by the last, it costs no wake-up an answer when many are piped in.
      if (count == 0) cv.notify_all();
    }
    for (auto& job : jobs) job();
  }
};

// One thread that takes every call off the UI thread: the access check, the shell operations and
// the commands that run at once happen here, in arrival order.
struct Shell::Bridge {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread thread;

  Bridge() {
    // Started in the body, when the mutex, the condition and the queue exist, because the thread
    // uses them at once.
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "kova-bridge");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex);
          cv.wait(lock, [&] { return stopping || !queue.empty(); });
          // Stopping takes effect only on an empty queue: jobs posted before it still run, and the
          // destructor's join waits for them.
          if (queue.empty()) return;
          job = std::move(queue.front());
          queue.pop_front();
        }
        // A job that throws is logged; the bridge goes on with the next one.
        try {
          job();
        } catch (const std::exception& e) {
          log::error("kova.shell", "bridge_job_failed", {{"error", e.what()}});
        } catch (...) {
          log::error("kova.shell", "bridge_job_failed", {{"error", "unknown failure"}});
        }
      }
    });
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
    }
    cv.notify_one();
  }
  ~Bridge() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Shell::Shell(ShellConfig config)
    : config_(std::move(config)), in_flight_(std::make_shared<InFlight>()), bridge_(std::make_unique<Bridge>()) {}

// The bridge ends first, while the other members still exist: jobs left in its queue reach them
// through `this`.
Shell::~Shell() { bridge_.reset(); }

void Shell::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
}

void Shell::set_dispatcher(Dispatcher d) { dispatcher_ = std::move(d); }
void Shell::set_window_listener(Listener l) { listener_ = std::move(l); }
void Shell::set_setup(Setup s) { setup_ = std::move(s); }
void Shell::set_input_end(InputEnd e) { input_end_ = std::move(e); }
void Shell::input_ended() {
  if (input_end_) input_end_();
}
void Shell::set_input_settled(InputEnd e) { input_settled_ = std::move(e); }
void Shell::input_settled() {
  if (input_settled_) input_settled_();
}
void Shell::attach(FrontEnd* front_end) { front_end_ = front_end; }

std::expected<void, std::string> Shell::run_setup() {
  if (!setup_) return {};
  return setup_(*this);
}

void Shell::after_first_answer(std::function<void()> job) {
  {
    std::lock_guard lock(in_flight_->mutex);
    // Tested and added under the mutex that done() holds when it raises the number, so a job
    // cannot slip in behind the swap and stay unrun. After the first answer the job runs at once,
    // on the caller's thread.
    if (in_flight_->answered == 0) {
      in_flight_->after_first.push_back(std::move(job));
      return;
    }
  }
  job();
}

Reply Shell::make_reply(Reply::Sink sink) {
  // Counted when the reply is made, not when the call runs, so a call still in the bridge's queue
  // already keeps wait_idle() waiting.
  in_flight_->add();
  // The reply shares ownership of the counter, so one answered after the Shell is gone still has a
  // count to lower.
  auto counter = in_flight_;
  return Reply([counter, sink = std::move(sink)](bool ok, std::string json) {
    // The sink comes before the count: a wait that sees zero knows that the answers were handed
    // over.
    if (sink) sink(ok, std::move(json));
    counter->done();
  });
}

void Shell::invoke(Invocation call) {
  // A std::function needs a job that can be copied; the shared pointer gives that without copying
  // the call.
  auto shared = std::make_shared<Invocation>(std::move(call));
  bridge_->post([this, shared] { run_call(*shared); });
}

void Shell::run_call(Invocation& call) {
  // Checked before the command's kind is looked at, so shell operations need a grant just as the
  // application's own commands do.
  if (!config_.access.is_allowed(call.command, call.window, call.webview, call.local_origin)) {
    call.reply.error_text(not_allowed_text(call.command));
    return;
  }
  if (call.command.starts_with("plugin:")) {
    run_shell_operation(call);
    return;
  }
  // Keep a handle: a dispatcher that does not know the name leaves the call to us.
  Reply reply = call.reply;
  // Copied before the dispatcher gets the call, so the not found text does not depend on what it
  // leaves there.
  std::string name = call.command;
  bool handled = dispatcher_ && dispatcher_(call);
  if (!handled) reply.error_text(not_found_text(name));
}

bool Shell::run_shell_operation(Invocation& call) {
  std::string_view key = call.command;
  auto bar = key.find('|');
  // For "plugin:window|destroy" the bar is at 13, so 6 characters from position 7 give "window"
  // and the rest gives "destroy". The caller has checked the prefix, so the bar cannot lie before
  // 7; without a bar the operation is empty.
  std::string_view plugin = key.substr(7, bar == std::string_view::npos ? std::string_view::npos : bar - 7);
  std::string_view op = bar == std::string_view::npos ? std::string_view{} : key.substr(bar + 1);
  static constexpr std::string_view known[] = {"window", "webview", "event", "dialog"};
  if (std::find(std::begin(known), std::end(known), plugin) == std::end(known)) {
    call.reply.error_text("plugin " + std::string(plugin) + " not found");
    return false;
  }
  // Unlike close, destroy does not ask the listener first, so nothing can prevent it there. Both
  // act on the calling window only.
  if (plugin == "window" && op == "destroy") {
    auto r = destroy_window(call.window);
    return r ? call.reply.ok("null") : call.reply.error_text(r.error());
  }
  if (plugin == "window" && op == "close") {
    // The page is answered without waiting for the listener, which may still keep the window open.
    if (auto* fe = front_end_.load()) fe->post([this, label = call.window] { close_requested(label); });
    return call.reply.ok("null");
  }
  if (plugin == "webview" && op == "create_webview_window") {
    const json::Value* options = call.args.find("options");
    const json::Value* label = options ? options->find("label") : nullptr;
    const json::Value* url = options ? options->find("url") : nullptr;
    if (label == nullptr || !label->is_string() || !label->as_string().starts_with("widget-"))
      return call.reply.error_text("a new window needs a label that begins with widget-");
    // Starts as a copy of the main window's settings: without a url string the new window shows
    // the main window's url.
    WindowConfig w = config_.main_window;
    w.label = label->as_string();
    if (url != nullptr && url->is_string()) w.url = url->as_string();
    if (auto* fe = front_end_.load()) fe->post([fe, w] { fe->open_window(w); });
    return call.reply.ok("null");
  }
  if (plugin == "dialog") {
    auto* fe = front_end_.load();
    if (fe == nullptr) return call.reply.error_text("dialogs are not available");
    // Dialogs run on the UI thread; the bridge does not wait for them.
    fe->post([this, fe, reply = call.reply, save = op == "save", window = call.window] {
      auto r = fe->file_dialog(save, config_.product_name);
      if (!r) {
        reply.error_text(r.error());
        return;
      }
      // Kept before the page hears the answer, so a write it asks for next finds it.
      if (save && *r) save_answers_.record(window, **r);
      // A dialog that ends without a path is no error: nothing is recorded and the page gets null.
      reply.ok(*r ? json_glue::quote(**r) : std::string("null"));
    });
    return true;
  }
  // Events between pages and the remaining window queries have nothing to do here.
  return call.reply.ok("null");
}

void Shell::close_requested(const std::string& label) {
  WindowEvent ev(WindowEventKind::CloseRequested, label);
  if (listener_) listener_(*this, ev);
  // Read after the listener ran, since it may have prevented the close; without a listener the
  // window is destroyed.
  if (auto* fe = front_end_.load(); !ev.close_prevented() && fe != nullptr) fe->destroy_window(label);
}

void Shell::window_opened(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  // A label reported twice is listed once, so one window_destroyed() is enough to remove it.
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) windows_.push_back(label);
}

void Shell::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = std::find(windows_.begin(), windows_.end(), label);
    // An unknown label, or a second notice for the same window, stops here: no second event and no
    // second quit.
    if (it == windows_.end()) return;
    windows_.erase(it);
    // Decided under the lock, acted on after it: the listener may ask for the window labels, which
    // takes the same mutex.
    last = windows_.empty();
  }
  // A later window with the same label must not inherit these answers.
  save_answers_.forget_window(label);
  WindowEvent ev(WindowEventKind::Destroyed, label);
  if (listener_) listener_(*this, ev);
  if (auto* fe = front_end_.load(); last && fe != nullptr) fe->quit();
}

std::vector<std::string> Shell::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

bool Shell::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

std::expected<void, std::string> Shell::destroy_window(const std::string& label) {
  if (!has_window(label)) return std::unexpected("window not found: " + label);
  auto* fe = front_end_.load();
  if (fe == nullptr) return std::unexpected(std::string("no front end"));
  fe->post([this, fe, label] {
    // Asked again because the window may have gone between the post and this run.
    if (has_window(label)) fe->destroy_window(label);
  });
  return {};
}

std::expected<void, std::string> Shell::dispatch_event(const std::string& label, const std::string& event) {
  if (!has_window(label)) return std::unexpected("window not found: " + label);
  auto* fe = front_end_.load();
  if (fe == nullptr) return std::unexpected(std::string("no front end"));
  fe->post([fe, label, event] {
    // The caller had its result when the work was posted, so a failure here can only be logged.
    if (auto r = fe->dispatch_event(label, event); !r)
      log::warn("kova.shell", "event_dispatch_failed", {{"window", label}, {"error", r.error()}});
  });
  return {};
}

std::size_t Shell::calls_in_flight() const {
  std::lock_guard lock(in_flight_->mutex);
  return in_flight_->count;
}

bool Shell::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(in_flight_->mutex);
  return in_flight_->cv.wait_for(lock, limit, [&] { return in_flight_->count == 0; });
}

bool Shell::wait_answered(std::chrono::milliseconds stall) const {
  std::unique_lock lock(in_flight_->mutex);
  while (in_flight_->count != 0) {
    const auto seen = in_flight_->answered;
    // The limit is on silence, not on the whole wait. With a stall of 5 s and 3 answers seen, 10
    // answers at the end of the round start another 5 s; still 3 returns false. As done() wakes
    // this only at zero, progress is noticed when the round ends, so a stall may take nearly two
    // rounds to show.
    if (!in_flight_->cv.wait_for(lock, stall, [&] { return in_flight_->count == 0 || in_flight_->answered != seen; }))
      return false;
  }
  return true;
}

FrontEndKind choose_front_end() {
  const char* v = std::getenv("KOVA_SHELL");
  std::string_view s = v ? v : "";
  if (s == "headless") return FrontEndKind::Headless;
  if (s == "gtk") return FrontEndKind::Gtk;
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as absent. Any other value of KOVA_SHELL, "GTK"
  // included, also ends up at this test.
  if ((d != nullptr && *d != '\0') || (w != nullptr && *w != '\0')) return FrontEndKind::Gtk;
  return FrontEndKind::Headless;
}

}  // namespace kova::shell
