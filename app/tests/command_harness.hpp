// Runs commands the way the shell does: through the dispatcher, with a real runtime for the task
// rows, and waits for each answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/command_table.hpp"
#include "kova/async/runtime.hpp"

namespace kova::shell {
struct Invocation;
}

namespace kova::app::test_support {

struct Answer {
  bool ok = false;
  std::string json;
  std::thread::id thread;  // where the answer was given
  bool on_worker = false;  // on a thread of the harness's runtime
  bool received = false;
};

class CommandHarness {
 public:
  explicit CommandHarness(AppState* state, async::RuntimeOptions options = {2, 2, nullptr});
  ~CommandHarness();

  CommandEnv env;

  // Dispatches the call; answers come back in `answers()` order of completion.
  // False when the dispatcher left the call to the shell (unknown or unbuilt command).
  bool send(std::string command, std::string args_json = "{}", std::string window = "main");
  // Sends and waits for this call's answer.
  Answer call(std::string command, std::string args_json = "{}", std::string window = "main");
  // Waits until `n` answers have come in (all sends so far when n is 0); false on time-out.
  bool wait_answers(std::size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The answer of the i-th call sent.
  Answer answer(std::size_t i) const;
  std::size_t sent() const;
  // A slot for a call the test hands to a handler itself.
  std::size_t reserve();
  async::Runtime& runtime() { return *runtime_; }

  // A call as the shell builds it, answering into `slot`.
  shell::Invocation make_call(std::string command, std::string args_json, std::string window, std::size_t slot);

 private:
  std::unique_ptr<async::Runtime> runtime_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  std::size_t received_ = 0;
};

}  // namespace kova::app::test_support
