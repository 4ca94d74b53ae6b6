// The logging facade over spdlog: a size-capped file sink plus a console sink, one
// global level filter, and in-process captures for tests.
#include "kova/log/log.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kova::log {
namespace {

std::atomic<Level> g_level{Level::Info};

struct Sinks {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;  // null until configure()
  std::map<std::uint64_t, std::vector<Record>> captures;
  std::uint64_t next_capture = 1;
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // never destroyed: records may be written during exit
  return *s;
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

bool needs_quotes(std::string_view value) {
  for (unsigned char c : value) {
    if (c == ' ' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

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
  if (options.file) {
    std::error_code ec;
    std::filesystem::create_directories(options.file->parent_path(), ec);
    try {
      // max_files 0: when the file is full it starts over; one file, never above the cap.
      targets.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          options.file->string(), static_cast<std::size_t>(options.max_file_bytes), 0));
    } catch (const spdlog::spdlog_ex& e) {
      std::fprintf(stderr, "log file %s could not be opened: %s\n", options.file->c_str(), e.what());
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
  }
  set_level(options.level);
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
  for (unsigned char c : value) {
    switch (c) {
      case '"': line.append("\\\""); break;
      case '\\': line.append("\\\\"); break;
      case '\n': line.append("\\n"); break;
      case '\r': line.append("\\r"); break;
      case '\t': line.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          line.append(fmt::format("\\u{{{:x}}}", c));
        } else {
          line.push_back(static_cast<char>(c));
        }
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
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  for (auto& [id, records] : s.captures) {
    records.push_back(Record{level, std::string(target), std::string(line)});
  }
  if (s.logger) {
    s.logger->log(to_spdlog(level), "[{}] {}", target, line);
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
