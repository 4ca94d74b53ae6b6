// The one logging facade: every record is "event=<name>" followed by key=value pairs,
// written under a target such as kova.startup. Every record is one line of bounded length,
// whatever text reaches it: control characters are written escaped and a long line is cut.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace kova::log {

// The longest record as written (time, level, target and line, without the line end); a longer
// one is cut and ends with "…(N bytes cut)", N the bytes left out.
inline constexpr std::size_t max_record_bytes = 8 * 1024;

// Ordered from silent to most detailed; a record is kept when its level <= the filter.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", ... as the configuration spells them.
std::string_view level_name(Level level);

// One key=value pair. Values are turned into text at the call; secrets must never be passed.
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(fmt::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// Where the console target writes: the application writes to standard output, the
// headless shell keeps standard output for its protocol and logs to standard error.
enum class Console : std::uint8_t { None, Stdout, Stderr };

// The most of the start-up's records (those written to the file before end_of_startup()) that
// each new log file begins with.
inline constexpr std::uint64_t max_startup_record_bytes = 64 * 1024;

struct Options {
  Level level = Level::Info;
  std::optional<std::filesystem::path> file;  // the log file, e.g. <log dir>/kova-desktop
  // A full file is kept beside it as "<file>.1", replacing the one kept before, and a new one begins
  // with the start-up's records again (at most max_startup_record_bytes, and a quarter of the cap).
  // Only a regular file is written: anything else at its path is set aside first; when "<file>.1"
  // cannot be replaced the full file is written on, up to twice the cap. Standard error says so.
  std::uint64_t max_file_bytes = 5'000'000;
  Console console = Console::Stdout;
};

// Replaces the targets and the level filter. Until it is called nothing is written
// anywhere except to captures.
void configure(const Options& options);
void set_level(Level level);
Level level();
bool enabled(Level level);
// Flushes the file target (shutdown and tests).
void flush();
// The records written to the file since configure() say how the process started: every log file
// begun from now on begins with them, so that no amount of later logging pushes them out of the
// log; later records do not join them.
void end_of_startup();

// The line a record carries: "event=<event> k=v ...", values with blanks, quotes or
// control characters quoted with backslash escapes (\", \\, \n, \r, \t, \xHH) so that the
// line stays parseable.
std::string format_line(std::string_view event, Fields fields);
// Appends " key=value" with the same quoting.
void append_field(std::string& line, std::string_view key, std::string_view value);

void write(Level level, std::string_view target, std::string_view event, Fields fields = {});
// Writes the line as given, except that control characters in it or in the target are written
// escaped (\n, \r, \t, \xHH) and the record is cut at max_record_bytes.
void write_line(Level level, std::string_view target, std::string_view line);

inline void error(std::string_view target, std::string_view event, Fields fields = {}) {
  write(Level::Error, target, event, fields);
}
inline void warn(std::string_view target, std::string_view event, Fields fields = {}) {
  write(Level::Warn, target, event, fields);
}
inline void info(std::string_view target, std::string_view event, Fields fields = {}) {
  write(Level::Info, target, event, fields);
}
inline void debug(std::string_view target, std::string_view event, Fields fields = {}) {
  write(Level::Debug, target, event, fields);
}
inline void trace(std::string_view target, std::string_view event, Fields fields = {}) {
  write(Level::Trace, target, event, fields);
}

// A record as a capture sees it.
struct Record {
  Level level;
  std::string target;
  std::string line;
};

// Collects every record written while it lives (whatever the level filter says is kept
// also reaches the capture; records the filter drops do not). For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Lines under one target, or every line when target is empty.
  std::vector<std::string> lines(std::string_view target = {}) const;
  // Records whose line begins with "event=<event>" (followed by a blank or the end).
  std::vector<Record> events(std::string_view event) const;
  void clear();

 private:
  std::uint64_t id_;
};

}  // namespace kova::log
