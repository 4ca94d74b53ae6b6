// Company facts: which concepts feed each line, which facts count as a quarter or a year, which
// report of a period wins, and quarters derived from year-to-date totals.
#include "kova/provider/edgar/company_facts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>

#include "kova/async/task.hpp"
#include "kova/provider/edgar/directory.hpp"
#include "kova/provider/edgar/values.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::edgar {

namespace {

using domain::Date;
using domain::FactPeriod;

// Matched exactly, so facts from forms such as 8-K are left out. Keep the array size equal to the
// number of names: a larger size would add empty entries, and a fact with an empty form would then
// pass.
constexpr std::array<std::string_view, 6> kForms{"10-K", "10-Q", "20-F", "10-K/A", "10-Q/A", "20-F/A"};
// An average over its period, not a flow: a year-to-date figure is never differenced.
constexpr std::string_view kAverageLine = "dilutedShares";

// None for a missing value, a non-text or any shape other than YYYY-MM-DD. Callers may pass the
// result of find directly, null included.
std::optional<Date> date_of(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& text = v->as_string();
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto date = timetext::parse_date(text);
  if (!date) return std::nullopt;
  return *date;
}

// The first day is not counted: January 1 to March 31, 2023 is 89 days and the whole year 364. The
// day limits below apply to this count.
long days_between(Date start, Date end) {
  return static_cast<long>((std::chrono::sys_days(end) - std::chrono::sys_days(start)).count());
}

bool accepted_form(const json::Value& fact) {
  const auto* form = fact.find("form");
  return form != nullptr && form->is_string() &&
         std::find(kForms.begin(), kForms.end(), form->as_string()) != kForms.end();
}

// A missing value and an empty text look the same to callers. The view points into the JSON
// document and must not outlive it.
std::string_view text_of(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// The facts of the concept's first unit among USD, USD/shares and shares that holds an array.
const json::Array* unit_facts(const json::Value& concept_value) {
  const auto* units = concept_value.find("units");
  if (units == nullptr) return nullptr;
  // The first unit with an array wins, even an empty one, and the others are not merged in. A
  // concept reported only in another currency, such as EUR, gives null and adds nothing to its
  // line.
  for (std::string_view unit : {"USD", "USD/shares", "shares"}) {
    const auto* facts = units->find(unit);
    if (facts != nullptr && facts->is_array()) return &facts->as_array();
  }
  return nullptr;
}

// Whether a fact counts in the mode, by its frame, else its duration, else its fiscal period.
bool kept_in(const json::Value& fact, PeriodMode mode) {
  const auto* frame = fact.find("frame");
  const auto frame_text = text_of(frame);
  // A frame of a known shape decides alone: CY2023 is a year, CY2023Q1 a quarter. Other shapes
  // fall through to the duration.
  if (frame_text.size() >= 2 && frame_text.starts_with("CY")) {
    auto rest = frame_text.substr(2);
    // Frames of point-in-time facts end in I; without it CY2023Q4I reads as CY2023Q4, so a balance
    // with that frame counts as quarterly.
    if (rest.ends_with('I')) rest.remove_suffix(1);
    const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    if (rest.size() == 4 && digits(rest)) return mode == PeriodMode::Annual;
    if (rest.size() == 6 && digits(rest.substr(0, 4)) && rest[4] == 'Q' && digits(rest.substr(5)))
      return mode == PeriodMode::Quarterly;
  }
  // With both dates readable the decision ends here. A half-year total would pass as a quarter,
  // which is why period_values drops such unframed totals beforehand.
  if (auto days = fact_duration_days(fact)) return mode == PeriodMode::Annual ? *days >= 300 : *days < 300;
  const auto* fp = fact.find("fp");
  const auto* start = fact.find("start");
  // Reached by facts without two readable dates, such as balances, which have an end but no start.
  // Marked FY and without a start, a balance is annual.
  if (text_of(fp) == "FY") {
    if (start != nullptr && start->is_string())
      return mode == PeriodMode::Annual ? start->as_string().empty() : !start->as_string().empty();
    return mode == PeriodMode::Annual;
  }
  return mode == PeriodMode::Quarterly;
}

// Walks the ascending map backwards and moves the lines out, so by_date is spent afterwards.
std::vector<FactPeriod> newest_first(std::map<Date, std::map<std::string, Decimal>>& by_date) {
  std::vector<FactPeriod> out;
  out.reserve(by_date.size());
  for (auto it = by_date.rbegin(); it != by_date.rend(); ++it) {
    if (it->second.empty()) continue;
    out.push_back(FactPeriod{it->first, std::move(it->second)});
  }
  return out;
}

LineTable make_table(std::initializer_list<LineConcepts> lines) { return LineTable(lines); }

}  // namespace

// The order of names within a line is a ranking: for the same date a value from Revenues beats one
// from SalesRevenueNet, while a date that only the latter covers still gets its value. Moving or
// inserting a name can therefore change existing figures.
const LineTable& income_statement_concepts() {
  static const LineTable table = make_table({
      {"totalRevenue", {"Revenues", "RevenuesNetOfInterestExpense", "RevenueFromContractWithCustomerExcludingAssessedTax",
                        "RevenueFromContractWithCustomerIncludingAssessedTax", "SalesRevenueNet", "SalesRevenueGoodsNet",
                        "SalesRevenueServicesNet"}},
      {"costOfRevenue", {"CostOfGoodsAndServicesSold", "CostOfRevenue", "CostOfGoodsSold"}},
      {"grossProfit", {"GrossProfit"}},
      {"operatingIncome", {"OperatingIncomeLoss"}},
      {"otherIncome", {"NonoperatingIncomeExpense", "OtherNonoperatingIncomeExpense", "OtherOperatingIncomeExpenseNet"}},
      {"pretaxIncome",
       {"IncomeLossFromContinuingOperationsBeforeIncomeTaxesExtraordinaryItemsNoncontrollingInterest",
        "IncomeLossFromContinuingOperationsBeforeIncomeTaxesMinorityInterestAndIncomeLossFromEquityMethodInvestments",
        "IncomeLossFromContinuingOperationsBeforeIncomeTaxesDomestic"}},
      {"netIncome", {"NetIncomeLoss", "NetIncomeLossAvailableToCommonStockholdersBasic", "ProfitLoss"}},
      {"ebitda", {"EarningsBeforeInterestTaxesDepreciationAndAmortization"}},
      {"dilutedEPS", {"EarningsPerShareDiluted"}},
      {"dilutedShares",
       {"WeightedAverageNumberOfDilutedSharesOutstanding", "WeightedAverageNumberOfDilutedSharesOutstandingAdjusted"}},
      {"totalOperatingExpenses", {"OperatingExpenses", "CostsAndExpenses"}},
      {"researchDevelopment", {"ResearchAndDevelopmentExpense"}},
      {"sellingGeneralAdministrative", {"SellingGeneralAndAdministrativeExpense"}},
      {"interestExpense", {"InterestExpense", "InterestExpenseDebt"}},
      {"incomeTaxExpense", {"IncomeTaxExpenseBenefit"}},
  });
  return table;
}

// These are amounts at a date, not flows, so company_facts reads them with period_values in both
// modes and takes no differences.
const LineTable& balance_sheet_concepts() {
  static const LineTable table = make_table({
      {"totalAssets", {"Assets"}},
      {"totalCurrentAssets", {"AssetsCurrent"}},
      {"cash", {"CashAndCashEquivalentsAtCarryingValue", "Cash"}},
      {"shortTermInvestments",
       {"ShortTermInvestments", "MarketableSecuritiesCurrent", "AvailableForSaleSecuritiesDebtSecuritiesCurrent"}},
      {"netReceivables", {"AccountsReceivableNetCurrent", "AccountsReceivableNet", "ReceivablesNetCurrent"}},
      {"inventory", {"InventoryNet", "InventoryFinishedGoodsNetOfReserves"}},
      {"otherCurrentAssets", {"OtherAssetsCurrent", "PrepaidExpenseAndOtherAssetsCurrent"}},
      {"totalNoncurrentAssets", {"AssetsNoncurrent"}},
      {"propertyPlantEquipment", {"PropertyPlantAndEquipmentNet"}},
      {"longTermInvestments", {"LongTermInvestments", "MarketableSecuritiesNoncurrent",
                               "AvailableForSaleSecuritiesDebtSecuritiesNoncurrent", "InvestmentsAndAdvances"}},
      {"goodWill", {"Goodwill"}},
      {"intangibleAssets", {"IntangibleAssetsNetExcludingGoodwill"}},
      {"otherNoncurrentAssets", {"OtherAssetsNoncurrent"}},
      {"totalLiab", {"Liabilities"}},
      {"totalCurrentLiabilities", {"LiabilitiesCurrent"}},
      {"shortTermDebt", {"ShortTermBorrowings", "DebtCurrent"}},
      {"accountsPayable", {"AccountsPayableCurrent", "AccountsPayableAndAccruedLiabilitiesCurrent"}},
      {"currentDeferredRevenue", {"DeferredRevenueCurrent", "ContractWithCustomerLiabilityCurrent"}},
      {"otherCurrentLiabilities", {"OtherLiabilitiesCurrent"}},
      {"longTermDebt", {"LongTermDebt", "LongTermDebtNoncurrent", "LongTermDebtAndCapitalLeaseObligations"}},
      {"otherNoncurrentLiabilities", {"OtherLiabilitiesNoncurrent"}},
      {"totalStockholderEquity", {"StockholdersEquity"}},
      {"equityAndNoncontrollingInterests", {"StockholdersEquityIncludingPortionAttributableToNoncontrollingInterest"}},
      {"commonStock", {"CommonStockValue", "CommonStocksIncludingAdditionalPaidInCapital"}},
      {"retainedEarnings", {"RetainedEarningsAccumulatedDeficit"}},
      {"accumulatedOtherComprehensiveIncome", {"AccumulatedOtherComprehensiveIncomeLossNetOfTax"}},
      {"commitmentsAndContingencies", {"CommitmentsAndContingencies"}},
      {"liabilitiesAndEquity", {"LiabilitiesAndStockholdersEquity"}},
  });
  return table;
}

// NetIncomeLoss also stands in the income statement table; that works because each table gets its
// own index. Within one table a concept can feed a single line.
const LineTable& cash_flow_concepts() {
  static const LineTable table = make_table({
      {"netIncomeFromCF", {"NetIncomeLoss", "ProfitLoss"}},
      {"depreciationAndAmortization", {"DepreciationDepletionAndAmortization", "DepreciationAmortizationAndAccretionNet",
                                       "DepreciationAndAmortization", "Depreciation"}},
      {"noncashAdjustments", {"OtherNoncashIncomeExpense", "ShareBasedCompensation"}},
      {"totalCashFromOperatingActivities", {"NetCashProvidedByUsedInOperatingActivities"}},
      {"cashInterestPaid", {"InterestPaidNet", "InterestPaid"}},
      {"cashIncomeTaxPaid", {"IncomeTaxesPaid", "IncomeTaxesPaidNet"}},
      {"capitalExpenditures", {"PaymentsToAcquirePropertyPlantAndEquipment", "PaymentsToAcquireProductiveAssets"}},
      {"acquisitions", {"PaymentsToAcquireBusinessesNetOfCashAcquired", "PaymentsToAcquireBusinessesGross"}},
      {"purchaseOfInvestments", {"PaymentsToAcquireInvestments", "PaymentsToAcquireAvailableForSaleSecuritiesDebt",
                                 "PaymentsToAcquireShortTermInvestments"}},
      {"saleOfInvestments", {"ProceedsFromSaleAndMaturityOfMarketableSecurities",
                             "ProceedsFromMaturitiesPrepaymentsAndCallsOfAvailableForSaleSecurities",
                             "ProceedsFromSaleOfAvailableForSaleSecuritiesDebt"}},
      {"otherInvesting", {"PaymentsForProceedsFromOtherInvestingActivities", "OtherInvestingActivities"}},
      {"totalCashflowsFromInvestingActivities", {"NetCashProvidedByUsedInInvestingActivities"}},
      {"debtRepayment", {"RepaymentsOfDebt", "RepaymentsOfLongTermDebt", "RepaymentsOfShortTermDebt"}},
      {"repurchaseCommonStock", {"PaymentsForRepurchaseOfCommonStock", "PaymentsForRepurchaseOfEquity"}},
      {"dividendsPaid", {"PaymentsOfDividends", "PaymentsOfDividendsCommonStock", "PaymentsOfOrdinaryDividends"}},
      {"issuanceOfDebt", {"ProceedsFromIssuanceOfDebt", "ProceedsFromIssuanceOfLongTermDebt"}},
      {"totalCashFromFinancingActivities", {"NetCashProvidedByUsedInFinancingActivities"}},
      {"changeInCash",
       {"CashCashEquivalentsRestrictedCashAndRestrictedCashEquivalentsPeriodIncreaseDecreaseIncludingExchangeRateEffect",
        "CashAndCashEquivalentsPeriodIncreaseDecrease", "CashPeriodIncreaseDecrease"}},
  });
  return table;
}

// Turns the table around, from concept name to its line and its rank there, 0 being preferred.
// Walking the result goes in alphabetical order, not by rank, so users compare positions before
// they replace a value. Keys are views, so the table must outlive the index.
std::map<std::string_view, ConceptSlot, std::less<>> concept_index(const LineTable& lines) {
  std::map<std::string_view, ConceptSlot, std::less<>> index;
  // try_emplace keeps the first entry, so a concept listed under two lines feeds only the earlier
  // one.
  for (const auto& line : lines)
    for (std::size_t i = 0; i < line.concepts.size(); ++i) index.try_emplace(line.concepts[i], ConceptSlot{line.key, i});
  return index;
}

const json::Value* taxonomy_facts(const json::Value& document) {
  const auto* facts = document.find("facts");
  if (facts == nullptr) return nullptr;
  // us-gaap wins whenever it is there, even if empty; the two are not merged. IFRS facts are
  // looked up under the same concept names, so they fill only lines with a name that IFRS uses
  // too.
  if (const auto* gaap = facts->find("us-gaap")) return gaap;
  return facts->find("ifrs-full");
}

// Null, booleans and unreadable texts give none, and the fact is then skipped, not counted as
// zero.
std::optional<Decimal> fact_value(const json::Value& value) {
  if (value.is_number()) return parse_decimal_text(value.number_text());
  if (value.is_string()) return parse_decimal_text(value.as_string());
  return std::nullopt;
}

std::optional<long> fact_duration_days(const json::Value& fact) {
  auto start = date_of(fact.find("start"));
  auto end = date_of(fact.find("end"));
  if (!start || !end) return std::nullopt;
  return days_between(*start, *end);
}

// Collects reported values per end date without computing new ones. Candidates for a date and line
// are ranked by their concept's position, then by whether they have a frame, and the best one
// survives.
std::vector<FactPeriod> period_values(const json::Value& taxonomy, const LineTable& lines, PeriodMode mode) {
  struct Held {
    Decimal value;
    std::size_t position;
    int unframed;
  };
  std::map<Date, std::map<std::string, Held>> held;
  for (const auto& [concept_name, slot] : concept_index(lines)) {
    const auto* concept_value = taxonomy.find(concept_name);
    const auto* facts = concept_value ? unit_facts(*concept_value) : nullptr;
    if (facts == nullptr) continue;
    std::vector<std::pair<Date, Decimal>> framed, unframed;
    for (const auto& fact : *facts) {
      if (!accepted_form(fact)) continue;
      auto end = date_of(fact.find("end"));
      if (!end) continue;
      const auto* val = fact.find("val");
      auto value = val ? fact_value(*val) : std::nullopt;
      if (!value) continue;
      const bool has_frame = !text_of(fact.find("frame")).empty();
      if (!has_frame) {
        // An unframed total such as January to June, 180 days, is neither a quarter nor a year.
        // kept_in would take it for a quarter because it is shorter than 300 days, so it has to go
        // first.
        if (auto days = fact_duration_days(fact); days && *days >= 121 && *days <= 299) continue;
      }
      if (!kept_in(fact, mode)) continue;
      (has_frame ? framed : unframed).emplace_back(*end, *value);
    }
    const auto offer = [&](Date date, Decimal value, int is_unframed) {
      auto& line = held[date];
      auto it = line.find(std::string(slot.line));
      // The held value stays only if it ranks strictly better: (0, 1) beats (1, 0), so a preferred
      // concept without a frame beats a lesser one with a frame. On equal rank the newcomer
      // replaces it, so the last such report in the document stands.
      if (it != line.end() && std::tie(it->second.position, it->second.unframed) < std::tie(slot.position, is_unframed))
        return;
      line.insert_or_assign(std::string(slot.line), Held{value, slot.position, is_unframed});
    };
    for (const auto& [date, value] : framed) offer(date, value, 0);
    for (const auto& [date, value] : unframed) offer(date, value, 1);
  }
  std::map<Date, std::map<std::string, Decimal>> values;
  for (auto& [date, lines_of_date] : held)
    for (auto& [line, h] : lines_of_date) values[date][line] = h.value;
  return newest_first(values);
}

// Flows are often reported as totals since the start of the year, so a quarter is found by
// subtracting the previous total with the same start. Totals of 100 by March 31, 230 by June 30
// and 390 by September 30 give 100, 130 and 160. Each concept is worked out alone before the lines
// are merged, so one concept is never subtracted from another.
std::vector<FactPeriod> quarterly_flow_values(const json::Value& taxonomy, const LineTable& lines) {
  // Per line: date -> (value, position of the concept that gave it).
  std::map<std::string, std::map<Date, std::pair<Decimal, std::size_t>>> by_line;
  for (const auto& [concept_name, slot] : concept_index(lines)) {
    const auto* concept_value = taxonomy.find(concept_name);
    const auto* facts = concept_value ? unit_facts(*concept_value) : nullptr;
    if (facts == nullptr) continue;
    // Sorted by start and then end, so periods with the same start follow one another with growing
    // ends. The subtraction below depends on this order.
    std::map<std::pair<Date, Date>, std::pair<Decimal, bool>> pairs;
    for (const auto& fact : *facts) {
      if (!accepted_form(fact)) continue;
      auto start = date_of(fact.find("start"));
      auto end = date_of(fact.find("end"));
      if (!start || !end || !(*start < *end)) continue;
      const auto* val = fact.find("val");
      auto value = val ? fact_value(*val) : std::nullopt;
      // Leaves room for a 53-week year of 370 days and drops longer totals.
      if (!value || days_between(*start, *end) > 380) continue;
      const bool has_frame = !text_of(fact.find("frame")).empty();
      auto [it, fresh] = pairs.try_emplace({*start, *end}, *value, has_frame);
      // For the same period the first report stands, except that the first framed one replaces an
      // unframed one.
      if (!fresh && has_frame && !it->second.second) it->second = {*value, true};
    }
    std::map<Date, Decimal> direct, derived;
    std::optional<std::pair<std::pair<Date, Date>, Decimal>> previous;
    const bool average = slot.line == kAverageLine;
    for (const auto& [period, entry] : pairs) {
      const auto& [start, end] = period;
      const Decimal value = entry.first;
      // Two such short periods with one end keep the later start, because the map is walked in
      // start order.
      if (days_between(start, end) <= 120) direct.insert_or_assign(end, value);
      Date quarter_start = start;
      std::optional<Decimal> quarter_value = value;
      // With the same start, the previous total is contained in this one, so the remainder runs
      // from its end. A gap shows in the length: March 31 to September 30 is 183 days, above 120,
      // so a missing half-year total gives no false quarter.
      if (previous && previous->first.first == start) {
        quarter_start = previous->first.second;
        // An average cannot be subtracted, so the year-to-date average itself serves for the
        // quarter unless a reported one exists.
        if (!average) {
          // A difference beyond the decimal range drops that derived quarter.
          auto difference = value.checked_sub(previous->second);
          quarter_value = difference ? std::optional<Decimal>(*difference) : std::nullopt;
        }
      }
      if (quarter_value && days_between(quarter_start, end) <= 120) derived.insert_or_assign(end, *quarter_value);
      // The total itself is kept, not the difference, even when no quarter came of it; the next
      // subtraction needs the running sum.
      previous = {period, value};
    }
    auto& line = by_line[std::string(slot.line)];
    for (const auto& [date, value] : derived) {
      const auto it = direct.find(date);
      // A quarter reported as such beats the computed one with the same end, since the totals
      // behind a difference may have been restated in between.
      const Decimal quarter = it != direct.end() ? it->second : value;
      auto held = line.find(date);
      // Concepts arrive in alphabetical order, so a later one replaces a value only with a better
      // position.
      if (held == line.end() || slot.position < held->second.second) line.insert_or_assign(date, std::pair{quarter, slot.position});
    }
  }
  std::map<Date, std::map<std::string, Decimal>> values;
  for (auto& [line, dates] : by_line)
    for (auto& [date, v] : dates) values[date][line] = v.first;
  return newest_first(values);
}

// A ticker without a CIK, a missing facts document and a document without a known taxonomy give an
// answer without a value; failures of the two lookups are passed on as errors.
async::Task<ProviderResult<std::optional<domain::CompanyFacts>>> company_facts(const EdgarClient& client,
                                                                               std::string ticker,
                                                                               async::CancellationToken token) {
  using Answer = std::optional<domain::CompanyFacts>;
  const auto normalized = normalize_ticker(ticker);
  // Each lookup takes a child token by move, which leaves the caller's token for the second
  // request.
  auto resolve_token = token.child_token();
  auto cik = co_await resolve_cik(client, normalized, std::move(resolve_token));
  if (!cik) co_return std::unexpected(cik.error());
  if (!*cik) co_return Answer();
  std::string url = client.data_url("/api/xbrl/companyfacts/CIK" + **cik + ".json");
  auto fetch_token = token.child_token();
  auto document = co_await get_json(client, std::move(url), std::move(fetch_token));
  if (!document) co_return std::unexpected(document.error());
  if (!*document) co_return Answer();
  // Points into the document, which has to stay alive until the last table is read.
  const auto* taxonomy = taxonomy_facts(**document);
  if (taxonomy == nullptr) co_return Answer();
  domain::CompanyFacts facts;
  facts.cik = **cik;
  const auto* name = (*document)->find("entityName");
  if (name != nullptr && name->is_string()) {
    facts.entity_name = name->as_string();
  } else {
    // Without a text name in the document, the normalized ticker stands in.
    facts.entity_name = normalized;
  }
  // Income and cash flow quarters may need subtraction and go through quarterly_flow_values;
  // balances and the annual lists use reported values alone.
  facts.income_quarterly = quarterly_flow_values(*taxonomy, income_statement_concepts());
  facts.income_annual = period_values(*taxonomy, income_statement_concepts(), PeriodMode::Annual);
  facts.balance_quarterly = period_values(*taxonomy, balance_sheet_concepts(), PeriodMode::Quarterly);
  facts.balance_annual = period_values(*taxonomy, balance_sheet_concepts(), PeriodMode::Annual);
  facts.cash_flow_quarterly = quarterly_flow_values(*taxonomy, cash_flow_concepts());
  facts.cash_flow_annual = period_values(*taxonomy, cash_flow_concepts(), PeriodMode::Annual);
  co_return Answer(std::move(facts));
}

}  // namespace kova::provider::edgar
