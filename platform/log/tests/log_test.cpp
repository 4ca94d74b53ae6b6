#include "kova/log/log.hpp"

#include <fstream>
#include <unistd.h>
#include <sstream>

#include <gtest/gtest.h>

namespace kova::log {
namespace {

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_line("e", {{"k", c.value}}), c.expected);
  }
  EXPECT_EQ(format_line("provider_operation_failed", {{"operation", "quote"}, {"attempt", 3}, {"ok", false}}),
            "event=provider_operation_failed operation=quote attempt=3 ok=false");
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
  configure({.level = Level::Info, .console = Console::None});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova::log
