// The XBRL company-facts document of one registrant read into statement tables: income,
// balance sheet and cash flow, by quarter and by year, one exact decimal per line and period.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/sec_facts.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/edgar/client.hpp"

namespace kova::provider::edgar {

// One statement line and the XBRL concepts that may carry it, preferred first.
struct LineConcepts {
  std::string_view key;
  std::vector<std::string_view> concepts;
};
using LineTable = std::vector<LineConcepts>;

const LineTable& income_statement_concepts();
const LineTable& balance_sheet_concepts();
const LineTable& cash_flow_concepts();

struct ConceptSlot {
  std::string_view line;
  std::size_t position = 0;
};
// Concept name to (line, position); a concept an earlier line holds stays with that line.
std::map<std::string_view, ConceptSlot, std::less<>> concept_index(const LineTable& lines);

// "us-gaap", else "ifrs-full", of the document's "facts"; never both.
const json::Value* taxonomy_facts(const json::Value& document);
std::optional<Decimal> fact_value(const json::Value& value);
std::optional<long> fact_duration_days(const json::Value& fact);

enum class PeriodMode { Annual, Quarterly };
std::vector<domain::FactPeriod> period_values(const json::Value& taxonomy, const LineTable& lines, PeriodMode mode);
std::vector<domain::FactPeriod> quarterly_flow_values(const json::Value& taxonomy, const LineTable& lines);

// None when the ticker has no registrant, the SEC has no facts for it, or neither taxonomy.
async::Task<ProviderResult<std::optional<domain::CompanyFacts>>> company_facts(const EdgarClient& client,
                                                                               std::string ticker,
                                                                               async::CancellationToken token);

}  // namespace kova::provider::edgar
