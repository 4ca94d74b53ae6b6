// Submissions rows (form and base form, the filter, dates, document address, the limit) and a
// filing's file list against a fake.
#include "kova/provider/edgar/submissions.hpp"

#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::edgar {
namespace {

// The columns are parallel arrays in which one index makes a row. The last two are shorter than
// the rest, so rows beyond their end must be read as having no description or items.
const char* kSubmissions = R"({"name":"Example","filings":{"recent":{
  "form":[" 10-k/a ","8-K","10-Q","","10-K","10-Q"],
  "filingDate":["2024-02-01","2024-01-15","2023-11-01","2023-10-01","2024-13-01","2023-08-01"],
  "accessionNumber":["0001193125-24-000001","a","b","c","d","e"],
  "primaryDocument":["d12345d10k.htm","x.htm","","y.htm","z.htm","q.htm"],
  "reportDate":["2023-12-31","","2023-09-30","","",""],
  "primaryDocDescription":[" 10-K/A ","8-K"],
  "items":["","2.02,9.01"]}}})";

TEST(Submissions, RowsFiltersAndLimits) {
  const auto doc = *json::parse(kSubmissions);
  // No filter admits any form, and the limit of 100 exceeds the six rows, so only unusable rows
  // drop out.
  const auto all = parse_recent_filings(doc, "0000012345", std::nullopt, 100, "https://www.sec.gov");
  ASSERT_EQ(all.size(), 4u);  // the empty form and the impossible date are skipped
  // The form is trimmed but keeps its case; the base form is upper-cased and loses the amendment
  // suffix.
  EXPECT_EQ(all[0].form, "10-k/a");
  EXPECT_EQ(all[0].base_form, "10-K");
  // The path uses the CIK without leading zeros and the accession number without dashes.
  EXPECT_EQ(all[0].document_url, "https://www.sec.gov/Archives/edgar/data/12345/000119312524000001/d12345d10k.htm");
  EXPECT_EQ(all[0].description, "10-K/A");
  EXPECT_TRUE(all[0].period_of_report.has_value());
  EXPECT_EQ(all[1].items, "2.02,9.01");
  EXPECT_FALSE(all[1].period_of_report.has_value());
  EXPECT_EQ(all[2].document_url, "");  // no primary document
  const std::vector<std::string> annual_and_quarterly{"10-K", "10-Q"};
  // The filter compares base forms, so "10-k/a" passes as 10-K. With the two 10-Q rows that makes
  // three; the plain 10-K has the impossible date.
  const auto filtered = parse_recent_filings(doc, "0000012345", annual_and_quarterly, 14, "https://www.sec.gov");
  ASSERT_EQ(filtered.size(), 3u);
  EXPECT_EQ(filtered[1].form, "10-Q");
  // An empty list admits nothing, unlike an absent filter, which admits everything.
  EXPECT_TRUE(parse_recent_filings(doc, "0000012345", std::vector<std::string>{}, 14, "https://www.sec.gov").empty());
  // A limit of 0 is raised to 1.
  EXPECT_EQ(parse_recent_filings(doc, "0000012345", std::nullopt, 0, "https://www.sec.gov").size(), 1u);
}

TEST(Submissions, FilingIndexNames) {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer server{{.tls = true}};
  EdgarClientOptions options;
  // The one fake stands in for the three endpoints, so its routes need no prefix to tell them
  // apart.
  options.endpoints = {server.base_url(), server.base_url(), server.base_url()};
  // The fake speaks TLS with its own authority, whose certificate the client needs for the
  // handshake.
  options.ca_pem = server.ca_pem();
  auto client = *EdgarClient::create(options);
  server.route("GET", "/Archives/edgar/data/12345/000119312524000001/index.json",
               testkit::Reply::json(R"({"directory":{"item":[{"name":"a.htm"},{"name":7},{"x":1},{"name":"b.xml"}]}})"));
  // Entries whose name is a number or absent are passed over, and the rest keep their order.
  auto names = *runtime.block_on(filing_index(*client, "12345", "000119312524000001", async::CancellationToken{}));
  EXPECT_EQ(names, (ProviderResult<std::vector<std::string>>(std::vector<std::string>{"a.htm", "b.xml"})));
  // No route exists for this filing, and the answer is an empty list, not an error.
  auto missing = *runtime.block_on(filing_index(*client, "1", "2", async::CancellationToken{}));
  EXPECT_EQ(missing, (ProviderResult<std::vector<std::string>>(std::vector<std::string>{})));
}

}  // namespace
}  // namespace kova::provider::edgar
