// End to end: an article page is read in its own encoding, through the real executable and its
// reader. Pages in ISO-8859-1, windows-1252, windows-1251, Shift_JIS, EUC-KR, GB18030 and UTF-16,
// named by the answer's Content-Type, by a <meta>, by a byte-order mark or not at all, answer
// their characters (the bytes here are written from the Encoding Standard's tables by hand): the
// mark goes before the header, the header before a <meta> that names another, and a page that
// names nothing reads as windows-1252. A text kept from the news stream is characters already:
// the <meta> in it changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/news_read_e2e_support.hpp"
#include "test_support.hpp"

namespace kova::app::news_page_charset_e2e {
namespace {

using namespace news_read_e2e;
using namespace std::string_literals;
using testkit::Reply;

// A sentence in an encoding, and what it is.
struct Sentence {
  std::string_view label;
  std::string bytes;
  std::string text;
};

const std::vector<Sentence>& sentences() {
  static const std::vector<Sentence> all = {
      {"ISO-8859-1", "Caf\xE9 cr\xE8me br\xFBl\xE9" "e, se\xF1or \x80 \x93quoted\x94 \xBD \xFF",
       "Caf\u00E9 cr\u00E8me br\u00FBl\u00E9e, se\u00F1or \u20AC \u201Cquoted\u201D \u00BD \u00FF"},
      {"windows-1252", "Stra\xDF" "e \x8A\x9A \x8C\x9C \x9F \x85 \x99", "Stra\u00DFe \u0160\u0161 \u0152\u0153 \u0178 \u2026 \u2122"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0 \xA8\xB8 \xB9 \x80\x90 \xAA\xBA",
       "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440 \u0401\u0451 \u2116 \u0402\u0452 \u0404\u0454"},
      {"Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA \x83\x65\x83\x58\x83\x67 \xB1\xB2 \x82\xA0",
       "\u65E5\u672C\u8A9E \u30C6\u30B9\u30C8 \uFF71\uFF72 \u3042"},
      {"EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE \xB4\xBA\xBD\xBA \x81\x41", "\uD55C\uAD6D\uC5B4 \uB274\uC2A4 \uAC02"},
      {"GB18030", "\xD6\xD0\xCE\xC4 \xD0\xC2\xCE\xC5 \x80 \x81\x30\x8A\x31 \x95\x32\x82\x36",
       "\u4E2D\u6587 \u65B0\u95FB \u20AC \u00E4 \U00020000"},
  };
  return all;
}

// 0x80 to 0x9F as windows-1252 reads them; the rest are Latin-1.
std::string as_windows_1252(std::string_view bytes) {
  static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const char32_t c = b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// An article of the sentence: its title and its paragraphs.
std::string article(std::string_view head, std::string_view sentence) {
  std::string page = "<!DOCTYPE html><html><head>" + std::string(head) + "<title>" + std::string(sentence) +
                     "</title></head><body><article>";
  for (int i = 0; i < 60; ++i) page += "<p>" + std::string(sentence) + "</p>";
  return page + "</article></body></html>";
}

std::string utf16(std::string_view utf8_text, bool big_endian) {
  std::string out;
  auto unit = [&](unsigned u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  for (std::size_t i = 0; i < utf8_text.size();) {
    const auto b = static_cast<unsigned char>(utf8_text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8_text[i + k]) & 0x3F);
    i += n;
    if (c < 0x10000) {
      unit(c);
    } else {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

struct Page {
  std::string path;
  std::string content_type;
  std::string body;
  std::string text;  // the title and each paragraph as read
};

std::vector<Page> pages() {
  std::vector<Page> out;
  int n = 0;
  auto add = [&](std::string content_type, std::string body, std::string text) {
    out.push_back({"/charset/" + std::to_string(n++), std::move(content_type), std::move(body), std::move(text)});
  };
  for (const auto& s : sentences()) {
    const std::string label(s.label);
    add("text/html; charset=" + label, article("", s.bytes), s.text);
    add("text/html", article("<meta charset=\"" + label + "\">", s.bytes), s.text);
    add("text/html",
        article("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + label + "\">", s.bytes), s.text);
    // The header decides over a <meta> that names another encoding.
    add("text/html; charset=\"" + label + "\"", article("<meta charset=\"koi8-r\">", s.bytes), s.text);
  }
  // Nothing named: windows-1252, which reads the ISO-8859-1 page right and the Cyrillic as Latin.
  add("text/html", article("", sentences()[0].bytes), sentences()[0].text);
  const std::string cyrillic = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0 \xA8\xB8 \xB9";
  add("text/html", article("", cyrillic), as_windows_1252(cyrillic));
  // UTF-16, by its mark (over the header) or by the header.
  const std::string wide = "Caf\u00E9 \u20AC \u4E2D\u6587 \U0001D11E \u041C\u0438\u0440";
  for (const bool big_endian : {false, true}) {
    const std::string bytes = utf16(article("", wide), big_endian);
    add("text/html; charset=windows-1251", (big_endian ? "\xFE\xFF" : "\xFF\xFE") + bytes, wide);
    add(big_endian ? "text/html; charset=UTF-16BE" : "text/html; charset=utf-16", bytes, wide);
  }
  // UTF-8's mark over the header.
  add("text/html; charset=ISO-8859-1", "\xEF\xBB\xBF" + article("", wide), wide);
  return out;
}

TEST(NewsPageCharset, APageIsReadInItsOwnEncoding) {
  ReadingHost host;
  const std::vector<Page> all = pages();
  for (const auto& page : all) host.server.route("GET", page.path, Reply::text(page.body, page.content_type));
  ASSERT_TRUE(host.start()) << host.kova.err();
  for (const auto& page : all) {
    SCOPED_TRACE(page.path + " " + page.content_type);
    const TimedAnswer read = host.article(page.path);
    ASSERT_TRUE(read.answer.ok) << read.answer.line.substr(0, 600);
    const json::Value* title = read.answer.result.find("title");
    ASSERT_TRUE(title && title->is_string()) << read.answer.line.substr(0, 600);
    EXPECT_EQ(title->as_string(), page.text);
    const std::string html = read.answer.result.find("html")->as_string();
    EXPECT_NE(html.find("<p>" + page.text + "</p>"), std::string::npos) << html.substr(0, 400);
  }
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0);
}

TEST(NewsPageCharset, AKeptTextOfTheStreamIsReadAsTheCharactersItIs) {
  constexpr const char* kStoryUrl = "https://news.example/kept-in-cyrillic";
  const std::string words = "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440 caf\u00E9 \u65E5\u672C";
  std::string content = "<meta charset=windows-1251>";
  for (int i = 0; i < 40; ++i) content += "<p>" + words + "</p>";
  testkit::FakeServer stream;
  testkit::WsRoute route;
  route.greeting = {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"success","msg":"connected"}])"}};
  const std::string story = R"([{"T":"n","id":7,"headline":"Kept","created_at":"2026-01-02T10:00:00Z","url":")" +
                            std::string(kStoryUrl) + R"(","content":")" + content +
                            R"(","symbols":["ACME"],"source":"benzinga"}])";
  route.on_message = [story](const testkit::Frame& f) -> std::vector<testkit::Frame> {
    if (f.data.find(R"("auth")") != std::string::npos) {
      return {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"success","msg":"authenticated"}])"}};
    }
    if (f.data.find(R"("subscribe")") == std::string::npos) return {};
    return {testkit::Frame{testkit::FrameKind::Text, R"([{"T":"subscription","news":["*"]}])"},
            testkit::Frame{testkit::FrameKind::Text, story}};
  };
  stream.websocket("/v1beta1/news", std::move(route));
  testkit::FakeServer host;  // the news and SEC endpoints: the lexicon's empty directory
  host.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  test_support::HeadlessApp kova(
      {.endpoints = {{"alpaca.stream", stream.ws_url()}, {"news", host.base_url()}, {"sec", host.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  ASSERT_TRUE(kova.call("get_news_catalog").ok);
  ASSERT_TRUE(kova.wait_err(std::string("url=") + kStoryUrl, std::chrono::seconds(120))) << kova.err().substr(0, 4000);
  const auto read = kova.call("get_news_article", std::string(R"({"request":{"url":")") + kStoryUrl + R"("}})", "main",
                              std::chrono::seconds(60));
  ASSERT_TRUE(read.ok) << read.line.substr(0, 600);
  EXPECT_EQ(read.result.find("resolvedUrl")->as_string(), kStoryUrl);
  const std::string html = read.result.find("html")->as_string();
  EXPECT_NE(html.find("<p>" + words + "</p>"), std::string::npos) << html.substr(0, 400);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::news_page_charset_e2e
