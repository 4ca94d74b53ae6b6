// Reading the statistics and ratio-analysis requests: both forms, the nested window, the
// period's exact names and the 16-bit rolling window.
#include <gtest/gtest.h>

#include <string>

#include "kova/domain/company_analysis_requests.hpp"

namespace {

using namespace kova::domain;

TEST(CompanyAnalysisRequests, StatisticsRequestInBothForms) {
  // The leading space in the ticker is deliberate: the reader must hand it on untrimmed. Both
  // forms are compared with this one value.
  const CompanyStatisticsRequest expected{" aapl", TrailingWindow{12}};
  // The unknown key "extra" is ignored, not refused.
  EXPECT_EQ(kova::json::read_text<CompanyStatisticsRequest>(
                R"({"ticker":" aapl","window":{"kind":"trailing","months":12},"extra":1})"),
            expected);
  // The array form nests, so the window becomes a kind followed by its months.
  EXPECT_EQ(kova::json::read_text<CompanyStatisticsRequest>(R"([" aapl",["trailing",12]])"), expected);
  EXPECT_FALSE(kova::json::read_text<CompanyStatisticsRequest>(R"({"ticker":"AAPL"})"));
}

TEST(CompanyAnalysisRequests, RatioRequestFields) {
  struct Case {
    const char* text;
    bool reads;
  };
  // 65535 is the largest rolling window that fits 16 bits, and 65536 is refused instead of
  // wrapping to 0. An empty benchmark still reads, because only the presence and type of the key
  // are checked here.
  const Case cases[] = {
      {R"({"ticker":"AAPL","benchmark":"","period":"oneYear","rollingWindow":60})", true},
      {R"(["AAPL"," spy ","fiveYears",65535])", true},
      {R"({"ticker":"AAPL","benchmark":"SPY","period":"OneYear","rollingWindow":60})", false},  // exact names only
      {R"({"ticker":"AAPL","benchmark":"SPY","period":"tenYears","rollingWindow":60})", false},
      {R"({"ticker":"AAPL","benchmark":"SPY","period":"oneYear","rollingWindow":65536})", false},
      {R"({"ticker":"AAPL","period":"oneYear","rollingWindow":60})", false},  // all four keys required
  };
  for (const auto& c : cases) EXPECT_EQ(kova::json::read_text<RatioAnalysisRequest>(c.text).has_value(), c.reads) << c.text;
  const auto read = kova::json::read_text<RatioAnalysisRequest>(R"(["AAPL"," spy ","fiveYears",65535])");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (RatioAnalysisRequest{"AAPL", " spy ", RatioPeriod::FiveYears, 65535}));
}

}  // namespace
