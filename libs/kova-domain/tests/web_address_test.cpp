// The rule for the addresses from outside that the page shows as links and pictures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kova/domain/web_address.hpp"

namespace {

using kova::domain::web_address;

TEST(DomainWebAddress, KeepsOnlyAbsoluteHttpAndHttpsAddresses) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"https://news.example/a?b=1#c", "https://news.example/a?b=1#c"},
      {"http://news.example", "http://news.example"},
      {"HTTPS://News.Example/A", "HTTPS://News.Example/A"},
      {"hTtP://news.example/", "hTtP://news.example/"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"http://news.example:/x", "http://news.example:/x"},
      {"https://news.example?q", "https://news.example?q"},
      {"https://news.example/a b.jpg", "https://news.example/a b.jpg"},
      // Spaces and control characters around it are what a browser ignores.
      {"  https://news.example/a", "https://news.example/a"},
      {"\t\r\n https://news.example/a \n", "https://news.example/a"},
      {"\x01\x1f\x7fhttps://news.example/a", "https://news.example/a"},
      // Non-ASCII: a host name or a path in UTF-8 is a web address; other schemes are not.
      {"https://b\xc3\xb6rse.example/\xc3\xa4", "https://b\xc3\xb6rse.example/\xc3\xa4"},
      {"https://news.example/\xff", std::nullopt},
      {"\xef\xbd\x88ttps://news.example/", std::nullopt},  // a full-width letter
      {"j\xd0\xb0vascript:alert(1)", std::nullopt},
      // Other schemes in any case, as the feed's entities give them once decoded.
      {"javascript:alert(document.domain)", std::nullopt},
      {" javascript:alert(1)", std::nullopt},
      {"JavaScript:alert(1)", std::nullopt},
      {"\x01javascript:alert(1)", std::nullopt},
      {"java\tscript:alert(1)", std::nullopt},
      {"java\nscript:alert(1)", std::nullopt},
      {"data:text/html,<script>alert(1)</script>", std::nullopt},
      {"DATA:image/png;base64,AAAA", std::nullopt},
      {"vbscript:msgbox(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://files.example/a", std::nullopt},
      {"blob:https://news.example/1", std::nullopt},
      {"httpx://news.example/", std::nullopt},
      {"https+x://news.example/", std::nullopt},
      // References that were not resolved, and malformed heads.
      {"/a/b", std::nullopt},
      {"a/b", std::nullopt},
      {"//news.example/a", std::nullopt},
      {"?q=1", std::nullopt},
      {"#top", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http:foo", std::nullopt},
      {"http:/news.example/a", std::nullopt},
      {"https:\\\\news.example\\", std::nullopt},
      {"http://", std::nullopt},
      {"http:///etc/passwd", std::nullopt},
      {"https://?q", std::nullopt},
      {"https://#x", std::nullopt},
      {"https://:443/", std::nullopt},
      {"http://[]/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://news.example:80x/", std::nullopt},
      {"http://news.example:123456/", std::nullopt},
      {"http://news example/", std::nullopt},
      {"http://news.example\t/a", std::nullopt},
      {"https://news.example/a\nb", std::nullopt},
      {"https://news.example/\0a"s, std::nullopt},
      // A user name or password before the host.
      {"https://user:secret@news.example/", std::nullopt},
      {"https://bank.example@elsewhere.example/", std::nullopt},
      {"https://@news.example/", std::nullopt},
      {"https://news.example/@handle", "https://news.example/@handle"},
      {"https://news.example/a?u=x@y", "https://news.example/a?u=x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(web_address(c.input), c.kept);
    EXPECT_EQ(kova::domain::is_web_address(c.input), c.kept.has_value());
    EXPECT_EQ(kova::domain::web_address_or_empty(c.input), c.kept.value_or(""));
  }
  EXPECT_EQ(kova::domain::web_address_or_null(std::nullopt), std::nullopt);
  EXPECT_EQ(kova::domain::web_address_or_null(std::string("vbscript:msgbox(1)")), std::nullopt);
  EXPECT_EQ(kova::domain::web_address_or_null(std::string(" http://a.example/")), "http://a.example/");
}

}  // namespace
