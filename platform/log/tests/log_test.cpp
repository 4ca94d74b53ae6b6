#include "kova/log/log.hpp"

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sstream>

#include <gtest/gtest.h>

namespace kova::log {
namespace {

using namespace std::string_literals;

TEST(LogLine, QuotesValuesThatWouldBreakTheLine) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "event=e k=plain"},
      {"", "event=e k="},
      {"two words", R"(event=e k="two words")"},
      {R"(say "hi")", R"(event=e k="say \"hi\"")"},
      {"line\nbreak", R"(event=e k="line\nbreak")"},
      {R"(back\slash)", R"(event=e k=back\slash)"},
      {R"(a "b\c")", R"(event=e k="a \"b\\c\"")"},
      {"tab\tcr\r", R"(event=e k="tab\tcr\r")"},
      {"nul\0esc\x1b del\x7f"s, R"(event=e k="nul\x00esc\x1b del\x7f")"},
      {"next line \xc2\x85 and \xc2\x9f", R"(event=e k="next line \xc2\x85 and \xc2\x9f")"},
      {"caf\xc3\xa9\xc2\xa0", "event=e k=caf\xc3\xa9\xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_line("e", {{"k", c.value}}), c.expected);
  }
  EXPECT_EQ(format_line("provider_operation_failed", {{"operation", "quote"}, {"attempt", 3}, {"ok", false}}),
            "event=provider_operation_failed operation=quote attempt=3 ok=false");
}

// Characters that reorder or break what a reader sees are escaped byte by byte like the
// controls, in a record's line and in a quoted value; their neighbours are left as they are.
TEST(LogLine, EscapesBidirectionalControlsAndSeparators) {
  struct Case {
    std::string name;
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"left-to-right embedding", "\xe2\x80\xaa", R"(\xe2\x80\xaa)"},
      {"right-to-left embedding", "\xe2\x80\xab", R"(\xe2\x80\xab)"},
      {"pop directional formatting", "\xe2\x80\xac", R"(\xe2\x80\xac)"},
      {"left-to-right override", "\xe2\x80\xad", R"(\xe2\x80\xad)"},
      {"right-to-left override", "\xe2\x80\xae", R"(\xe2\x80\xae)"},
      {"left-to-right isolate", "\xe2\x81\xa6", R"(\xe2\x81\xa6)"},
      {"right-to-left isolate", "\xe2\x81\xa7", R"(\xe2\x81\xa7)"},
      {"first strong isolate", "\xe2\x81\xa8", R"(\xe2\x81\xa8)"},
      {"pop directional isolate", "\xe2\x81\xa9", R"(\xe2\x81\xa9)"},
      {"left-to-right mark", "\xe2\x80\x8e", R"(\xe2\x80\x8e)"},
      {"right-to-left mark", "\xe2\x80\x8f", R"(\xe2\x80\x8f)"},
      {"Arabic letter mark", "\xd8\x9c", R"(\xd8\x9c)"},
      {"line separator", "\xe2\x80\xa8", R"(\xe2\x80\xa8)"},
      {"paragraph separator", "\xe2\x80\xa9", R"(\xe2\x80\xa9)"},
      // Neighbours of the escaped ranges stay text.
      {"zero width joiner", "\xe2\x80\x8d", "\xe2\x80\x8d"},
      {"en quad", "\xe2\x80\x80", "\xe2\x80\x80"},
      {"narrow no-break space", "\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"invisible plus", "\xe2\x81\xa4", "\xe2\x81\xa4"},
      {"inhibit symmetric swapping", "\xe2\x81\xaa", "\xe2\x81\xaa"},
      {"Arabic semicolon", "\xd8\x9b", "\xd8\x9b"},
      {"a lone lead byte at the end", "\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "file_" + c.text + "txt.exe";
    Capture capture;
    write_line(Level::Warn, "kova.python", text);
    EXPECT_EQ(capture.lines().at(0), "file_" + c.escaped + "txt.exe");
    const bool escaped = c.escaped != c.text;
    EXPECT_EQ(format_line("e", {{"k", text}}),
              escaped ? R"(event=e k="file_)" + c.escaped + R"(txt.exe")" : "event=e k=" + text);
  }
}

// The longest line a record under the target may carry.
std::size_t line_room(std::string_view target) {
  return max_record_bytes - std::string_view("[2026-01-01T00:00:00.000000Z][warning]").size() - target.size() - 3;
}

// Text that reaches a record from outside (a cell's chosen value, a peer's error text) can
// neither start a record of its own nor make one longer than the bound.
TEST(LogRecord, HostileTextStaysOneBoundedLine) {
  const std::string forged = "image/x-secret\n[2026-01-01T00:00:00.000000Z][error][kova.bank] FORGED LINE";
  const std::string huge = "secret" + std::string(2u << 20, 'a');
  struct Case {
    std::string name;
    std::string target;
    std::string line;
    std::string expected;  // the whole line, or its start when it is cut
    std::size_t cut = 0;   // the bytes the mark names, 0: not cut
  };
  const std::string room_target = "kova.python";
  const std::size_t room = line_room(room_target);
  // Past the bound, the kept text leaves room for a mark sized for the whole text's length.
  const std::size_t keep = room - std::string_view("\xe2\x80\xa6( bytes cut)").size() - 4;
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\xc3\xa9";
  const Case cases[] = {
      {"a line break forges no record", room_target, "event=x mime=" + forged,
       R"(event=x mime=image/x-secret\n[2026-01-01T00:00:00.000000Z][error][kova.bank] FORGED LINE)"},
      {"every control character", room_target, "a\rb\tc\0d\x1b[31me\x7f\xc2\x85"s,
       R"(a\rb\tc\x00d\x1b[31me\x7f\xc2\x85)"},
      {"a forged target", "kova.python\n[error]", "event=x", "event=x"},
      {"text at the bound is kept whole", room_target, std::string(room, 'a'), std::string(room, 'a')},
      {"a line past the bound is cut", room_target, huge, huge.substr(0, room - 22), huge.size() - (room - 22)},
      {"a cut splits no character", room_target, std::string(keep - 2, 'a') + accents,
       std::string(keep - 2, 'a') + "\xc3\xa9", 38},
      {"a cut splits no escape", room_target, std::string(keep - 2, 'a') + std::string(20, '\n'),
       std::string(keep - 2, 'a') + R"(\n)", 38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    write_line(Level::Warn, c.target, c.line);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& line = records[0].line;
    EXPECT_EQ(records[0].target.find('\n'), std::string::npos) << records[0].target;
    EXPECT_EQ(line.find_first_of(std::string_view("\n\r\0", 3)), std::string::npos);
    EXPECT_LE(line.size(), line_room(records[0].target));
    if (c.cut == 0) {
      EXPECT_EQ(line, c.expected);
    } else {
      const std::string mark = fmt::format("\xe2\x80\xa6({} bytes cut)", c.cut);
      EXPECT_EQ(line, c.expected + mark) << line.substr(line.size() > 80 ? line.size() - 80 : 0);
    }
  }
  {
    Capture capture;
    write_line(Level::Warn, "kova.python\n[error]", "event=x");
    EXPECT_EQ(capture.records().at(0).target, R"(kova.python\n[error])");
  }
  // The same through the key=value form, whose quoting escapes the value first.
  Capture capture;
  warn("kova.python", "unsupported_input_kind", {{"kind", huge}, {"after", "x"}});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), room);
  EXPECT_TRUE(lines[0].starts_with("event=unsupported_input_kind kind=secretaaa")) << lines[0].substr(0, 80);
  EXPECT_TRUE(lines[0].ends_with(" bytes cut)")) << lines[0].substr(lines[0].size() - 80);
}

TEST(LogFilter, LevelDecidesWhatIsKept) {
  Capture capture;
  set_level(Level::Warn);
  info("kova.test", "dropped");
  warn("kova.test", "kept");
  error("kova.other", "kept_too");
  set_level(Level::Off);
  error("kova.test", "silenced");
  set_level(Level::Info);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"event=kept", "event=kept_too"}));
  EXPECT_EQ(capture.lines("kova.other"), (std::vector<std::string>{"event=kept_too"}));
  EXPECT_EQ(capture.events("kept").size(), 1u);
}

TEST(LogFile, RecordsReachTheFileUnderTheirTarget) {
  auto dir = std::filesystem::temp_directory_path() / ("kova-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  configure({.level = Level::Debug, .file = dir / "kova-desktop", .console = Console::None});
  debug("kova.startup", "crypto_provider_already_installed");
  flush();
  std::ifstream in(dir / "kova-desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[kova.startup] event=crypto_provider_already_installed"), std::string::npos);
  // Hostile text in the file: one line each, none past the bound.
  warn("kova.python", "unsupported_image_mime", {{"mime", "image/x\n[2026-01-01T00:00:00.000000Z][error] FORGED"}});
  write_line(Level::Warn, "kova.python", "event=x kind=" + std::string(2u << 20, 'k') + "\nFORGED");
  flush();
  std::ifstream again(dir / "kova-desktop");
  std::vector<std::string> file_lines;
  for (std::string line; std::getline(again, line);) file_lines.push_back(line);
  ASSERT_EQ(file_lines.size(), 3u);
  for (const auto& line : file_lines) {
    EXPECT_LE(line.size(), max_record_bytes);
    EXPECT_FALSE(line.starts_with("FORGED"));
  }
  EXPECT_EQ(file_lines[2].size(), max_record_bytes) << file_lines[2].substr(0, 60);
  configure({.level = Level::Info, .console = Console::None});
  std::filesystem::remove_all(dir);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A full file is kept as "<file>.1" when the next begins, and only the one kept last is, and the
// new one begins with the start-up's records again (those before end_of_startup()): they are
// still there after any flood, and the two files stay within twice the cap.
TEST(LogFile, AFullFileIsKeptBesideTheNewOne) {
  auto dir = std::filesystem::temp_directory_path() / ("kova-log-kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  constexpr std::uint64_t cap = 4096;
  configure({.level = Level::Info, .file = dir / "kova-desktop", .max_file_bytes = cap, .console = Console::None});
  info("kova.startup", "application_ready");
  end_of_startup();
  // Past the cap once: the file with the start-up record is the kept one, and the new one begins
  // with that record, the flood's after it.
  for (int i = 0; i < 30; ++i) warn("kova.python", "flood", {{"n", std::string(100, 'f')}});
  flush();
  const std::string kept = file_text(dir / "kova-desktop.1");
  EXPECT_NE(kept.find("[kova.startup] event=application_ready"), std::string::npos) << kept;
  EXPECT_LE(kept.size(), cap);
  const std::string current = file_text(dir / "kova-desktop");
  const auto first_end = current.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NE(current.substr(0, first_end).find("[kova.startup] event=application_ready"), std::string::npos) << current;
  EXPECT_EQ(current.find("application_ready", first_end), std::string::npos) << current;
  // Past it many times over: one kept file, never more.
  for (int i = 0; i < 1000; ++i) warn("kova.python", "flood", {{"n", std::string(100, 'f')}});
  flush();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(entry.file_size(), cap) << entry.path();
  }
  EXPECT_EQ(files, 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "kova-desktop.1"));
  for (const auto* name : {"kova-desktop", "kova-desktop.1"}) {
    EXPECT_NE(file_text(dir / name).find("[kova.startup] event=application_ready"), std::string::npos) << name;
  }
  configure({.level = Level::Info, .console = Console::None});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova::log
