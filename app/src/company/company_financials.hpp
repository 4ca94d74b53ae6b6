// The three financial statements assembled from the SEC company facts, with the lines the
// filings imply (gross profit, pretax income, EBITDA, margins, revenue growth, non-current
// assets, liabilities and equity, free cash flow).
#pragma once

#include <map>
#include <string>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/company_financials.hpp"
#include "kova/domain/sec_facts.hpp"

namespace kova::app::company_financials {

// Period end to the period's values.
using PeriodMap = std::map<std::chrono::year_month_day, std::map<std::string, kova::Decimal>>;

inline constexpr std::string_view kNoFilings = "no SEC filings on file for this security";

kova::domain::CompanyFinancials assemble_company_financials(std::string ticker, kova::domain::CompanyFacts facts);
// The loader's answer when the SEC holds nothing for the security.
kova::domain::CompanyFinancials empty_company_financials(std::string ticker, std::string warning);

// Each derivation fills only lines that are absent; a figure beyond the decimal range is
// left out. `cash_flow` (same frequency) supplies depreciation for EBITDA.
void derive_income_lines(PeriodMap& income, const PeriodMap& cash_flow);
void derive_balance_lines(PeriodMap& balance);
void derive_cash_flow_lines(PeriodMap& cash_flow);

}  // namespace kova::app::company_financials
