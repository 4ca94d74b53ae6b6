// Pages read in their own encodings: the encoding is the one the HTML standard's sniffing decides
// (a byte-order mark, then the answer's charset, then the <meta> prescan of the first 1,024
// bytes, then UTF-8 where the bytes are UTF-8 throughout, else windows-1252), and the characters
// are the ones the Encoding Standard's indexes give the bytes, as a decoder of this test's own reads them from data/encoding-indexes; in this
// process and through the reader alike. The texts the application keeps from the news stream
// are characters already: a <meta> in them changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charset.hpp"
#include "encoding_index.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/text/utf8.hpp"
#include "page_read.hpp"
#include "reader_pool.hpp"

namespace kova::provider::news::page_charset {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

const bool kReaderProgram = (reader::use_program(KOVA_PAGE_READER), true);

// --- The test's own decoder, from the standard's tables ------------------------------------

using Index = test_support::EncodingIndex;
using test_support::encoding_index;

// 0x80 to 0xBF of the standard's windows-1251 index (0xC0 to 0xFF are U+0410 to U+044F).
constexpr std::array<char32_t, 64> kWindows1251{
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};
// 0x80 to 0x9F of the standard's windows-1252 index (the rest are Latin-1).
constexpr std::array<char32_t, 32> kWindows1252{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t windows_1252(unsigned char b) { return b >= 0x80 && b < 0xA0 ? kWindows1252[b - 0x80] : b; }

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) text::append_utf8(out, c);
  return out;
}

// Bytes read as windows-1252: what a page that names no encoding reads as.
std::string as_windows_1252(std::string_view bytes) {
  std::u32string text;
  for (const char b : bytes) text += windows_1252(static_cast<unsigned char>(b));
  return utf8(text);
}

void put(std::string& out, std::initializer_list<unsigned> bytes) {
  for (const unsigned b : bytes) out.push_back(static_cast<char>(b));
}

void put_utf16(std::string& out, char32_t c, bool big_endian) {
  auto unit = [&](unsigned u) { big_endian ? put(out, {u >> 8, u & 0xFF}) : put(out, {u & 0xFF, u >> 8}); };
  if (c < 0x10000) {
    unit(c);
  } else {
    unit(0xD800 + ((c - 0x10000) >> 10));
    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// Characters in an encoding: their bytes and what they are, as the standard's decoder of it reads
// those bytes.
struct Written {
  std::string bytes;
  std::u32string chars;
  std::vector<std::string> each;  // each character's bytes
  void add(std::string b, char32_t c) {
    bytes += b;
    chars += c;
    each.push_back(std::move(b));
  }
};

std::string two(unsigned lead, unsigned trail) { return {static_cast<char>(lead), static_cast<char>(trail)}; }

// Every upper byte of a single-byte encoding.
Written single_bytes(char32_t (*of)(unsigned char)) {
  Written w;
  for (unsigned b = 0x80; b <= 0xFF; ++b) w.add(std::string(1, static_cast<char>(b)), of(static_cast<unsigned char>(b)));
  return w;
}

// Every pointer of the jis0208 index, its user-defined rows, and the single bytes.
Written shift_jis() {
  Written w;
  auto bytes = [](std::uint32_t p) {
    const unsigned lead = p / 188, trail = p % 188;
    return two(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
  };
  for (const auto& [p, c] : encoding_index("jis0208")) w.add(bytes(p), c);
  for (std::uint32_t p = 8836; p <= 10715; ++p) w.add(bytes(p), 0xE000 + (p - 8836));
  for (unsigned b = 0xA1; b <= 0xDF; ++b) w.add(std::string(1, static_cast<char>(b)), 0xFF61 + (b - 0xA1));
  w.add("\x80", 0x80);
  return w;
}

Written euc_kr() {
  Written w;
  for (const auto& [p, c] : encoding_index("euc-kr")) w.add(two(p / 190 + 0x81, p % 190 + 0x41), c);
  return w;
}

// Every two-byte pointer, the euro's single byte, and four-byte forms across the ranges.
Written gb18030() {
  Written w;
  for (const auto& [p, c] : encoding_index("gb18030")) {
    const unsigned trail = p % 190;
    w.add(two(p / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41)), c);
  }
  w.add("\x80", 0x20AC);
  const Index& ranges = encoding_index("gb18030-ranges");
  auto four = [](std::uint32_t p) {
    std::string b;
    put(b, {p / 12600 + 0x81, p / 1260 % 10 + 0x30, p / 10 % 126 + 0x81, p % 10 + 0x30});
    return b;
  };
  for (std::uint32_t p = 0; p <= 39419; p += 37) {
    if (p == 7457) continue;  // the one pointer the ranges do not give (a two-byte form's old place)
    const auto at = std::prev(ranges.upper_bound(p));
    w.add(four(p), at->second + (p - at->first));
  }
  for (std::uint32_t p = 189000; p <= 1237575; p += 9973) w.add(four(p), 0x10000 + (p - 189000));
  return w;
}

Written utf16(bool big_endian) {
  Written w;
  for (const char32_t c : U"caf\u00E9 \u20AC \u4E2D\u6587 \uFFFD \U0001D11E \U0010FFFD") {
    std::string b;
    put_utf16(b, c, big_endian);
    w.add(b, c);
  }
  return w;
}

// --- The encoding a page is read in ---------------------------------------------------------

TEST(PageCharset, TheEncodingIsTheOneTheSniffingDecides) {
  const std::string filler(1024, ' ');
  struct Case {
    const char* what;
    std::string bytes;
    std::string_view header;  // the Content-Type's charset
    std::string_view encoding;
  };
  const std::vector<Case> cases = {
      // The byte-order mark before everything; only UTF-8's and UTF-16's are marks.
      {"a UTF-8 mark over the header", "\xEF\xBB\xBF<meta charset=koi8-r>", "windows-1251", "UTF-8"},
      {"a UTF-16BE mark over a meta", "\xFE\xFF<meta charset=koi8-r>", "", "UTF-16BE"},
      {"a UTF-16LE mark", "\xFF\xFE<\0p\0"s, "shift_jis", "UTF-16LE"},
      {"no UTF-32: its mark is UTF-16LE's", "\xFF\xFE\0\0<\0\0\0"s, "", "UTF-16LE"},
      // The header's charset next, read by the label table.
      {"the header over a meta", "<meta charset=windows-1251>", "ISO-8859-1", "windows-1252"},
      {"a header's label trimmed, any case", "<p>", " Shift_JIS\t", "Shift_JIS"},
      {"an unknown header label gives way to the meta", "<meta charset=koi8-r>", "latin-10", "KOI8-R"},
      {"a header may name UTF-16", "<\0p\0"s, "utf-16", "UTF-16LE"},
      {"a header may name x-user-defined", "<p>", "x-user-defined", "x-user-defined"},
      {"a header naming a replaced encoding", "<p>", "iso-2022-kr", "replacement"},
      // The prescan: charset, or content with http-equiv of content-type.
      {"a charset attribute", "<!DOCTYPE html><html><head><meta charset=\"gb2312\">", "", "GBK"},
      {"upper case, a slash after meta", "<META/CHARSET='EUC-KR'>", "", "EUC-KR"},
      {"a charset value trimmed", "<meta charset=\" koi8-r \">", "", "KOI8-R"},
      {"an unquoted value runs to the '>'", "<meta charset=koi8-r/>", "", "windows-1252"},
      {"content with http-equiv",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">", "", "windows-1251"},
      {"http-equiv after content", "<meta content='text/html;charset=euc-jp' http-equiv=content-type>", "", "EUC-JP"},
      {"a quoted charset in content", "<meta http-equiv=content-type content=\"charset='koi8-u'; x\">", "", "KOI8-U"},
      {"\"charset\" not followed by '=' is looked for again",
       "<meta http-equiv=content-type content=\"charsets charset = big5\">", "", "Big5"},
      {"content without http-equiv names nothing", "<meta content=\"text/html; charset=windows-1251\">", "", "windows-1252"},
      {"another http-equiv names nothing",
       "<meta http-equiv=refresh content=\"0; charset=koi8-r\">", "", "windows-1252"},
      {"content naming nothing", "<meta http-equiv=content-type content=\"text/html; charset=\">", "", "windows-1252"},
      {"a charset attribute after content wins",
       "<meta content=\"charset=koi8-r\" charset=windows-1251 http-equiv=content-type>", "", "windows-1251"},
      {"content after a charset attribute is passed over",
       "<meta charset=windows-1251 content=\"charset=koi8-r\" http-equiv=content-type>", "", "windows-1251"},
      {"the first of an attribute's names counts", "<meta charset=koi8-r charset=windows-1251>", "", "KOI8-R"},
      {"a meta naming nothing known gives way to the next", "<meta charset=bogus><meta charset=iso-8859-2>", "",
       "ISO-8859-2"},
      {"an empty charset", "<meta charset=\"\"><p>", "", "windows-1252"},
      {"a meta naming UTF-16 is read as UTF-8", "<meta charset=utf-16be>", "", "UTF-8"},
      {"a content naming UTF-16 too", "<meta http-equiv=content-type content=\"charset=utf-16\">", "", "UTF-8"},
      {"a meta naming x-user-defined is windows-1252", "<meta charset=x-user-defined>", "", "windows-1252"},
      {"a meta naming a replaced encoding", "<meta charset=iso-2022-cn>", "", "replacement"},
      // What the prescan passes over.
      {"a meta inside a comment", "<!-- <meta charset=koi8-r> --><p>", "", "windows-1252"},
      {"a comment that ends at once", "<!--><meta charset=koi8-r>", "", "KOI8-R"},
      {"a meta in another tag's attribute", "<div title=\"<meta charset=koi8-r>\"><p>", "", "windows-1252"},
      {"a meta in a declaration", "<!DOCTYPE <meta charset=koi8-r>><p>", "", "windows-1252"},
      {"an end tag's attributes", "</p title='<meta charset=koi8-r>'><p>", "", "windows-1252"},
      {"a meta in a script is found all the same", "<script>s='<meta charset=koi8-r>'</script>", "", "KOI8-R"},
      {"no space after meta", "<metacharset=koi8-r>", "", "windows-1252"},
      // Only the first 1,024 bytes are read; a tag they end inside names nothing.
      {"a meta ending at the 1,024th byte", filler.substr(0, 1024 - 21) + "<meta charset=koi8-r>", "", "KOI8-R"},
      {"a meta cut by the 1,024th byte", filler.substr(0, 1024 - 20) + "<meta charset=koi8-r>", "", "windows-1252"},
      {"a meta past them", filler + "<meta charset=koi8-r>", "", "windows-1252"},
      {"a comment open past them", "<!--" + filler + "--><meta charset=koi8-r>", "", "windows-1252"},
      // An XML declaration, when no meta names an encoding.
      {"an XML declaration", "<?xml version=\"1.0\" encoding='windows-1251'?><html>", "", "windows-1251"},
      {"a meta over an XML declaration", "<?xml version=\"1.0\" encoding=\"koi8-r\"?><meta charset=gbk>", "", "GBK"},
      {"an XML declaration naming UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><p>", "", "UTF-8"},
      {"an XML declaration not at the start", " <?xml version=\"1.0\" encoding=\"koi8-r\"?>", "", "windows-1252"},
      {"a UTF-16LE XML declaration", "<\0?\0x\0m\0l\0"s, "", "UTF-16LE"},
      {"a UTF-16BE XML declaration", "\0<\0?\0x\0m\0l"s, "", "UTF-16BE"},
      // Nothing names one: UTF-8 where the bytes are UTF-8 throughout, else windows-1252.
      {"no label, UTF-8 bytes", "<p>caf\xC3\xA9</p>", "", "UTF-8"},
      {"no label, a byte UTF-8 cannot hold", "<p>caf\xE9 caf\xC3\xA9</p>", "", "windows-1252"},
      {"no label, UTF-8 cut inside a character", "<p>caf\xC3", "", "windows-1252"},
      {"no label, ASCII alone", "<p>cafe</p>", "", "windows-1252"},
      {"nothing at all", "", "", "windows-1252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::page_encoding(c.bytes, c.header), c.encoding);
  }
}

// --- The characters it reads ---------------------------------------------------------------

struct Legacy {
  std::string_view label;
  Written written;
};

const std::vector<Legacy>& legacy() {
  static const std::vector<Legacy> all = {
      {"ISO-8859-1", single_bytes([](unsigned char b) { return windows_1252(b); })},
      {"windows-1252", single_bytes([](unsigned char b) { return windows_1252(b); })},
      {"windows-1251",
       single_bytes([](unsigned char b) -> char32_t { return b < 0xC0 ? kWindows1251[b - 0x80] : 0x0410 + (b - 0xC0); })},
      {"Shift_JIS", shift_jis()},
      {"EUC-KR", euc_kr()},
      {"GB18030", gb18030()},
  };
  return all;
}

constexpr std::string_view kHead = "<!DOCTYPE html><html><head>";
constexpr std::string_view kBody = "<title>t</title></head><body><p>";
constexpr std::string_view kEnd = "</p></body></html>";

std::string read_text(std::string_view bytes, std::string_view header) {
  std::string storage;
  const auto text = detail::page_text(bytes, header, storage);
  return text ? std::string(*text) : "(no text)";
}

TEST(PageCharset, APageInALegacyEncodingReadsAsItsIndexSaysHoweverItIsLabelled) {
  for (const auto& [label, written] : legacy()) {
    SCOPED_TRACE(label);
    const std::string chars = utf8(written.chars);
    const std::string body = std::string(kBody) + written.bytes + std::string(kEnd);
    struct Labelled {
      const char* how;
      std::string head;
      std::string_view header;
    };
    const std::string named(label);
    const Labelled ways[] = {
        {"by the header", "", label},
        {"by a meta charset", "<meta charset=\"" + named + "\">", ""},
        {"by a meta content", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + named + "\">", ""},
        {"by the header over a meta naming another", "<meta charset=\"koi8-r\">", label},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(way.how);
      const std::string page = std::string(kHead) + way.head + body;
      const std::string read = read_text(page, way.header);
      EXPECT_TRUE(read == std::string(kHead) + way.head + std::string(kBody) + chars + std::string(kEnd))
          << read.substr(0, 300);
    }
    // Unlabelled, its bytes are windows-1252's characters.
    const std::string page = std::string(kHead) + body;
    EXPECT_EQ(read_text(page, ""), as_windows_1252(page));
  }
}

TEST(PageCharset, AUtf16PageReadsByItsMarkOrItsHeader) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "UTF-16BE" : "UTF-16LE");
    const Written w = utf16(big_endian);
    std::string page;
    for (const char c : std::string(kHead) + std::string(kBody)) put_utf16(page, static_cast<unsigned char>(c), big_endian);
    page += w.bytes;
    for (const char c : kEnd) put_utf16(page, static_cast<unsigned char>(c), big_endian);
    const std::string text = std::string(kHead) + std::string(kBody) + utf8(w.chars) + std::string(kEnd);
    const std::string mark = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    EXPECT_EQ(read_text(mark + page, ""), text);
    EXPECT_EQ(read_text(mark + page, "windows-1251"), text);
    EXPECT_EQ(read_text(page, big_endian ? "utf-16be" : "UTF-16"), text);
    EXPECT_EQ(read_text(page, ""), as_windows_1252(page));
  }
  // Units that pair with nothing, and a byte left over, are each one U+FFFD; the unit after a
  // lone leading surrogate is read as itself.
  struct Case {
    std::string bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"\xFF\xFE" "A\0\0\xDC" "B\0"s, "A\uFFFD" "B"},
      {"\xFF\xFE\0\xD8" "A\0"s, "\uFFFD" "A"},
      {"\xFF\xFE\0\xD8\0\xD8\0\xDC"s, "\uFFFD\U00010000"},
      {"\xFF\xFE" "A\0" "B"s, "A\uFFFD"},
      {"\xFF\xFE" "A\0\0\xD8"s, "A\uFFFD"},
      {"\xFE\xFF\xD8\x00\x00" "A"s, "\uFFFD" "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(read_text(c.bytes, ""), c.text);
  }
}

TEST(PageCharset, OtherEncodingsTheSniffingMayName) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string_view header;
    std::string_view text;
  };
  const Case cases[] = {
      {"a replaced encoding reads as one U+FFFD", "<p>caf\xE9</p>", "iso-2022-kr", "\uFFFD"},
      {"even from a meta", "<meta charset=hz-gb-2312><p>x</p>", "", "\uFFFD"},
      {"and nothing from no bytes", "", "replacement", ""},
      {"x-user-defined from the header", "<p>\x80\xFF</p>", "x-user-defined", "<p>\uF780\uF7FF</p>"},
      {"x-user-defined from a meta is windows-1252", "<meta charset=x-user-defined><p>\x80</p>", "",
       "<meta charset=x-user-defined><p>\u20AC</p>"},
      {"a meta naming UTF-16 over single bytes", "<meta charset=utf-16><p>caf\xC3\xA9</p>", "",
       "<meta charset=utf-16><p>caf\u00E9</p>"},
      {"a UTF-8 mark is left out", "\xEF\xBB\xBF<p>\xE2\x82\xAC</p>", "", "<p>\u20AC</p>"},
      {"UTF-8 with bytes it does not define", "<p>\xE2\x82</p>\xFF", "utf-8", "<p>\uFFFD</p>\uFFFD"},
      {"ASCII in ISO-2022-JP is still decoded", "\x1b$B\x24\x22\x1b(B<p>", "iso-2022-jp", "\u3042<p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_text(c.bytes, c.header), c.text);
  }
}

// The label by which a page names the replacement encoding, wherever the sniffing found it; none
// where a mark, or a header naming another encoding, decides first.
TEST(PageCharset, APageInTheReplacementEncodingIsNamedByItsLabel) {
  struct Case {
    std::string bytes;
    std::string_view header;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"<p>x</p>", "iso-2022-kr", "iso-2022-kr"},
      {"<p>x</p>", " HZ-GB-2312\t", "hz-gb-2312"},
      {"<meta charset=\"ISO-2022-CN-ext\"><p>x</p>", "", "iso-2022-cn-ext"},
      {"<meta http-equiv=content-type content='text/html; charset=csISO2022KR'>", "", "csiso2022kr"},
      {"<meta charset=no-such><meta charset=iso-2022-cn>", "unknown-label", "iso-2022-cn"},
      {"<?xml version=\"1.0\" encoding=\"replacement\"?><p>x</p>", "", "replacement"},
      {"<meta charset=iso-2022-kr><p>x</p>", "windows-1251", std::nullopt},
      {"\xEF\xBB\xBF<p>x</p>", "iso-2022-kr", std::nullopt},
      {"<p>x</p>", "iso-2022-jp", std::nullopt},
      {"<p>x</p>", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes + " | " + std::string(c.header));
    EXPECT_EQ(detail::unreadable_label(c.bytes, c.header), c.label);
  }
  // The reader answers so, and reads no view.
  const PageToRead asked{.body = "<meta charset=hz-gb-2312><p>x</p>", .url = "https://x/a", .page_url = "https://x/a"};
  const PageRead read = read_page_now(asked, page::StopWhen{});
  EXPECT_FALSE(read.view);
  EXPECT_EQ(read.undecoded, "that page is written in hz-gb-2312, an encoding that cannot be read");
}

// --- Through the reader, and the kept texts -------------------------------------------------

// The words often enough for an article's length.
std::string paragraphs(std::string_view words, std::size_t chars) {
  std::string out;
  for (std::size_t n = 0; n < article::kMinArticleChars + 100; n += chars) out += "<p>" + std::string(words) + "</p>";
  return out;
}

// Some forty characters from across the encoding's sweep, between spaces: letters, ideographs
// and signs that a reader view keeps as they are (no controls, spaces, marks of no width or
// private use).
Written sentence(const Written& all) {
  auto kept_as_is = [](char32_t c) {
    return c > 0xA0 && c != 0xAD && c != 0x3000 && !(c >= 0x2000 && c <= 0x206F) && !(c >= 0xE000 && c < 0xF900) &&
           c != 0xFEFF && c != 0xFFFD;
  };
  Written w;
  const std::size_t step = std::max<std::size_t>(1, all.chars.size() / 40);
  for (std::size_t i = 0; i < all.chars.size() && w.chars.size() < 80; i += step) {
    if (!kept_as_is(all.chars[i])) continue;
    if (!w.chars.empty()) w.add(" ", U' ');
    w.add(all.each[i], all.chars[i]);
  }
  return w;
}

TEST(PageCharset, ThroughTheReaderAPageReadsInItsEncoding) {
  for (const auto& [label, written] : legacy()) {
    SCOPED_TRACE(label);
    const Written words = sentence(written);
    ASSERT_GE(words.chars.size(), 40u);  // twenty characters and their spaces
    const std::string named(label);
    for (const bool by_header : {true, false}) {
      SCOPED_TRACE(by_header ? "by the header" : "by a meta");
      const std::string body = "<html><head>" + (by_header ? "" : "<meta charset=" + named + ">") + "<title>" +
                               words.bytes + "</title></head><body><article>" + paragraphs(words.bytes, words.chars.size()) +
                               "</article></body></html>";
      const PageToRead page{
          .body = body, .url = "https://a.example/x", .page_url = "https://a.example/x", .charset = by_header ? label : ""};
      const PageRead here = read_page_now(page, {});
      const PageRead there = reader::read_page_through(page, std::chrono::steady_clock::now() + kArticleReadLimit, {});
      EXPECT_EQ(there, here);
      ASSERT_TRUE(there.view.has_value());
      EXPECT_EQ(there.view->title, utf8(words.chars));
      EXPECT_NE(there.view->html.find("<p>" + utf8(words.chars) + "</p>"), std::string::npos)
          << there.view->html.substr(0, 300);
    }
  }
}

// The encodings whose tables come from ICU are read by the reader, behind its system call filter,
// as they are read here (their characters are the feed charset tests' concern).
TEST(PageCharset, TheReaderReadsEveryEncodingAsThisProcessDoes) {
  std::string high;
  for (unsigned b = 0xA1; b <= 0xFF; ++b) {
    if (b != 0xAD) high += {static_cast<char>(b), ' '};
  }
  for (const std::string_view label :
       {"IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7", "ISO-8859-8",
        "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16", "KOI8-U",
        "macintosh", "windows-874", "windows-1250", "windows-1253", "windows-1254", "windows-1255", "windows-1256",
        "windows-1257", "windows-1258", "x-mac-cyrillic", "Big5", "EUC-JP"}) {
    SCOPED_TRACE(label);
    const std::string body =
        "<html><head><meta charset=" + std::string(label) + "><title>" + high + "</title></head><body><article>" +
        paragraphs(high, 90) + "</article></body></html>";
    const PageToRead page{.body = body, .url = "https://a.example/x", .page_url = "https://a.example/x"};
    const PageRead there = reader::read_page_through(page, std::chrono::steady_clock::now() + kArticleReadLimit, {});
    ASSERT_TRUE(there.view.has_value());
    EXPECT_EQ(there, read_page_now(page, {}));
    EXPECT_NE(there.view->title, as_windows_1252(high));
  }
}

TEST(PageCharset, AKeptTextIsReadAsTheCharactersItIs) {
  // Characters kept from the news stream, with a meta that names another encoding: they are read
  // as they are, not taken for windows-1251's bytes.
  const std::string words = "\u041F\u0440\u0438\u0432\u0435\u0442 caf\u00E9 \u65E5\u672C";
  const auto view = read_wire_text_now("<meta charset=windows-1251>" + paragraphs(words, 10), "https://a.example/x");
  ASSERT_TRUE(view.has_value());
  EXPECT_NE(view->html.find("<p>" + words + "</p>"), std::string::npos) << view->html.substr(0, 300);
}

}  // namespace
}  // namespace kova::provider::news::page_charset
