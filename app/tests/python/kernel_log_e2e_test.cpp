// End to end: texts a cell chooses for what the application drops (an image's type, an input's
// kind) neither forge a record, nor reach the log, nor make a line longer than a record may be.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kova/log/log.hpp"
#include "python_fixtures.hpp"

namespace kova::app::kernel_log_e2e {
namespace {

using namespace python_test;

constexpr std::string_view kSecret = "S3CR3T-4f9a";

TEST(PythonKernelLogE2E, HostileTextsOfACellLeaveNoForgedLineNoSecretAndNoLongLine) {
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", ""}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const std::string secret(kSecret);
  auto image = app.run("w1", "c1",
                       "kova.image(b'x', mime='image/x-" + secret +
                           "\\n[2026-01-01T00:00:00.000000Z][error][kova.bank] FORGED LINE')\n"
                           "print('image sent')");
  EXPECT_EQ(printed_text(image), "image sent\n");
  auto input = app.run("w1", "c2", "kova.input('k', kind='" + secret + "' + 'k' * (2 << 20))\nprint('input sent')");
  EXPECT_EQ(printed_text(input), "input sent\n");
  for (const auto& m : image) EXPECT_FALSE(kind_is(m, "image")) << json::to_string(m);
  for (const auto& m : input) EXPECT_FALSE(kind_is(m, "input")) << json::to_string(m);
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);

  const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
  ASSERT_NE(log.find("event=application_ready"), std::string::npos);
  // The drops are logged, by the texts' lengths.
  EXPECT_NE(log.find("event=unsupported_image_mime mime_bytes=" +
                     std::to_string(std::string_view("image/x-\n[2026-01-01T00:00:00.000000Z][error][kova.bank] FORGED LINE").size() +
                                    kSecret.size())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("event=unsupported_input_kind kind_bytes=" + std::to_string(kSecret.size() + (2u << 20))),
            std::string::npos)
      << log;
  for (const std::string& text : {log, app.kova->err()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find("FORGED"), std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), log::max_record_bytes) << line.substr(0, 200);
      EXPECT_FALSE(line.starts_with("[2026-01-01")) << line.substr(0, 200);
    }
  }
}

// A library's warning in Latin-1 on the kernel's stderr: what the kernel writes there later still
// goes through, and at debug level the line is logged with U+FFFD for its odd byte.
TEST(PythonKernelLogE2E, AStderrLineThatIsNotUtf8LeavesTheKernelsStderrOpen) {
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  EXPECT_EQ(printed_text(app.run("w1", "c1", "import os\nos.write(2, b'caf\\xe9 au lait\\n')\nprint('written')")),
            "written\n");
  EXPECT_EQ(printed_text(app.run("w1", "c2",
                                 "import os, time\n"
                                 "for i in range(3):\n"
                                 "    os.write(2, b'later %d\\n' % i)\n"
                                 "    time.sleep(0.1)\n"
                                 "print('still open')")),
            "still open\n");
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
  EXPECT_NE(log.find("kernel stderr: caf\uFFFD au lait"), std::string::npos) << log;
  EXPECT_NE(log.find("kernel stderr: later 2"), std::string::npos) << log;
}

}  // namespace
}  // namespace kova::app::kernel_log_e2e
