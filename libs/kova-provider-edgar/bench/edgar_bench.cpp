// The EDGAR readers on large generated inputs: a 10,000-row 13F information table beside
// libxml2's parse of the same bytes, the tag search over a stretch without '<' at growing sizes
// (linear), and the company-facts tables of a 40 MB document beside simdjson's raw parse.
// "of_libxml2" and "of_simdjson" are the yardstick's time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <simdjson.h>

#include <random>
#include <string>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/edgar/company_facts.hpp"
#include "kova/provider/edgar/thirteen_f.hpp"

namespace {

namespace edgar = kova::provider::edgar;

// Generates large EDGAR-like documents in memory and measures the readers on them, two of the
// benchmarks beside a well-known parser given the same content. Each of the two big documents is
// built once, on first use, and kept for the rest of the process; the benchmarks fetch theirs
// before measuring, so generation stays out of the timings. In the paired benchmarks, time_beside
// takes our work first and the yardstick second, each returning whether it succeeded, and its
// result becomes a counter.
const std::string& information_table() {
  static const std::string xml = [] {
    // The fixed seed gives repeated runs the same input, so their timings can be compared.
    std::mt19937 rng(7);
    std::string out = "<?xml version=\"1.0\"?>\n<informationTable xmlns=\"http://www.sec.gov/edgar/document/thirteenf/informationtable\">\n";
    for (int i = 0; i < 10'000; ++i) {
      // Drawing from 3,000 numbers for 10,000 rows makes many rows share a CUSIP, while the offset
      // keeps each at nine digits.
      const auto cusip = std::to_string(100'000'000 + rng() % 3'000);
      out += "<infoTable><nameOfIssuer>ISSUER " + cusip + "</nameOfIssuer><titleOfClass>COM</titleOfClass><cusip>" + cusip +
             "</cusip><value>" + std::to_string(rng() % 9'000'000) + "</value><shrsOrPrnAmt><sshPrnamt>" +
             std::to_string(rng() % 900'000) +
             "</sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt><investmentDiscretion>SOLE"
             "</investmentDiscretion><votingAuthority><Sole>1</Sole><Shared>0</Shared><None>0</None>"
             "</votingAuthority></infoTable>\n";
    }
    return out + "</informationTable>\n";
  }();
  return xml;
}

void InformationTable10000Rows(benchmark::State& state) {
  const auto& xml = information_table();
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        auto table = edgar::thirteen_f::parse_information_table(xml);
        benchmark::DoNotOptimize(table);
        // A table that parses but holds no positions counts as failure, so a reader that skipped
        // the rows could not pass as fast.
        return table.has_value() && table->position_count > 0;
      },
      [&] {
        // libxml2 takes the length as an int, which this document fits easily. The option forbids
        // network access while parsing.
        xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr, XML_PARSE_NONET);
        const bool ok = doc != nullptr;
        // The tree is freed inside the callable, as our table is destroyed at the end of its own,
        // so both sides include their cleanup. A null document is accepted here.
        xmlFreeDoc(doc);
        return ok;
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
  state.counters["of_libxml2"] = ratio;
  kova::benchkit::report_peak_memory(state);
}
// Manual time reports durations set by hand instead of the whole loop, which matters because one
// run holds the work of two parsers.
BENCHMARK(InformationTable10000Rows)->UseManualTime()->Unit(benchmark::kMillisecond);

// One far '<' and then only "cusip>" occurrences that are no end tag: every occurrence is looked
// at and shares that '<', so a search that went back to it each time would be quadratic.
void FindXmlTagWithoutOpeningBrackets(benchmark::State& state) {
  // The text grows six bytes at a time and passes the requested size by at most five, so the
  // nominal size used for the complexity fit is close enough.
  std::string xml = "<";
  while (xml.size() < static_cast<std::size_t>(state.range(0))) xml += "cusip>";
  for (auto _ : state) {
    // Starting at offset 1 puts the only bracket behind the search.
    auto found = edgar::thirteen_f::find_xml_tag(xml, 1, "cusip", true);
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
// Five sizes from 64 KiB to 16 MiB, each four times the last, are fitted to a line. The fit is
// reported, not enforced: a quadratic search would show as a large error, not as a failed run.
BENCHMARK(FindXmlTagWithoutOpeningBrackets)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Complexity(benchmark::oN);

// A company-facts document of about 40 MB: many concepts, each with years of quarterly and
// annual facts, as the SEC writes them.
const std::string& facts_document() {
  static const std::string text = [] {
    std::mt19937 rng(3);
    std::string out = R"({"cik":320193,"entityName":"Generated Inc.","facts":{"us-gaap":{)";
    int concept_no = 0;
    auto add_concept = [&](std::string name) {
      // The counter both places the commas, none before the first concept, and numbers the filler
      // names below, which keeps those distinct.
      if (concept_no++) out += ",";
      out += "\"" + name + R"(":{"label":"x","description":"y","units":{"USD":[)";
      bool first = true;
      for (int y = 1990; y < 2026; ++y) {
        for (int q = 0; q < 5; ++q) {
          // Periods start on 1 January whatever the quarter, so the second one covers half a year,
          // not three months.
          const std::string start = std::to_string(y) + "-01-01";
          const std::string end = q == 4 ? std::to_string(y) + "-12-31" : std::to_string(y) + "-0" + std::to_string(3 * q + 3) + "-28";
          // Each period is written twice with separately drawn values, and only the first copy has
          // a frame, so the readers must deal with repeated facts. That makes 36 years x 5 periods
          // x 2 = 360 facts per concept.
          for (int copy = 0; copy < 2; ++copy) {
            if (!first) out += ",";
            first = false;
            out += R"({"start":")" + start + R"(","end":")" + end + R"(","val":)" + std::to_string(rng() % 99'999'999) +
                   R"(,"accn":"0000320193-24-000123","fy":)" + std::to_string(y) + R"(,"fp":")" + (q == 4 ? "FY" : "Q" + std::to_string(q + 1)) +
                   R"(","form":")" + (q == 4 ? "10-K" : "10-Q") + R"(","filed":"2024-11-01")" +
                   (copy == 0 ? (q == 4 ? R"(,"frame":"CY)" + std::to_string(y) + "\"" : R"(,"frame":"CY)" + std::to_string(y) + "Q" + std::to_string(q + 1) + "\"") : "") + "}";
          }
        }
      }
      out += "]}}";
    };
    // The concepts the readers look for come first, so there are values to find; filler then
    // brings the text to 40 MiB, overshooting by less than one concept.
    for (const auto* table : {&edgar::income_statement_concepts(), &edgar::balance_sheet_concepts(), &edgar::cash_flow_concepts()})
      for (const auto& line : *table)
        for (auto c : line.concepts) add_concept(std::string(c));
    while (out.size() < 40u * 1024 * 1024) add_concept("Filler" + std::to_string(concept_no));
    return out + "}}}";
  }();
  return text;
}

void CompanyFactsTables40MB(benchmark::State& state) {
  const auto& text = facts_document();
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input and needs this padding. The copy is made here,
  // outside both callables, so the yardstick is not charged for it.
  const simdjson::padded_string padded(text);
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        // Our side parses and also builds three tables, while the yardstick only parses, so the
        // ratio understates our parser alone.
        auto doc = kova::json::parse(text);
        if (!doc) return false;
        // This points into the parsed document, which must therefore outlive the three table
        // calls.
        const auto* taxonomy = edgar::taxonomy_facts(*doc);
        if (taxonomy == nullptr) return false;
        auto quarters = edgar::quarterly_flow_values(*taxonomy, edgar::income_statement_concepts());
        auto years = edgar::period_values(*taxonomy, edgar::balance_sheet_concepts(), edgar::PeriodMode::Annual);
        auto cash = edgar::quarterly_flow_values(*taxonomy, edgar::cash_flow_concepts());
        benchmark::DoNotOptimize(quarters);
        benchmark::DoNotOptimize(years);
        benchmark::DoNotOptimize(cash);
        return !quarters.empty();
      },
      [&] {
        // The parser is reused across runs and keeps its buffers, so later parses avoid most of
        // the allocation.
        auto doc = parser.parse(padded);
        benchmark::DoNotOptimize(doc);
        return !doc.error();
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["of_simdjson"] = ratio;
  kova::benchkit::report_peak_memory(state);
}
// A fixed count of three keeps the run short on so large a document.
BENCHMARK(CompanyFactsTables40MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
