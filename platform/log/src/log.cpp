// The logging facade over spdlog: a size-capped file sink that keeps its last full file, a
// console sink, one global level filter, and in-process captures for tests.
#include "kova/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log_file.hpp"

namespace kova::log {
namespace {

std::atomic<Level> g_level{Level::Info};

class FileSink;

struct Sinks {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;  // null until configure()
  std::shared_ptr<FileSink> file;          // the logger's file target, if any
  std::map<std::uint64_t, std::vector<Record>> captures;
  std::uint64_t next_capture = 1;
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // never destroyed: records may be written during exit
  return *s;
}

// The records in their written form, into the log file.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::unique_ptr<detail::LogFile> file) : file_(std::move(file)) {}
  void end_head() {
    std::lock_guard lock(mutex_);
    file_->end_head();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_->write(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}  // every record is written as it comes

 private:
  std::unique_ptr<detail::LogFile> file_;
};

// Never throws: standard error may be closed, or a pipe whose reader is gone.
void say_on_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// The written form of one control character, C1 ones (U+0080 to U+009F) included, or empty
// for any other text: a record never holds a line break or a terminal control of its own.
// Bidirectional controls and the line and paragraph separators count as controls too: they
// would make a reader see text in another order than it was written, or a line break.
struct Escape {
  std::size_t consumed = 0;  // bytes of the text it stands for; 0: not a control character
  char text[12] = {};        // up to three bytes, each as \xhh
  std::size_t size = 0;
};

void put_hex(Escape& e, unsigned char c) {
  constexpr char digits[] = "0123456789abcdef";
  e.text[e.size++] = '\\';
  e.text[e.size++] = 'x';
  e.text[e.size++] = digits[c >> 4];
  e.text[e.size++] = digits[c & 0xf];
}

Escape control_escape(std::string_view text, std::size_t at) {
  Escape e;
  const auto c = static_cast<unsigned char>(text[at]);
  auto simple = [&e](char letter) {
    e.consumed = 1;
    e.text[0] = '\\';
    e.text[1] = letter;
    e.size = 2;
    return e;
  };
  if (c == '\n') return simple('n');
  if (c == '\r') return simple('r');
  if (c == '\t') return simple('t');
  if (c < 0x20 || c == 0x7f) {
    e.consumed = 1;
    put_hex(e, c);
    return e;
  }
  if (c < 0xc2 || at + 1 >= text.size()) return e;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  // U+0080 to U+009F (C1) and U+061C (Arabic letter mark).
  if ((c == 0xc2 && second >= 0x80 && second <= 0x9f) || (c == 0xd8 && second == 0x9c)) {
    e.consumed = 2;
    put_hex(e, c);
    put_hex(e, second);
    return e;
  }
  if (c != 0xe2 || at + 2 >= text.size()) return e;
  const auto third = static_cast<unsigned char>(text[at + 2]);
  // U+200E/U+200F (marks), U+2028/U+2029 (separators), U+202A to U+202E (embeddings and
  // overrides), U+2066 to U+2069 (isolates).
  const bool bidi_or_separator =
      (second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xa8 && third <= 0xae))) ||
      (second == 0x81 && third >= 0xa6 && third <= 0xa9);
  if (bidi_or_separator) {
    e.consumed = 3;
    put_hex(e, c);
    put_hex(e, second);
    put_hex(e, third);
  }
  return e;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The bytes from `at` that are written as one piece: an escape, or one character with its
// continuation bytes, so that a cut never splits either.
std::size_t unit_at(std::string_view text, std::size_t at, std::size_t& written) {
  if (const auto e = control_escape(text, at); e.consumed != 0) {
    written = e.size;
    return e.consumed;
  }
  std::size_t n = 1;
  while (n < 4 && at + n < text.size() && is_continuation(static_cast<unsigned char>(text[at + n]))) ++n;
  written = n;
  return n;
}

constexpr std::string_view cut_mark_start = "\xe2\x80\xa6(";  // "…("
constexpr std::string_view cut_mark_end = " bytes cut)";

std::size_t cut_mark_size(std::size_t cut) {
  return cut_mark_start.size() + fmt::formatted_size("{}", cut) + cut_mark_end.size();
}

// Appends the text with its control characters escaped, in at most `budget` bytes: what does
// not fit is left out and named by the cut mark.
void append_bounded(std::string& out, std::string_view text, std::size_t budget) {
  std::size_t full = 0;
  bool plain = true;
  for (std::size_t at = 0, written = 0; at < text.size(); full += written) {
    const std::size_t consumed = unit_at(text, at, written);
    plain = plain && consumed == written;
    at += consumed;
  }
  if (full <= budget && plain) {
    out.append(text);
    return;
  }
  // With the mark sized for the most that could be cut, what is kept always leaves it room.
  const std::size_t room = full <= budget ? budget : budget - std::min(budget, cut_mark_size(full));
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t written = 0;
    const std::size_t consumed = unit_at(text, at, written);
    if (full > budget && kept + written > room) break;
    if (const auto e = control_escape(text, at); e.consumed != 0) {
      out.append(e.text, e.size);
    } else {
      out.append(text.substr(at, consumed));
    }
    kept += written;
    at += consumed;
  }
  if (full > budget) out.append(fmt::format("{}{}{}", cut_mark_start, full - kept, cut_mark_end));
}

bool needs_quotes(std::string_view value) {
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    if (c == ' ' || c == '"' || control_escape(value, at).consumed != 0) return true;
  }
  return false;
}

// Room the written prefix "[<time>][<level>]" takes at most, and the blank and brackets around
// the target.
constexpr std::size_t prefix_bytes = std::string_view("[2026-01-01T00:00:00.000000Z][warning]").size();
constexpr std::size_t target_frame_bytes = std::string_view("[] ").size();
constexpr std::size_t max_target_bytes = 256;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "off";
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "off";
}

void configure(const Options& options) {
  std::vector<spdlog::sink_ptr> targets;
  std::shared_ptr<FileSink> file_sink;
  if (options.file) {
    // When the file is full it is kept as "<file>.1" (the one kept before goes) and a new file
    // begins: whatever fills the log, what it held last, start-up records included, is kept.
    auto file = detail::LogFile::open({.path = *options.file,
                                       .max_bytes = options.max_file_bytes,
                                       .head_bytes = max_startup_record_bytes,
                                       .say = say_on_stderr});
    if (file) {
      file_sink = std::make_shared<FileSink>(std::move(*file));
      targets.push_back(file_sink);
    } else {
      say_on_stderr(fmt::format("log file {} could not be opened ({}): records go to no file", options.file->string(),
                                file.error()));
    }
  }
  if (options.console == Console::Stdout) {
    targets.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else if (options.console == Console::Stderr) {
    targets.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  auto logger = std::make_shared<spdlog::logger>("kova", targets.begin(), targets.end());
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ][%l]%v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    if (s.logger) s.logger->flush();
    s.logger = std::move(logger);
    s.file = std::move(file_sink);
  }
  set_level(options.level);
}

void end_of_startup() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  if (s.file) s.file->end_head();
}

void set_level(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level level() { return g_level.load(std::memory_order_relaxed); }
bool enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(g_level.load(std::memory_order_relaxed));
}

void flush() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  if (s.logger) s.logger->flush();
}

void append_field(std::string& line, std::string_view key, std::string_view value) {
  line.push_back(' ');
  line.append(key);
  line.push_back('=');
  if (!needs_quotes(value)) {
    line.append(value);
    return;
  }
  line.push_back('"');
  for (std::size_t at = 0; at < value.size();) {
    if (const auto e = control_escape(value, at); e.consumed != 0) {
      line.append(e.text, e.size);
      at += e.consumed;
      continue;
    }
    const char c = value[at++];
    if (c == '"') {
      line.append("\\\"");
    } else if (c == '\\') {
      line.append("\\\\");
    } else {
      line.push_back(c);
    }
  }
  line.push_back('"');
}

std::string format_line(std::string_view event, Fields fields) {
  std::string line = "event=";
  line.append(event);
  for (const auto& f : fields) append_field(line, f.key, f.value);
  return line;
}

void write(Level level, std::string_view target, std::string_view event, Fields fields) {
  if (!enabled(level)) return;
  write_line(level, target, format_line(event, fields));
}

void write_line(Level level, std::string_view target, std::string_view line) {
  if (!enabled(level)) return;
  std::string safe_target;
  append_bounded(safe_target, target, max_target_bytes);
  std::string safe_line;
  append_bounded(safe_line, line, max_record_bytes - prefix_bytes - target_frame_bytes - safe_target.size());
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  for (auto& [id, records] : s.captures) {
    records.push_back(Record{level, safe_target, safe_line});
  }
  if (s.logger) {
    s.logger->log(to_spdlog(level), "[{}] {}", safe_target, safe_line);
  }
}

Capture::Capture() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  id_ = s.next_capture++;
  s.captures[id_];
}

Capture::~Capture() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.captures.erase(id_);
}

std::vector<Record> Capture::records() const {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  return s.captures[id_];
}

std::vector<std::string> Capture::lines(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : records()) {
    if (target.empty() || r.target == target) out.push_back(r.line);
  }
  return out;
}

std::vector<Record> Capture::events(std::string_view event) const {
  std::vector<Record> out;
  std::string prefix = "event=";
  prefix.append(event);
  for (auto& r : records()) {
    if (r.line.starts_with(prefix) && (r.line.size() == prefix.size() || r.line[prefix.size()] == ' ')) {
      out.push_back(r);
    }
  }
  return out;
}

void Capture::clear() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.captures[id_].clear();
}

}  // namespace kova::log
