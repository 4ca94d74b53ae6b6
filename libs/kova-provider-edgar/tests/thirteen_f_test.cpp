// 13F readers: the tag scanner, the information table (merging, put/call rows, numbers, the
// cut to 250, the sort), the search answer, the pick of the latest report, the candidates, and
// the whole holdings walk against a loopback fake.
#include "kova/provider/edgar/thirteen_f.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::edgar {
namespace {

using namespace thirteen_f;

// Malformed JSON is reported as a test failure, and an empty value is returned so that the caller
// can run on without dereferencing nothing.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// One table row as text. The value "-" leaves its element out, while an empty string writes an
// empty element; the tests rely on that difference.
struct Row {
  std::string issuer, cusip, cls, value, shares, put_call;
};

// Writes the elements with an optional prefix that includes its colon, such as "ns1:".
std::string row_xml(const Row& r, std::string_view ns = "") {
  std::string out;
  auto el = [&](std::string_view name, const std::string& text) {
    if (text == "-") return;  // leave the element out
    out += "<" + std::string(ns) + std::string(name) + ">" + text + "</" + std::string(ns) + std::string(name) + ">";
  };
  out += "<" + std::string(ns) + "infoTable>";
  el("nameOfIssuer", r.issuer);
  el("titleOfClass", r.cls);
  el("cusip", r.cusip);
  el("value", r.value);
  out += "<" + std::string(ns) + "shrsOrPrnAmt>";
  el("sshPrnamt", r.shares);
  // The name begins with sshPrnamt, so a scanner that compared only the beginning of a name could
  // take this element for the share count.
  el("sshPrnamtType", "SH");
  out += "</" + std::string(ns) + "shrsOrPrnAmt>";
  el("putCall", r.put_call);
  out += "</" + std::string(ns) + "infoTable>\n";
  return out;
}

std::string table_xml(const std::vector<Row>& rows, std::string_view ns = "") {
  std::string out = "<?xml version=\"1.0\"?>\n<" + std::string(ns) +
                    "informationTable xmlns=\"http://www.sec.gov/edgar/document/thirteenf/informationtable\">\n";
  for (const auto& r : rows) out += row_xml(r, ns);
  return out + "</" + std::string(ns) + "informationTable>\n";
}

// Each found range starts at '<' and ends one past '>'.
TEST(ThirteenFScanner, FindXmlTag) {
  struct Case {
    std::string_view xml;
    std::string_view name;
    bool closing;
    std::optional<std::pair<std::size_t, std::size_t>> found;
  };
  // In the first text '<' stands at 3 and "<cusip>" is 7 characters long, giving 3 to 10; the
  // closing tag runs from 11 to 19. A tag with attributes, a space in the prefix, another case or
  // an empty prefix is not matched. In "<othercusip>" the name is only the tail of a longer one,
  // so the search goes on to 13.
  const Case cases[] = {
      {"<a><cusip>1</cusip>", "cusip", false, std::pair<std::size_t, std::size_t>{3, 10}},
      {"<a><cusip>1</cusip>", "cusip", true, std::pair<std::size_t, std::size_t>{11, 19}},
      {"<ns1:cusip>1</ns1:cusip>", "cusip", false, std::pair<std::size_t, std::size_t>{0, 11}},
      {"<ns1:cusip>1</ns1:cusip>", "cusip", true, std::pair<std::size_t, std::size_t>{12, 24}},
      {"<cusip id=\"x\">1</cusip>", "cusip", false, std::nullopt},
      {"<n s:cusip>1", "cusip", false, std::nullopt},
      {"<Cusip>1", "cusip", false, std::nullopt},
      {"<othercusip>1<cusip>", "cusip", false, std::pair<std::size_t, std::size_t>{13, 20}},
      {"cusip>no opening", "cusip", false, std::nullopt},
      {"</cusip>", "cusip", false, std::nullopt},
      {"<:cusip>", "cusip", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(find_xml_tag(c.xml, 0, c.name, c.closing), c.found);
  }
  // The text is trimmed, but entities and inner markup stay as written; decoding is not done here.
  EXPECT_EQ(xml_element_text("<v>  AT&amp;T <b>x</b> </v>", "v"), "AT&amp;T <b>x</b>");
  // An element with nothing but spaces reads like a missing one.
  EXPECT_EQ(xml_element_text("<v>   </v>", "v"), std::nullopt);
  // Thousands commas are dropped before the number is read.
  EXPECT_EQ(xml_element_decimal("<v>1,234,567</v>", "v"), Decimal(1234567));
  EXPECT_EQ(xml_element_decimal("<v>n/a</v>", "v"), std::nullopt);
}

TEST(ThirteenFScanner, LongStretchWithoutAnOpeningBracketStaysLinear) {
  // Every occurrence shares one far-away '<'; a rescan per occurrence would take minutes here.
  std::string xml = "<";
  for (int i = 0; i < 200000; ++i) xml += "cusip>";
  // The only '<' belongs to the first occurrence, so the match is the first seven characters.
  EXPECT_EQ(find_xml_tag(xml, 0, "cusip", false), (std::pair<std::size_t, std::size_t>{0, 7}));
  // Starting past the only '<', each of the 200000 occurrences is a candidate that must be turned
  // down. This is the call where repeated backward scans would add up.
  EXPECT_EQ(find_xml_tag(xml, 1, "cusip", true), std::nullopt);
}

// Rows merge only when both cusip and class agree, so the CL A row stays apart from the two COM
// rows with the same cusip.
TEST(ThirteenFTable, MergesRowsByCusipAndClass) {
  const auto table = parse_information_table(table_xml({
      {"APPLE INC", "037833100", "COM", "100", "10", "-"},
      {"APPLE INC (2)", "037833100", "COM", "50", "5", "-"},
      {"APPLE INC", "037833100", "CL A", "1,234,567", "1.5E3", "-"},
      {"PUT ROW", "037833100", "COM", "999", "9", "Put"},
      {"EMPTY PUTCALL", "111111111", "COM", "n/a", "3", ""},
      {"-", "222222222", "-", "0", "0", "-"},
      {"NO CUSIP", "-", "COM", "77", "7", "-"},
  }));
  ASSERT_TRUE(table);
  // The four positions are the merged COM pair, CL A, the row with the empty putCall and the one
  // without an issuer. The Put row and the row without a cusip are not counted.
  EXPECT_EQ(table->position_count, 4u);
  // 100 + 50 + 1234567 gives 1234717. The 999 and 77 of the dropped rows are missing, and "n/a"
  // adds zero.
  EXPECT_EQ(table->total_value, Decimal(1234717));
  ASSERT_EQ(table->holdings.size(), 4u);
  const auto& first = table->holdings[0];
  EXPECT_EQ(first.cusip, "037833100");
  EXPECT_EQ(first.class_title, "CL A");
  // Exponent notation is read too: 1.5E3 is 1500.
  EXPECT_EQ(first.shares, Decimal(1500));
  const auto& merged = table->holdings[1];
  // The name of the first row is kept; the second row's "APPLE INC (2)" is discarded.
  EXPECT_EQ(merged.issuer, "APPLE INC");
  EXPECT_EQ(merged.value, Decimal(150));
  EXPECT_EQ(merged.shares, Decimal(15));
  EXPECT_EQ(merged.positions, 2u);
  // Zero values sort by issuer bytes: the CUSIP-named row (digits) before the letters.
  EXPECT_EQ(table->holdings[2].issuer, "222222222");
  // A missing class becomes an empty string, and the row stays. Only a missing cusip drops it.
  EXPECT_EQ(table->holdings[2].class_title, "");
  EXPECT_EQ(table->holdings[3].issuer, "EMPTY PUTCALL");
  // The value is zero but the table's total is not, so the share is a real zero and not absent.
  EXPECT_EQ(table->holdings[3].percent_of_portfolio, Decimal::zero());
  EXPECT_EQ(table->holdings[3].positions, 1u);
}

// Covers the order of holdings, shares of the total, the cut, and the inputs that give an empty
// table or none at all.
TEST(ThirteenFTable, PercentagesSortCutAndNamespaces) {
  auto quarter = parse_information_table(table_xml({{"A", "1", "COM", "100", "1", "-"},
                                                    {"alpha corp", "2", "COM", "150", "1", "-"},
                                                    {"ZETA CORP", "3", "COM", "150", "1", "-"}},
                                                   "ns1:"));
  ASSERT_TRUE(quarter);
  ASSERT_EQ(quarter->holdings.size(), 3u);
  // Both are worth 150, so the issuer decides. Names compare by bytes, where 'Z' comes before 'a';
  // ignoring case would reverse the two.
  EXPECT_EQ(quarter->holdings[0].issuer, "ZETA CORP");
  EXPECT_EQ(quarter->holdings[1].issuer, "alpha corp");
  // The share is a fraction of one, not of a hundred: 100 of 400 is 0.25.
  EXPECT_EQ(quarter->holdings[2].percent_of_portfolio, dec("0.25"));

  auto zeros = parse_information_table(table_xml({{"A", "1", "COM", "0", "1", "-"}}));
  ASSERT_TRUE(zeros);
  // With a total of zero no share can be computed, so the field is empty and nothing is divided by
  // zero.
  EXPECT_EQ(zeros->holdings[0].percent_of_portfolio, std::nullopt);

  std::vector<Row> many;
  // The values run from 1 to 300 in rising order, so the largest holdings stand last in the input
  // and the cut must come after the sort.
  for (int i = 0; i < 300; ++i) many.push_back({"I" + std::to_string(i), "C" + std::to_string(i), "COM", std::to_string(i + 1), "1", "-"});
  auto cut = parse_information_table(table_xml(many));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->holdings.size(), 250u);
  EXPECT_EQ(cut->position_count, 300u);
  // The total covers the 300 positions, 300 * 301 / 2 = 45150, and not just the 250 that are kept.
  // Shares computed from a total taken after the cut would be too large.
  EXPECT_EQ(cut->total_value, Decimal(45150));
  EXPECT_EQ(cut->holdings.front().value, Decimal(300));

  const std::string attributes = "<infoTable id=\"1\"><cusip>1</cusip><value>5</value></infoTable>";
  // Tags with attributes are not recognised, so no row is found. The result is an empty table,
  // which differs from the failure below.
  EXPECT_TRUE(parse_information_table(attributes)->holdings.empty());

  const std::string huge = table_xml({{"A", "1", "COM", "79228162514264337593543950335", "1", "-"},
                                      {"B", "2", "COM", "79228162514264337593543950335", "1", "-"}});
  // Adding the two values overflows, and the reader then returns no table instead of a partial
  // total.
  EXPECT_FALSE(parse_information_table(huge));
}

TEST(ThirteenFDocuments, SearchAnswerLatestReportAndCandidates) {
  // CIKs and names are paired by index. The number 5 is no text, and the CIK beside it has no name
  // at its index, so that hit gives nothing. Neither does the hit whose ciks is a string and not
  // an array.
  std::string hits = R"j({"hits":{"hits":[
    {"_source":{"ciks":["0000012345","0000099999"],"display_names":["ACME CAPITAL LLC  (ACME)  (CIK 0000012345)","Second (CIK 0000099999)"]}},
    {"_source":{"ciks":["0000012345"],"display_names":["Later Name (CIK 0000012345)"]}},
    {"_source":{"ciks":[5,"0000000001"],"display_names":["x"]}},
    {"_source":{"ciks":"0000000002","display_names":["x"]}},
    {"_source":{"ciks":["0000000003"],"display_names":[" ACME CAPITAL (CIK 0000012345) LLC "]}}]}})j";
  auto filers = parse_filer_search(parse(hits));
  // A repeated CIK keeps its first name, so "Later Name" is lost. The CIK note is removed only at
  // the end of a name; in the middle it stays.
  EXPECT_EQ(filers, (std::vector<ThirteenFFiler>{{"0000000003", "ACME CAPITAL (CIK 0000012345) LLC"},
                                                 {"0000012345", "ACME CAPITAL LLC  (ACME)"},
                                                 {"0000099999", "Second"}}));
  std::string many = R"({"hits":{"hits":[)";
  // The filers share one name and are written from C130 down to C101. Getting C101 to C125 back
  // shows that sorting happens before the cut to 25.
  for (int i = 30; i > 0; --i) many += R"({"_source":{"ciks":["C)" + std::to_string(100 + i) + R"("],"display_names":["n"]}},)";
  // Overwrites the trailing comma with the bracket that closes the array.
  many.back() = ']';
  many += "}}";
  auto cut = parse_filer_search(parse(many));
  ASSERT_EQ(cut.size(), 25u);
  EXPECT_EQ(cut.front().cik, "C101");
  EXPECT_EQ(cut.back().cik, "C125");
  EXPECT_TRUE(parse_filer_search(parse(R"({"hits":{}})")).empty());

  // The first row with a 13F-HR form or its amendment is taken, and 13F-NT is passed over. The
  // list's own order decides: the other dates here are not even dates.
  auto latest = latest_thirteen_f(parse(R"({"filings":{"recent":{
      "form":["10-K","13F-NT","13F-HR/A","13F-HR"],
      "accessionNumber":["a","b","0001-23-456","d"],
      "filingDate":["x","y","2026-02-14","z"],
      "reportDate":["","","",""]}}})"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->form, "13F-HR/A");
  EXPECT_EQ(latest->accession_number, "0001-23-456");
  EXPECT_EQ(latest->filing_date, "2026-02-14");
  EXPECT_EQ(latest->period_of_report, std::nullopt);
  // The first matching row has no accession number, and the search does not move on to the second
  // one.
  EXPECT_FALSE(latest_thirteen_f(parse(R"({"filings":{"recent":{"form":["13F-HR","13F-HR"],"accessionNumber":[null,"b"]}}})")));
  // Without the accession column the form alone is no use, so the answer is none.
  EXPECT_FALSE(latest_thirteen_f(parse(R"({"filings":{"recent":{"form":["13F-HR"]}}})")));

  auto names = information_table_candidates(parse(R"({"directory":{"item":[
      {"name":"primary_doc.xml"},{"name":"Form13FInfoTable.XML"},{"name":"index.html"},{"name":7}]}})"));
  // The extension is compared without regard to case, and primary_doc.xml is excluded although it
  // is XML.
  EXPECT_EQ(names, std::vector<std::string>{"Form13FInfoTable.XML"});
  EXPECT_EQ(strip_cik_suffix("  Plain Name  "), "Plain Name");
}

// The whole holdings walk on the fake: submissions, index, candidates in order.
struct HoldingsFixture {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer server{{.tls = true}};
  std::shared_ptr<EdgarClient> client;

  HoldingsFixture() {
    EdgarClientOptions options;
    // Each endpoint has its own path prefix, so a recorded path also shows which endpoint the
    // client used.
    options.endpoints = EdgarEndpoints{server.base_url(), server.base_url() + "/data", server.base_url() + "/efts"};
    options.ca_pem = server.ca_pem();
    client = *EdgarClient::create(options);
  }
  ProviderResult<std::optional<ThirteenFFiling>> holdings(std::string cik) {
    return *kova::testkit::block_on(runtime, thirteen_f_holdings(*client, std::move(cik), async::CancellationToken{}));
  }
};

// Follows one filer through the walk: submissions give the latest report, its folder index gives
// the candidates, and these are fetched until one yields holdings.
TEST(ThirteenFHoldings, WalksSubmissionsIndexAndCandidates) {
  HoldingsFixture f;
  f.server.route("GET", "/data/submissions/CIK0001067983.json",
                 testkit::Reply::json(R"({"name":"  BERKSHIRE HATHAWAY INC ","filings":{"recent":{
                   "form":["4","13F-HR"],"accessionNumber":["x","0000950123-26-001234"],
                   "filingDate":["2026-02-01","2026-02-14"],"reportDate":["","2025-12-31"]}}})"));
  // The submissions path pads the CIK to ten digits, whereas the folder uses it without leading
  // zeros and the accession number without dashes.
  const std::string folder = "/Archives/edgar/data/1067983/000095012326001234/";
  // The candidates fail in different ways before one works: missing.xml has no route, and
  // attributes.xml answers with tags the scanner does not recognise. Neither ends the walk or
  // leaves a warning.
  f.server.route("GET", folder + "index.json",
                 testkit::Reply::json(R"({"directory":{"item":[{"name":"primary_doc.xml"},{"name":"missing.xml"},
                   {"name":"attributes.xml"},{"name":"table.xml"}]}})"));
  f.server.route("GET", folder + "attributes.xml",
                 testkit::Reply::text("<infoTable a=\"1\"><cusip>1</cusip></infoTable>", "text/xml"));
  f.server.route("GET", folder + "table.xml",
                 testkit::Reply::text(table_xml({{"AT&amp;T INC", "00206R102", "COM", "300", "30", "-"},
                                                 {"APPLE INC", "037833100", "COM", "100", "10", "-"}}),
                                      "text/xml"));
  // The digits are picked out of the given text, so the "CIK " in front does no harm.
  auto answer = f.holdings("CIK 1067983");
  // Two layers are checked: the result may be an error, and a success may still hold no filing.
  ASSERT_TRUE(answer && *answer) << (answer ? "none" : answer.error().text());
  const auto& filing = **answer;
  EXPECT_EQ(filing.cik, "0001067983");
  EXPECT_EQ(filing.filer_name, "BERKSHIRE HATHAWAY INC");
  EXPECT_EQ(filing.form, "13F-HR");
  EXPECT_EQ(filing.filing_date, "2026-02-14");
  EXPECT_EQ(filing.period_of_report, "2025-12-31");
  EXPECT_EQ(filing.total_value, Decimal(400));
  EXPECT_EQ(filing.holdings_count, 2u);
  // The issuer keeps its entity as written, in line with the raw text that the element reader
  // returns.
  EXPECT_EQ(filing.holdings[0].issuer, "AT&amp;T INC");
  EXPECT_EQ(filing.holdings[1].percent_of_portfolio, dec("0.25"));
  EXPECT_TRUE(filing.warnings.empty());
  std::vector<std::string> paths;
  for (const auto& r : f.server.requests()) paths.push_back(r.path);
  // The exact sequence shows that candidates are fetched one after another in index order and that
  // primary_doc.xml is not requested.
  EXPECT_EQ(paths, (std::vector<std::string>{"/data/submissions/CIK0001067983.json", folder + "index.json",
                                             folder + "missing.xml", folder + "attributes.xml", folder + "table.xml"}));
}

TEST(ThirteenFHoldings, NoneErrorsAndRefusals) {
  HoldingsFixture f;
  // An input without digits is refused before any request goes out, as the count of zero below
  // confirms.
  EXPECT_EQ(f.holdings("no digits"), ProviderResult<std::optional<ThirteenFFiling>>(
                                         std::unexpected(edgar_error(ProviderErrorKind::InvalidRequest))));
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_EQ(f.holdings("12"), ProviderResult<std::optional<ThirteenFFiling>>(std::nullopt));  // submissions 404
  f.server.route("GET", "/data/submissions/CIK0000000013.json",
                 testkit::Reply::json(R"({"filings":{"recent":{"form":["13F-HR"],"accessionNumber":["1-2"]}}})"));
  f.server.route("GET", "/Archives/edgar/data/13/12/index.json",
                 testkit::Reply::json(R"({"directory":{"item":[{"name":"a.xml"},{"name":"b.xml"}]}})"));
  // Unlike a missing candidate, a rate limit ends the walk: b.xml holds a good table, yet the
  // error is returned. Going on would present a later file as the answer while an earlier one was
  // never read.
  f.server.route("GET", "/Archives/edgar/data/13/12/a.xml", testkit::Reply::status_only(429));
  f.server.route("GET", "/Archives/edgar/data/13/12/b.xml", testkit::Reply::text(table_xml({{"A", "1", "COM", "1", "1", "-"}})));
  EXPECT_EQ(f.holdings("13"), ProviderResult<std::optional<ThirteenFFiling>>(
                                  std::unexpected(edgar_error(ProviderErrorKind::RateLimited))));

  // The handler answers only the exact query, so the encoding is tested too: a space must be sent
  // as %20 and the ampersand as %26, or the name would be split into two parameters.
  f.server.route("GET", "/efts/LATEST/search-index", [](const testkit::RecordedRequest& r) {
    return r.query == "q=&forms=13F-HR&entityName=Berkshire%20Hathaway%20%26%20Co"
               ? testkit::Reply::json(R"j({"hits":{"hits":[{"_source":{"ciks":["1"],"display_names":["B (CIK 1)"]}}]}})j")
               : testkit::Reply::status_only(404);
  });
  auto found = *f.runtime.block_on(thirteen_f_filers(*f.client, "Berkshire Hathaway & Co", async::CancellationToken{}));
  EXPECT_EQ(found, ProviderResult<std::vector<ThirteenFFiler>>(std::vector<ThirteenFFiler>{{"1", "B"}}));
  // Another name misses the expected query and gets a 404, which reads as no filers found and not
  // as an error.
  auto missing = *f.runtime.block_on(thirteen_f_filers(*f.client, "nobody", async::CancellationToken{}));
  EXPECT_EQ(missing, ProviderResult<std::vector<ThirteenFFiler>>(std::vector<ThirteenFFiler>{}));
}

}  // namespace
}  // namespace kova::provider::edgar
