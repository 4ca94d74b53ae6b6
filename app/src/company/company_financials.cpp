// Financial statement assembly.
#include "company/company_financials.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "company/calendar.hpp"

namespace kova::app::company_financials {

namespace {

using kova::Decimal;
using Values = std::map<std::string, Decimal>;

// The range allows for fiscal years of 52 or 53 weeks (364 or 371 days) as well as calendar years,
// while the neighbouring quarters of a quarterly list fall outside it.
constexpr std::int64_t kYearAgoMinDays = 330;
constexpr std::int64_t kYearAgoMaxDays = 400;

std::optional<Decimal> get(const Values& values, const std::string& key) {
  if (auto it = values.find(key); it != values.end()) return it->second;
  return std::nullopt;
}

// Arithmetic that failed leaves the line absent, and a figure already present is never replaced by
// a derived one.
void put_absent(Values& values, const std::string& key, std::expected<Decimal, kova::DecimalError> value) {
  if (value) values.try_emplace(key, *value);
}

PeriodMap to_map(std::vector<kova::domain::FactPeriod>&& periods) {
  PeriodMap out;
  // A repeated end date: the entry later in the list wins.
  for (auto& p : periods) out.insert_or_assign(p.period_end, std::move(p.values));
  return out;
}

// The map is sorted by end date, so walking it backwards puts the newest period first.
std::vector<kova::domain::StatementPeriod> to_list(PeriodMap&& periods) {
  std::vector<kova::domain::StatementPeriod> out;
  out.reserve(periods.size());
  for (auto it = periods.rbegin(); it != periods.rend(); ++it) out.push_back({it->first, std::move(it->second)});
  return out;
}

bool has_figures(const kova::domain::CompanyStatement& statement) {
  for (const auto* list : {&statement.annual, &statement.quarterly}) {
    for (const auto& p : *list) {
      if (!p.values.empty()) return true;
    }
  }
  return false;
}

}  // namespace

// Fills in missing income lines, period by period. Gross profit comes before the ratios because
// its margin reads the value just derived. The cash flow map must still hold its values, as EBITDA
// is built from them.
void derive_income_lines(PeriodMap& income, const PeriodMap& cash_flow) {
  // Year-ago revenues come from the periods as they arrived, before anything is derived.
  std::map<std::chrono::year_month_day, std::optional<Decimal>> year_ago;
  for (auto it = income.begin(); it != income.end(); ++it) {
    std::optional<Decimal> revenue;
    // A reverse iterator made from `it` starts at the period just before it, so the walk goes back
    // in time and the first period finds nothing.
    for (auto earlier = std::make_reverse_iterator(it); earlier != income.rend(); ++earlier) {
      const auto days = analytics::days_between(earlier->first, it->first);
      // Nearer periods are skipped and the first one at least 330 days back is decisive. For a
      // quarter ending 31 March 2024 the walk passes the ends 91, 183 and 275 days back and stops
      // at 31 March 2023, 366 days back. If that period has no revenue, no other is tried.
      if (days < kYearAgoMinDays) continue;
      if (days > kYearAgoMaxDays) break;
      revenue = get(earlier->second, "totalRevenue");
      break;
    }
    year_ago.emplace(it->first, revenue);
  }

  for (auto& [end, values] : income) {
    const auto revenue = get(values, "totalRevenue");
    const auto cost = get(values, "costOfRevenue");
    const auto operating = get(values, "operatingIncome");
    if (revenue && cost && !values.contains("grossProfit")) put_absent(values, "grossProfit", revenue->checked_sub(*cost));
    if (operating && !values.contains("pretaxIncome")) {
      // Other income that is not reported counts as zero, so pretax income then equals operating
      // income.
      put_absent(values, "pretaxIncome", operating->checked_add(get(values, "otherIncome").value_or(Decimal())));
    }
    if (operating && !values.contains("ebitda")) {
      // Only a cash flow period with exactly the same end date is used. The magnitude of
      // depreciation is added, so the result does not depend on the sign it was reported with.
      if (auto cf = cash_flow.find(end); cf != cash_flow.end()) {
        if (auto da = get(cf->second, "depreciationAndAmortization")) {
          put_absent(values, "ebitda", operating->checked_add(da->abs()));
        }
      }
    }
    // Zero revenue would be a zero divisor, so the ratios are left out. They are fractions: 25 on
    // revenue of 100 gives 0.25.
    if (revenue && !revenue->is_zero()) {
      static const std::pair<const char*, const char*> kRatios[] = {
          {"grossProfitMargin", "grossProfit"},
          {"operatingProfitMargin", "operatingIncome"},
          {"netProfitMargin", "netIncome"},
          {"rdPctRevenue", "researchDevelopment"},
          {"sgaPctRevenue", "sellingGeneralAdministrative"},
      };
      for (const auto& [key, numerator_key] : kRatios) {
        const auto numerator = get(values, numerator_key);
        if (numerator && !values.contains(key)) put_absent(values, key, numerator->checked_div(*revenue));
      }
    }
    const auto& before = year_ago[end];
    if (revenue && before && !before->is_zero() && !values.contains("revenueYoyGrowth")) {
      // Dividing by the magnitude keeps a positive sign meaning growth.
      if (auto change = revenue->checked_sub(*before)) put_absent(values, "revenueYoyGrowth", change->checked_div(before->abs()));
    }
  }
}

void derive_balance_lines(PeriodMap& balance) {
  for (auto& [end, values] : balance) {
    const auto assets = get(values, "totalAssets");
    const auto current = get(values, "totalCurrentAssets");
    if (assets && current && !values.contains("totalNoncurrentAssets")) {
      put_absent(values, "totalNoncurrentAssets", assets->checked_sub(*current));
    }
    // By the balance sheet identity this total equals total assets, so it can be filled in without
    // knowing liabilities or equity.
    if (assets) values.try_emplace("liabilitiesAndEquity", *assets);
  }
}

void derive_cash_flow_lines(PeriodMap& cash_flow) {
  for (auto& [end, values] : cash_flow) {
    const auto operating = get(values, "totalCashFromOperatingActivities");
    const auto capex = get(values, "capitalExpenditures");
    if (operating && capex && !values.contains("freeCashFlow")) {
      // Capital expenditure is taken as a positive outlay: 120 from operations less 30 gives 90.
      put_absent(values, "freeCashFlow", operating->checked_sub(*capex));
    }
  }
}

kova::domain::CompanyFinancials assemble_company_financials(std::string ticker, kova::domain::CompanyFacts facts) {
  kova::domain::CompanyFinancials out;
  out.ticker = std::move(ticker);
  out.name = std::move(facts.entity_name);
  // Must run before the annual income list is moved into its map below. The month comes from the
  // first entry in the order the facts arrived.
  if (!facts.income_annual.empty()) {
    out.fiscal_year_end_month = static_cast<std::uint8_t>(static_cast<unsigned>(facts.income_annual.front().period_end.month()));
  }
  auto income_annual = to_map(std::move(facts.income_annual));
  auto income_quarterly = to_map(std::move(facts.income_quarterly));
  auto balance_annual = to_map(std::move(facts.balance_annual));
  auto balance_quarterly = to_map(std::move(facts.balance_quarterly));
  auto cash_flow_annual = to_map(std::move(facts.cash_flow_annual));
  auto cash_flow_quarterly = to_map(std::move(facts.cash_flow_quarterly));

  derive_income_lines(income_annual, cash_flow_annual);
  derive_income_lines(income_quarterly, cash_flow_quarterly);
  derive_balance_lines(balance_annual);
  derive_balance_lines(balance_quarterly);
  derive_cash_flow_lines(cash_flow_annual);
  derive_cash_flow_lines(cash_flow_quarterly);

  // The maps are emptied into lists only after every derivation, since the income step still reads
  // the cash flow maps.
  out.income = {to_list(std::move(income_annual)), to_list(std::move(income_quarterly))};
  out.balance = {to_list(std::move(balance_annual)), to_list(std::move(balance_quarterly))};
  out.cashflow = {to_list(std::move(cash_flow_annual)), to_list(std::move(cash_flow_quarterly))};

  const std::pair<const kova::domain::CompanyStatement*, const char*> statements[] = {
      {&out.income, "income statement"}, {&out.balance, "balance sheet"}, {&out.cashflow, "cash flow statement"}};
  for (const auto& [statement, name] : statements) {
    // Periods without a single value do not count as figures, so a statement made up only of those
    // is warned about too.
    if (!has_figures(*statement)) out.warnings.push_back(std::string("no ") + name + " on file");
  }
  return out;
}

kova::domain::CompanyFinancials empty_company_financials(std::string ticker, std::string warning) {
  kova::domain::CompanyFinancials out;
  // The ticker doubles as the name and has to be copied here, before the next line moves it away.
  out.name = ticker;
  out.ticker = std::move(ticker);
  out.fiscal_year_end_month = 12;
  out.warnings.push_back(std::move(warning));
  return out;
}

}  // namespace kova::app::company_financials
