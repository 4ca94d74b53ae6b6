// A field given on several lines, read as the one comma-separated list HTTP makes of it, and the
// media type a Content-Type gives as the Fetch standard extracts it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kova/http/client.hpp"
#include "kova/http/message.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace kova;
using testkit::FakeServer;
using testkit::Reply;

namespace {

TEST(HttpHeaderFields, AFieldOnSeveralLinesIsItsLinesJoinedInOrder) {
  struct Case {
    const char* name;
    http::Headers headers;
    std::string asked;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"one line", {{"Cache-Control", "no-cache"}}, "cache-control", "no-cache"},
      {"two lines", {{"Cache-Control", "no-cache"}, {"Cache-Control", "max-age=0"}}, "Cache-Control",
       "no-cache, max-age=0"},
      {"names in any case, others between",
       {{"connection", "keep-alive"}, {"Date", "x"}, {"CONNECTION", "Upgrade"}, {"Connection", "close"}},
       "Connection", "keep-alive, Upgrade, close"},
      {"an empty line keeps its place", {{"Vary", "a"}, {"Vary", ""}, {"Vary", "b"}}, "vary", "a, , b"},
      {"Set-Cookie lines are never joined", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2, c"}}, "Set-Cookie", "a=1"},
      {"absent", {{"Content-Type", "text/html"}}, "Content-Length", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::field_value(c.headers, c.asked), c.value);
    http::Response response;
    response.headers = c.headers;
    EXPECT_EQ(response.header(c.asked), c.value);
  }
}

// The examples of the Fetch standard's "extract a MIME type", the lines of a field given as the
// list they join into, and the parsing rules of a MIME type's parameters.
TEST(HttpHeaderFields, AContentTypeGivesTheMediaTypeABrowserExtracts) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> essence;
    std::optional<std::string> charset;
  };
  const Case cases[] = {
      {{"text/plain;charset=gbk, text/html"}, "text/html", std::nullopt},
      {{"text/html;charset=gbk;a=b, text/html;x=y"}, "text/html", "gbk"},
      {{"text/html;charset=gbk;a=b", "text/html;x=y"}, "text/html", "gbk"},
      {{"text/html;charset=gbk", "x/x", "text/html;x=y"}, "text/html", std::nullopt},
      {{"text/html", "cannot-parse"}, "text/html", std::nullopt},
      {{"text/html", "*/*"}, "text/html", std::nullopt},
      {{"text/html", ""}, "text/html", std::nullopt},
      // The last type's own charset wins; the one carried is the first of a run of one essence.
      {{"text/html; charset=koi8-r", "text/html; charset=windows-1251"}, "text/html", "windows-1251"},
      {{"text/html; charset=koi8-r, text/html; charset=windows-1251"}, "text/html", "windows-1251"},
      {{"text/html;charset=gbk, text/html;charset=utf-8, text/html"}, "text/html", "gbk"},
      {{"text/html; charset=koi8-r", "application/rss+xml"}, "application/rss+xml", std::nullopt},
      // A comma inside a quoted string splits nothing; the value is unquoted, escapes read.
      {{R"(text/html;charset="windows-1251,koi8-r")"}, "text/html", "windows-1251,koi8-r"},
      {{R"(text/html;charset="win\dows-1251";q=1)"}, "text/html", "windows-1251"},
      {{R"(text/html;a="x,y", text/xml;charset=utf-8)"}, "text/xml", "utf-8"},
      // Case: the essence is lowered, the value kept; the first charset that reads wins.
      {{"TEXT/HTML; CharSet=KOI8-R; charset=utf-8"}, "text/html", "KOI8-R"},
      {{"text/html;charset=;charset=utf-8"}, "text/html", "utf-8"},
      {{"text/html;charset"}, "text/html", std::nullopt},
      // A name with a space before its "=" is no token: that parameter is not read.
      {{"text/html; charset = windows-1251"}, "text/html", std::nullopt},
      {{"text/html;charset= windows-1251 "}, "text/html", " windows-1251"},
      {{"text/html ;charset=utf-8"}, "text/html", "utf-8"},
      // Not a media type at all.
      {{"html"}, std::nullopt, std::nullopt},
      {{"text/"}, std::nullopt, std::nullopt},
      {{"te xt/html"}, std::nullopt, std::nullopt},
      {{"*/*"}, std::nullopt, std::nullopt},
      {{""}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& line : c.lines) headers.emplace_back("Content-Type", line);
    const std::string field = *http::field_value(headers, "Content-Type");
    SCOPED_TRACE(field);
    const auto type = http::extract_mime_type(field);
    ASSERT_EQ(type.has_value(), c.essence.has_value());
    if (!type) continue;
    EXPECT_EQ(type->essence, *c.essence);
    EXPECT_EQ(type->charset, c.charset);
  }
}

// The field of a streamed answer's head; none when the answer failed.
http::Task<std::optional<std::string>> streamed_field(http::Client client, std::string path, std::string name) {
  auto stream = co_await client.send_streamed(http::Request::get(std::move(path)), {});
  if (!stream) co_return std::nullopt;
  co_return stream->header(name);
}

// Through the client: each field of an answer as HTTP reads it, a streamed answer's too; its
// Location the first line, as the hop that follows it reads it.
TEST(HttpHeaderFields, AnAnswersRepeatedFieldsReadAsOneList) {
  FakeServer server;
  server.route("GET", "/page", Reply::text("ok", "text/html; charset=koi8-r")
                                   .with_header("Content-Type", "text/html; charset=windows-1251")
                                   .with_header("Cache-Control", "no-cache")
                                   .with_header("Cache-Control", "max-age=0")
                                   .with_header("Set-Cookie", "a=1")
                                   .with_header("Set-Cookie", "b=2"));
  server.route("GET", "/moved", Reply::redirect(307, "/one").with_header("Location", "/two"));
  server.route("GET", "/one", Reply::text("first"));
  server.route("GET", "/two", Reply::text("second"));
  auto built = http::Client::builder().base_url(server.base_url()).timeout(10s).build();
  ASSERT_TRUE(built) << built.error().text();
  const http::Client client = std::move(*built);

  auto page = http::testing::run(client.send(http::Request::get("/page")));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->header("content-type"), "text/html; charset=koi8-r, text/html; charset=windows-1251");
  EXPECT_EQ(page->header("Cache-Control"), "no-cache, max-age=0");
  EXPECT_EQ(page->header_values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));

  EXPECT_EQ(http::testing::run(streamed_field(client, "/page", "Cache-Control")), "no-cache, max-age=0");

  auto moved = http::testing::run(client.send(http::Request::get("/moved")));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->body, "first");
  http::Response answer;
  answer.headers = {{"Location", " "}, {"Location", "/one"}, {"Location", "/two"}};
  EXPECT_EQ(answer.location(), "/one");
}

}  // namespace
