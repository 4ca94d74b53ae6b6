// Feed charsets through parse_feed: every label of the Encoding Standard's table names its
// encoding, each encoding reads the bytes as the standard does (rows chosen where ICU's own
// alias of a label reads them otherwise), unknown labels give way to the next source, a UTF-16
// label needs no mark, and the replacement encoding gives no feed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/provider/news/parse.hpp"
#include "kova/text/ascii.hpp"

namespace kova::provider::news::parse {
namespace {

struct Row {
  std::string_view encoding;
  std::string_view title_bytes;  // the title in that encoding
  std::optional<std::string_view> title;  // as read; none: no feed
};

// One row per encoding of the standard.
const std::vector<Row>& rows() {
  static const std::vector<Row> all{
      {"UTF-8", "\xc3\xa9\xe2\x82\xac", "\u00E9\u20AC"},
      {"IBM866", "\x80\x81\x82\x83\x84\x85", "\u0410\u0411\u0412\u0413\u0414\u0415"},
      {"ISO-8859-2", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u0104\u02D8\u0141\u00A4\u013D\u015A"},
      {"ISO-8859-3", "\xa1\xa2\xa3\xa4\xa6\xa7", "\u0126\u02D8\u00A3\u00A4\u0124\u00A7"},
      {"ISO-8859-4", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u0104\u0138\u0156\u00A4\u0128\u013B"},
      {"ISO-8859-5", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u0401\u0402\u0403\u0404\u0405\u0406"},
      {"ISO-8859-6", "\xa4\xac\xad\xbb\xbf\xc1", "\u00A4\u060C\u00AD\u061B\u061F\u0621"},
      {"ISO-8859-7", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u2018\u2019\u00A3\u20AC\u20AF\u00A6"},
      {"ISO-8859-8", "\xa2\xa3\xa4\xa5\xa6\xa7", "\u00A2\u00A3\u00A4\u00A5\u00A6\u00A7"},
      {"ISO-8859-8-I", "\xa2\xa3\xa4\xa5\xa6\xa7", "\u00A2\u00A3\u00A4\u00A5\u00A6\u00A7"},
      {"ISO-8859-10", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u0104\u0112\u0122\u012A\u0128\u0136"},
      {"ISO-8859-13", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u201D\u00A2\u00A3\u00A4\u201E\u00A6"},
      {"ISO-8859-14", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u1E02\u1E03\u00A3\u010A\u010B\u1E0A"},
      {"ISO-8859-15", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u00A1\u00A2\u00A3\u20AC\u00A5\u0160"},
      {"ISO-8859-16", "\xa1\xa2\xa3\xa4\xa5\xa6", "\u0104\u0105\u0141\u20AC\u201E\u0160"},
      {"KOI8-R", "\x80\x81\x82\x83\x84\x85", "\u2500\u2502\u250C\u2510\u2514\u2518"},
      {"KOI8-U", "\xae\xbe\x80\x81", "\u045E\u040E\u2500\u2502"},
      {"macintosh", "\x80\x81\x82\x83\x84\x85", "\u00C4\u00C5\u00C7\u00C9\u00D1\u00D6"},
      {"windows-874", "\x80\x85\x91\x92\x93\x94\xdb", "\u20AC\u2026\u2018\u2019\u201C\u201D\uFFFD"},
      {"windows-1250", "\x80\x82\x84\x85\x86\x87", "\u20AC\u201A\u201E\u2026\u2020\u2021"},
      {"windows-1251", "\x80\x81\x82\x83\x84\x85", "\u0402\u0403\u201A\u0453\u201E\u2026"},
      {"windows-1252", "\x80\x82\x83\x84\x85\x86", "\u20AC\u201A\u0192\u201E\u2026\u2020"},
      {"windows-1253", "\x80\x82\x83\x84\x85\xaa", "\u20AC\u201A\u0192\u201E\u2026\uFFFD"},
      {"windows-1254", "\x80\x82\x83\x84\x85\x86", "\u20AC\u201A\u0192\u201E\u2026\u2020"},
      {"windows-1255", "\x80\x82\x83\x84\x85\xca", "\u20AC\u201A\u0192\u201E\u2026\u05BA"},
      {"windows-1256", "\x80\x81\x82\x83\x84\x85", "\u20AC\u067E\u201A\u0192\u201E\u2026"},
      {"windows-1257", "\x80\x82\x84\x85\x86\x87", "\u20AC\u201A\u201E\u2026\u2020\u2021"},
      {"windows-1258", "\x80\x82\x83\x84\x85\x86", "\u20AC\u201A\u0192\u201E\u2026\u2020"},
      {"x-mac-cyrillic", "\x80\x81\x82\x83\x84\x85", "\u0410\u0411\u0412\u0413\u0414\u0415"},
      {"GBK", "\xd6\xd0\xce\xc4\x81\x40\x80", "\u4E2D\u6587\u4E02\u20AC"},
      {"gb18030", "\x80\xd6\xd0\x41\xa3\xa0\x42\x81\x30\x8a\x31", "\u20AC\u4E2DA B\u00E4"},
      {"Big5", "\xa4\xa4\x87\x40\x98\x4e\xfe\xfe\xa4\xe5", "\u4E2D\u43F0\U000217B3\u79D4\u6587"},
      {"EUC-JP", "\xad\xa1\xa4\xa2\x8e\xb1\x8f\xa2\xb7", "\u2460\u3042\uFF71\uFF5E"},
      {"ISO-2022-JP", "\x1b\x24\x42\x46\x7c\x4b\x5c\x1b\x28\x42\x41", "\u65E5\u672CA"},
      {"Shift_JIS", "\x87\x40\xb1\x82\xa0\x81\x5c\xf0\x40", "\u2460\uFF71\u3042\u2015\uE000"},
      {"EUC-KR", "\x8c\x63\xc7\xd1\xb1\xdb", "\uB620\uD55C\uAE00"},
      {"replacement", "\x80\x81text", std::nullopt},
      {"UTF-16BE", "\x4e\x2d\x65\x87", "\u4E2D\u6587"},
      {"UTF-16LE", "\x2d\x4e\x87\x65", "\u4E2D\u6587"},
      {"x-user-defined", "\x80\xff", "\uF780\uF7FF"},
  };
  return all;
}

const Row& row_of(std::string_view encoding) {
  for (const auto& r : rows()) {
    if (r.encoding == encoding) return r;
  }
  ADD_FAILURE() << "no row for " << encoding;
  return rows().front();
}

bool is_wide(std::string_view encoding) { return encoding == "UTF-16BE" || encoding == "UTF-16LE"; }

// A feed of one item around the title's bytes; UTF-16 documents are wide throughout and start
// with a line break, so that no byte-order mark or wide "<" gives their form away.
std::string document(const Row& row, std::string_view declared = {}) {
  const std::string head = declared.empty() ? std::string()
                                            : "<?xml version=\"1.0\" encoding=\"" + std::string(declared) + "\"?>";
  const std::string before = head + "<rss><channel><item><title>";
  const std::string after = "</title></item></channel></rss>";
  if (!is_wide(row.encoding)) return before + std::string(row.title_bytes) + after;
  const bool big = row.encoding == "UTF-16BE";
  auto widen = [big](std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
      if (big) out.push_back('\0');
      out.push_back(c);
      if (!big) out.push_back('\0');
    }
    return out;
  };
  return widen("\n" + before) + std::string(row.title_bytes) + widen(after);
}

std::optional<std::string> title_read(const std::string& bytes, std::string_view http_charset) {
  const auto entries = parse_feed(bytes, "https://feed.example/", http_charset);
  if (!entries) return std::nullopt;
  if (entries->size() != 1) return "(" + std::to_string(entries->size()) + " entries)";
  return (*entries)[0].title;
}

std::optional<std::string> wanted(const Row& row) {
  if (!row.title) return std::nullopt;
  return std::string(*row.title);
}

// The standard's label table, as the fixture copies it: label, then encoding.
std::vector<std::pair<std::string, std::string>> label_table() {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/encoding_labels.tsv");
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

TEST(FeedCharset, EachEncodingReadsItsBytesAsTheStandardDoes) {
  ASSERT_EQ(rows().size(), 40u);
  for (const auto& row : rows()) {
    SCOPED_TRACE(std::string(row.encoding));
    EXPECT_EQ(title_read(document(row), row.encoding), wanted(row)) << "named in HTTP";
    if (is_wide(row.encoding)) continue;  // a declaration is read in single bytes
    EXPECT_EQ(title_read(document(row, row.encoding), ""), wanted(row)) << "declared";
  }
}

TEST(FeedCharset, EveryLabelNamesItsEncoding) {
  const auto table = label_table();
  ASSERT_EQ(table.size(), 228u);
  std::map<std::string, int> labels_of;
  for (const auto& [label, encoding] : table) {
    SCOPED_TRACE(label + " -> " + encoding);
    ++labels_of[encoding];
    const Row& row = row_of(encoding);
    EXPECT_EQ(title_read(document(row), label), wanted(row));
    // Labels are matched without ASCII case, around ASCII white space.
    EXPECT_EQ(title_read(document(row), " \t" + kova::text::to_ascii_upper(label) + "\r\n"), wanted(row));
    if (!is_wide(encoding)) {
      EXPECT_EQ(title_read(document(row, label), ""), wanted(row));
    }
  }
  EXPECT_EQ(labels_of.size(), rows().size());
}

TEST(FeedCharset, TheLabelsOfChineseKoreanThaiAndTurkishFeeds) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* title;
  };
  const Case cases[] = {
      // gb2312 feeds are written in GBK: the four-byte forms and the euro of gb18030 read too.
      {"gb2312", "\xd6\xd0\xce\xc4\x81\x40\x80", "\u4E2D\u6587\u4E02\u20AC"},
      {"chinese", "\xd6\xd0\x81\x30\x8a\x31", "\u4E2D\u00E4"},
      {"iso-ir-58", "\xce\xc4", "\u6587"},
      {"gb_2312-80", "\xce\xc4", "\u6587"},
      {"csiso58gb231280", "\xce\xc4", "\u6587"},
      // euc-kr feeds are written in the unified Hangul code.
      {"euc-kr", "\x8c\x63\xc7\xd1", "\uB620\uD55C"},
      {"iso-8859-11", "\x80\x96\xa1", "\u20AC\u2013\u0E01"},
      {"iso-8859-9", "\x80\x9f\xd0", "\u20AC\u0178\u011E"},
      {"latin5", "\x8a\xdd", "\u0160\u0130"},
      {"koi8-ru", "\xae", "\u045E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string feed = "<rss><channel><item><title>" + c.bytes + "</title></item></channel></rss>";
    EXPECT_EQ(title_read(feed, c.label), std::optional<std::string>(c.title));
  }
}

TEST(FeedCharset, AnUnknownLabelGivesWayToTheNextSource) {
  // KOI8-R bytes of a document that says so; HTTP names nothing the standard knows.
  const std::string koi8 = "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><rss><channel><item><title>\xeb\xc1\xcb"
                           "</title></item></channel></rss>";
  for (const char* http : {"", "x-unknown", "utf-32", "iso-8859-1x", "unicode-1-1-utf-7"}) {
    SCOPED_TRACE(http);
    EXPECT_EQ(title_read(koi8, http), "\u041A\u0430\u043A");
  }
  // Nothing known anywhere: UTF-8, with U+FFFD for what is not.
  const std::string undeclared = "<?xml version=\"1.0\" encoding=\"x-unknown\"?><rss><channel><item><title>"
                                 "\xc3\xa9\xeb</title></item></channel></rss>";
  EXPECT_EQ(title_read(undeclared, "nonsense"), "\u00E9\uFFFD");
  // A mark decides over every label.
  EXPECT_EQ(title_read("\xEF\xBB\xBF" + std::string(koi8.substr(koi8.find("<rss"))), "koi8-r"),
            "\uFFFD\uFFFD\uFFFD");
}

TEST(FeedCharset, TheReplacementEncodingGivesNoFeed) {
  const std::string feed = "<rss><channel><item><title>Plain</title></item></channel></rss>";
  for (const char* label : {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(parse_feed(feed, "https://feed.example/", label), std::nullopt);
    const std::string declared = "<?xml version=\"1.0\" encoding=\"" + std::string(label) + "\"?>" + feed;
    EXPECT_EQ(parse_feed(declared, "https://feed.example/"), std::nullopt);
  }
  // An HTTP label of another encoding decides first.
  const std::string declared = "<?xml version=\"1.0\" encoding=\"iso-2022-kr\"?>" + feed;
  EXPECT_TRUE(parse_feed(declared, "https://feed.example/", "utf-8").has_value());
}

}  // namespace
}  // namespace kova::provider::news::parse
