// The built-in peer table: its document reader, the shipped document and its one parse.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "company/company_peer_table.hpp"

namespace kova::app {
namespace {

using company_peers::parse_peer_table;

// The two raw strings join into one document. Its unknown keys hold a text and an array, so the
// reader has to pass over values of either form, not only texts.
TEST(CompanyPeerTable, ReadsPairsInOrderAndSkipsOtherKeys) {
  auto table = parse_peer_table(R"({"asOf":"2026-01-02","generatedBy":"tool","extra":[1],)"
                                R"("subjects":{"X":[["Y.L","Why"],["","Private Co"]],"Z":[]}})");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->as_of, "2026-01-02");
  ASSERT_EQ(table->subjects.size(), 2u);
  // An empty ticker is kept as a peer known only by its name; dropping such pairs would shift the
  // peers behind them.
  const std::vector<std::pair<std::string, std::string>> x{{"Y.L", "Why"}, {"", "Private Co"}};
  EXPECT_EQ(table->subjects.at("X"), x);
  // A subject with an empty list still gets its entry, otherwise at() would throw here.
  EXPECT_TRUE(table->subjects.at("Z").empty());
}

TEST(CompanyPeerTable, RefusesDocumentsOfAnotherForm) {
  const char* const bad[] = {
      "",
      "[]",
      R"({"subjects":{}})",                              // no date
      R"({"asOf":20260823,"subjects":{}})",              // date not a text
      R"({"asOf":"2026-08-23"})",                        // no subjects
      R"({"asOf":"2026-08-23","subjects":[]})",          // subjects not an object
      R"({"asOf":"2026-08-23","subjects":{"A":{}}})",    // peers not an array
      R"({"asOf":"2026-08-23","subjects":{"A":["IQV"]}})",             // peer not a pair
      R"({"asOf":"2026-08-23","subjects":{"A":[["IQV"]]}})",           // one element
      R"({"asOf":"2026-08-23","subjects":{"A":[["IQV","IQVIA","x"]]}})",  // three elements
      R"({"asOf":"2026-08-23","subjects":{"A":[["IQV",null]]}})",      // name not a text
      R"({"asOf":"2026-08-23","subjects":{"A":[[1,"IQVIA"]]}})",       // ticker not a text
      R"({"asOf":"2026-08-23","subjects":{}} trailing)",
  };
  for (const char* doc : bad) {
    // EXPECT lets the loop go on after a failure, so the trace is what tells which document was
    // accepted.
    SCOPED_TRACE(doc);
    EXPECT_FALSE(parse_peer_table(doc));
  }
}

TEST(CompanyPeerTable, ShippedTableParsesOnceForConcurrentFirstCallers) {
  // Sized before the threads start, so no element moves, and each thread writes only its own slot;
  // that is why no lock is needed.
  std::vector<const company_peers::PeerTable*> seen(8, nullptr);
  {
    // The inner block ends the jthreads' lifetime, which joins them: the eight slots are written
    // before the set below reads them.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value because the loop changes it while the thread may still be
      // running.
      callers.emplace_back([&seen, i] { seen[i] = &company_peers::peer_table(); });
    }
  }
  // Equal addresses collapse in the set, so a size of 1 means the eight callers got the same
  // object.
  EXPECT_EQ(std::set<const company_peers::PeerTable*>(seen.begin(), seen.end()).size(), 1u);
  const auto& table = *seen[0];
  EXPECT_EQ(table.as_of, "2026-08-23");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(table.subjects.at("A"), (Pairs{{"IQV", "IQVIA"}, {"WAT", "Waters Corporation"}, {"MTD", "Mettler Toledo"},
                                           {"CRL", "Charles River Laboratories"}}));
  EXPECT_EQ(table.subjects.at("AAPL"), (Pairs{{"005930.KS", "Samsung Electronics"}, {"MSFT", "Microsoft"},
                                              {"GOOGL", "Alphabet"}, {"1810.HK", "Xiaomi"}}));
  EXPECT_EQ(table.subjects.at("AA").at(3), (std::pair<std::string, std::string>{"", "Emirates Global Aluminium"}));
  // Every subject: an upper-case name of at most 5 characters, four peers, never itself.
  for (const auto& [subject, peers] : table.subjects) {
    SCOPED_TRACE(subject);
    EXPECT_LE(subject.size(), 5u);
    for (char c : subject) EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '.');
    // ASSERT ends the whole test at the first subject with another count, while the EXPECT checks
    // around it carry on.
    ASSERT_EQ(peers.size(), 4u);
    for (const auto& [ticker, name] : peers) {
      // An unlisted peer's empty ticker passes this check and the length check, so its name must
      // not be empty too.
      EXPECT_NE(ticker, subject);
      EXPECT_LE(ticker.size(), 9u);
      EXPECT_FALSE(name.empty());
      EXPECT_LE(name.size(), 39u);
    }
  }
  // An exact count: adding or removing a subject in the shipped document means changing this
  // number.
  EXPECT_EQ(table.subjects.size(), 1022u);
  for (const char* covered : {"BRK.B", "BF.B", "ADT", "MSFT", "NVDA", "JPM"}) {
    EXPECT_TRUE(table.subjects.contains(covered)) << covered;
  }
}

}  // namespace
}  // namespace kova::app
