// End to end: open_external_url hands the desktop's handler only web addresses, as the rule of
// every address the page is given reads them, in their serialised form, and writes back no name
// or password an address carries. A stand-in xdg-open on the PATH writes down each address it is
// given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "test_support.hpp"

namespace kova::app::open_external_url_e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A stand-in xdg-open in `dir`/bin that writes each address it is given into `dir`/opened.txt,
// and the PATH that finds it first.
struct StandInBrowser {
  fs::path opened;
  std::string path;
};
StandInBrowser stand_in_browser(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  StandInBrowser out{dir / "opened.txt", bin.string() + ":/usr/bin:/bin"};
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out.opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  return out;
}

TEST(OpenExternalUrlEndToEnd, OnlyWebAddressesReachTheBrowser) {
  test_support::TempDir dir;
  const auto browser = stand_in_browser(dir.path());
  const fs::path& opened = browser.opened;
  test_support::HeadlessApp kova({.env = {{"PATH", browser.path}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  const auto open = [&](const std::string& url) {
    return kova.call("open_external_url", R"({"url":)" + testkit::json_quoted(url) + "}");
  };

  for (const auto& a : testkit::every_refused_address()) {
    SCOPED_TRACE(a.read);
    const auto answer = open(std::string(a.read));
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("code")->as_string(), "external_link_refused");
    const std::string message = answer.result.find("message")->as_string();
    EXPECT_TRUE(message == "That is not a web address." ||
                message == "That address carries a name or password, and is not opened." ||
                message.starts_with("Only web addresses are opened, and that one is "))
        << message;
  }
  // An address of the web's schemes that is still none is named as none.
  for (const auto& a : testkit::kMalformedWebAddresses) {
    SCOPED_TRACE(a.read);
    EXPECT_EQ(json::to_string(open(std::string(a.read)).result),
              test_support::command_error_text("external_link_refused", "That is not a web address.", false));
  }

  const std::pair<std::string, std::string> ordinary[] = {
      {" HTTPS://Example.COM/Path?q=1", "https://example.com/Path?q=1"},
      {"http://example.com:80/a b", "http://example.com/a%20b"},
      {"https://example.com:443/p", "https://example.com/p"},
      {"http://example.com:8080/p", "http://example.com:8080/p"},
      {"http://127.0.0.1:8080/v4", "http://127.0.0.1:8080/v4"},
      {"http://[::1]/v6", "http://[::1]/v6"},
      {"https://b\xc3\xb6rse.example/idn", "https://xn--brse-5qa.example/idn"},
      {"https://example.com/%E2%82%AC", "https://example.com/%E2%82%AC"},
  };
  std::vector<std::pair<std::string, std::string>> opening(std::begin(ordinary), std::end(ordinary));
  // Hosts in escapes and ports with leading zeros, as the page may be handed them.
  for (const auto& a : testkit::kEscapedWebAddresses) opening.emplace_back(a.written, a.serialised);
  std::vector<std::string> wanted;
  for (const auto& [given, handed] : opening) {
    SCOPED_TRACE(given);
    const auto answer = open(given);
    ASSERT_TRUE(answer.ok) << answer.line;
    wanted.push_back(handed);
  }
  ASSERT_TRUE(testkit::wait_until([&] { return lines_of(opened).size() >= wanted.size(); }, std::chrono::seconds(20)));
  auto handed = lines_of(opened);
  std::sort(handed.begin(), handed.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(handed, wanted);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}


// Every file below `top` and its text, lower-cased.
std::string every_file_lowered(const fs::path& top) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// An address carrying a name or password, in every spelling a reader could take it from, is
// refused as carrying them: the name and password are in no answer, no log line (at the debug
// level) and no file, and no browser is started.
TEST(OpenExternalUrlEndToEnd, AnAddressWithANameOrPasswordIsRefusedWithoutThem) {
  test_support::TempDir dir;
  const auto browser = stand_in_browser(dir.path());
  fs::create_directories(dir.path() / "run");
  test_support::HeadlessApp kova({.env = {{"PATH", browser.path}}, .folder = dir.path() / "run"});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  const char* spellings[] = {
      "https://qzname:qzpass@example.com/",
      "http://qzname:qzpass@example.com/page",
      "https://qzname@example.com/",
      "https://qzname:@example.com/",
      "https://:qzpass@example.com/",
      "HTTPS://QZNAME:QZPASS@EXAMPLE.COM/",
      "qzname:qzpass@example.com/page",
      "qzname:qzpass@example.com",
      "qzname:qzpass@[::1]/x",
      "https:qzname:qzpass@example.com/",
      "https:/qzname:qzpass@example.com/",
      "https:\\\\qzname:qzpass@example.com/",
      "https:///qzname:qzpass@example.com/",
      " \thttps://qzname:qzpass@example.com/ ",
      "https://qzn\tame:qzp\nass@example.com/",
      "https://qzname%40qzpass@example.com/",
      "https://qzname:qzpass%40example.com/",
      "https://qzname:qzpass\xEF\xBC\xA0" "example.com/",  // the fullwidth at sign
      "https://qzname:qzpass\xEF\xB9\xAB" "example.com/",  // the small at sign
      "https://qzname:qzpass%EF%BC%A0example.com/",
      "https://qzname:qz@pass@example.com/",
      "https://qzname:qzpass@@example.com/",
      "https://qzname:qzpass@example.com:8443/x",
      "https://qzname:qzpass@127.0.0.1/",
      "https://qzname.example@example.com/",
      "ftp://qzname:qzpass@example.com/",
      "wss://qzname:qzpass@example.com/",
      "https://qzname:qzpass@example.com\\x",
  };
  for (const char* spelling : spellings) {
    SCOPED_TRACE(spelling);
    const auto answer = kova.call("open_external_url", R"({"url":)" + testkit::json_quoted(spelling) + "}");
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(json::to_string(answer.result),
              test_support::command_error_text("external_link_refused",
                                               "That address carries a name or password, and is not opened.", false));
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  std::string written = kova.err() + every_file_lowered(dir.path() / "run");
  for (char& c : written) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* secret : {"qzname", "qzpass", "qzn", "qzp"}) EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(fs::exists(browser.opened));
}

}  // namespace
}  // namespace kova::app::open_external_url_e2e
