// A loopback stand-in of the SEC's hosts for end-to-end tests: the ticker list (Apple and
// Microsoft), Microsoft's company facts with four quarters of diluted EPS (Apple's facts answer
// 429), and Apple's latest annual report with its revenue by product.
#pragma once

#include <string>

#include "kova/testkit/fake_server.hpp"

namespace kova::app::sec_fake {

using testkit::Reply;

// The directory gives each company's number without padding, while the API routes below need it
// padded to ten digits: 789019 becomes CIK0000789019.
inline constexpr const char* kDirectory =
    R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."},"1":{"cik_str":789019,"ticker":"MSFT","title":"Microsoft"}})";

// The folder of Apple's annual report in the archive.
inline const std::string kAnnualReportFolder = "/Archives/edgar/data/320193/000032019324000123/";

// Microsoft's diluted EPS: 2.69, 2.99, 2.93 and 2.94 for the quarters of 2023-06-30 to 2024-03-31.
inline void serve_company_facts(testkit::FakeServer& sec) {
  // Both serve functions register the ticker directory, so a test can call either one alone and
  // still resolve a ticker.
  sec.route("GET", "/files/company_tickers.json", Reply::json(kDirectory));
  std::string quarters;
  // The columns are start, end, value and frame. The loop reads them by index and writes the frame
  // before the value, so a reordered row would still compile but give wrong JSON.
  const char* rows[][4] = {{"2023-04-01", "2023-06-30", "2.69", "CY2023Q2"},
                           {"2023-07-01", "2023-09-30", "2.99", "CY2023Q3"},
                           {"2023-10-01", "2023-12-31", "2.93", "CY2023Q4"},
                           {"2024-01-01", "2024-03-31", "2.94", "CY2024Q1"}};
  for (const auto& r : rows) {
    // The comma goes before each object except the first, when the string is still empty. Dates
    // and frames are quoted; the value is written bare, as a JSON number.
    quarters += std::string(quarters.empty() ? "" : ",") + R"({"form":"10-Q","start":")" + r[0] + R"(","end":")" + r[1] +
                R"(","frame":")" + r[3] + R"(","val":)" + r[2] + "}";
  }
  // The text before the quarters opens five objects and an array, and the text after them closes
  // the same six. A level added on one side needs its match on the other.
  sec.route("GET", "/api/xbrl/companyfacts/CIK0000789019.json",
            Reply::json(R"({"entityName":"Microsoft","facts":{"us-gaap":{"EarningsPerShareDiluted":{"units":{"USD/shares":[)" +
                        quarters + "]}}}}}"));
  // This company is in the directory but its facts are refused, so a test can have one ticker fail
  // for rate limiting beside one that works.
  sec.route("GET", "/api/xbrl/companyfacts/CIK0000320193.json", Reply::status_only(429));
}

// Apple's 10-K of 2024-11-01: Mac revenue of 7,744,000,000 for the last quarter and
// 29,984,000,000 for the year to 2024-09-28.
inline void serve_annual_report(testkit::FakeServer& sec) {
  sec.route("GET", "/files/company_tickers.json", Reply::json(kDirectory));
  // The lists under "recent" run in parallel: index 0 of each describes the same filing. The
  // accession number without its dashes, 000032019324000123, is the last part of the archive
  // folder, so the two must change together.
  sec.route("GET", "/submissions/CIK0000320193.json",
            Reply::json(R"({"name":"Apple Inc.","filings":{"recent":{"form":["10-K"],"filingDate":["2024-11-01"],)"
                        R"("accessionNumber":["0000320193-24-000123"],"primaryDocument":["aapl.htm"]}}})"));
  const std::string& folder = kAnnualReportFolder;
  // The two names listed here must match the routes registered below, since a reader finds the
  // documents through this index.
  sec.route("GET", folder + "index.json",
            Reply::json(R"({"directory":{"item":[{"name":"aapl_pre.xml"},{"name":"aapl_htm.xml"}]}})"));
  // The arc joins the two locators by their labels, which puts the member under the products
  // domain. The member is written aapl_MacMember in the link but aapl:MacMember in the report, so
  // a reader has to match the two forms.
  sec.route("GET", folder + "aapl_pre.xml",
            Reply::text(R"(<link:linkbase><link:presentationLink xlink:role="http://x.com/role/DisaggregationOfRevenueDetails">)"
                        R"(<link:loc xlink:label="axis" xlink:href="x.xsd#srt_ProductsAndServicesDomain"/>)"
                        R"(<link:loc xlink:label="mac" xlink:href="x.xsd#aapl_MacMember"/>)"
                        R"(<link:presentationArc xlink:from="axis" xlink:to="mac" order="1"/>)"
                        R"(</link:presentationLink></link:linkbase>)",
                        "text/xml"));
  // Both contexts name the same member and differ only in their span; each figure picks its own
  // through contextRef. "M" covers 91 days and "Y" 364, so the periods end on a Saturday in late
  // September and not at a month's end.
  sec.route("GET", folder + "aapl_htm.xml",
            Reply::text(R"(<xbrli:xbrl><xbrli:context id="M"><xbrli:entity><xbrli:segment>)"
                        R"(<xbrldi:explicitMember dimension="srt:ProductOrServiceAxis">aapl:MacMember</xbrldi:explicitMember>)"
                        R"(</xbrli:segment></xbrli:entity><xbrli:period><xbrli:startDate>2024-06-30</xbrli:startDate>)"
                        R"(<xbrli:endDate>2024-09-28</xbrli:endDate></xbrli:period></xbrli:context>)"
                        R"(<xbrli:context id="Y"><xbrli:entity><xbrli:segment>)"
                        R"(<xbrldi:explicitMember dimension="srt:ProductOrServiceAxis">aapl:MacMember</xbrldi:explicitMember>)"
                        R"(</xbrli:segment></xbrli:entity><xbrli:period><xbrli:startDate>2023-10-01</xbrli:startDate>)"
                        R"(<xbrli:endDate>2024-09-28</xbrli:endDate></xbrli:period></xbrli:context>)"
                        R"(<xbrli:unit id="usd"><xbrli:measure>iso4217:USD</xbrli:measure></xbrli:unit>)"
                        R"(<us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax contextRef="M" unitRef="usd">)"
                        R"(7744000000</us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax>)"
                        R"(<us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax contextRef="Y" unitRef="usd">)"
                        R"(29984000000</us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax></xbrli:xbrl>)",
                        "text/xml"));
}

}  // namespace kova::app::sec_fake
