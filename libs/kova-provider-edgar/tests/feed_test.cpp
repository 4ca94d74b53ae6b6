// The current-filings feed's entries: form, base form, filer name and CIK from the title and the
// category, by the table of title shapes.
#include "kova/provider/edgar/feed.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova::provider::edgar {
namespace {

std::string entry(const std::string& title, const std::string& category, const std::string& accession) {
  std::string out = "<entry><title>" + title + "</title><link rel=\"alternate\" href=\"/Archives/x-index.htm\"/>";
  if (!category.empty()) out += "<category scheme=\"s\" label=\"form type\" term=\"" + category + "\"/>";
  return out + "<id>urn:tag:sec.gov,2008:accession-number=" + accession + "</id><updated>2024-05-01T16:05:00-04:00</updated></entry>";
}

TEST(CurrentFilingsFeed, TitlesGiveFormFilerAndCik) {
  struct Case {
    const char* title;
    const char* term;
    const char* form;
    const char* base_form;
    const char* filer_name;
    const char* cik;
  };
  const Case cases[] = {
      {"8-K - Example Holdings Inc. (0000123456) (Filer)", "8-K", "8-K", "8-K", "Example Holdings Inc.", "0000123456"},
      // The first parenthesis holds no digits: the CIK parenthesis after it is not examined.
      {"10-K/A - Example Co (DE) (0000654321) (Filer)", "", "10-K/A", "10-K", "Example Co (DE) (0000654321) (Filer)", ""},
      // Six digits are no CIK: the name keeps its parenthesis.
      {"4 - Doe Jane (123456) (Reporting)", "4/A", "4/A", "4", "Doe Jane (123456) (Reporting)", ""},
      {"SC 13G - A &amp; B Partners (0001234567) (Subject)", "10-k/a", "10-k/a", "10-K", "A & B Partners", "0001234567"},
      // No " - ": the whole title is the filer name and, without a term, the form.
      {"Annual report", "", "Annual report", "ANNUAL REPORT", "Annual report", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto rows = feed::parse_current_filings(entry(c.title, c.term, "0000123456-24-000001"), "https://www.sec.gov");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].form, c.form);
    EXPECT_EQ(rows[0].base_form, c.base_form);
    EXPECT_EQ(rows[0].filer_name, c.filer_name);
    EXPECT_EQ(rows[0].cik, c.cik);
    EXPECT_EQ(rows[0].accession_number, "0000123456-24-000001");
    EXPECT_EQ(rows[0].url, "https://www.sec.gov/Archives/x-index.htm");
    EXPECT_EQ(rows[0].filed_at, "2024-05-01T16:05:00-04:00");
  }
}

}  // namespace
}  // namespace kova::provider::edgar
