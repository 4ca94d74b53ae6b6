// Headless lines: a line over the limit is skipped to its end without being held, and the lines
// after it are read as usual.
#include "headless/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kova::shell {
namespace {

// Feeds the text through a pipe from a thread, as a client writing to standard input does.
std::vector<LineReader::Line> read_all(const std::string& text, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + sent, text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<LineReader::Line> lines;
  LineReader reader(fds[0], limit);
  while (auto line = reader.next()) lines.push_back(std::move(*line));
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReader, LongLinesAreSkippedAndCountedTheRestIsRead) {
  const std::string huge(3 * 1024 * 1024 + 17, 'x');  // many reads' worth, far over the limit
  const std::string text = "{\"id\":1}\n" + huge + "\n\n" + std::string(1000, 'y') + "\n" + std::string(1001, 'z') +
                           "\n{\"id\":2}";
  auto lines = read_all(text, 1000);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, "{\"id\":1}");
  EXPECT_EQ(lines[1].skipped_bytes, huge.size());
  EXPECT_TRUE(lines[1].text.empty());
  EXPECT_EQ(lines[2].text, "");
  EXPECT_EQ(lines[3].text, std::string(1000, 'y'));  // exactly the limit is taken
  EXPECT_EQ(lines[3].skipped_bytes, 0u);
  EXPECT_EQ(lines[4].skipped_bytes, 1001u);
  EXPECT_EQ(lines[5].text, "{\"id\":2}");  // the last line needs no line feed
}

TEST(LineReader, OverLongLastLineAndEmptyInput) {
  EXPECT_TRUE(read_all("", 10).empty());
  auto lines = read_all("ok\n" + std::string(200000, 'a'), 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "ok");
  EXPECT_EQ(lines[1].skipped_bytes, 200000u);
}

}  // namespace
}  // namespace kova::shell
