// The cookies a page fetch keeps for itself: given back only to the hosts and paths they belong
// to, never wider than the host's registrable domain, removed by an expiry in the past.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fetch_cookies.hpp"

namespace kova::provider::news {
namespace {

// Drives the cookie store through its two calls: `take`, given an answer's address and its
// Set-Cookie lines, and `header_for`, given a later request's address, which yields the Cookie
// header or nothing. The table test sends one cookie through a store of its own per row; the two
// tests after it put several cookies into one store, so there the order of the calls matters and
// shows in the order of the header. Addresses are plain strings here: no request is made.
struct Case {
  const char* why;
  std::string from;        // the answer's address
  std::string set_cookie;  // its Set-Cookie
  std::string to;          // a later request's address
  // The whole Cookie header expected, or nullopt where no header may be sent at all; the
  // comparison tells that apart from an empty header.
  std::optional<std::string> sent;
};

// Without a Path the cookie belongs to the directory of the answer's address: set at /a/b/c it
// covers /a/b, so /a/b/d is sent it and /a/x is not. Where both ages are given, Max-Age decides:
// 60 keeps a cookie whose Expires lies in 1970, and 0 drops one that would last until 2100.
TEST(FetchCookies, EachCookieGoesBackOnlyWhereItBelongs) {
  const std::vector<Case> cases = {
      {"host only, same host", "https://www.paper.example/a", "s=1", "https://www.paper.example/b", "s=1"},
      {"host only, other host", "https://www.paper.example/a", "s=1", "https://consent.paper.example/", std::nullopt},
      {"host only, a subdomain", "https://paper.example/a", "s=1", "https://www.paper.example/a", std::nullopt},
      {"its domain, a sibling", "https://www.paper.example/a", "s=1; Domain=.paper.example",
       "https://consent.paper.example/x", "s=1"},
      {"wider than the registrable domain", "https://www.paper.example/a", "s=1; Domain=example",
       "https://www.paper.example/a", std::nullopt},
      {"a domain the host is not in", "https://www.paper.example/a", "s=1; Domain=evil.example",
       "https://evil.example/", std::nullopt},
      {"a public suffix of others' sites", "https://alice.github.io/a", "s=1; Domain=github.io",
       "https://bob.github.io/", std::nullopt},
      {"a known suffix, asked by its www host", "https://www.co.uk/a", "s=1; Domain=co.uk", "https://bbc.co.uk/",
       std::nullopt},
      {"a public suffix that is the host: its own", "https://github.io/a", "s=1; Domain=github.io",
       "https://github.io/b", "s=1"},
      {"a public suffix that is the host: not its subdomains'", "https://github.io/a", "s=1; Domain=github.io",
       "https://bob.github.io/", std::nullopt},
      {"a suffix that is no label", "https://www.paper.example/a", "s=1; Domain=paper.example",
       "https://wpaper.example/", std::nullopt},
      {"path prefix", "https://p.example/", "s=1; Path=/news", "https://p.example/news/today", "s=1"},
      {"path itself", "https://p.example/", "s=1; Path=/news", "https://p.example/news?x=1", "s=1"},
      {"path that only begins alike", "https://p.example/", "s=1; Path=/news", "https://p.example/newsletter",
       std::nullopt},
      {"default path", "https://p.example/a/b/c", "s=1", "https://p.example/a/b/d", "s=1"},
      {"outside the default path", "https://p.example/a/b/c", "s=1", "https://p.example/a/x", std::nullopt},
      {"secure, over https", "https://p.example/", "s=1; Secure", "https://p.example/", "s=1"},
      {"secure, over http", "https://p.example/", "s=1; Secure", "http://p.example/", std::nullopt},
      {"secure, set over http", "http://p.example/", "s=1; Secure", "https://p.example/", std::nullopt},
      {"no value", "https://p.example/", "nothing", "https://p.example/", std::nullopt},
      {"an address with a port", "http://127.0.0.2:8080/a", "s=1", "http://127.0.0.2:9090/b", "s=1"},
      {"an address's own domain", "http://127.0.0.2/a", "s=1; Domain=127.0.0.2", "http://127.0.0.2/b", "s=1"},
      {"expired at once", "https://p.example/", "s=1; Max-Age=0", "https://p.example/", std::nullopt},
      {"expired long ago", "https://p.example/", "s=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "https://p.example/",
       std::nullopt},
      {"an age over a date gone by", "https://p.example/", "s=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60",
       "https://p.example/", "s=1"},
      {"no age left over a later date", "https://p.example/", "s=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=0",
       "https://p.example/", std::nullopt},
      {"an unreadable age leaves the date", "https://p.example/",
       "s=1; Max-Age=soon; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "https://p.example/", std::nullopt},
      {"expiring later", "https://p.example/", "s=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=60",
       "https://p.example/", "s=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A store per row, since the rows reuse the name `s` on the same hosts and a cookie left by an
    // earlier row could pass for this row's.
    FetchCookies cookies;
    cookies.take(c.from, {c.set_cookie});
    EXPECT_EQ(cookies.header_for(c.to), c.sent);
  }
}

TEST(FetchCookies, ALaterCookieReplacesOrRemovesItsNamesake) {
  FetchCookies cookies;
  cookies.take("https://www.paper.example/a", {"a=1; Path=/", "b=2; Path=/", "c=3; Path=/; Domain=paper.example"});
  EXPECT_EQ(cookies.header_for("https://www.paper.example/x"), "a=1; b=2; c=3");
  // The new `a` does not take the old one's place in the order: it goes to the end, after `c`,
  // which was not touched. The empty `b` with Max-Age=0 takes the stored `b` out and is not kept
  // itself.
  cookies.take("https://www.paper.example/a", {"a=9; Path=/", "b=; Path=/; Max-Age=0"});
  EXPECT_EQ(cookies.header_for("https://www.paper.example/x"), "c=3; a=9");
  // A cookie of the same name for another path is another cookie.
  cookies.take("https://www.paper.example/a", {"a=7; Path=/a"});
  // /a/b lies under both / and /a, so both cookies named `a` are sent, in the order they were
  // taken.
  EXPECT_EQ(cookies.header_for("https://www.paper.example/a/b"), "c=3; a=9; a=7");
}

TEST(FetchCookies, ManyOrLargeCookiesAreLeft) {
  FetchCookies cookies;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < FetchCookies::kMostCookies + 10; ++i) lines.push_back("c" + std::to_string(i) + "=v");
  // The value alone is already kCookieBytes long, so the name and the '=' carry this line past
  // that size.
  lines.push_back("big=" + std::string(FetchCookies::kCookieBytes, 'x'));
  // The views point into the strings of `lines`, which therefore must not be changed or destroyed
  // before `take` has returned.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  cookies.take("https://p.example/", views);
  const auto header = cookies.header_for("https://p.example/");
  ASSERT_TRUE(header);
  // Neither the names nor the value `v` contain a '=', so counting that sign counts the cookies
  // sent.
  EXPECT_EQ(static_cast<std::size_t>(std::count(header->begin(), header->end(), '=')), FetchCookies::kMostCookies);
  EXPECT_EQ(header->find("big="), std::string::npos);
}

}  // namespace
}  // namespace kova::provider::news
