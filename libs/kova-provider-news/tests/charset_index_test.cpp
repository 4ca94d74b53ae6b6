// The multi-byte decoders held to the Encoding Standard's indexes (data/encoding-indexes, the
// files their tables are generated from): every pointer of every index, read through
// parse_feed, gives the index's code point; every pair an index leaves undefined gives U+FFFD,
// with its second byte read again when that byte is ASCII; the steps around them by case.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "charset.hpp"
#include "encoding_index.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news {
namespace {

using Index = test_support::EncodingIndex;
using test_support::encoding_index;

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) kova::text::append_utf8(out, c);
  return out;
}

std::string bytes_of(std::initializer_list<unsigned> values) {
  std::string out;
  for (const unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The decoder alone, for bytes an XML document could not hold; a leading "x" keeps any byte
// from reading as a byte-order mark.
std::string decoded(std::string_view label, std::string_view bytes) {
  const auto text = detail::feed_to_utf8("x" + std::string(bytes), label);
  if (!text) return "(no text)";
  return text->substr(1);
}

// A two-byte form of an index as one decoder reads it: its lead bytes, the second bytes that
// make a pointer with a lead and how, the pointers it decodes outside the index, and what
// stands before and after each pair.
struct Form {
  std::string label;
  std::string index;
  std::function<bool(unsigned)> is_lead;
  std::function<bool(unsigned)> swept;  // the second bytes tried after each lead
  std::function<std::optional<std::uint32_t>(unsigned, unsigned)> pointer;
  std::function<std::optional<std::u32string>(std::uint32_t)> beside_index = [](std::uint32_t) {
    return std::optional<std::u32string>();
  };
  std::string before;
  std::string after;
  bool ascii_read_again = true;  // an ASCII second byte of an undefined pair is read again
  std::size_t pointers;          // the index's pointers this form reaches, with those beside it
};

bool within(unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; }

const std::vector<Form>& forms() {
  auto any = [](unsigned) { return true; };
  static const std::vector<Form> all = [&] {
    std::vector<Form> f;
    f.push_back({.label = "big5",
                 .index = "big5",
                 .is_lead = [](unsigned b) { return within(b, 0x81, 0xFE); },
                 .swept = any,
                 .pointer = [](unsigned lead, unsigned b) -> std::optional<std::uint32_t> {
                   if (!within(b, 0x40, 0x7E) && !within(b, 0xA1, 0xFE)) return std::nullopt;
                   return (lead - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
                 },
                 .beside_index = [](std::uint32_t p) -> std::optional<std::u32string> {
                   if (p == 1133) return U"\u00CA\u0304";
                   if (p == 1135) return U"\u00CA\u030C";
                   if (p == 1164) return U"\u00EA\u0304";
                   if (p == 1166) return U"\u00EA\u030C";
                   return std::nullopt;
                 },
                 .pointers = 18594});
    f.push_back({.label = "euc-kr",
                 .index = "euc-kr",
                 .is_lead = [](unsigned b) { return within(b, 0x81, 0xFE); },
                 .swept = any,
                 .pointer = [](unsigned lead, unsigned b) -> std::optional<std::uint32_t> {
                   if (!within(b, 0x41, 0xFE)) return std::nullopt;
                   return (lead - 0x81) * 190 + (b - 0x41);
                 },
                 .pointers = 17048});
    for (const char* label : {"gb18030", "gbk"}) {
      f.push_back({.label = label,
                   .index = "gb18030",
                   .is_lead = [](unsigned b) { return within(b, 0x81, 0xFE); },
                   .swept = [](unsigned b) { return !within(b, 0x30, 0x39); },  // digits: four bytes
                   .pointer = [](unsigned lead, unsigned b) -> std::optional<std::uint32_t> {
                     if (!within(b, 0x40, 0x7E) && !within(b, 0x80, 0xFE)) return std::nullopt;
                     return (lead - 0x81) * 190 + (b - (b < 0x7F ? 0x40 : 0x41));
                   },
                   .pointers = 23940});
    }
    auto euc_jp_pointer = [](unsigned lead, unsigned b) -> std::optional<std::uint32_t> {
      if (!within(b, 0xA1, 0xFE)) return std::nullopt;
      return (lead - 0xA1) * 94 + (b - 0xA1);
    };
    f.push_back({.label = "euc-jp",
                 .index = "jis0208",
                 .is_lead = [](unsigned b) { return within(b, 0xA1, 0xFE); },
                 .swept = any,
                 .pointer = euc_jp_pointer,
                 .pointers = 7336});
    f.push_back({.label = "euc-jp",
                 .index = "jis0212",
                 .is_lead = [](unsigned b) { return within(b, 0xA1, 0xFE); },
                 .swept = any,
                 .pointer = euc_jp_pointer,
                 .before = "\x8F",
                 .pointers = 6067});
    f.push_back({.label = "iso-2022-jp",
                 .index = "jis0208",
                 .is_lead = [](unsigned b) { return within(b, 0x21, 0x7E); },
                 .swept = [](unsigned b) { return within(b, 0x21, 0x7E); },
                 .pointer = [](unsigned lead, unsigned b) -> std::optional<std::uint32_t> {
                   return (lead - 0x21) * 94 + (b - 0x21);
                 },
                 .before = "\x1b$B",
                 .after = "\x1b(B",
                 .ascii_read_again = false,
                 .pointers = 7336});
    f.push_back({.label = "shift_jis",
                 .index = "jis0208",
                 .is_lead = [](unsigned b) { return within(b, 0x81, 0x9F) || within(b, 0xE0, 0xFC); },
                 .swept = any,
                 .pointer = [](unsigned lead, unsigned b) -> std::optional<std::uint32_t> {
                   if (!within(b, 0x40, 0x7E) && !within(b, 0x80, 0xFC)) return std::nullopt;
                   return (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + (b - (b < 0x7F ? 0x40 : 0x41));
                 },
                 // The user-defined rows: the private use area.
                 .beside_index = [](std::uint32_t p) -> std::optional<std::u32string> {
                   if (!within(p, 8836, 10715)) return std::nullopt;
                   return std::u32string(1, static_cast<char32_t>(0xE000 + p - 8836));
                 },
                 .pointers = 7724 + 1880});
    return f;
  }();
  return all;
}

struct Sweep {
  std::vector<std::pair<std::string, std::string>> defined;    // bytes and the text wanted
  std::vector<std::pair<std::string, std::string>> undefined;  // likewise
};

// Every lead of the form with every second byte it is tried with.
Sweep sweep(const Form& form) {
  const Index& index = encoding_index(form.index);
  Sweep s;
  for (unsigned lead = 0; lead < 0x100; ++lead) {
    if (!form.is_lead(lead)) continue;
    for (unsigned b = 0; b < 0x100; ++b) {
      if (!form.swept(b)) continue;
      const std::string bytes = form.before + bytes_of({lead, b}) + form.after;
      std::optional<std::u32string> text;
      if (const auto p = form.pointer(lead, b)) {
        text = form.beside_index(*p);
        if (!text) {
          if (const auto at = index.find(*p); at != index.end()) text = std::u32string(1, at->second);
        }
      }
      if (text) {
        s.defined.emplace_back(bytes, utf8(*text));
      } else {
        s.undefined.emplace_back(bytes, "\uFFFD" + (form.ascii_read_again && b < 0x80 ? std::string(1, char(b)) : ""));
      }
    }
  }
  return s;
}

// The sequences read as feed titles, each closed by '|' (no index gives ASCII), as many to a
// title as a kept title holds; the number of them not read as wanted. The title reader shows
// white space as one space.
std::size_t differences_through_feed(std::string_view label,
                                     const std::vector<std::pair<std::string, std::string>>& cases) {
  std::size_t differences = 0;
  for (std::size_t first = 0; first < cases.size();) {
    std::string feed = "<feed><entry><title>|";
    std::size_t last = first;
    for (std::size_t title_bytes = 1; last < cases.size() && title_bytes + 8 <= kTextBytesKept; ++last) {
      feed += cases[last].first + "|";
      title_bytes += cases[last].second.size() + 1;
    }
    feed += "</title></entry></feed>";
    const auto entries = parse::parse_feed(feed, "https://feed.example/", label);
    if (!entries || entries->size() != 1) {
      ADD_FAILURE() << "the feed was not read";
      return cases.size();
    }
    const std::string& title = (*entries)[0].title;
    std::size_t at = 1;
    for (std::size_t k = first; k < last; ++k) {
      const auto& [bytes, text] = cases[k];
      const auto end = title.find('|', at);
      const std::string read = title.substr(at, end - at);
      std::size_t pos = 0;
      const char32_t first_char = text.empty() ? 0 : kova::text::next_char(text, pos);
      const std::string wanted = pos == text.size() && kova::text::is_white_space(first_char) ? " " : text;
      if (read != wanted && ++differences <= 5) ADD_FAILURE() << "read " << read << ", wanted " << wanted;
      if (end == std::string::npos) return differences + 1;
      at = end + 1;
    }
    first = last;
  }
  return differences;
}

TEST(FeedCharsetIndex, EveryPointerOfEveryIndexReadsAsTheIndexSays) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.label + " " + form.index);
    const Sweep s = sweep(form);
    EXPECT_EQ(s.defined.size(), form.pointers);
    EXPECT_EQ(differences_through_feed(form.label, s.defined), 0u);
  }
}

TEST(FeedCharsetIndex, EveryPairOutsideTheIndexIsOneErrorAndAnAsciiSecondByteIsReadAgain) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.label + " " + form.index);
    const Sweep s = sweep(form);
    std::size_t differences = 0;
    for (const auto& [bytes, wanted] : s.undefined) {
      const std::string read = decoded(form.label, bytes);
      if (read != wanted && ++differences <= 5) {
        ADD_FAILURE() << "bytes " << ::testing::PrintToString(bytes) << " read " << read << ", wanted " << wanted;
      }
    }
    EXPECT_FALSE(s.undefined.empty());
    EXPECT_EQ(differences, 0u) << "of " << s.undefined.size();
  }
}

// A gb18030 four-byte form: its pointer, written out.
std::string four_bytes(std::uint32_t p) {
  return bytes_of({p / 12600 + 0x81, p / 1260 % 10 + 0x30, p / 10 % 126 + 0x81, p % 10 + 0x30});
}

// The code point of a four-byte pointer as the ranges index says: the last range that starts
// at or before it, counted on; none between the BMP's ranges and the supplementary planes.
std::optional<char32_t> range_code_point(std::uint32_t p) {
  if ((p > 39419 && p < 189000) || p > 1237575) return std::nullopt;
  if (p == 7457) return 0xE7C7;
  const Index& ranges = encoding_index("gb18030-ranges");
  const auto at = std::prev(ranges.upper_bound(p));
  return static_cast<char32_t>(at->second + (p - at->first));
}

TEST(FeedCharsetIndex, EveryFourByteGb18030PointerReadsAsTheRangesSay) {
  EXPECT_EQ(encoding_index("gb18030-ranges").size(), 207u);
  // The BMP's ranges through the feed reader, for both labels.
  std::vector<std::pair<std::string, std::string>> bmp;
  for (std::uint32_t p = 0; p <= 39419; ++p) bmp.emplace_back(four_bytes(p), utf8(std::u32string(1, *range_code_point(p))));
  for (const char* label : {"gb18030", "gbk"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(differences_through_feed(label, bmp), 0u);
  }
  // The supplementary planes in one text, and the pointers on either side that are none.
  std::string bytes;
  std::u32string wanted;
  for (std::uint32_t p = 189000; p <= 1237575; ++p) {
    bytes += four_bytes(p);
    wanted += *range_code_point(p);
  }
  for (const std::uint32_t p : {39420u, 39421u, 100000u, 188999u, 1237576u, 1587599u}) {
    bytes += four_bytes(p);
    wanted += U'\uFFFD';
  }
  const std::string read = decoded("gb18030", bytes);
  std::size_t differences = 0;
  std::size_t pos = 0;
  for (const char32_t c : wanted) {
    if (pos == read.size() || kova::text::next_char(read, pos) != c) ++differences;
  }
  EXPECT_EQ(differences, 0u);
  EXPECT_EQ(pos, read.size());
}

// The steps around the indexes: lone and broken leads, bytes given back, the single bytes each
// encoding defines, and ISO-2022-JP's escapes.
TEST(FeedCharsetIndex, TheDecodersStepsOutsideTheIndexes) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      // Big5: a byte 0x81 to 0xA0 after a lead is taken with it (one error); a lead at the end
      // is one; 0x80 and 0xFF lead nothing.
      {"big5", "\x87\xA4\x88\x40", "\u9F97\u31C0"},
      {"big5", "\x88\x62\x88\xA5", "\u00CA\u0304\u00EA\u030C"},
      {"big5", "\x81\x81" "A", "\uFFFD" "A"},
      {"big5", "\xA4\xA0" "A", "\uFFFD" "A"},
      {"big5", "\xA4\x7F", "\uFFFD\x7F"},
      {"big5", "\xA4\x3C", "\uFFFD<"},
      {"big5", "A\xA4", "A\uFFFD"},
      {"big5", "\x80\xFF" "A", "\uFFFD\uFFFD" "A"},
      // EUC-KR: the undefined rows 0xC9 and 0xFE, and an ASCII byte after a lead.
      {"euc-kr", "\xC9\xA1\xFE\xFE", "\uFFFD\uFFFD"},
      {"euc-kr", "\x81\x5B", "\uFFFD["},
      {"euc-kr", "\x80\xFF\xB0", "\uFFFD\uFFFD\uFFFD"},
      // gb18030: the euro, the ideographic space, the forms given private use by older tables,
      // broken four-byte forms.
      {"gb18030", "\x80", "\u20AC"},
      {"gb18030", "\xA3\xA0", "\u3000"},
      {"gb18030", "\xA6\xD9\xA6\xDF\xFE\x59", "\uFE10\uFE16\u9FB4"},
      {"gb18030", "\x81\x35\xF4\x37", "\uE7C7"},
      {"gb18030", "\x84\x31\xA4\x39", "\uFFFF"},
      {"gb18030", "\x84\x31\xA5\x30", "\uFFFD"},
      {"gb18030", "\x90\x30\x81\x30\xE3\x32\x9A\x35", "\U00010000\U0010FFFF"},
      {"gb18030", "\x81\x30", "\uFFFD"},
      {"gb18030", "\x81\x30\x81", "\uFFFD"},
      {"gb18030", "\x81\x30" " ", "\uFFFD" "0 "},
      {"gb18030", "\x81\x30\x81\x7F", "\uFFFD" "0\uFFFD\x7F"},
      {"gb18030", "\x81\x30\xFF\x30", "\uFFFD" "0\uFFFD" "0"},
      {"gbk", "\x81\x30\x81\x30", "\u0080"},
      {"gb18030", "\xFF", "\uFFFD"},
      // EUC-JP: half-width katakana end at 0xDF; JIS X 0212 pairs that its index leaves out.
      {"euc-jp", "\x8E\xA1\x8E\xDF", "\uFF61\uFF9F"},
      {"euc-jp", "\x8E\xE0" "A", "\uFFFD" "A"},
      {"euc-jp", "\x8E" "A", "\uFFFD" "A"},
      {"euc-jp", "\x8F\xF3\xA1\x8F\xA2\xAF", "\uFFFD\u02D8"},
      {"euc-jp", "\x8F\xA2" "A", "\uFFFD" "A"},
      {"euc-jp", "\x8F" "A", "\uFFFD" "A"},
      {"euc-jp", "\x8F\xA2", "\uFFFD"},
      {"euc-jp", "\x8F\x8F\xA4\xA2", "\uFFFD\u3042"},
      {"euc-jp", "\x80\xA0\xFF", "\uFFFD\uFFFD\uFFFD"},
      // Shift_JIS: 0x80 stands for itself, 0xA0 and 0xFD to 0xFF for nothing.
      {"shift_jis", "\x80\xA0\xFD\xFE\xFF", "\u0080\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"shift_jis", "\xA1\xDF", "\uFF61\uFF9F"},
      {"shift_jis", "\x81\x20\x81\x7F", "\uFFFD \uFFFD\x7F"},
      {"shift_jis", "\xF0\x40\xF9\xFC", "\uE000\uE757"},
      {"shift_jis", "\x82", "\uFFFD"},
      // ISO-2022-JP: its sets, escapes that name none, two escapes with nothing between them.
      {"iso-2022-jp", "\x1b$B\x24\x22\x1b(B", "\u3042"},
      {"iso-2022-jp", "\x1b$@\x24\x22\x1b(BA", "\u3042" "A"},
      {"iso-2022-jp", "\x1b(J\x5c\x7e" "a", "\u00A5\u203E" "a"},
      {"iso-2022-jp", "\x1b(I\x21\x5f\x60", "\uFF61\uFF9F\uFFFD"},
      {"iso-2022-jp", "\x1b(B\x1b(B" "A", "\uFFFD" "A"},
      {"iso-2022-jp", "A\x1b(B\x1b(J" "A", "A\uFFFD" "A"},
      {"iso-2022-jp", "\x1b" "x", "\uFFFD" "x"},
      {"iso-2022-jp", "\x1b", "\uFFFD"},
      {"iso-2022-jp", "\x1b$", "\uFFFD$"},
      {"iso-2022-jp", "\x1b$A", "\uFFFD$A"},
      {"iso-2022-jp", "\x1b$B\x24", "\uFFFD"},
      {"iso-2022-jp", "\x1b$B\x24\x0a\x24\x22", "\uFFFD\u3042"},
      {"iso-2022-jp", "\x1b$B\x24\x1b(B" "A", "\uFFFD" "A"},
      {"iso-2022-jp", "\x1b$B\x0a", "\uFFFD"},
      {"iso-2022-jp", "\x0e\x0f\x80" "A", "\uFFFD\uFFFD\uFFFD" "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + ::testing::PrintToString(c.bytes));
    EXPECT_EQ(decoded(c.label, c.bytes), c.text);
  }
}

}  // namespace
}  // namespace kova::provider::news
