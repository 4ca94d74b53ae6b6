// The shell core: access check before dispatch, unknown commands, shell operations, replies
// answered once, close prevention and the end of the loop with the last window.
#include "kova/shell/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kova/log/log.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::shell {
namespace {

// Runs posted work at once on the caller's thread and records what the core asked for.
class FakeFrontEnd : public FrontEnd {
 public:
  // The front end only borrows the shell and calls back into it, so the shell must be constructed
  // first.
  explicit FakeFrontEnd(Shell& shell) : shell_(shell) {}
  // Posts from different threads run one after another under the lock, as they would on a single
  // window thread. The work has finished when this returns, so a test needs no event loop.
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    fn();
  }
  // The shell hears of the window before this returns, so a caller may use the label straight
  // away.
  void open_window(const WindowConfig& config) override {
    opened.push_back(config.label);
    shell_.window_opened(config.label);
  }
  // The shell is told within the call, so window listeners and a possible quit() have already run
  // when this returns. The tests read quit_called and the kept dialog answers without waiting
  // because of that.
  void destroy_window(const std::string& label) override {
    destroyed.push_back(label);
    shell_.window_destroyed(label);
  }
  std::expected<void, std::string> dispatch_event(const std::string& label, const std::string& event) override {
    events.push_back(label + ":" + event);
    return {};
  }
  void quit() override { quit_called = true; }
  // Both arguments are ignored: open and save get the same prepared answer, so any difference a
  // test sees comes from the shell.
  std::expected<std::optional<std::string>, std::string> file_dialog(bool, const std::string&) override {
    return dialog_answer;
  }

  std::vector<std::string> opened, destroyed, events;
  bool quit_called = false;
  // Three outcomes: a path, an empty optional for a cancelled dialog, or an error text. Left
  // untouched it holds the empty optional, so a dialog counts as cancelled by default.
  std::expected<std::optional<std::string>, std::string> dialog_answer;

 private:
  Shell& shell_;
  // Recursive because posted work may itself post on the same thread; a plain mutex would deadlock
  // there.
  std::recursive_mutex mutex_;
};

// The answer is kept as serialised JSON, which is why expected strings carry their own quotes:
// "\"ran both\"" is a JSON string, "null" is the JSON null.
struct Answer {
  bool ok;
  std::string json;
};

// Collects answers and waits for them (the bridge thread answers).
class Answers {
 public:
  // The sink captures this object by bare pointer, so it must outlive every reply that still can
  // answer through it.
  Reply::Sink sink() {
    return [this](bool ok, std::string json) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(json)});
      cv_.notify_all();
    };
  }
  // Takes the oldest answer, blocking up to five seconds. A timeout is a non-fatal failure, so the
  // placeholder is returned to keep front() and pop_front() off an empty queue.
  Answer next() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !answers_.empty(); }));
    if (answers_.empty()) return {false, "<no answer>"};
    Answer a = answers_.front();
    answers_.pop_front();
    return a;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
};

// The grants decide how far each command gets. "widget-*" covers "widget-1" but not "widgets", and
// the plugin and unknown commands are granted on purpose, so that their errors come from behind
// the access check and not from it.
ShellConfig test_config() {
  ShellConfig c;
  c.product_name = "Test";
  c.access.grant("both", "main");
  c.access.grant("both", "widget-*");
  c.access.grant("main_only", "main");
  c.access.grant("unknown_to_dispatcher", "main");
  c.access.grant("plugin:window|destroy", "main");
  c.access.grant("plugin:nothing|here", "main");
  c.access.grant("plugin:dialog|save", "main");
  c.access.grant("plugin:dialog|save", "widget-*");
  c.access.grant("plugin:dialog|open", "main");
  return c;
}

// A shell with two open windows, "main" and "widget-1", wired to the fake front end and a counting
// dispatcher.
class ShellTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so shell_ exists when fe_ takes its
  // reference.
  ShellTest() : shell_(test_config()), fe_(shell_) {
    shell_.attach(&fe_);
    // Returning false tells the shell that the command is unknown, and the shell then writes the
    // "not found" answer itself. The counter rises before that check, so an unknown command still
    // counts as dispatched.
    shell_.set_dispatcher([this](Invocation& call) {
      ++dispatched_;
      if (call.command == "unknown_to_dispatcher") return false;
      call.reply.ok("\"ran " + call.command + "\"");
      return true;
    });
    // The first window keeps the default label, which the tests address as "main".
    fe_.open_window(WindowConfig{});
    WindowConfig w;
    w.label = "widget-1";
    fe_.open_window(w);
  }
  // Sends a command as the page of that window would, with an empty argument object. The result
  // arrives through answers_, so each call is paired with one next().
  void call(const std::string& window, const std::string& command) {
    Invocation c;
    c.window = window;
    c.webview = window;
    c.command = command;
    c.args = json::Value(json::Object{});
    c.reply = shell_.make_reply(answers_.sink());
    shell_.invoke(std::move(c));
  }

  Shell shell_;
  FakeFrontEnd fe_;
  Answers answers_;
  // Atomic so that it can be read here even if the dispatcher runs on another thread.
  std::atomic<int> dispatched_{0};
};

TEST_F(ShellTest, AccessCheckComesBeforeTheDispatcher) {
  struct Case {
    const char* window;
    const char* command;
    bool ok;
    const char* json;
  } cases[] = {
      {"main", "both", true, "\"ran both\""},
      {"widget-1", "both", true, "\"ran both\""},
      {"widget-1", "main_only", false, "\"Command main_only not allowed by ACL\""},
      {"widgets", "both", false, "\"Command both not allowed by ACL\""},
      {"main", "never_granted", false, "\"Command never_granted not allowed by ACL\""},
      {"main", "unknown_to_dispatcher", false, "\"Command unknown_to_dispatcher not found\""},
      {"main", "plugin:nothing|here", false, "\"plugin nothing not found\""},
  };
  // Proves that refused commands stop before the dispatcher, which the answers alone would not
  // show. The count goes 1, 2 for the two "both" calls, stays 2 through the three refusals,
  // becomes 3 for the unknown command and stays 3 for the plugin command, which the shell handles
  // itself.
  int expected_dispatches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    call(c.window, c.command);
    Answer a = answers_.next();
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
    if (std::string(c.json).starts_with("\"ran") || std::string(c.command) == "unknown_to_dispatcher")
      ++expected_dispatches;
    EXPECT_EQ(dispatched_.load(), expected_dispatches);
  }
  // next() returns as soon as the sink has the answer; waiting for idle lets the calls finish
  // before their count is read.
  EXPECT_TRUE(shell_.wait_idle(std::chrono::seconds(1)));
  EXPECT_EQ(shell_.calls_in_flight(), 0u);
}

TEST_F(ShellTest, ReplyIsAnsweredOnceAndADroppedOneStillAnswers) {
  Answers local;
  {
    Reply r = shell_.make_reply(local.sink());
    // A call counts as in flight from the moment its reply is made, without any invoke().
    EXPECT_EQ(shell_.calls_in_flight(), 1u);
    // Copies share one answered state: once r has answered, the copy reports it and its own
    // attempt returns false.
    Reply copy = r;
    EXPECT_TRUE(r.ok("1"));
    EXPECT_FALSE(copy.error_text("late"));
    EXPECT_TRUE(copy.answered());
  }
  EXPECT_EQ(local.next().json, "1");
  {
    // Going out of scope as the last copy, unanswered, makes the reply send an error, so a page is
    // not left waiting.
    Reply dropped = shell_.make_reply(local.sink());
  }
  // This also shows that "late" was never delivered: it would have been queued ahead of this
  // answer.
  Answer a = local.next();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"command ended without an answer\"");
  EXPECT_EQ(shell_.calls_in_flight(), 0u);
}

// Work held for the first answer runs once, after that answer went out and on its thread; held
// after it, it runs at once; later answers run nothing again.
TEST_F(ShellTest, WorkHeldForTheFirstAnswerRunsOnceAfterIt) {
  std::mutex mutex;
  std::vector<std::string> order;
  Answers local;
  Reply first = shell_.make_reply([&](bool, std::string json) {
    std::lock_guard lock(mutex);
    order.push_back("answer " + json);
  });
  shell_.after_first_answer([&] {
    std::lock_guard lock(mutex);
    order.push_back("held a");
  });
  shell_.after_first_answer([&] {
    std::lock_guard lock(mutex);
    order.push_back("held b");
  });
  // Made now but answered last, so its answer is a later one that must not run the held work
  // again. It goes to its own sink and adds nothing to the order.
  Reply second = shell_.make_reply(local.sink());
  {
    // The lock is released before first.ok(), whose sink and held work take the same mutex on this
    // thread.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_TRUE(first.ok("1"));
  {
    std::lock_guard lock(mutex);
    // Checked without waiting: the answer and both held pieces of work are done when ok() returns,
    // in the order they were registered.
    EXPECT_EQ(order, (std::vector<std::string>{"answer 1", "held a", "held b"}));
  }
  shell_.after_first_answer([&] {
    std::lock_guard lock(mutex);
    order.push_back("held late");
  });
  EXPECT_TRUE(second.ok("2"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"answer 1", "held a", "held b", "held late"}));
}

// A shared text reaches an in-place reader as the very bytes it was written in, and a plain sink
// as its own copy; a channel without a sink answers false.
TEST(Channels, SharedTextIsReadInPlaceWhereTheSinkCan) {
  const auto text = std::make_shared<const std::string>(R"({"items":[1,2]})");
  const char* seen = nullptr;
  std::string viewed;
  auto view = std::make_shared<const Channel::ViewSink>([&](std::uint64_t id, std::string_view payload) {
    EXPECT_EQ(id, 7u);
    seen = payload.data();
    // Copied during the call, so the later comparison does not depend on how long the viewed bytes
    // live.
    viewed = std::string(payload);
  });
  std::vector<std::string> copied;
  auto sink = std::make_shared<const Channel::Sink>([&](std::uint64_t, std::string payload) { copied.push_back(std::move(payload)); });

  EXPECT_TRUE(Channel(7, sink, view).send_shared(text));
  // Equal addresses prove that no copy was made; equal text alone would not.
  EXPECT_EQ(seen, text->data());
  EXPECT_EQ(viewed, *text);
  EXPECT_TRUE(Channel(7, sink, view).send("2"));
  EXPECT_EQ(viewed, "2");
  EXPECT_TRUE(copied.empty());  // the in-place reader is preferred

  EXPECT_TRUE(Channel(7, sink).send_shared(text));
  EXPECT_TRUE(Channel(7, sink).send("3"));
  EXPECT_EQ(copied, (std::vector<std::string>{*text, "3"}));

  EXPECT_FALSE(Channel().send_shared(text));
  EXPECT_FALSE(Channel().send("4"));
  // A null text is refused even though both sinks are present.
  EXPECT_FALSE(Channel(7, sink, view).send_shared(nullptr));
}

TEST_F(ShellTest, CloseIsHeldBackByTheListenerAndTheLastWindowEndsTheLoop) {
  std::vector<std::string> seen;
  shell_.set_window_listener([&](Shell&, WindowEvent& ev) {
    seen.push_back((ev.kind() == WindowEventKind::CloseRequested ? "close:" : "destroyed:") + ev.label());
    // Only the close of "main" is held back, so the same listener shows both outcomes.
    if (ev.kind() == WindowEventKind::CloseRequested && ev.label() == "main") ev.prevent_close();
  });
  shell_.close_requested("main");
  EXPECT_TRUE(shell_.has_window("main"));
  shell_.close_requested("widget-1");  // not held back: destroyed
  EXPECT_FALSE(shell_.has_window("widget-1"));
  // "main" is still open, so losing the widget must not end the loop.
  EXPECT_FALSE(fe_.quit_called);
  // Destroying directly does not ask the listener: the list below has no second "close:main", only
  // "destroyed:main".
  ASSERT_TRUE(shell_.destroy_window("main"));
  EXPECT_TRUE(fe_.quit_called);
  EXPECT_EQ(seen, (std::vector<std::string>{"close:main", "close:widget-1", "destroyed:widget-1", "destroyed:main"}));
  // The window is already gone, so a second destroy reports failure.
  EXPECT_FALSE(shell_.destroy_window("main"));
}

TEST_F(ShellTest, WindowDestroyOperationEndsTheCallingWindow) {
  // The window that asks is the one destroyed, and its call is still answered.
  call("main", "plugin:window|destroy");
  Answer a = answers_.next();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(fe_.destroyed, std::vector<std::string>{"main"});
}

TEST_F(ShellTest, EventsGoToExistingWindowsOnly) {
  EXPECT_TRUE(shell_.dispatch_event("main", "kova-shutdown-requested"));
  EXPECT_EQ(fe_.events, std::vector<std::string>{"main:kova-shutdown-requested"});
  EXPECT_FALSE(shell_.dispatch_event("widget-9", "x"));
}

TEST_F(ShellTest, SaveDialogAnswersAreKeptForTheirWindowOnly) {
  fe_.dialog_answer = std::optional<std::string>("/home/u/prices.csv");
  call("main", "plugin:dialog|save");
  Answer a = answers_.next();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "\"/home/u/prices.csv\"");
  // A reference to the shell's own store, so the checks below see every later change.
  auto& kept = shell_.save_dialog_answers();
  EXPECT_TRUE(kept.holds("main", "/home/u/prices.csv"));
  EXPECT_FALSE(kept.holds("widget-1", "/home/u/prices.csv"));

  // An open dialog, a cancelled save and a failed one leave nothing behind.
  fe_.dialog_answer = std::optional<std::string>("/home/u/opened.csv");
  call("main", "plugin:dialog|open");
  EXPECT_TRUE(answers_.next().ok);
  fe_.dialog_answer = std::optional<std::string>();
  call("widget-1", "plugin:dialog|save");
  EXPECT_EQ(answers_.next().json, "null");
  fe_.dialog_answer = std::unexpected(std::string("no display"));
  call("widget-1", "plugin:dialog|save");
  EXPECT_FALSE(answers_.next().ok);
  // Still only the first save: the opened file, the cancelled save and the failed one added
  // nothing.
  EXPECT_EQ(kept.size(), 1u);

  // A widget's answer goes with its window.
  fe_.dialog_answer = std::optional<std::string>("/home/u/w.csv");
  call("widget-1", "plugin:dialog|save");
  EXPECT_TRUE(answers_.next().ok);
  EXPECT_TRUE(kept.holds("widget-1", "/home/u/w.csv"));
  fe_.destroy_window("widget-1");
  EXPECT_FALSE(kept.holds("widget-1", "/home/u/w.csv"));
  EXPECT_TRUE(kept.holds("main", "/home/u/prices.csv"));
}

TEST(SaveDialogAnswers, ExactPathOfTheWindowWithinItsLifetimeUsedOnce) {
  using namespace std::chrono_literals;
  // Times are passed in, so the test moves through the lifetime without sleeping.
  const auto t0 = SaveDialogAnswers::Clock::time_point{} + 1h;
  SaveDialogAnswers kept;
  kept.record("main", "/tmp/a.csv", t0);
  struct Case {
    const char* window;
    const char* path;
    std::chrono::seconds after;
    bool held;
  } cases[] = {
      {"main", "/tmp/a.csv", 0s, true},
      {"main", "/tmp/a.csv", 299s, true},
      {"main", "/tmp/a.csv", 300s, false},    // past the lifetime
      {"main", "/tmp/a.csv ", 0s, false},     // not the same text
      {"main", "/tmp/../tmp/a.csv", 0s, false},
      {"main", "/tmp/A.csv", 0s, false},
      {"widget-1", "/tmp/a.csv", 0s, false},  // another window's dialog
  };
  // holds() only looks and does not use up the entry, so one record serves all rows. The
  // lifetime's end is exclusive: 299 s is held, 300 s is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.path + " +" + std::to_string(c.after.count()) + "s");
    EXPECT_EQ(kept.holds(c.window, c.path, t0 + c.after), c.held);
  }
  // Taken once, then gone; an expired one cannot be taken.
  EXPECT_TRUE(kept.take("main", "/tmp/a.csv", t0 + 10s));
  EXPECT_FALSE(kept.take("main", "/tmp/a.csv", t0 + 10s));
  kept.record("main", "/tmp/b.csv", t0);
  EXPECT_FALSE(kept.take("main", "/tmp/b.csv", t0 + 5min));
  // The expired entry is not counted either, though its take() was refused.
  EXPECT_EQ(kept.size(), 0u);
  // Choosing the same path again renews it.
  kept.record("main", "/tmp/c.csv", t0);
  // At 8 minutes the first record would be 480 s old, but the second is only 240 s old, within the
  // 300 s. The size of 1 shows that it replaced the first and did not add to it.
  kept.record("main", "/tmp/c.csv", t0 + 4min);
  EXPECT_TRUE(kept.holds("main", "/tmp/c.csv", t0 + 8min));
  EXPECT_EQ(kept.size(), 1u);
}

TEST(SaveDialogAnswers, BoundedPerWindowAndInAll) {
  const auto t0 = SaveDialogAnswers::Clock::time_point{} + std::chrono::hours(1);
  SaveDialogAnswers kept;
  // The bound is inclusive, so this records one entry more than a window may keep. All share the
  // time t0, so the oldest is decided by the order of recording.
  for (std::size_t i = 0; i <= SaveDialogAnswers::kPerWindow; ++i) kept.record("main", "/m" + std::to_string(i), t0);
  EXPECT_FALSE(kept.holds("main", "/m0", t0));  // the oldest of the window went
  EXPECT_TRUE(kept.holds("main", "/m" + std::to_string(SaveDialogAnswers::kPerWindow), t0));
  EXPECT_EQ(kept.size(), SaveDialogAnswers::kPerWindow);
  // One entry for each of kTotal windows fills the whole store, which pushes out everything "main"
  // had left, including "/m1", its oldest survivor.
  for (std::size_t w = 0; w < SaveDialogAnswers::kTotal; ++w) kept.record("widget-" + std::to_string(w), "/w", t0);
  EXPECT_EQ(kept.size(), SaveDialogAnswers::kTotal);
  EXPECT_TRUE(kept.holds("widget-" + std::to_string(SaveDialogAnswers::kTotal - 1), "/w", t0));
  EXPECT_FALSE(kept.holds("main", "/m1", t0));
}

TEST(AssetScope, DirectFilesOnlyAndNoEscapes) {
  // The process id keeps test programs running at the same time out of each other's folders.
  auto root = std::filesystem::temp_directory_path() / ("kova-scope-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "media" / "sub");
  AssetScope scope;
  scope.allow_directory(root / "media", false);
  // No file is ever created here, only folders: the scope judges the path and does not need the
  // file to exist.
  EXPECT_TRUE(scope.allows(root / "media" / "a.png"));
  EXPECT_FALSE(scope.allows(root / "media" / "sub" / "a.png"));
  // The path begins with the allowed folder but resolves to secret.txt beside it, so comparing
  // prefixes of the raw text would wrongly admit it.
  EXPECT_FALSE(scope.allows(root / "media" / ".." / "secret.txt"));
  EXPECT_FALSE(scope.allows(root / "other.png"));
  // Allowing the same folder again with true widens it to its subfolders.
  scope.allow_directory(root / "media", true);
  EXPECT_TRUE(scope.allows(root / "media" / "sub" / "a.png"));
  std::filesystem::remove_all(root);
}

// An explicit KOVA_SHELL wins over the display in both directions; without it, a display means Gtk
// and none means Headless.
TEST(ChooseFrontEnd, EnvironmentDecides) {
  struct Case {
    const char* shell;
    const char* display;
    FrontEndKind expected;
  } cases[] = {
      {"headless", ":0", FrontEndKind::Headless},
      {"gtk", nullptr, FrontEndKind::Gtk},
      {nullptr, ":0", FrontEndKind::Gtk},
      {nullptr, nullptr, FrontEndKind::Headless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shell ? c.shell : "-") + " " + (c.display ? c.display : "-"));
    // A null entry unsets the variable, so no row inherits a value from the row before or from the
    // session running the test.
    c.shell ? ::setenv("KOVA_SHELL", c.shell, 1) : ::unsetenv("KOVA_SHELL");
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(choose_front_end(), c.expected);
  }
  ::unsetenv("KOVA_SHELL");
  ::unsetenv("DISPLAY");
}

// The desktop module lies beside the kova executable, not beside this test program: without it
// the window fails with a logged reason and the error dialog reports that it was not shown.
TEST(DesktopModule, MissingModuleFailsWithItsReason) {
  // Must exist before run_gtk() so that it catches the event logged there.
  log::Capture capture;
  Shell shell(ShellConfig{});
  EXPECT_EQ(run_gtk(shell), 1);
  auto failed = capture.events("desktop_module_unavailable");
  // Fatal on purpose, since failed[0] is read next.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].line.find("libkova-shell-gtk.so"), std::string::npos) << failed[0].line;
  EXPECT_FALSE(show_error_dialog("title", "message"));
}

}  // namespace
}  // namespace kova::shell
