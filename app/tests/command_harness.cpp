// The dispatcher with a real runtime, for the application's tests.
#include "command_harness.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "commands/dispatcher.hpp"
#include "kova/json/parse.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app::test_support {

namespace {

// Runtimes of finished harnesses, kept (stopped) until the program ends. A test's state goes
// after its harness and may still hold task handles, sockets and timers made on the runtime,
// whose release needs the runtime's executor; the application itself ends without unwinding
// its state for the same reason.
std::mutex spent_mu;
std::vector<std::unique_ptr<async::Runtime>>& spent_runtimes() {
  static auto* runtimes = new std::vector<std::unique_ptr<async::Runtime>>();
  return *runtimes;
}

}  // namespace

CommandHarness::CommandHarness(AppState* state, async::RuntimeOptions options)
    : runtime_(std::make_unique<async::Runtime>(std::move(options))) {
  env.state = state;
  env.runtime = runtime_.get();
}

CommandHarness::~CommandHarness() {
  runtime_->shutdown();
  std::lock_guard lock(spent_mu);
  spent_runtimes().push_back(std::move(runtime_));
}

shell::Invocation CommandHarness::make_call(std::string command, std::string args_json, std::string window,
                                            std::size_t slot) {
  shell::Invocation c;
  c.window = window;
  c.webview = std::move(window);
  c.command = std::move(command);
  auto parsed = json::parse(args_json);
  if (!parsed) throw std::runtime_error("test arguments are not JSON: " + args_json);
  c.args = std::move(*parsed);
  async::Runtime* rt = runtime_.get();
  c.reply = shell::Reply([this, slot, rt](bool ok, std::string json) {
    std::lock_guard lock(mutex_);
    // A call made by hand without a reserved slot (its reply replaced by the test) answers nowhere.
    if (slot >= answers_.size()) return;
    Answer& a = answers_[slot];
    a.ok = ok;
    a.json = std::move(json);
    a.thread = std::this_thread::get_id();
    a.on_worker = async::Runtime::current() == rt;
    a.received = true;
    ++received_;
    cv_.notify_all();
  });
  return c;
}

bool CommandHarness::send(std::string command, std::string args_json, std::string window) {
  std::size_t slot;
  {
    std::lock_guard lock(mutex_);
    slot = answers_.size();
    answers_.emplace_back();
  }
  auto c = make_call(std::move(command), std::move(args_json), std::move(window), slot);
  return dispatch_command(env, c);
}

Answer CommandHarness::call(std::string command, std::string args_json, std::string window) {
  std::size_t slot = sent();
  if (!send(std::move(command), std::move(args_json), std::move(window))) return Answer{};
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_[slot].received; });
  return answers_[slot];
}

bool CommandHarness::wait_answers(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::size_t want = n == 0 ? answers_.size() : n;
  return cv_.wait_for(lock, limit, [&] { return received_ >= want; });
}

Answer CommandHarness::answer(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return answers_.at(i);
}

std::size_t CommandHarness::reserve() {
  std::lock_guard lock(mutex_);
  answers_.emplace_back();
  return answers_.size() - 1;
}

std::size_t CommandHarness::sent() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

}  // namespace kova::app::test_support
