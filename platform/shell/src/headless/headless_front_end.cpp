// The headless front end: JSON lines on standard input and output, one call or close request per
// input line; answers, channel messages and page events as output lines.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless/line_reader.hpp"
#include "json_glue.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"

namespace kova::shell {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndSignals) sigaddset(&set, s);
  return set;
}

// How long the end of input waits without any call being answered before it gives up on them.
constexpr std::chrono::seconds answer_stall_limit{10};
// How long the output may take nothing once the end has begun before its reader is given up.
constexpr std::chrono::milliseconds kOutputStall{500};

// Output lines wait here for a thread of their own that writes them out in order, so that no
// caller waits on a slow reader of the output until what waits holds kHeldBytes (a line larger
// than that alone is still taken). Senders that can wait ask for room first (room_or_call): they
// get it while the lines hold less than kRoomBytes. Once the output cannot be written (its reader
// has gone), or once the end has begun and none of it has been taken for a while (its reader has
// stopped reading), what waits and what comes is dropped. The lines go out through write(2) on
// the output's descriptor, never through stdio: a write blocked on a reader that does not read
// holds no lock that the end of the process takes.
class LineWriter final : public OutputBacklog {
 public:
  static constexpr std::size_t kRoomBytes = 512u << 10;
  static constexpr std::size_t kHeldBytes = 2u << 20;
  // Short lines go out together, up to this much a write.
  static constexpr std::size_t kChunkBytes = 64u << 10;

  explicit LineWriter(int fd) : fd_(fd) {}

  void start() {
    try {
      std::thread([this] { run(); }).detach();
      threaded_ = true;
    } catch (const std::system_error&) {
      log::warn("kova.shell", "output_writer_unstarted");  // lines are then written by their callers
    }
  }

  void write(std::string line) {
    line.push_back('\n');
    std::unique_lock lock(mutex_);
    if (!threaded_) {
      if (!broken_) broken_ = !write_out(line);
      return;
    }
    const std::size_t bytes = held_bytes(line);
    taken_.wait(lock, [&] { return broken_ || held_ == 0 || held_ + bytes <= kHeldBytes; });
    if (broken_) return;
    held_ += bytes;
    lines_.push_back(std::move(line));
    wake_.notify_one();
    if (watching_) taken_.notify_all();
  }

  bool has_room() override {
    std::lock_guard lock(mutex_);
    return broken_ || held_ < kRoomBytes;
  }

  bool room_or_call(std::function<void()> room) override {
    std::lock_guard lock(mutex_);
    if (broken_ || held_ < kRoomBytes) return true;
    waiting_.push_back(std::move(room));
    return false;
  }

  // From the end on: once lines wait and none of their bytes has been taken for `stall`, the
  // reader is taken to have stopped reading and the output is given up, so that nothing of the
  // end (an answer, a channel message) waits on it. Watched on a thread of its own.
  void watch_for_stall(std::chrono::milliseconds stall) {
    {
      std::lock_guard lock(mutex_);
      if (watching_ || !threaded_) return;
      watching_ = true;
    }
    try {
      std::thread([this, stall] {
        std::unique_lock lock(mutex_);
        while (!broken_) {
          taken_.wait(lock, [&] { return broken_ || held_ > 0; });
          if (broken_) break;
          const std::uint64_t seen = progress_;
          if (!taken_.wait_for(lock, stall, [&] { return broken_ || held_ == 0 || progress_ != seen; })) {
            give_up(lock);
            break;
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      log::warn("kova.shell", "output_stall_unwatched");
    }
  }

  // Waits until every line taken is written, or none of them has been taken for `stall` (the
  // reader has stopped reading): what waits is dropped then, and the answer is false.
  bool drain(std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    for (std::uint64_t seen = progress_; !broken_ && held_ > 0; seen = progress_) {
      if (!taken_.wait_for(lock, stall, [&] { return broken_ || held_ == 0 || progress_ != seen; })) {
        give_up(lock);
        return false;
      }
    }
    return !given_up_;
  }

 private:
  // What a waiting line holds: its text's room, itself, and its allocation's own.
  static std::size_t held_bytes(const std::string& line) { return line.capacity() + sizeof(std::string) + 16; }

  // The whole text onto the output; false when it cannot be written. Each piece the reader takes
  // counts as the output's progress.
  bool write_out(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
      if (threaded_) {
        std::lock_guard lock(mutex_);
        progress_ += static_cast<std::uint64_t>(n);
        taken_.notify_all();
      } else {
        progress_ += static_cast<std::uint64_t>(n);
      }
    }
    return true;
  }

  // Under the lock (held again on return): nothing more is written, what waits is dropped, and
  // every sender waiting for room goes on.
  void give_up(std::unique_lock<std::mutex>& lock) {
    if (broken_) return;
    broken_ = true;
    given_up_ = true;
    for (const auto& line : lines_) held_ -= std::min(held_, held_bytes(line));
    lines_.clear();
    std::vector<std::function<void()>> room;
    room.swap(waiting_);
    taken_.notify_all();
    lock.unlock();
    for (auto& call : room) call();
    lock.lock();
  }

  void run() {
    std::deque<std::string> batch;
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !lines_.empty(); });
        batch.swap(lines_);
      }
      bool ok = true;
      for (const auto& line : batch) {
        if (!ok) break;
        if (chunk.size() + line.size() > kChunkBytes && !chunk.empty()) {
          ok = write_out(chunk);
          chunk.clear();
        }
        if (!ok) break;
        if (line.size() >= kChunkBytes) {
          ok = write_out(line);
        } else {
          chunk += line;
        }
      }
      if (ok && !chunk.empty()) ok = write_out(chunk);
      chunk.clear();
      if (chunk.capacity() > 2 * kChunkBytes) std::string().swap(chunk);
      std::size_t freed = 0;
      for (const auto& line : batch) freed += held_bytes(line);
      batch.clear();
      std::vector<std::function<void()>> room;
      {
        std::lock_guard lock(mutex_);
        held_ -= std::min(held_, freed);
        if (!ok && !broken_) {
          broken_ = true;
          for (const auto& line : lines_) held_ -= std::min(held_, held_bytes(line));
          lines_.clear();
        }
        if (broken_ || held_ < kRoomBytes) room.swap(waiting_);
      }
      taken_.notify_all();
      for (auto& call : room) call();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;   // the writing thread waits here for lines
  // Callers wait here for room, drain and the stall watch for the lines' writing.
  std::condition_variable taken_;
  std::deque<std::string> lines_;
  std::size_t held_ = 0;           // the room of the lines taken and not yet written
  std::uint64_t progress_ = 0;     // the bytes the reader has taken
  std::vector<std::function<void()>> waiting_;
  bool threaded_ = false;
  bool broken_ = false;
  bool given_up_ = false;  // broken by a reader that stopped reading, not by a failed write
  bool watching_ = false;
  int fd_;
};

// The output of the headless front end, once it runs: drained at the end of the process.
std::atomic<LineWriter*> headless_output{nullptr};

class HeadlessFrontEnd final : public FrontEnd {
 public:
  HeadlessFrontEnd(Shell& shell, int out) : shell_(shell), out_(std::make_shared<LineWriter>(out)) {
    out_->start();
    headless_output.store(out_.get());
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void open_window(const WindowConfig& config) override { shell_.window_opened(config.label); }

  void destroy_window(const std::string& label) override { shell_.window_destroyed(label); }

  std::expected<void, std::string> dispatch_event(const std::string& label, const std::string& event) override {
    out_->write("{\"event\":" + json_glue::quote(event) + ",\"window\":" + json_glue::quote(label) + "}");
    return {};
  }

  // The script answers dialogs ahead with "dialogAnswer" lines, one per dialog, in order.
  std::expected<std::optional<std::string>, std::string> file_dialog(bool, const std::string&) override {
    if (dialog_answers_.empty()) return std::unexpected(std::string("no dialog answer was given ahead"));
    auto answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return answer;
  }

  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_one();
  }

  void handle_line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto parsed = json_glue::parse_headless_line(line);
    if (!parsed) {
      out_->write("{\"id\":null,\"error\":" + json_glue::quote(parsed.error()) + "}");
      return;
    }
    if (parsed->is_close) {
      std::string label = parsed->close_label;
      post([this, label] {
        if (shell_.has_window(label)) shell_.close_requested(label);
      });
      return;
    }
    if (parsed->is_dialog_answer) {
      // Held until a dialog opens; both run on this thread.
      dialog_answers_.push_back(std::move(parsed->dialog_answer));
      return;
    }
    if (parsed->is_fetch) {
      fetch(parsed->call.id_text, parsed->call.window.empty() ? std::string("main") : parsed->call.window,
            parsed->fetch_url);
      return;
    }
    auto& pc = parsed->call;
    std::string label = pc.window.empty() ? std::string("main") : pc.window;
    // A page in a window the client names for the first time: the window opens with its call.
    if (!shell_.has_window(label) && label != "main") shell_.window_opened(label);
    std::string id = pc.id_text;
    Invocation call;
    call.window = label;
    call.webview = label;
    call.command = std::move(pc.command);
    call.args = std::move(pc.args);
    call.bytes_payload = pc.bytes_payload;
    call.reply = shell_.make_reply([this, id](bool ok, std::string json) {
      out_->write("{\"id\":" + id + (ok ? ",\"ok\":" : ",\"error\":") + json + "}");
    });
    call.view_channels = std::make_shared<const Channel::ViewSink>([this](std::uint64_t ch, std::string_view payload) {
      std::string line = "{\"channel\":" + std::to_string(ch) + ",\"payload\":";
      line.reserve(line.size() + payload.size() + 2);  // and the line feed the writer adds
      line.append(payload).push_back('}');
      out_->write(std::move(line));
    });
    call.backlog = out_;
    shell_.invoke(std::move(call));
  }

  // A page's request to a custom scheme: the registered handler answers at once, on this thread.
  void fetch(const std::string& id, const std::string& window, const std::string& url) {
    const auto colon = url.find("://");
    const std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    for (const auto& [name, handler] : shell_.uri_schemes()) {
      if (name != scheme) continue;
      HttpResponse res = handler(window, url);
      std::string line = "{\"id\":" + id + ",\"status\":" + std::to_string(res.status) + ",\"headers\":[";
      bool first = true;
      auto header = [&](const std::string& k, const std::string& v) {
        line += first ? "[" : ",[";
        first = false;
        line += json_glue::quote(k) + "," + json_glue::quote(v) + "]";
      };
      if (!res.content_type.empty()) header("Content-Type", res.content_type);
      for (const auto& [k, v] : res.headers) header(k, v);
      line += "],\"bodyBase64\":\"" + base64(res.body) + "\"}";
      out_->write(std::move(line));
      return;
    }
    out_->write("{\"id\":" + id + ",\"error\":" + json_glue::quote("no handler serves the scheme of " + url) + "}");
  }

  static std::string base64(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
      out += table[(n >> 18) & 63];
      out += table[(n >> 12) & 63];
      out += table[(n >> 6) & 63];
      out += table[n & 63];
    }
    if (i < bytes.size()) {
      std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
      out += table[(n >> 18) & 63];
      out += table[(n >> 12) & 63];
      out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }

  // End of input: no page is left once its calls are answered (a script that pipes its calls in
  // gets every answer, however many). Then widget windows go first, the main window last. Runs
  // on the reader.
  void input_ended() {
    // The input's end and an end signal both come here; only the first does anything.
    if (ending_.exchange(true)) return;
    // From here a reader that has stopped reading is given up once its output stalls: the end
    // never waits on it.
    out_->watch_for_stall(kOutputStall);
    auto handled = std::make_shared<std::promise<void>>();
    auto done = handled->get_future();
    post([handled] { handled->set_value(); });  // every line before it has been handed to the shell
    done.wait();
    shell_.input_ended();
    // Only a call that stops answering altogether gives the shutdown its way.
    if (!shell_.wait_answered(answer_stall_limit))
      log::warn("kova.shell", "calls_unanswered_at_end_of_input", {{"calls", shell_.calls_in_flight()}});
    shell_.input_settled();
    post([this] {
      for (const auto& label : shell_.window_labels())
        if (label != "main") destroy_window(label);
      if (shell_.has_window("main")) destroy_window("main");
    });
  }

  // SIGTERM, SIGINT and SIGHUP (held off every thread) end the application as the end of its
  // input does; a second one, while that shutdown runs, ends the process at once.
  void watch_end_signals() {
    sigset_t held;
    if (::pthread_sigmask(SIG_SETMASK, nullptr, &held) != 0) return;
    for (int s : kEndSignals)
      if (sigismember(&held, s) != 1) return;  // not held: they keep their default
    try {
      std::thread([this] {
        const sigset_t set = end_signals();
        bool first = true;
        for (;;) {
          int signal = 0;
          if (::sigwait(&set, &signal) != 0) continue;
          // One after the end has begun, by the input's end or by a signal, ends the process now.
          if (!first || ending_.load()) end_now(signal);
          first = false;
          log::info("kova.shell", "end_signal", {{"signal", signal}});
          std::thread([this] { input_ended(); }).detach();
        }
      }).detach();
    } catch (const std::system_error&) {
      log::warn("kova.shell", "end_signals_unwatched");
    }
  }

  // Ends the process at once, its record written when the log takes it without waiting (its
  // stream may be a pipe nobody reads either).
  [[noreturn]] static void end_now(int signal) {
    auto logged = std::make_shared<std::promise<void>>();
    auto done = logged->get_future();
    try {
      std::thread([signal, logged] {
        log::warn("kova.shell", "second_end_signal", {{"signal", signal}});
        log::flush();
        logged->set_value();
      }).detach();
      (void)done.wait_for(kOutputStall);
    } catch (const std::system_error&) {
    }
    std::_Exit(128 + signal);
  }

  int run() {
    open_window(shell_.config().main_window);
    if (auto r = shell_.run_setup(); !r) {
      log::error("kova.shell", "setup_failed", {{"error", r.error()}});
      return 1;
    }
    // The reader never touches the shell's windows itself: it only queues work.
    std::thread reader([this] {
      LineReader lines(STDIN_FILENO, max_call_bytes);
      while (auto line = lines.next()) {
        // Ended by a signal: what comes after it is not taken in.
        if (ending_.load()) return;
        if (line->skipped_bytes > 0) {
          // Answered in its turn, like any other line that is not a valid call.
          post([this, size = line->skipped_bytes] {
            out_->write("{\"id\":null,\"error\":" +
                       json_glue::quote("line too long: " + std::to_string(size) + " bytes, the limit is " +
                                        std::to_string(max_call_bytes) + " bytes") +
                       "}");
          });
          continue;
        }
        post([this, text = std::move(line->text)] { handle_line(text); });
      }
      log::info("kova.shell", "end_of_input");
      input_ended();
    });
    reader.detach();  // may stay blocked in a read when the window goes first
    watch_end_signals();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) break;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
    return 0;
  }

 private:
  Shell& shell_;
  std::shared_ptr<LineWriter> out_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::atomic<bool> ending_{false};  // the input has ended, or an end signal came
  std::deque<std::optional<std::string>> dialog_answers_;  // UI thread only
};

}  // namespace

void hold_end_signals() {
  const sigset_t set = end_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_headless(Shell& shell) {
  auto* fe = new HeadlessFrontEnd(shell, STDOUT_FILENO);  // lives to the end: the reader thread may hold it
  shell.attach(fe);
  int code = fe->run();
  // Answers still on their way are written before the process ends.
  shell.wait_answered(answer_stall_limit);
  return code;
}

bool drain_headless_output(std::chrono::milliseconds stall) {
  auto* out = headless_output.load();
  return !out || out->drain(stall);
}

}  // namespace kova::shell
