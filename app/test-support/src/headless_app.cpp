// The real executable under test: spawned with pipes, its output lines kept until read.
#include "kova/app/test_support/headless_app.hpp"

#include "kova/python/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"

namespace kova::app::test_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Clamped at zero because poll takes a negative timeout as "wait forever". The cast cuts
// fractions, so 0.9 ms left already counts as 0, which the waiting loops treat as time up.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// "NAME=value" texts and the null-ended pointer list that posix_spawn takes.
struct EnvBlock {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  explicit EnvBlock(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
    // Pointers are taken only once every text is in place: a later push_back could move the
    // strings and leave them dangling. For the same reason the block has to outlive the spawn
    // call.
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
};

// Follows the shell's convention: exit status 3 gives 3, a process killed by SIGKILL (9) gives
// 137.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The result is pasted into JSON as a complete string, so it relies on append_escaped writing the
// surrounding quotes too.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's inside the buffer itself, so afterwards the pattern holds the
  // real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

fs::path kova_executable() { return KOVA_EXECUTABLE; }

// Output goes to files rather than pipes, so the program cannot block on a full pipe while waitpid
// waits for it. There is no time limit, and a second run in the same scratch folder overwrites the
// first one's files.
ProcessOutcome run_to_exit(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const fs::path& scratch_dir) {
  EnvBlock block(env);
  const fs::path out_path = scratch_dir / "stdout.txt";
  const fs::path err_path = scratch_dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  pid_t pid = 0;
  ProcessOutcome outcome;
  // The PATH search uses this process's environment, while the program itself sees only the block.
  const int spawned =
      ::posix_spawnp(&pid, args.at(0).c_str(), &actions, nullptr, arg_pointers.data(), block.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) outcome.exit_code = exit_code_of(status);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

HeadlessApp::HeadlessApp(HeadlessOptions options) {
  if (options.folder) {
    // A given folder is used as it stands: it is neither created here nor removed at the end.
    folder_ = *options.folder;
  } else {
    own_folder_.emplace("kova-e2e");
    folder_ = own_folder_->path();
  }
  err_path_ = folder_ / "stderr.txt";
  // The environment is built from nothing, so variables of the test process do not reach the
  // application unless a test passes them in.
  std::map<std::string, std::string> env = {
      {"KOVA_APP_ENV", "test"},
      {"KOVA_DATA_DIR", data_root().string()},
      {"KOVA_SHELL", "headless"},
      {"KOVA_LOG_LEVEL", "debug"},
      {"HOME", folder_.string()},
      {"XDG_DATA_HOME", (folder_ / "xdg").string()},
      {"PATH", "/usr/bin:/bin"},
  };
  if (!options.endpoints.empty()) {
    std::string file = "{";
    for (const auto& [name, base] : options.endpoints) {
      // A size above 1 means an entry already follows the opening brace, so a comma is due.
      if (file.size() > 1) file += ",";
      file += json_text(name) + ":" + json_text(base);
    }
    file += "}";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // process starts.
    std::ofstream(folder_ / "endpoints.json") << file;
    env["KOVA_ENDPOINTS_FILE"] = (folder_ / "endpoints.json").string();
  }
  if (options.extra_ca_pem) {
    std::ofstream(folder_ / "extra-ca.pem") << *options.extra_ca_pem;
    env["KOVA_EXTRA_CA_FILE"] = (folder_ / "extra-ca.pem").string();
  }
  // Applied last, so a test can also replace or remove the two file variables set above. Replacing
  // KOVA_DATA_DIR does not change what data_root() answers.
  for (const auto& [k, v] : options.env) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }

  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other children; a stray copy of the input's write
  // end would stop close_input from signalling end of input. The dup2 actions below give the child
  // its 0 and 1 without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Truncating matters when a folder is reused: wait_ready would otherwise find the ready line of
  // the earlier run.
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EnvBlock block(env);
  // With a launcher {"/bin/wrap", "-x"} the arguments become /bin/wrap -x <executable>; without
  // one the executable is argv[0]. posix_spawn does no PATH search, hence the full path.
  std::vector<std::string> args = options.launcher;
  args.push_back(options.executable.value_or(kova_executable()).string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, args.front().c_str(), &fa, nullptr, argv.data(), block.pointers.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (spawned != 0) {
    // A failed start counts as already exited, so wait_exit answers -1 at once and the destructor
    // signals nothing; kill with pid -1 would address every process it may signal.
    pid_ = -1;
    exited_ = true;
  }
}

namespace {

// A failed test shows kova's last warnings and errors: what failed inside kova is gone with the
// temporary folder otherwise.
void show_warnings_of_failed_test(const fs::path& err_path) {
  if (!::testing::Test::HasFailure()) return;
  constexpr std::size_t kShown = 60;
  std::ifstream in(err_path);
  std::deque<std::string> shown;
  for (std::string line; std::getline(in, line);) {
    if (line.find("][warning]") == std::string::npos && line.find("][error]") == std::string::npos &&
        line.find("][critical]") == std::string::npos) {
      continue;
    }
    shown.push_back(std::move(line));
    // Keeps a sliding window: the 61st match pushes out the first.
    if (shown.size() > kShown) shown.pop_front();
  }
  if (shown.empty()) return;
  std::cout << "kova's last warnings and errors:\n";
  for (const auto& line : shown) std::cout << "  " << line << '\n';
  std::cout.flush();
}

}  // namespace

// Closing the input is followed at once by SIGKILL, so a test that wants an orderly shutdown has
// to call close_input and wait_exit itself. Reaping the process before the log is shown means its
// own writes are finished, and own_folder_ is removed only after this body has run.
HeadlessApp::~HeadlessApp() {
  close_input();
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  show_warnings_of_failed_test(err_path_);
}

bool HeadlessApp::wait_ready(std::chrono::milliseconds limit) { return wait_err("event=application_ready", limit); }

void HeadlessApp::send(std::string_view line) {
  if (in_ < 0) return;
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  // A pipe may accept only part of a long line, so the rest is offered again until all of it is
  // written.
  while (written < text.size()) {
    const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
    if (n <= 0) return;  // the process is gone; its answers will not come
    written += static_cast<std::size_t>(n);
  }
}

void HeadlessApp::answer_next_dialog(std::optional<std::string> path) {
  send("{\"dialogAnswer\":" + (path ? json_text(*path) : std::string("null")) + "}");
}

CallAnswer HeadlessApp::choose_save_path(std::string_view path, std::string_view window) {
  // The answer has to go first, because call blocks until the dialog has replied.
  answer_next_dialog(std::string(path));
  return call("plugin:dialog|save", "{}", window);
}

// Does at most one read of up to 64 KiB. True means only that more may still come, even when
// nothing arrived; false means end of output, a read error or no pipe, and lets waiting callers
// stop early.
bool HeadlessApp::pump(std::chrono::milliseconds wait) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[64 * 1024];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  // Only the new bytes are searched: an answer of many megabytes costs its length, not its
  // length squared over the read size.
  std::size_t from = partial_.size();
  partial_.append(buf, static_cast<std::size_t>(n));
  std::size_t begin = 0;
  // With "ab" left over and "c\nd\ne" read, the search starts at index 2, queues "abc" and "d",
  // and leaves "e" as the start of the next line.
  for (auto nl = partial_.find('\n', from); nl != std::string::npos; nl = partial_.find('\n', from)) {
    lines_.push_back(partial_.substr(begin, nl - begin));
    begin = nl + 1;
    from = begin;
  }
  partial_.erase(0, begin);
  return true;
}

// Takes the first line that matches and leaves the others in order. `seen` survives each pump, so
// rejected lines are not tested again, and lines already queued are checked before the deadline,
// so a limit of zero still finds them.
template <class Match>
std::optional<std::string> HeadlessApp::take(Match match, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (std::size_t seen = 0;;) {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) {
        std::string line = std::move(lines_[seen]);
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(seen));
        return line;
      }
    }
    const auto left = left_until(deadline);
    if (left.count() == 0 || !pump(left)) return std::nullopt;
  }
}

std::string HeadlessApp::next_line(std::chrono::milliseconds limit) {
  return take([](const std::string&) { return true; }, limit).value_or("");
}

CallAnswer HeadlessApp::call(std::string_view cmd, std::string_view args_json, std::string_view window,
                         std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_++;
  // args_json is inserted unescaped and must be valid JSON on a single line, since a newline ends
  // the request.
  send("{\"id\":" + std::to_string(id) + ",\"window\":" + json_text(window) + ",\"cmd\":" + json_text(cmd) +
       ",\"args\":" + std::string(args_json) + "}");
  // The trailing comma keeps id 1 from matching the answer to id 12. The match needs "id" to be
  // the first key, written without spaces.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  CallAnswer answer;
  auto line = take([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  if (!line) return answer;
  answer.answered = true;
  answer.line = std::move(*line);
  // A line that does not parse as an object still counts as answered, with ok false and an empty
  // result; `line` shows what came.
  if (auto parsed = json::parse(answer.line); parsed && parsed->is_object()) {
    answer.ok = parsed->find("ok") != nullptr;
    if (const json::Value* v = parsed->find(answer.ok ? "ok" : "error")) answer.result = *v;
  }
  return answer;
}

std::vector<json::Value> HeadlessApp::wait_channel(std::uint64_t channel, std::size_t n,
                                                   std::chrono::milliseconds limit) {
  // One deadline covers all n messages: if the first two use 9 of 10 seconds, the third has one
  // left.
  const auto deadline = Clock::now() + limit;
  const std::string prefix = "{\"channel\":" + std::to_string(channel) + ",";
  std::vector<json::Value> payloads;
  while (payloads.size() < n) {
    auto line = take([&](const std::string& l) { return l.starts_with(prefix); }, left_until(deadline));
    if (!line) break;
    auto parsed = json::parse(*line);
    const json::Value* payload = parsed ? parsed->find("payload") : nullptr;
    // A message without a payload adds a default value, so the count still equals the lines taken.
    payloads.push_back(payload ? *payload : json::Value());
  }
  return payloads;
}

bool HeadlessApp::wait_event(std::string_view name, std::chrono::milliseconds limit) {
  // The closing quote from json_text ends the name, so "tick" does not match an event called
  // "ticker".
  const std::string prefix = "{\"event\":" + json_text(name);
  return take([&](const std::string& l) { return l.starts_with(prefix); }, limit).has_value();
}

void HeadlessApp::close_input() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call harmless: the number could by then belong to another open descriptor.
  in_ = -1;
}

int HeadlessApp::wait_exit(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so later calls answer from the stored code.
  if (exited_) return exit_code_;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_code_ = exit_code_of(status);
      // The last lines it wrote, up to the end of the pipe.
      while (pump(std::chrono::milliseconds(0)) && Clock::now() < deadline) {
      }
      return exit_code_;
    }
    // Draining meanwhile keeps the process from blocking on a full pipe.
    pump(std::min(left_until(deadline), std::chrono::milliseconds(20)));
  }
  return -1;
}

std::string HeadlessApp::rest() {
  std::string out;
  // The lines are copied, not taken, so other readers still find them; an unfinished last line
  // follows without a newline.
  for (const auto& l : lines_) out += l + "\n";
  return out + partial_;
}

std::string HeadlessApp::err() const { return read_file(err_path_); }

bool HeadlessApp::wait_err(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The whole log is searched each time, so text written before the call counts too, and it is
    // checked at least once even with a zero limit.
    if (err().find(text) != std::string::npos) return true;
    const auto left = left_until(deadline);
    if (left.count() == 0) return false;
    // Reading standard output meanwhile is the wait; the log file is read again after it.
    if (!pump(std::min(left, std::chrono::milliseconds(20)))) {
      // Once output has ended pump returns immediately; this poll on no descriptors supplies the
      // pause that keeps the loop from spinning.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, static_cast<int>(std::min(left, std::chrono::milliseconds(20)).count()));
    }
  }
}

void install_test_runtime(const std::filesystem::path& data_root, std::string_view pip_script) {
  namespace fs = std::filesystem;
  namespace rt = kova::python::runtime;
  const fs::path dir = rt::runtime_dir(data_root);
  const fs::path interpreter = rt::interpreter_path(dir);
  fs::create_directories(interpreter.parent_path());
  {
    // The inner scope closes the script before anything runs it, since Linux refuses to execute a
    // file still open for writing.
    std::ofstream out(interpreter, std::ios::binary | std::ios::trunc);
    // `-m pip install x` becomes `fake_pip.py install x`. The script looks for fake_pip.py one
    // level above its own folder, so the interpreter path must lie in a direct subfolder of
    // `python`.
    out << "#!/bin/sh\n"
           "here=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
           "if [ \"$1\" = \"-m\" ] && [ \"$2\" = \"pip\" ]; then shift 2; exec /usr/bin/python3 \"$here/../fake_pip.py\" \"$@\"; fi\n"
           "exec /usr/bin/python3 \"$@\"\n";
  }
  fs::permissions(interpreter, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "python" / "fake_pip.py", std::ios::binary | std::ios::trunc) << pip_script;
  const auto& pin = rt::pinned_runtime();
  // The record is built from the same pinned values the build carries, so the two agree when the
  // pin changes.
  std::ofstream(dir / std::string(rt::kRecordFileName), std::ios::binary | std::ios::trunc)
      << rt::write_runtime_marker({pin.release, pin.python_version, pin.asset, pin.sha256});
}

}  // namespace kova::app::test_support
