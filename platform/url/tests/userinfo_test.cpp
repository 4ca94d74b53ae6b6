// A name and password in an address: read as widely as any reader of the address would, held to
// the URL standard's own table of inputs.
#include "kova/url/userinfo.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/parse.hpp"
#include "kova/testkit/userinfo_spellings.hpp"

using namespace kova;

namespace {

// Holds url::carries_userinfo, url::without_userinfo and url::holds_at_sign to three sets of
// inputs: a JSON table of addresses with their bases, a hand-written list of exact rewrites, and
// generated spellings with a planted name and password. The first test loads the table and puts
// each entry through detection, rewriting and detection again, so the functions are checked
// against one another as well as against the table. The second pins the exact output, and the
// third only demands that the planted text is gone.
struct UserinfoCase {
  std::string input;
  std::string base;
  bool userinfo = false;
};

// A fixture that cannot be opened or parsed gives an empty list, not an error; the caller's size
// check turns that into a failure. Each entry needs all three keys, and a base that is not a
// string, such as null, becomes an empty string.
std::vector<UserinfoCase> userinfo_cases() {
  std::ifstream in(KOVA_TEST_DIR "/fixtures/userinfo_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<UserinfoCase> cases;
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_array()) return cases;
  for (const auto& v : parsed->as_array()) {
    const auto* base = v.find("base");
    cases.push_back({v.find("input")->as_string(), base->is_string() ? base->as_string() : std::string(),
                     v.find("userinfo")->as_bool()});
  }
  return cases;
}

TEST(UrlUserinfo, EveryAddressTheUrlStandardGivesANameOrPasswordCarriesOneAndNoPlainAddressDoes) {
  const auto cases = userinfo_cases();
  // An ASSERT, so that a short or empty table stops here and cannot pass by looping over nothing.
  ASSERT_EQ(cases.size(), 478u);
  std::size_t carrying = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " against " + c.base);
    // An entry marked false with a literal at sign in its input or base meets neither expectation:
    // detection may be wider than the table there.
    if (c.userinfo) {
      ++carrying;
      EXPECT_TRUE(url::carries_userinfo(c.input, c.base));
    } else if (c.input.find('@') == std::string::npos && c.base.find('@') == std::string::npos) {
      EXPECT_FALSE(url::carries_userinfo(c.input, c.base));
    }
    // Written for a log, an address keeps nothing a reader could take for a name.
    const std::string written = url::without_userinfo(c.input);
    // Asked without a base, since the written form must be free of a name on its own.
    EXPECT_FALSE(url::carries_userinfo(written));
    if (!url::holds_at_sign(c.input)) {
      EXPECT_EQ(written, c.input);
    }
  }
  // Catches a flag that is misread as false, which would quietly skip the positive checks.
  EXPECT_EQ(carrying, 34u);
}

TEST(UrlUserinfo, WrittenWithoutItsUserInfoAnAddressKeepsItsHostAndPath) {
  const struct {
    std::string_view address, written;
  } cases[] = {
      {"https://a:b@host.example:8443/p?q#f", "https://host.example:8443/p?q#f"},
      {"http:a:b@host.example/feed", "http:host.example/feed"},
      {"http:\\\\a:b@host.example\\feed", "http:\\\\host.example\\feed"},
      {"//a@b@host.example/x", "//host.example/x"},
      {"https://host.example/a@b", "https://host.example/a@b"},
      {"/path@x", "/path@x"},
      // Whether or not it parses, and whatever spelling its at sign takes.
      {"http://a:b@host.example:99999/feed", "http://host.example:99999/feed"},
      {"http://a:b@ho st/feed", "http://ho st/feed"},
      {"http://a:b\xEF\xBC\xA0host.example/feed", "http://host.example/feed"},
      {"http://a\xEF\xB9\xABhost.example/feed", "http://host.example/feed"},
      {"http://a:b%40host.example/feed", "http://host.example/feed"},
      {"http://a:b%ef%bc%a0host.example/feed", "http://host.example/feed"},
      {"http://a:b%4\t0host.example/feed", "http://host.example/feed"},
      {"http://ho%40st/", "http://st/"},
      {"http://a%40b@host.example/", "http://host.example/"},
      {"a:b%40host.example", "host.example"},
      {"gopher:a:b@host.example/x", "host.example/x"},
      {"gopher://a:b@host.example/x", "gopher://host.example/x"},
      {"http:///x/feed", "http:///x/feed"},
      {"https://host.example/%40x", "https://host.example/%40x"},
      {"mailto%40", "mailto%40"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::without_userinfo(c.address), c.written) << c.address;
}

TEST(UrlUserinfo, NoMalformedOrCarryingAddressIsWrittenWithItsNameOrPassword) {
  auto spellings = testkit::userinfo_spellings("127.0.0.2:8080", "/feed");
  for (auto& s : testkit::malformed_userinfo_spellings("127.0.0.2:8080", "/feed")) spellings.push_back(std::move(s));
  for (const auto& address : spellings) {
    const std::string written = url::without_userinfo(address);
    // A search of the whole output needs no expected text for each spelling, and also catches a
    // name that was moved and not removed.
    EXPECT_EQ(written.find(testkit::kPlantedNameTail), std::string::npos) << address << " as " << written;
    EXPECT_EQ(written.find(testkit::kPlantedPasswordTail), std::string::npos) << address << " as " << written;
  }
  // An at sign in any spelling and case; a percent sign alone is none.
  EXPECT_TRUE(url::holds_at_sign("a\xEF\xBC\xA0" "b"));
  EXPECT_TRUE(url::holds_at_sign("a%Ef%bC%A0b"));
  EXPECT_FALSE(url::holds_at_sign("host.example:8080"));
  // An escape cut off after one digit encodes nothing.
  EXPECT_FALSE(url::holds_at_sign("%4"));
  // The tab inside the escape is skipped, as URL parsers strip tabs before they read an address.
  EXPECT_TRUE(url::holds_at_sign("a%4\t0b"));
}

}  // namespace
