// The rule for the addresses from outside that the page shows as links and pictures.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "kova/domain/web_address.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/foreign_addresses.hpp"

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
      {"http://news.example", "http://news.example/"},
      {"HTTPS://News.Example/A", "https://news.example/A"},
      {"hTtP://news.example/", "http://news.example/"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://[::1]:80/x", "http://[::1]/x"},
      {"http://news.example:/x", "http://news.example/x"},
      {"https://news.example?q", "https://news.example/?q"},
      {"https://news.example/a b.jpg", "https://news.example/a%20b.jpg"},
      // Spaces and control characters around it are what a browser ignores.
      {"  https://news.example/a", "https://news.example/a"},
      {"\t\r\n https://news.example/a \n", "https://news.example/a"},
      {"\x01\x1f\x7fhttps://news.example/a", "https://news.example/a"},
      // Non-ASCII: a host name or a path in UTF-8 is a web address (its bytes escaped); other schemes are not.
      {"https://b\xc3\xb6rse.example/\xc3\xa4", "https://xn--brse-5qa.example/%C3%A4"},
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
      {"http://news.example:99999/x", std::nullopt},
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

// The host and the port as the URL standard's host parser reads them, and the stricter rule that
// a resolver must be able to name the host.
TEST(DomainWebAddress, ReadsTheHostAndThePort) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      // Ports: 0 to 65535, leading zeros as the standard reads them, the scheme's own left out.
      {"http://host.example:80/x", "http://host.example/x"},
      {"https://host.example:443/x", "https://host.example/x"},
      {"http://host.example:8080/x", "http://host.example:8080/x"},
      {"http://host.example:0/x", "http://host.example:0/x"},
      {"http://host.example:65535/x", "http://host.example:65535/x"},
      {"http://host.example:000000080/x", "http://host.example/x"},
      {"http://host.example:65536/x", std::nullopt},
      {"http://host.example:99999/x", std::nullopt},
      {"http://host.example:4294967377/x", std::nullopt},
      {"http://[::1]:99999/x", std::nullopt},
      {"http://[::1]:65536/x", std::nullopt},
      {"http://host.example:-1/x", std::nullopt},
      {"http://host.example:8o/x", std::nullopt},
      // Controls and bidirectional controls, raw, anywhere; as text that is not UTF-8 too.
      {"http://host\xc2\x85.example/x", std::nullopt},
      {"http://host.example/a\xc2\x85\x62", std::nullopt},
      {"http://host.example/?q=\xc2\x80", std::nullopt},
      {"http://host.example/#\xc2\x9f", std::nullopt},
      {"http://host.example/a\x85", std::nullopt},
      {"https://host.example/\xe2\x80\xaegpj.exe", std::nullopt},
      {"https://\xe2\x80\xaahost.example/", std::nullopt},
      {"https://host.example/\xe2\x81\xa6x\xe2\x81\xa9", std::nullopt},
      {"https://host.example/a\x7f" "b", std::nullopt},
      // A neighbour of those that is no control stays.
      {"https://host.example/\xc2\xa0\xe2\x80\xa9", "https://host.example/%C2%A0%E2%80%A9"},
      // Hosts no resolver can name, even where the standard lets them through.
      {"https://<script>/x", std::nullopt},
      {"https://a\"onmouseover=alert(1)\"/x", std::nullopt},
      {"https://a'b.example/", std::nullopt},
      {"https://a b.example/", std::nullopt},
      {"https://a_b.example/", std::nullopt},
      {"https://a..example/", std::nullopt},
      {"https://.example/", std::nullopt},
      {"https://./", std::nullopt},
      {"https://a%20b.example/", std::nullopt},
      {"https://a%zzb.example/", std::nullopt},
      {"https://a%00b.example/", std::nullopt},
      {"https://" + std::string(64, 'a') + ".example/", std::nullopt},
      {"https://" + std::string(63, 'a') + ".example/", "https://" + std::string(63, 'a') + ".example/"},
      {"https://host.example./x", "https://host.example./x"},
      {"https://-lead.example/", "https://-lead.example/"},
      // IPv4 in the number forms a browser reads, handed on dotted; the forms it refuses.
      {"http://127.0.0.1/x", "http://127.0.0.1/x"},
      {"http://0x7f.1/x", "http://127.0.0.1/x"},
      {"http://2130706433/x", "http://127.0.0.1/x"},
      {"http://0177.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://1.2.3.08/", std::nullopt},
      {"http://4294967296/", std::nullopt},
      {"http://host.09/", std::nullopt},
      {"http://host.0x/", std::nullopt},
      // IPv6 in brackets that parses, handed on compressed.
      {"http://[::1]/x", "http://[::1]/x"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[0:0::1]/", "http://[::1]/"},
      {"http://[2001:DB8::1]/", "http://[2001:db8::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[::1.2.3.]/", std::nullopt},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[host.example]/", std::nullopt},
      {"http://[::1]]/", std::nullopt},
      // Names in other scripts by their IDNA form; an "xn--" label must decode and map back.
      {"https://B\xc3\x96RSE.example/a", "https://xn--brse-5qa.example/a"},
      {"https://xn--brse-5qa.example/a", "https://xn--brse-5qa.example/a"},
      {"https://XN--BRSE-5QA.example/a", "https://xn--brse-5qa.example/a"},
      {"https://\xe6\x97\xa5\xe6\x9c\xac\xe3\x80\x82" "example/", "https://xn--wgv71a.example/"},
      {"https://xn--/", std::nullopt},
      {"https://xn--a.example/", std::nullopt},
      {"https://xn--zz-\xc3\xbf.example/", std::nullopt},
      {"https://\xef\xb7\x90zyx.example/", std::nullopt},
      {"https://\xc2\xad/", std::nullopt},
      // Mapped as IDNA maps it: a Roman numeral to letters, a mapping that holds a space refused.
      {"https://\xe2\x85\xab.example/", "https://xii.example/"},
      {"https://\xef\xb7\xba.example/", std::nullopt},
      // Escapes in the path are the path's own.
      {"https://host.example/a%20b/%E2%82%AC?q=%26", "https://host.example/a%20b/%E2%82%AC?q=%26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(web_address(c.input), c.kept);
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A link resolved against its page, written as a URL is.
TEST(DomainWebAddress, WritesAResolvedLinkAsAUrlIs) {
  struct Case {
    std::string_view address, written;
  };
  const Case cases[] = {
      {"https://host.example/a b", "https://host.example/a%20b"},
      {"https://host.example/\"<>`{}'?q=\" <>'`{}#f \"<>`{}'",
       "https://host.example/%22%3C%3E%60%7B%7D'?q=%22%20%3C%3E%27`{}#f%20%22%3C%3E%60{}'"},
      {"HTTP://host.example/a\\b?c\\d", "HTTP://host.example/a/b?c\\d"},
      {"https://host.example/%20kept%2F?a=%27", "https://host.example/%20kept%2F?a=%27"},
      {"https://host.example/\xc3\xa4", "https://host.example/\xc3\xa4"},
      // A control stays, for the rule to refuse the address; the host is the rule's to read.
      {"https://host.example/a\x01" "b", "https://host.example/a\x01" "b"},
      {"https://a b.example/x y", "https://a b.example/x%20y"},
      {"https://host.example", "https://host.example"},
      {"javascript:alert(1) x", "javascript:alert(1) x"},
      {"mailto:a b@host.example", "mailto:a b@host.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(kova::domain::written_as_url(c.address), c.written);
  }
  EXPECT_EQ(web_address(kova::domain::written_as_url("https://host.example/a\x01" "b")), std::nullopt);
  EXPECT_EQ(web_address(kova::domain::written_as_url("https://a b.example/x y")), std::nullopt);
}

// What the rule keeps, written as the URL standard writes it; what it refuses stays refused.
TEST(DomainWebAddress, WritesWhatItKeepsAsTheUrlStandardDoes) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> written;
  };
  const Case cases[] = {
      // Hosts in letter case; ports with leading zeros or the scheme's own (escaped hosts below).
      {"HTTPS://News.Example:443", "https://news.example/"},
      {"http://news.example:/x", "http://news.example/x"},
      {"http://host.example:000/x", "http://host.example:0/x"},
      {"https://[0:0::1]:080/x", "https://[::1]:80/x"},
      {"http://[2001:DB8::1]/", "http://[2001:db8::1]/"},
      {"http://0x7f.1/x", "http://127.0.0.1/x"},
      // The path: a backslash is a slash, dot segments resolved (escaped ones too), never above the root.
      {"https://host.example", "https://host.example/"},
      {"https://host.example?q#f", "https://host.example/?q#f"},
      {"https://host.example\\a\\b", "https://host.example/a/b"},
      {"https://host.example/a/./b/../c", "https://host.example/a/c"},
      {"https://host.example/a/%2e/b/%2E%2e/c/.%2e", "https://host.example/a/"},
      {"https://host.example/../../x", "https://host.example/x"},
      {"https://host.example/a/..", "https://host.example/"},
      {"https://host.example/a/.../b", "https://host.example/a/.../b"},
      // Each part's own set, text past ASCII as its bytes; escapes kept as they are.
      {"https://host.example/a b\"<>`{}^?q= \"<>'`{}\\#f \"<>`{}'",
       "https://host.example/a%20b%22%3C%3E%60%7B%7D%5E?q=%20%22%3C%3E%27`{}\\#f%20%22%3C%3E%60{}'"},
      {"https://host.example/\xc3\xa4?\xc3\xa4#\xc3\xa4", "https://host.example/%C3%A4?%C3%A4#%C3%A4"},
      {"https://host.example/%zz%41?%20", "https://host.example/%zz%41?%20"},
      {"https://host.example/a#b#c?d", "https://host.example/a#b#c?d"},
      // Refused as the rule refuses it.
      {"https://host.example:65536/", std::nullopt},
      {"https://user@host.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://host.example/\xc2\x85", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto written = kova::domain::web_address(c.input);
    EXPECT_EQ(written, c.written ? std::optional<std::string>(*c.written) : std::nullopt);
    EXPECT_EQ(written.has_value(), kova::domain::is_web_address(c.input));
    if (!written) continue;
    // Kept by the rule and written the same again.
    EXPECT_EQ(web_address(*written), *written);
  }
  for (const auto& a : kova::testkit::kEscapedWebAddresses) {
    SCOPED_TRACE(a.written);
    EXPECT_EQ(web_address(a.written), a.serialised);
    EXPECT_EQ(web_address(a.serialised), a.serialised);
  }
}

// The URL standard's own table of inputs of http and https (fixtures/url-tests).
struct UrlCase {
  std::string input;
  bool failure = false;
  std::string hostname, port, username, password, protocol, href;
};

std::vector<UrlCase> url_test_data() {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/url-tests/http_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = kova::json::parse(text.str());
  std::vector<UrlCase> cases;
  if (!parsed || !parsed->is_array()) return cases;
  auto field = [](const kova::json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
  };
  for (const auto& v : parsed->as_array()) {
    if (!v.is_object()) continue;
    const auto* failure = v.find("failure");
    cases.push_back({field(v, "input"), failure != nullptr && failure->is_bool() && failure->as_bool(),
                     field(v, "hostname"), field(v, "port"), field(v, "username"), field(v, "password"),
                     field(v, "protocol"), field(v, "href")});
  }
  return cases;
}

// An input that names its scheme, http or https, whatever its base: what the standard reads
// without the base, after its leading blanks and controls.
bool is_absolute_http(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  return lower_ascii(input.substr(0, 5)) == "http:" || lower_ascii(input.substr(0, 6)) == "https:";
}

TEST(DomainWebAddress, RefusesEveryHttpAddressTheUrlStandardRefuses) {
  const auto cases = url_test_data();
  ASSERT_EQ(cases.size(), 389U);
  std::size_t refused = 0;
  for (const auto& c : cases) {
    if (!c.failure || !is_absolute_http(c.input)) continue;
    SCOPED_TRACE(c.input);
    EXPECT_EQ(web_address(c.input), std::nullopt);
    EXPECT_EQ(kova::domain::web_address(c.input), std::nullopt);
    ++refused;
  }
  EXPECT_EQ(refused, 198U);
}

// Every input the standard parses to a host a resolver can name, written with its two slashes
// and without a user name or a character the rule refuses, is kept with the standard's host and
// port. The standard passes an ASCII "xn--" label whose punycode is no valid name through as
// written; here it is refused (a label that does not decode to itself is a disguise).
TEST(DomainWebAddress, KeepsWhatTheUrlStandardReadsAsANamedHost) {
  const std::set<std::string> refused_on_purpose = {
      "http://a.b.c.xn--pokxncvks",  "http://10.0.0.xn--pokxncvks", "http://a.b.c.XN--pokxncvks",
      "http://a.b.c.Xn--pokxncvks",  "http://10.0.0.XN--pokxncvks", "http://10.0.0.xN--pokxncvks",
      "https://xn--/",
  };
  const auto is_named_host = [](std::string_view h) {
    if (h.starts_with('[')) return h.ends_with(']');
    if (h.empty() || h.size() > 253 || h.starts_with('.') || h.find("..") != std::string_view::npos) return false;
    for (char c : h)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
  };
  const auto is_plain_text = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto u = static_cast<unsigned char>(s[i]);
      if (u < 0x20 || u == 0x7f) return false;
      // U+0080-U+009F and the bidirectional controls are the rule's own refusals.
      if (u == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
      if (u == 0xe2 && i + 2 < s.size() && (s.substr(i + 1, 2) >= "\x80\xaa" && s.substr(i + 1, 2) <= "\x80\xae"))
        return false;
      if (u == 0xe2 && i + 2 < s.size() && (s.substr(i + 1, 2) >= "\x81\xa6" && s.substr(i + 1, 2) <= "\x81\xa9"))
        return false;
    }
    return true;
  };
  std::size_t kept = 0;
  for (const auto& c : url_test_data()) {
    if (c.failure || !is_absolute_http(c.input)) continue;
    const std::string_view trimmed = [&] {
      std::string_view t = c.input;
      while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
      while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
      return t;
    }();
    const std::size_t slashes = trimmed.find(':') + 1;
    if (trimmed.substr(slashes, 2) != "//" || trimmed.substr(slashes + 2, 1) == "/" ||
        trimmed.substr(slashes + 2, 1) == "\\" || !c.username.empty() || !c.password.empty() ||
        trimmed.substr(0, trimmed.find_first_of("/?#\\", slashes + 2)).find('@') != std::string_view::npos ||
        !is_named_host(c.hostname) || !is_plain_text(trimmed))
      continue;
    SCOPED_TRACE(c.input);
    const auto address = web_address(c.input);
    if (refused_on_purpose.contains(c.input)) {
      EXPECT_EQ(address, std::nullopt);
      continue;
    }
    EXPECT_TRUE(address.has_value());
    if (!address) continue;
    // The host and the port of what is kept.
    auto [host, port] = kova::testkit::host_and_port(*address);
    EXPECT_EQ(lower_ascii(host), c.hostname);
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    const bool default_port = port.empty() || (c.protocol == "http:" && port == "80") ||
                              (c.protocol == "https:" && port == "443");
    EXPECT_EQ(default_port ? std::string() : std::string(port), c.port);
    // Written as the standard writes it, whichever form it was kept in.
    EXPECT_EQ(kova::domain::web_address(c.input), c.href);
    EXPECT_EQ(kova::domain::web_address(*address), c.href);
    ++kept;
  }
  EXPECT_GT(kept, 100U);
}

}  // namespace
