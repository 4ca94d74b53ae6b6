// The JSON record tables of the domain headers, built once here rather than in every includer.
#include "kova/domain/chart_fundamentals.hpp"
#include "kova/domain/chart_indicators_json.hpp"
#include "kova/domain/chat.hpp"
#include "kova/domain/company_dividends.hpp"
#include "kova/domain/company_earnings.hpp"
#include "kova/domain/company_financials.hpp"
#include "kova/domain/company_ownership.hpp"
#include "kova/domain/company_statistics.hpp"
#include "kova/domain/earnings_calendar.hpp"
#include "kova/domain/economic_calendar.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/journal_score.hpp"
#include "kova/domain/market_data_json.hpp"
#include "kova/domain/market_movers.hpp"
#include "kova/domain/news.hpp"
#include "kova/domain/price_json.hpp"
#include "kova/domain/provider_credentials.hpp"
#include "kova/domain/ratio_analysis.hpp"
#include "kova/domain/statement_table.hpp"

namespace kova::domain {

// Describes the domain structs to the JSON library: each overload pairs struct members with their
// JSON keys under a record name. The std::type_identity argument holds no data and just lets
// overload resolution pick the table for a type, so no object has to be built first. A table is a
// function-local static, made on the first call and then returned by reference to later callers.
// The tables hold no logic: they don't derive, compare or check values across members. Renaming a
// member breaks the build here, but a changed key string still compiles and alters the JSON.
const kova::json::Record<ChartFundamentalPoint>& json_record(std::type_identity<ChartFundamentalPoint>) {
  using kova::json::field;
  // Initialising a local static is thread-safe in C++, so two threads asking for a table at the
  // same moment still build it once. It also keeps the tables free of start-up order problems
  // between source files.
  static const kova::json::Record<ChartFundamentalPoint> record{"ChartFundamentalPoint", {
      field<&ChartFundamentalPoint::date>("date"),
      field<&ChartFundamentalPoint::period_end>("periodEnd"),
      field<&ChartFundamentalPoint::value>("value"),
  }};
  return record;
}

// A series is identified by id alone, with no display label in the record. ChartFundamentalGap
// uses the same key, so a client can look for one id in both places.
const kova::json::Record<ChartFundamentalSeries>& json_record(std::type_identity<ChartFundamentalSeries>) {
  using kova::json::field;
  static const kova::json::Record<ChartFundamentalSeries> record{"ChartFundamentalSeries", {
      field<&ChartFundamentalSeries::id>("id"),
      field<&ChartFundamentalSeries::points>("points"),
  }};
  return record;
}

// Pairs an id with the reason given for it. It has no points key, so a gap can't be read as a
// ChartFundamentalSeries that happens to be empty.
const kova::json::Record<ChartFundamentalGap>& json_record(std::type_identity<ChartFundamentalGap>) {
  using kova::json::field;
  static const kova::json::Record<ChartFundamentalGap> record{"ChartFundamentalGap", {
      field<&ChartFundamentalGap::id>("id"),
      field<&ChartFundamentalGap::reason>("reason"),
  }};
  return record;
}

// Keeps "series" and "unavailable" as two separate keys. A client that reads the first alone would
// miss whatever was reported in the second. The lag in days is sent once for the whole answer, not
// per point.
const kova::json::Record<ChartFundamentals>& json_record(std::type_identity<ChartFundamentals>) {
  using kova::json::field;
  static const kova::json::Record<ChartFundamentals> record{"ChartFundamentals", {
      field<&ChartFundamentals::ticker>("ticker"),
      field<&ChartFundamentals::publication_lag_days>("publicationLagDays"),
      field<&ChartFundamentals::series>("series"),
      field<&ChartFundamentals::unavailable>("unavailable"),
  }};
  return record;
}

// The bars travel inside the request next to the indicators wanted, so the caller supplies the
// prices to work on. No ticker or interval key exists here to fetch them by.
const kova::json::Record<ChartIndicatorsRequest>& json_record(std::type_identity<ChartIndicatorsRequest>) {
  using kova::json::field;
  static const kova::json::Record<ChartIndicatorsRequest> record{"ChartIndicatorsRequest", {
      field<&ChartIndicatorsRequest::bars>("bars"),
      field<&ChartIndicatorsRequest::indicators>("indicators"),
  }};
  return record;
}

// A point has its own "color", apart from the one on IndicatorSeries. The two keys are
// independent, and this table sets no rule about which one wins.
const kova::json::Record<IndicatorPoint>& json_record(std::type_identity<IndicatorPoint>) {
  using kova::json::field;
  static const kova::json::Record<IndicatorPoint> record{"IndicatorPoint", {
      field<&IndicatorPoint::time>("time"),
      field<&IndicatorPoint::value>("value"),
      field<&IndicatorPoint::color>("color"),
  }};
  return record;
}

// Drawing hints (width, style, point size) are sent with the data. "kind" here belongs to the
// single series; IndicatorResult has a "kind" of its own, and the two shouldn't be mixed up when
// editing either table.
const kova::json::Record<IndicatorSeries>& json_record(std::type_identity<IndicatorSeries>) {
  using kova::json::field;
  static const kova::json::Record<IndicatorSeries> record{"IndicatorSeries", {
      field<&IndicatorSeries::label>("label"),
      field<&IndicatorSeries::color>("color"),
      field<&IndicatorSeries::line_width>("lineWidth"),
      field<&IndicatorSeries::line_style>("lineStyle"),
      field<&IndicatorSeries::point_size>("pointSize"),
      field<&IndicatorSeries::kind>("kind"),
      field<&IndicatorSeries::points>("points"),
  }};
  return record;
}

// A bin gives one price, not a low and a high edge, so the width of a bin can't be read from a
// single record.
const kova::json::Record<VolumeProfileBin>& json_record(std::type_identity<VolumeProfileBin>) {
  using kova::json::field;
  static const kova::json::Record<VolumeProfileBin> record{"VolumeProfileBin", {
      field<&VolumeProfileBin::price>("price"),
      field<&VolumeProfileBin::volume>("volume"),
  }};
  return record;
}

// The maximum and the point of control are stored members and are copied as they stand, not worked
// out from the bins. Code that changes the bins has to refresh both. If the largest bin volume
// goes from 900 to 950, "maxVolume" stays 900 until someone sets it.
const kova::json::Record<VolumeProfile>& json_record(std::type_identity<VolumeProfile>) {
  using kova::json::field;
  static const kova::json::Record<VolumeProfile> record{"VolumeProfile", {
      field<&VolumeProfile::bins>("bins"),
      field<&VolumeProfile::max_volume>("maxVolume"),
      field<&VolumeProfile::point_of_control>("pointOfControl"),
  }};
  return record;
}

// One table serves each kind of indicator: line data goes under "series" and a profile under
// "volumeProfile". A new output shape needs a member in the struct and a row here; without the row
// the JSON would lack it and nothing would fail to compile.
const kova::json::Record<IndicatorResult>& json_record(std::type_identity<IndicatorResult>) {
  using kova::json::field;
  static const kova::json::Record<IndicatorResult> record{"IndicatorResult", {
      field<&IndicatorResult::id>("id"),
      field<&IndicatorResult::kind>("kind"),
      field<&IndicatorResult::series>("series"),
      field<&IndicatorResult::height>("height"),
      field<&IndicatorResult::ref_lines>("refLines"),
      field<&IndicatorResult::volume_profile>("volumeProfile"),
  }};
  return record;
}

// "skipped" stands beside "results", so a caller that asked for five indicators should look at
// both keys before deciding that one was lost.
const kova::json::Record<ChartIndicatorsResponse>& json_record(std::type_identity<ChartIndicatorsResponse>) {
  using kova::json::field;
  static const kova::json::Record<ChartIndicatorsResponse> record{"ChartIndicatorsResponse", {
      field<&ChartIndicatorsResponse::results>("results"),
      field<&ChartIndicatorsResponse::skipped>("skipped"),
      field<&ChartIndicatorsResponse::requested_at>("requestedAt"),
  }};
  return record;
}

// A flat record in which "state" sits beside the other keys. This differs from JournalScope, whose
// "kind" tag decides which further keys are written, so here the table itself doesn't tie any key
// to a particular state.
const kova::json::Record<ChatAccountStatus>& json_record(std::type_identity<ChatAccountStatus>) {
  using kova::json::field;
  static const kova::json::Record<ChatAccountStatus> record{"ChatAccountStatus", {
      field<&ChatAccountStatus::state>("state"),
      field<&ChatAccountStatus::email>("email"),
      field<&ChatAccountStatus::user_id>("userId"),
      field<&ChatAccountStatus::handle>("handle"),
      field<&ChatAccountStatus::display_name>("displayName"),
      field<&ChatAccountStatus::message>("message"),
      field<&ChatAccountStatus::retry_after_seconds>("retryAfterSeconds"),
  }};
  return record;
}

// "reactedByMe" depends on who is looking, while emoji and count do not. The same reaction can
// therefore give different JSON for two users, which matters if the text is ever shared or cached.
const kova::json::Record<ChatReaction>& json_record(std::type_identity<ChatReaction>) {
  using kova::json::field;
  static const kova::json::Record<ChatReaction> record{"ChatReaction", {
      field<&ChatReaction::emoji>("emoji"),
      field<&ChatReaction::count>("count"),
      field<&ChatReaction::reacted_by_me>("reactedByMe"),
  }};
  return record;
}

// Four separate dates are carried, with names that differ by one word, so check the member against
// the key when editing. The amount appears twice, as paid and adjusted, with the split factor
// beside them; a client needn't do that arithmetic itself.
const kova::json::Record<DividendPayment>& json_record(std::type_identity<DividendPayment>) {
  using kova::json::field;
  static const kova::json::Record<DividendPayment> record{"DividendPayment", {
      field<&DividendPayment::ex_date>("exDate"),
      field<&DividendPayment::declaration_date>("declarationDate"),
      field<&DividendPayment::record_date>("recordDate"),
      field<&DividendPayment::payment_date>("paymentDate"),
      field<&DividendPayment::currency>("currency"),
      field<&DividendPayment::as_paid>("asPaid"),
      field<&DividendPayment::adjusted>("adjusted"),
      field<&DividendPayment::split_factor>("splitFactor"),
      field<&DividendPayment::restated>("restated"),
  }};
  return record;
}

// "ratio" and "factor" are two members, and neither is computed from the other here. Note that the
// payment table spells its own key "splitFactor", not "factor".
const kova::json::Record<DividendSplit>& json_record(std::type_identity<DividendSplit>) {
  using kova::json::field;
  static const kova::json::Record<DividendSplit> record{"DividendSplit", {
      field<&DividendSplit::effective_date>("effectiveDate"),
      field<&DividendSplit::ratio>("ratio"),
      field<&DividendSplit::factor>("factor"),
  }};
  return record;
}

// "ageDays" is a stored number, not one worked out while writing. If a record is kept for three
// days and written again, it still shows the old age, whereas "asOf" stays correct.
const kova::json::Record<DividendPrice>& json_record(std::type_identity<DividendPrice>) {
  using kova::json::field;
  static const kova::json::Record<DividendPrice> record{"DividendPrice", {
      field<&DividendPrice::value>("value"),
      field<&DividendPrice::as_of>("asOf"),
      field<&DividendPrice::currency>("currency"),
      field<&DividendPrice::age_days>("ageDays"),
  }};
  return record;
}

// Each entry states its own span in years, so a client should find an entry by "years" and not by
// its place in a list. "unavailable" is the companion of "rate" for the case with no figure.
const kova::json::Record<DividendGrowth>& json_record(std::type_identity<DividendGrowth>) {
  using kova::json::field;
  static const kova::json::Record<DividendGrowth> record{"DividendGrowth", {
      field<&DividendGrowth::years>("years"),
      field<&DividendGrowth::rate>("rate"),
      field<&DividendGrowth::unavailable>("unavailable"),
  }};
  return record;
}

// Trailing and indicated figures are kept as separate pairs of amount and yield. "basis" sits in
// the same record, so keep it with the numbers when they are copied elsewhere.
const kova::json::Record<DividendSummary>& json_record(std::type_identity<DividendSummary>) {
  using kova::json::field;
  static const kova::json::Record<DividendSummary> record{"DividendSummary", {
      field<&DividendSummary::basis>("basis"),
      field<&DividendSummary::trailing_twelve_months>("trailingTwelveMonths"),
      field<&DividendSummary::trailing_yield>("trailingYield"),
      field<&DividendSummary::indicated_annual>("indicatedAnnual"),
      field<&DividendSummary::indicated_yield>("indicatedYield"),
      field<&DividendSummary::growth>("growth"),
  }};
  return record;
}

// "payments" lets a client see how many or which payments are behind the year's amounts, and
// "complete" marks whether the year can be compared with others. Dropping that flag would make a
// part year look like a fall.
const kova::json::Record<DividendYear>& json_record(std::type_identity<DividendYear>) {
  using kova::json::field;
  static const kova::json::Record<DividendYear> record{"DividendYear", {
      field<&DividendYear::year>("year"),
      field<&DividendYear::as_paid>("asPaid"),
      field<&DividendYear::adjusted>("adjusted"),
      field<&DividendYear::payments>("payments"),
      field<&DividendYear::complete>("complete"),
  }};
  return record;
}

// Uses the same key names as DividendSummary for the trailing amount and yield. Renaming a key in
// one table and not in the other would split what a client can now read in one way.
const kova::json::Record<YieldHistoryPoint>& json_record(std::type_identity<YieldHistoryPoint>) {
  using kova::json::field;
  static const kova::json::Record<YieldHistoryPoint> record{"YieldHistoryPoint", {
      field<&YieldHistoryPoint::date>("date"),
      field<&YieldHistoryPoint::trailing_twelve_months>("trailingTwelveMonths"),
      field<&YieldHistoryPoint::trailing_yield>("trailingYield"),
  }};
  return record;
}

// The outermost dividend record, holding the parts described above. "asPaid" occurs here, on a
// payment and on a year, but these are three different members, so a change to one of them says
// nothing about the others. "yieldUnavailable" is a top-level key and isn't part of the summary.
const kova::json::Record<CompanyDividends>& json_record(std::type_identity<CompanyDividends>) {
  using kova::json::field;
  static const kova::json::Record<CompanyDividends> record{"CompanyDividends", {
      field<&CompanyDividends::ticker>("ticker"),
      field<&CompanyDividends::name>("name"),
      field<&CompanyDividends::currency>("currency"),
      field<&CompanyDividends::payments>("payments"),
      field<&CompanyDividends::splits>("splits"),
      field<&CompanyDividends::frequency>("frequency"),
      field<&CompanyDividends::median_gap_days>("medianGapDays"),
      field<&CompanyDividends::special_payments>("specialPayments"),
      field<&CompanyDividends::price>("price"),
      field<&CompanyDividends::yield_unavailable>("yieldUnavailable"),
      field<&CompanyDividends::split_adjusted>("splitAdjusted"),
      field<&CompanyDividends::as_paid>("asPaid"),
      field<&CompanyDividends::per_year>("perYear"),
      field<&CompanyDividends::yield_history>("yieldHistory"),
      field<&CompanyDividends::source>("source"),
      field<&CompanyDividends::as_of>("asOf"),
      field<&CompanyDividends::warnings>("warnings"),
  }};
  return record;
}

// The boolean about the next report date is separate from the date itself. A client that shows the
// date without it would present an estimated day as a fixed one.
const kova::json::Record<CompanyEarningsCalendar>& json_record(std::type_identity<CompanyEarningsCalendar>) {
  using kova::json::field;
  using R = CompanyEarningsCalendar;
  // R shortens the rows and ties them to one struct: a row copied from another table that also
  // uses R then refers to this struct's member, or fails to compile. The record name stays a
  // hand-written string and has to be changed separately.
  static const kova::json::Record<R> record{"CompanyEarningsCalendar", {
      field<&R::next_report_date>("nextReportDate"),
      field<&R::next_report_date_is_estimated>("nextReportDateIsEstimated"),
      field<&R::call_date>("callDate"),
      field<&R::eps_average>("epsAverage"),
      field<&R::eps_low>("epsLow"),
      field<&R::eps_high>("epsHigh"),
      field<&R::revenue_average>("revenueAverage"),
  }};
  return record;
}

// This shape has no mention of which measure it describes. In CompanyEstimate that comes from the
// key it sits under, "eps" or "revenue", so a record taken out on its own loses its meaning.
const kova::json::Record<CompanyEstimateFigures>& json_record(std::type_identity<CompanyEstimateFigures>) {
  using kova::json::field;
  using R = CompanyEstimateFigures;
  static const kova::json::Record<R> record{"CompanyEstimateFigures", {
      field<&R::average>("average"),
      field<&R::low>("low"),
      field<&R::high>("high"),
      field<&R::analyst_count>("analystCount"),
      field<&R::year_ago>("yearAgo"),
      field<&R::growth>("growth"),
  }};
  return record;
}

// The look-back distances are part of the member names, so the set is fixed: 7, 30, 60 and 90
// days. Another distance needs a new member and a new row, not just more data.
const kova::json::Record<CompanyEstimateTrail>& json_record(std::type_identity<CompanyEstimateTrail>) {
  using kova::json::field;
  using R = CompanyEstimateTrail;
  // Digits follow the word directly in the keys: days_ago_7 becomes "daysAgo7", with no underscore
  // left over.
  static const kova::json::Record<R> record{"CompanyEstimateTrail", {
      field<&R::current>("current"),
      field<&R::days_ago_7>("daysAgo7"),
      field<&R::days_ago_30>("daysAgo30"),
      field<&R::days_ago_60>("daysAgo60"),
      field<&R::days_ago_90>("daysAgo90"),
  }};
  return record;
}

// Covers 7 and 30 days only, while the trail above goes on to 60 and 90. Here the number falls
// inside the key, as in "upLast7Days", so the letter after the digit is a capital.
const kova::json::Record<CompanyEstimateRevisions>& json_record(std::type_identity<CompanyEstimateRevisions>) {
  using kova::json::field;
  using R = CompanyEstimateRevisions;
  static const kova::json::Record<R> record{"CompanyEstimateRevisions", {
      field<&R::up_last_7_days>("upLast7Days"),
      field<&R::down_last_7_days>("downLast7Days"),
      field<&R::up_last_30_days>("upLast30Days"),
      field<&R::down_last_30_days>("downLast30Days"),
  }};
  return record;
}

// Joins the figures for one horizon. "epsTrail" and "revisions" are single keys with no revenue
// counterpart, so history of the revenue estimate can't be had from this record.
const kova::json::Record<CompanyEstimate>& json_record(std::type_identity<CompanyEstimate>) {
  using kova::json::field;
  using R = CompanyEstimate;
  static const kova::json::Record<R> record{"CompanyEstimate", {
      field<&R::horizon>("horizon"),
      field<&R::period_end>("periodEnd"),
      field<&R::eps>("eps"),
      field<&R::revenue>("revenue"),
      field<&R::eps_trail>("epsTrail"),
      field<&R::revisions>("revisions"),
      field<&R::unchanged_for_days>("unchangedForDays"),
  }};
  return record;
}

// "periodEnd" and "reportedOn" are different dates: a quarter ending in March is reported some
// weeks later. Sorting or matching by the wrong one can put a result in the wrong quarter.
const kova::json::Record<EarningsSurprise>& json_record(std::type_identity<EarningsSurprise>) {
  using kova::json::field;
  using R = EarningsSurprise;
  static const kova::json::Record<R> record{"EarningsSurprise", {
      field<&R::period_end>("periodEnd"),
      field<&R::reported_on>("reportedOn"),
      field<&R::fiscal_quarter>("fiscalQuarter"),
      field<&R::fiscal_year>("fiscalYear"),
      field<&R::eps_estimate>("epsEstimate"),
      field<&R::eps_actual>("epsActual"),
      field<&R::surprise>("surprise"),
      field<&R::surprise_percent>("surprisePercent"),
  }};
  return record;
}

// The margin is sent along with revenue and earnings, not recomputed here. With revenue 200 and
// earnings 30 the ratio is 0.15, but the table would pass on any stored value, so the code that
// fills the struct must keep the three in step.
const kova::json::Record<EarningsYear>& json_record(std::type_identity<EarningsYear>) {
  using kova::json::field;
  using R = EarningsYear;
  static const kova::json::Record<R> record{"EarningsYear", {
      field<&R::fiscal_year>("fiscalYear"),
      field<&R::revenue>("revenue"),
      field<&R::earnings>("earnings"),
      field<&R::profit_margin>("profitMargin"),
  }};
  return record;
}

// Besides the figures this record tells how far to rely on them: "covered", "ageSeconds",
// "staleReason" and "warnings" are four separate signals. "ageSeconds" is a stored count and
// doesn't grow while a copy is held.
const kova::json::Record<CompanyEarnings>& json_record(std::type_identity<CompanyEarnings>) {
  using kova::json::field;
  using R = CompanyEarnings;
  static const kova::json::Record<R> record{"CompanyEarnings", {
      field<&R::ticker>("ticker"),
      field<&R::name>("name"),
      field<&R::currency>("currency"),
      field<&R::covered>("covered"),
      field<&R::fiscal_year_end_month>("fiscalYearEndMonth"),
      field<&R::calendar>("calendar"),
      field<&R::estimates>("estimates"),
      field<&R::surprises>("surprises"),
      field<&R::annual>("annual"),
      field<&R::age_seconds>("ageSeconds"),
      field<&R::stale_reason>("staleReason"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

// A period holds its end date and values but no fiscal year or quarter. StatementTablePeriod is
// the type that carries those, and the similar names make the two easy to confuse.
const kova::json::Record<StatementPeriod>& json_record(std::type_identity<StatementPeriod>) {
  using kova::json::field;
  static const kova::json::Record<StatementPeriod> record{"StatementPeriod", {
      field<&StatementPeriod::period_end>("periodEnd"),
      field<&StatementPeriod::values>("values"),
  }};
  return record;
}

// Annual and quarterly periods stay under separate keys. That matters because a year and its last
// quarter can end on the same day, so the end date alone wouldn't tell them apart.
const kova::json::Record<CompanyStatement>& json_record(std::type_identity<CompanyStatement>) {
  using kova::json::field;
  static const kova::json::Record<CompanyStatement> record{"CompanyStatement", {
      field<&CompanyStatement::annual>("annual"),
      field<&CompanyStatement::quarterly>("quarterly"),
  }};
  return record;
}

// There is no currency key here, unlike in CompanyDividends, CompanyEarnings and StatementTable.
// "cashflow" is one word in both the member and the key, so a client asking for "cashFlow" would
// not find it.
const kova::json::Record<CompanyFinancials>& json_record(std::type_identity<CompanyFinancials>) {
  using kova::json::field;
  static const kova::json::Record<CompanyFinancials> record{"CompanyFinancials", {
      field<&CompanyFinancials::ticker>("ticker"),
      field<&CompanyFinancials::name>("name"),
      field<&CompanyFinancials::fiscal_year_end_month>("fiscalYearEndMonth"),
      field<&CompanyFinancials::income>("income"),
      field<&CompanyFinancials::balance>("balance"),
      field<&CompanyFinancials::cashflow>("cashflow"),
      field<&CompanyFinancials::warnings>("warnings"),
  }};
  return record;
}

// Three shares of ownership have close names, and the two for institutions differ by the word
// "Float". They have different bases: 60 of 100 shares is 60 percent, but 60 of a float of 80 is
// 75 percent.
const kova::json::Record<OwnershipSummary>& json_record(std::type_identity<OwnershipSummary>) {
  using kova::json::field;
  using R = OwnershipSummary;
  static const kova::json::Record<R> record{"OwnershipSummary", {
      field<&R::shares_outstanding>("sharesOutstanding"),
      field<&R::float_shares>("floatShares"),
      field<&R::insider_percent_held>("insiderPercentHeld"),
      field<&R::institution_percent_held>("institutionPercentHeld"),
      field<&R::institution_float_percent_held>("institutionFloatPercentHeld"),
      field<&R::institution_count>("institutionCount"),
      field<&R::shares_short>("sharesShort"),
      field<&R::short_ratio>("shortRatio"),
      field<&R::short_percent_of_float>("shortPercentOfFloat"),
  }};
  return record;
}

// Insider buying and selling are split into counts and shares, with a net figure beside them. For
// institutions there is just the net, so a client can't show gross buying for them. The net is
// copied and not checked against the two sides.
const kova::json::Record<OwnershipActivity>& json_record(std::type_identity<OwnershipActivity>) {
  using kova::json::field;
  using R = OwnershipActivity;
  static const kova::json::Record<R> record{"OwnershipActivity", {
      field<&R::period>("period"),
      field<&R::insider_buy_count>("insiderBuyCount"),
      field<&R::insider_sell_count>("insiderSellCount"),
      field<&R::insider_buy_shares>("insiderBuyShares"),
      field<&R::insider_sell_shares>("insiderSellShares"),
      field<&R::insider_net_shares>("insiderNetShares"),
      field<&R::total_insider_shares>("totalInsiderShares"),
      field<&R::institution_net_shares>("institutionNetShares"),
  }};
  return record;
}

// "percentHeld" is a level and "percentChange" a movement. A new holding has no earlier amount to
// measure a change from, since that would divide by zero, so "newPosition" is a flag of its own.
const kova::json::Record<OwnershipHolder>& json_record(std::type_identity<OwnershipHolder>) {
  using kova::json::field;
  using R = OwnershipHolder;
  static const kova::json::Record<R> record{"OwnershipHolder", {
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::shares>("shares"),
      field<&R::percent_held>("percentHeld"),
      field<&R::market_value>("marketValue"),
      field<&R::percent_change>("percentChange"),
      field<&R::new_position>("newPosition"),
      field<&R::report_date>("reportDate"),
  }};
  return record;
}

// Here the key is "relation", but the trade table below says "relationship". Both spellings are
// part of the JSON, so making them uniform would break a client that reads one of them.
const kova::json::Record<OwnershipInsider>& json_record(std::type_identity<OwnershipInsider>) {
  using kova::json::field;
  using R = OwnershipInsider;
  static const kova::json::Record<R> record{"OwnershipInsider", {
      field<&R::name>("name"),
      field<&R::relation>("relation"),
      field<&R::latest_transaction>("latestTransaction"),
      field<&R::latest_transaction_date>("latestTransactionDate"),
      field<&R::shares_owned>("sharesOwned"),
  }};
  return record;
}

// One row per transaction, as opposed to OwnershipInsider, which keeps the latest one per person.
// "shares" is the size of the trade and "sharesOwned" the holding, and swapping the two would
// still compile if their types match.
const kova::json::Record<OwnershipInsiderTrade>& json_record(std::type_identity<OwnershipInsiderTrade>) {
  using kova::json::field;
  using R = OwnershipInsiderTrade;
  static const kova::json::Record<R> record{"OwnershipInsiderTrade", {
      field<&R::date>("date"),
      field<&R::name>("name"),
      field<&R::relationship>("relationship"),
      field<&R::transaction>("transaction"),
      field<&R::shares>("shares"),
      field<&R::price>("price"),
      field<&R::value>("value"),
      field<&R::shares_owned>("sharesOwned"),
  }};
  return record;
}

// Names the part that failed together with its message, which allows a partial answer: one layer
// can be reported as failed while the rest of the record still holds data.
const kova::json::Record<OwnershipLayerError>& json_record(std::type_identity<OwnershipLayerError>) {
  using kova::json::field;
  using R = OwnershipLayerError;
  static const kova::json::Record<R> record{"OwnershipLayerError", {
      field<&R::layer>("layer"),
      field<&R::message>("message"),
  }};
  return record;
}

// "errors" and "warnings" are kept apart, and both have to be read to judge how complete the
// answer is. Institutions and funds also have separate lists, so adding them up is left to the
// client.
const kova::json::Record<CompanyOwnership>& json_record(std::type_identity<CompanyOwnership>) {
  using kova::json::field;
  using R = CompanyOwnership;
  static const kova::json::Record<R> record{"CompanyOwnership", {
      field<&R::ticker>("ticker"),
      field<&R::name>("name"),
      field<&R::summary>("summary"),
      field<&R::activity>("activity"),
      field<&R::institutional_holders>("institutionalHolders"),
      field<&R::fund_holders>("fundHolders"),
      field<&R::insiders>("insiders"),
      field<&R::insider_trades>("insiderTrades"),
      field<&R::insider_source>("insiderSource"),
      field<&R::errors>("errors"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

const kova::json::Record<TrailingWindow>& json_record(std::type_identity<TrailingWindow>) {
  using kova::json::field;
  // The record name is "Trailing", not the C++ type name, so searching for TrailingWindow won't
  // find text that uses the record name.
  static const kova::json::Record<TrailingWindow> record{"Trailing", {field<&TrailingWindow::months>("months")}};
  return record;
}

const kova::json::Record<BetweenWindow>& json_record(std::type_identity<BetweenWindow>) {
  using kova::json::field;
  // Named "Between", again without the suffix of the type. Both ends are plain fields, and this
  // table accepts them in either order; a rule that start comes before end has to be kept
  // elsewhere.
  static const kova::json::Record<BetweenWindow> record{"Between", {
      field<&BetweenWindow::start>("start"),
      field<&BetweenWindow::end>("end"),
  }};
  return record;
}

// Has the same two keys as RatioValuePoint further down. They are distinct C++ types, so each
// needs its own overload even though their JSON looks alike.
const kova::json::Record<StatisticsPoint>& json_record(std::type_identity<StatisticsPoint>) {
  using kova::json::field;
  static const kova::json::Record<StatisticsPoint> record{"StatisticsPoint", {
      field<&StatisticsPoint::date>("date"),
      field<&StatisticsPoint::value>("value"),
  }};
  return record;
}

// The annualised mean and "cagr" answer different questions and shouldn't be merged. Gains of +50%
// and then -50% average to zero, yet 100 becomes 150 and then 75, a loss of 25%. The peak and
// trough have keys of their own next to the drawdown.
const kova::json::Record<ReturnFigures>& json_record(std::type_identity<ReturnFigures>) {
  using kova::json::field;
  static const kova::json::Record<ReturnFigures> record{"ReturnFigures", {
      field<&ReturnFigures::daily_mean>("dailyMean"),
      field<&ReturnFigures::daily_deviation>("dailyDeviation"),
      field<&ReturnFigures::mean_annualized_return>("meanAnnualizedReturn"),
      field<&ReturnFigures::annualized_volatility>("annualizedVolatility"),
      field<&ReturnFigures::downside_deviation>("downsideDeviation"),
      field<&ReturnFigures::cagr>("cagr"),
      field<&ReturnFigures::total_return>("totalReturn"),
      field<&ReturnFigures::sharpe>("sharpe"),
      field<&ReturnFigures::sortino>("sortino"),
      field<&ReturnFigures::calmar>("calmar"),
      field<&ReturnFigures::max_drawdown>("maxDrawdown"),
      field<&ReturnFigures::max_drawdown_peak>("maxDrawdownPeak"),
      field<&ReturnFigures::max_drawdown_trough>("maxDrawdownTrough"),
  }};
  return record;
}

// Days are counted in three groups plus a total. With 130 up, 115 down and 5 flat one expects 250,
// but the sum isn't checked here. "excessKurtosis" is measured against the normal distribution,
// which counts as zero and not three.
const kova::json::Record<ReturnDistribution>& json_record(std::type_identity<ReturnDistribution>) {
  using kova::json::field;
  static const kova::json::Record<ReturnDistribution> record{"ReturnDistribution", {
      field<&ReturnDistribution::skewness>("skewness"),
      field<&ReturnDistribution::excess_kurtosis>("excessKurtosis"),
      field<&ReturnDistribution::min_return>("minReturn"),
      field<&ReturnDistribution::max_return>("maxReturn"),
      field<&ReturnDistribution::positive_days>("positiveDays"),
      field<&ReturnDistribution::negative_days>("negativeDays"),
      field<&ReturnDistribution::flat_days>("flatDays"),
      field<&ReturnDistribution::total_days>("totalDays"),
  }};
  return record;
}

// "correlation", "beta", "rSquared" and "overlapDays" are spelled as in RatioRegression. In a fit
// with one explanatory variable r squared is the correlation squared, so 0.8 goes with 0.64; here
// both are stored and sent.
const kova::json::Record<BenchmarkFit>& json_record(std::type_identity<BenchmarkFit>) {
  using kova::json::field;
  static const kova::json::Record<BenchmarkFit> record{"BenchmarkFit", {
      field<&BenchmarkFit::symbol>("symbol"),
      field<&BenchmarkFit::correlation>("correlation"),
      field<&BenchmarkFit::beta>("beta"),
      field<&BenchmarkFit::r_squared>("rSquared"),
      field<&BenchmarkFit::overlap_days>("overlapDays"),
  }};
  return record;
}

// Year and month are separate values and not a date text, so ordering needs both: month 1 of one
// year comes after month 12 of the year before. "complete" marks a month that may cover part of
// its days.
const kova::json::Record<MonthlyReturn>& json_record(std::type_identity<MonthlyReturn>) {
  using kova::json::field;
  static const kova::json::Record<MonthlyReturn> record{"MonthlyReturn", {
      field<&MonthlyReturn::year>("year"),
      field<&MonthlyReturn::month>("month"),
      field<&MonthlyReturn::value>("value"),
      field<&MonthlyReturn::complete>("complete"),
  }};
  return record;
}

// The settings behind the figures travel with them: the risk-free rate, trading days per year and
// rolling length. "start" and "end" are sent beside "window", so a client needn't turn a number of
// months into dates itself.
const kova::json::Record<CompanyStatistics>& json_record(std::type_identity<CompanyStatistics>) {
  using kova::json::field;
  static const kova::json::Record<CompanyStatistics> record{"CompanyStatistics", {
      field<&CompanyStatistics::ticker>("ticker"),
      field<&CompanyStatistics::name>("name"),
      field<&CompanyStatistics::window>("window"),
      field<&CompanyStatistics::start>("start"),
      field<&CompanyStatistics::end>("end"),
      field<&CompanyStatistics::risk_free_rate>("riskFreeRate"),
      field<&CompanyStatistics::trading_days_per_year>("tradingDaysPerYear"),
      field<&CompanyStatistics::rolling_window_days>("rollingWindowDays"),
      field<&CompanyStatistics::returns>("returns"),
      field<&CompanyStatistics::distribution>("distribution"),
      field<&CompanyStatistics::rolling_volatility>("rollingVolatility"),
      field<&CompanyStatistics::rolling_return>("rollingReturn"),
      field<&CompanyStatistics::benchmarks>("benchmarks"),
      field<&CompanyStatistics::monthly_returns>("monthlyReturns"),
      field<&CompanyStatistics::warnings>("warnings"),
  }};
  return record;
}

// Shares "periodEnd", "epsEstimate", "epsActual" and the two surprise keys with EarningsSurprise.
// The company's name is under "company" here, though, where CompanyEarnings says "name".
const kova::json::Record<EarningsEvent>& json_record(std::type_identity<EarningsEvent>) {
  using kova::json::field;
  using R = EarningsEvent;
  static const kova::json::Record<R> record{"EarningsEvent", {
      field<&R::ticker>("ticker"),
      field<&R::company>("company"),
      field<&R::date>("date"),
      field<&R::timing>("timing"),
      field<&R::period_end>("periodEnd"),
      field<&R::eps_estimate>("epsEstimate"),
      field<&R::eps_actual>("epsActual"),
      field<&R::surprise>("surprise"),
      field<&R::surprise_percent>("surprisePercent"),
      field<&R::analyst_count>("analystCount"),
      field<&R::market_cap>("marketCap"),
  }};
  return record;
}

// Coverage is given per day, next to the entries. Look at it before taking a day with no entries
// to mean that nobody reports.
const kova::json::Record<EarningsCalendarDay>& json_record(std::type_identity<EarningsCalendarDay>) {
  using kova::json::field;
  using R = EarningsCalendarDay;
  static const kova::json::Record<R> record{"EarningsCalendarDay", {
      field<&R::date>("date"),
      field<&R::coverage>("coverage"),
      field<&R::entries>("entries"),
  }};
  return record;
}

// "snapshotAt" and "requestedAt" are two times: when the data was captured and when it was asked
// for. Showing the second as the age of the data would make an old snapshot look new. "total" is
// stored and isn't counted from the days while writing.
const kova::json::Record<EarningsCalendarWeek>& json_record(std::type_identity<EarningsCalendarWeek>) {
  using kova::json::field;
  using R = EarningsCalendarWeek;
  static const kova::json::Record<R> record{"EarningsCalendarWeek", {
      field<&R::week_start>("weekStart"),
      field<&R::week_end>("weekEnd"),
      field<&R::days>("days"),
      field<&R::source>("source"),
      field<&R::snapshot_at>("snapshotAt"),
      field<&R::coverage_end>("coverageEnd"),
      field<&R::total>("total"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

// Both "date" and "at" exist, so an event can be placed on a day without relying on its time.
// "actual", "consensus" and "previous" are the three readings to compare, and none of them is
// derived from another here.
const kova::json::Record<EconomicCalendarEvent>& json_record(std::type_identity<EconomicCalendarEvent>) {
  using kova::json::field;
  static const kova::json::Record<EconomicCalendarEvent> record{"EconomicCalendarEvent", {
      field<&EconomicCalendarEvent::id>("id"),
      field<&EconomicCalendarEvent::date>("date"),
      field<&EconomicCalendarEvent::at>("at"),
      field<&EconomicCalendarEvent::country>("country"),
      field<&EconomicCalendarEvent::name>("name"),
      field<&EconomicCalendarEvent::period>("period"),
      field<&EconomicCalendarEvent::actual>("actual"),
      field<&EconomicCalendarEvent::consensus>("consensus"),
      field<&EconomicCalendarEvent::previous>("previous"),
      field<&EconomicCalendarEvent::impact>("impact"),
  }};
  return record;
}

// "events" is also a key of the calendar below. There it is the calendar's own member and here it
// belongs to one country code, so the two keys needn't hold the same kind of value.
const kova::json::Record<EconomicCountryCount>& json_record(std::type_identity<EconomicCountryCount>) {
  using kova::json::field;
  static const kova::json::Record<EconomicCountryCount> record{"EconomicCountryCount", {
      field<&EconomicCountryCount::code>("code"),
      field<&EconomicCountryCount::events>("events"),
  }};
  return record;
}

// "source" and "provider" are separate keys, so one shouldn't be dropped as a duplicate of the
// other. Countries come as their own part and needn't be gathered from the events.
const kova::json::Record<EconomicCalendar>& json_record(std::type_identity<EconomicCalendar>) {
  using kova::json::field;
  static const kova::json::Record<EconomicCalendar> record{"EconomicCalendar", {
      field<&EconomicCalendar::start>("start"),
      field<&EconomicCalendar::end>("end"),
      field<&EconomicCalendar::events>("events"),
      field<&EconomicCalendar::countries>("countries"),
      field<&EconomicCalendar::source>("source"),
      field<&EconomicCalendar::provider>("provider"),
      field<&EconomicCalendar::requested_at>("requestedAt"),
      field<&EconomicCalendar::warnings>("warnings"),
  }};
  return record;
}

// One wide, flat row per company. Names keep the word order of their members, which isn't uniform:
// "forwardPe" and "trailingPe" put the period first, "epsForward" and "epsTrailing" put it last. A
// client must copy the spelling exactly, including the small e in "Pe".
const kova::json::Record<EquityScreenerRow>& json_record(std::type_identity<EquityScreenerRow>) {
  using kova::json::field;
  using R = EquityScreenerRow;
  // Numbers are written out in words, as in fifty_two_week_high, because a C++ name can't begin
  // with a digit. The keys follow the members, giving "fiftyTwoWeekHigh" and not "52WeekHigh".
  static const kova::json::Record<R> record{"EquityScreenerRow", {
      field<&R::instrument>("instrument"),
      field<&R::exchange>("exchange"),
      field<&R::country>("country"),
      field<&R::sector>("sector"),
      field<&R::industry>("industry"),
      field<&R::last_price>("lastPrice"),
      field<&R::change_amount>("changeAmount"),
      field<&R::change_percent>("changePercent"),
      field<&R::volume>("volume"),
      field<&R::average_volume>("averageVolume"),
      field<&R::relative_volume>("relativeVolume"),
      field<&R::market_cap>("marketCap"),
      field<&R::forward_pe>("forwardPe"),
      field<&R::trailing_pe>("trailingPe"),
      field<&R::price_to_book>("priceToBook"),
      field<&R::dividend_yield>("dividendYield"),
      field<&R::eps_forward>("epsForward"),
      field<&R::eps_trailing>("epsTrailing"),
      field<&R::shares_outstanding>("sharesOutstanding"),
      field<&R::book_value>("bookValue"),
      field<&R::fifty_two_week_high>("fiftyTwoWeekHigh"),
      field<&R::fifty_two_week_low>("fiftyTwoWeekLow"),
      field<&R::fifty_day_average>("fiftyDayAverage"),
      field<&R::two_hundred_day_average>("twoHundredDayAverage"),
  }};
  return record;
}

// "returned" is separate from "pageSize" because a page can be short: 120 matches in pages of 50
// leave 20 for the last one. Using the page size as the row count would go wrong there.
const kova::json::Record<EquityScreenerCoverage>& json_record(std::type_identity<EquityScreenerCoverage>) {
  using kova::json::field;
  using R = EquityScreenerCoverage;
  static const kova::json::Record<R> record{"EquityScreenerCoverage", {
      field<&R::total>("total"),
      field<&R::returned>("returned"),
      field<&R::page>("page"),
      field<&R::page_size>("pageSize"),
      field<&R::bounded>("bounded"),
  }};
  return record;
}

// "stale" and "cached" are independent flags, since a cached answer may still be recent enough.
// Here "coverage" is about paging, unlike the key of the same name on an earnings day.
const kova::json::Record<EquityScreenerResult>& json_record(std::type_identity<EquityScreenerResult>) {
  using kova::json::field;
  using R = EquityScreenerResult;
  static const kova::json::Record<R> record{"EquityScreenerResult", {
      field<&R::provider>("provider"),
      field<&R::generated_at>("generatedAt"),
      field<&R::source>("source"),
      field<&R::universe>("universe"),
      field<&R::approximate_universe>("approximateUniverse"),
      field<&R::warnings>("warnings"),
      field<&R::coverage>("coverage"),
      field<&R::rows>("rows"),
      field<&R::stale>("stale"),
      field<&R::cached>("cached"),
  }};
  return record;
}

// Ranges and lists share this one shape: "minimum" and "maximum" for the first, "values" for the
// second, with "kind" to tell filters apart. The table doesn't enforce which keys belong to which
// kind.
const kova::json::Record<EquityScreenerFilter>& json_record(std::type_identity<EquityScreenerFilter>) {
  using kova::json::field;
  using R = EquityScreenerFilter;
  // The struct has a member that is itself called field. In field<&R::field> the first name is the
  // helper brought in by the using line and the second is the member, which the R:: in front keeps
  // apart.
  static const kova::json::Record<R> record{"EquityScreenerFilter", {
      field<&R::id>("id"),
      field<&R::field>("field"),
      field<&R::kind>("kind"),
      field<&R::exclude>("exclude"),
      field<&R::minimum>("minimum"),
      field<&R::maximum>("maximum"),
      field<&R::values>("values"),
  }};
  return record;
}

// None of the rows is marked defaulted, in contrast to the scope in JournalRequest. A new request
// member therefore needs a decision on how callers that don't send it yet are to be handled.
const kova::json::Record<EquityScreenerRequest>& json_record(std::type_identity<EquityScreenerRequest>) {
  using kova::json::field;
  using R = EquityScreenerRequest;
  // The second template argument on currency picks CurrencyCodeCodec over the usual codec of the
  // member's type. Leaving it out would treat the code as ordinary text and lose the codec's own
  // handling.
  static const kova::json::Record<R> record{"EquityScreenerRequest", {
      field<&R::request_id>("requestId"),
      field<&R::universe>("universe"),
      field<&R::filters>("filters"),
      field<&R::sort>("sort"),
      field<&R::direction>("direction"),
      field<&R::page>("page"),
      field<&R::page_size>("pageSize"),
      field<&R::currency, CurrencyCodeCodec>("currency"),
      field<&R::primary_only>("primaryOnly"),
      field<&R::hide_no_trades>("hideNoTrades"),
  }};
  return record;
}

// A building block for other records, so a change to its keys reaches the JSON of whatever embeds
// an Instrument. The rows cover identity, naming, currency and the contract multiplier.
const kova::json::Record<Instrument>& json_record(std::type_identity<Instrument>) {
  using kova::json::field;
  // Two members use codecs of their own, the id and the currency. Several other tables, among them
  // DividendPayment and RatioLeg, have a "currency" row without one, so don't copy a row from
  // there into this table.
  static const kova::json::Record<Instrument> record{"Instrument", {
      field<&Instrument::id, InstrumentIdCodec>("id"),
      field<&Instrument::symbol>("symbol"),
      field<&Instrument::display_name>("displayName"),
      field<&Instrument::asset_class>("assetClass"),
      field<&Instrument::currency, CurrencyCodeCodec>("currency"),
      field<&Instrument::exchange>("exchange"),
      field<&Instrument::contract_multiplier>("contractMultiplier"),
  }};
  return record;
}

// Combines the instrument with the names a provider knows it by. QuoteRequest has the same three
// keys, so the JSON of the two looks alike although the C++ types are not interchangeable.
const kova::json::Record<RealtimeInstrument>& json_record(std::type_identity<RealtimeInstrument>) {
  using kova::json::field;
  static const kova::json::Record<RealtimeInstrument> record{"RealtimeInstrument", {
      field<&RealtimeInstrument::instrument>("instrument"),
      field<&RealtimeInstrument::provider_symbol>("providerSymbol"),
      field<&RealtimeInstrument::provider_dataset>("providerDataset"),
  }};
  return record;
}

const kova::json::Record<JournalMeasure>& json_record(std::type_identity<JournalMeasure>) {
  using kova::json::field;
  // The record name is "SampledValue" while the type is JournalMeasure. Code or messages that use
  // record names will show the former, so keep this in mind when searching and don't align the two
  // without checking who reads the name.
  static const kova::json::Record<JournalMeasure> record{"SampledValue", {
      field<&JournalMeasure::value>("value"),
      field<&JournalMeasure::sample>("sample"),
      field<&JournalMeasure::sufficient>("sufficient"),
      field<&JournalMeasure::refusal>("refusal"),
  }};
  return record;
}

// Keeps both the measured "raw" figure and the "score" made from it, so a client can show one and
// explain it by the other. "key" is for code to match on and "label" for display.
const kova::json::Record<JournalScoreAxis>& json_record(std::type_identity<JournalScoreAxis>) {
  using kova::json::field;
  static const kova::json::Record<JournalScoreAxis> record{"JournalScoreAxis", {
      field<&JournalScoreAxis::key>("key"),
      field<&JournalScoreAxis::label>("label"),
      field<&JournalScoreAxis::raw>("raw"),
      field<&JournalScoreAxis::score>("score"),
  }};
  return record;
}

// The composite comes with how many axes were measured out of the total. A score from 4 of 6 axes
// isn't directly comparable with one from 6 of 6, and without these two keys a reader couldn't
// tell.
const kova::json::Record<JournalScore>& json_record(std::type_identity<JournalScore>) {
  using kova::json::field;
  static const kova::json::Record<JournalScore> record{"JournalScore", {
      field<&JournalScore::axes>("axes"),
      field<&JournalScore::composite>("composite"),
      field<&JournalScore::axes_measured>("axesMeasured"),
      field<&JournalScore::axes_total>("axesTotal"),
  }};
  return record;
}

// The same first three keys open HistoryRequest, and InstrumentSearchHit has them as well, so the
// provider names found by a search can be handed on in a later request unchanged.
const kova::json::Record<QuoteRequest>& json_record(std::type_identity<QuoteRequest>) {
  using kova::json::field;
  static const kova::json::Record<QuoteRequest> record{"QuoteRequest", {
      field<&QuoteRequest::instrument>("instrument"),
      field<&QuoteRequest::provider_symbol>("providerSymbol"),
      field<&QuoteRequest::provider_dataset>("providerDataset"),
  }};
  return record;
}

// Range and size limits are all sent: "start", "end" and "limit". The table doesn't say which
// gives way when the range holds more bars than the limit, nor does it check that start precedes
// end.
const kova::json::Record<HistoryRequest>& json_record(std::type_identity<HistoryRequest>) {
  using kova::json::field;
  static const kova::json::Record<HistoryRequest> record{"HistoryRequest", {
      field<&HistoryRequest::instrument>("instrument"),
      field<&HistoryRequest::provider_symbol>("providerSymbol"),
      field<&HistoryRequest::provider_dataset>("providerDataset"),
      field<&HistoryRequest::interval>("interval"),
      field<&HistoryRequest::start>("start"),
      field<&HistoryRequest::end>("end"),
      field<&HistoryRequest::limit>("limit"),
  }};
  return record;
}

// "query" is free text, while "assetClass" narrows the search. Both this and the history request
// call their cap "limit".
const kova::json::Record<InstrumentSearchRequest>& json_record(std::type_identity<InstrumentSearchRequest>) {
  using kova::json::field;
  static const kova::json::Record<InstrumentSearchRequest> record{"InstrumentSearchRequest", {
      field<&InstrumentSearchRequest::query>("query"),
      field<&InstrumentSearchRequest::limit>("limit"),
      field<&InstrumentSearchRequest::asset_class>("assetClass"),
  }};
  return record;
}

// "observedAt" and "stale" belong to the price as much as "last" does; dropping them would pass an
// old quote off as a current one. The change since yesterday isn't sent, so a client takes it from
// "last" and "previousClose": 102 against 100 is 2.
const kova::json::Record<Quote>& json_record(std::type_identity<Quote>) {
  using kova::json::field;
  static const kova::json::Record<Quote> record{"Quote", {
      field<&Quote::instrument>("instrument"),
      field<&Quote::provider>("provider"),
      field<&Quote::observed_at>("observedAt"),
      field<&Quote::last>("last"),
      field<&Quote::previous_close>("previousClose"),
      field<&Quote::bid>("bid"),
      field<&Quote::ask>("ask"),
      field<&Quote::volume>("volume"),
      field<&Quote::stale>("stale"),
  }};
  return record;
}

// Holds the interval once for the whole list, because a PriceBar doesn't state its own length.
// Bars taken out of this record need the interval passed along with them.
const kova::json::Record<PriceHistory>& json_record(std::type_identity<PriceHistory>) {
  using kova::json::field;
  static const kova::json::Record<PriceHistory> record{"PriceHistory", {
      field<&PriceHistory::instrument>("instrument"),
      field<&PriceHistory::provider>("provider"),
      field<&PriceHistory::interval>("interval"),
      field<&PriceHistory::bars>("bars"),
  }};
  return record;
}

// "score" ranks a hit among others. The provider keys are part of the hit because the instrument's
// own symbol need not be the one the provider uses.
const kova::json::Record<InstrumentSearchHit>& json_record(std::type_identity<InstrumentSearchHit>) {
  using kova::json::field;
  static const kova::json::Record<InstrumentSearchHit> record{"InstrumentSearchHit", {
      field<&InstrumentSearchHit::instrument>("instrument"),
      field<&InstrumentSearchHit::provider>("provider"),
      field<&InstrumentSearchHit::provider_symbol>("providerSymbol"),
      field<&InstrumentSearchHit::provider_dataset>("providerDataset"),
      field<&InstrumentSearchHit::score>("score"),
  }};
  return record;
}

// Many keys match those of EquityScreenerRow, but this one adds "previousClose" and
// "dollarVolume". Related numbers are sent side by side without a cross-check: a last price of 110
// after a close of 100 should go with a change amount of 10.
const kova::json::Record<MarketMover>& json_record(std::type_identity<MarketMover>) {
  using kova::json::field;
  static const kova::json::Record<MarketMover> record{"MarketMover", {
      field<&MarketMover::instrument>("instrument"),
      field<&MarketMover::provider_symbol>("providerSymbol"),
      field<&MarketMover::exchange>("exchange"),
      field<&MarketMover::last_price>("lastPrice"),
      field<&MarketMover::previous_close>("previousClose"),
      field<&MarketMover::change_amount>("changeAmount"),
      field<&MarketMover::change_percent>("changePercent"),
      field<&MarketMover::volume>("volume"),
      field<&MarketMover::average_volume>("averageVolume"),
      field<&MarketMover::market_cap>("marketCap"),
      field<&MarketMover::dollar_volume>("dollarVolume"),
      field<&MarketMover::relative_volume>("relativeVolume"),
  }};
  return record;
}

// Three keys begin with "source": the source, its kind and its type. They map to three members, so
// a mix-up between the last two can compile and show up only in the JSON.
const kova::json::Record<NewsItem>& json_record(std::type_identity<NewsItem>) {
  using kova::json::field;
  static const kova::json::Record<NewsItem> record{"NewsItem", {
      field<&NewsItem::id>("id"),
      field<&NewsItem::headline>("headline"),
      field<&NewsItem::summary>("summary"),
      field<&NewsItem::url>("url"),
      field<&NewsItem::source>("source"),
      field<&NewsItem::source_kind>("sourceKind"),
      field<&NewsItem::category>("category"),
      field<&NewsItem::source_type>("sourceType"),
      field<&NewsItem::region>("region"),
      field<&NewsItem::published_at>("publishedAt"),
      field<&NewsItem::symbols>("symbols"),
      field<&NewsItem::image_url>("imageUrl"),
      field<&NewsItem::impact>("impact"),
  }};
  return record;
}

// Its eight keys all occur in NewsItem too. The kind and type of source, region, image and impact
// are left out, so a saved draft can't be turned back into a full item. The rows stand in another
// order, which has no meaning in a JSON object.
const kova::json::Record<SavedNewsDraft>& json_record(std::type_identity<SavedNewsDraft>) {
  using kova::json::field;
  static const kova::json::Record<SavedNewsDraft> record{"SavedNewsDraft", {
      field<&SavedNewsDraft::id>("id"),
      field<&SavedNewsDraft::headline>("headline"),
      field<&SavedNewsDraft::source>("source"),
      field<&SavedNewsDraft::url>("url"),
      field<&SavedNewsDraft::summary>("summary"),
      field<&SavedNewsDraft::symbols>("symbols"),
      field<&SavedNewsDraft::category>("category"),
      field<&SavedNewsDraft::published_at>("publishedAt"),
  }};
  return record;
}

// The smallest part of a digest: a headline and its detail. It has no id or link, so an item can't
// be referred to outside its section.
const kova::json::Record<MarketDigestItem>& json_record(std::type_identity<MarketDigestItem>) {
  using kova::json::field;
  static const kova::json::Record<MarketDigestItem> record{"MarketDigestItem", {
      field<&MarketDigestItem::headline>("headline"),
      field<&MarketDigestItem::detail>("detail"),
  }};
  return record;
}

// "key" is the stable handle and "title" the text for display. Match on the key, as a title can be
// reworded without the section changing its role.
const kova::json::Record<MarketDigestSection>& json_record(std::type_identity<MarketDigestSection>) {
  using kova::json::field;
  static const kova::json::Record<MarketDigestSection> record{"MarketDigestSection", {
      field<&MarketDigestSection::key>("key"),
      field<&MarketDigestSection::title>("title"),
      field<&MarketDigestSection::items>("items"),
  }};
  return record;
}

// "digestDate" is the day a digest is about and "postedAt" the time it was published, which can
// fall on another day. The counts are stored figures, so an edition whose sections are edited
// needs "bulletCount" set again.
const kova::json::Record<MarketDigestEdition>& json_record(std::type_identity<MarketDigestEdition>) {
  using kova::json::field;
  static const kova::json::Record<MarketDigestEdition> record{"MarketDigestEdition", {
      field<&MarketDigestEdition::message_id>("messageId"),
      field<&MarketDigestEdition::channel>("channel"),
      field<&MarketDigestEdition::digest_date>("digestDate"),
      field<&MarketDigestEdition::session>("session"),
      field<&MarketDigestEdition::posted_at>("postedAt"),
      field<&MarketDigestEdition::period_label>("periodLabel"),
      field<&MarketDigestEdition::messages_scanned>("messagesScanned"),
      field<&MarketDigestEdition::bullet_count>("bulletCount"),
      field<&MarketDigestEdition::sections>("sections"),
  }};
  return record;
}

// Keeps the amount, its currency and its kind together, so a bare number never has to be
// interpreted by its surroundings. The currency goes through CurrencyCodeCodec, as in Instrument.
const kova::json::Record<Price>& json_record(std::type_identity<Price>) {
  using kova::json::field;
  static const kova::json::Record<Price> record{"Price", {
      field<&Price::value>("value"),
      field<&Price::currency, CurrencyCodeCodec>("currency"),
      field<&Price::kind>("kind"),
  }};
  return record;
}

// A single time marks the bar, with no end time or interval. The table doesn't check that high is
// the largest and low the smallest of the four prices.
const kova::json::Record<PriceBar>& json_record(std::type_identity<PriceBar>) {
  using kova::json::field;
  static const kova::json::Record<PriceBar> record{"PriceBar", {
      field<&PriceBar::observed_at>("observedAt"),
      field<&PriceBar::open>("open"),
      field<&PriceBar::high>("high"),
      field<&PriceBar::low>("low"),
      field<&PriceBar::close>("close"),
      field<&PriceBar::volume>("volume"),
  }};
  return record;
}

// Same keys as StatisticsPoint, but a type of its own, so that the two can change independently.
const kova::json::Record<RatioValuePoint>& json_record(std::type_identity<RatioValuePoint>) {
  using kova::json::field;
  static const kova::json::Record<RatioValuePoint> record{"RatioValuePoint", {
      field<&RatioValuePoint::date>("date"),
      field<&RatioValuePoint::value>("value"),
  }};
  return record;
}

// The security and the benchmark of a RatioAnalysis are told apart by their keys there, not by
// anything inside a leg. "lastClose" has its own key, so a client needn't look for the last price
// in the list.
const kova::json::Record<RatioLeg>& json_record(std::type_identity<RatioLeg>) {
  using kova::json::field;
  static const kova::json::Record<RatioLeg> record{"RatioLeg", {
      field<&RatioLeg::symbol>("symbol"),
      field<&RatioLeg::name>("name"),
      field<&RatioLeg::currency>("currency"),
      field<&RatioLeg::sessions>("sessions"),
      field<&RatioLeg::prices>("prices"),
      field<&RatioLeg::last_close>("lastClose"),
  }};
  return record;
}

// The two returns are named, so a chart doesn't have to guess which axis each belongs to. Swapping
// the members here would compile if their types match, but would mirror the scatter plot.
const kova::json::Record<RatioReturnPoint>& json_record(std::type_identity<RatioReturnPoint>) {
  using kova::json::field;
  static const kova::json::Record<RatioReturnPoint> record{"RatioReturnPoint", {
      field<&RatioReturnPoint::date>("date"),
      field<&RatioReturnPoint::benchmark_return>("benchmarkReturn"),
      field<&RatioReturnPoint::security_return>("securityReturn"),
  }};
  return record;
}

// The line is given by its two ends, ready to draw. For y = alpha + beta * x with alpha 0.01 and
// beta 2, the x values -0.05 and 0.05 give the y values -0.09 and 0.11.
const kova::json::Record<RegressionFit>& json_record(std::type_identity<RegressionFit>) {
  using kova::json::field;
  static const kova::json::Record<RegressionFit> record{"RegressionFit", {
      field<&RegressionFit::from_x>("fromX"),
      field<&RegressionFit::from_y>("fromY"),
      field<&RegressionFit::to_x>("toX"),
      field<&RegressionFit::to_y>("toY"),
  }};
  return record;
}

// "unavailable" sits beside the statistics for the case where no regression could be made. The
// drawn line is nested under "fit", and its ends must come from the same alpha and beta, since the
// table won't notice a mismatch.
const kova::json::Record<RatioRegression>& json_record(std::type_identity<RatioRegression>) {
  using kova::json::field;
  static const kova::json::Record<RatioRegression> record{"RatioRegression", {
      field<&RatioRegression::correlation>("correlation"),
      field<&RatioRegression::beta>("beta"),
      field<&RatioRegression::alpha>("alpha"),
      field<&RatioRegression::r_squared>("rSquared"),
      field<&RatioRegression::residual_deviation>("residualDeviation"),
      field<&RatioRegression::standard_error_alpha>("standardErrorAlpha"),
      field<&RatioRegression::standard_error_beta>("standardErrorBeta"),
      field<&RatioRegression::overlap_days>("overlapDays"),
      field<&RatioRegression::unavailable>("unavailable"),
      field<&RatioRegression::fit>("fit"),
  }};
  return record;
}

// Three parts can be missing independently: "ratioUnavailable" and "rollingUnavailable" are here,
// and the regression has its own "unavailable" inside. A client should test the one for the part
// it shows. "rollingStart" is separate from "start" because a rolling figure needs a full window
// of data first.
const kova::json::Record<RatioAnalysis>& json_record(std::type_identity<RatioAnalysis>) {
  using kova::json::field;
  static const kova::json::Record<RatioAnalysis> record{"RatioAnalysis", {
      field<&RatioAnalysis::security>("security"),
      field<&RatioAnalysis::benchmark>("benchmark"),
      field<&RatioAnalysis::period>("period"),
      field<&RatioAnalysis::rolling_window>("rollingWindow"),
      field<&RatioAnalysis::start>("start"),
      field<&RatioAnalysis::end>("end"),
      field<&RatioAnalysis::overlap_sessions>("overlapSessions"),
      field<&RatioAnalysis::ratio>("ratio"),
      field<&RatioAnalysis::ratio_unavailable>("ratioUnavailable"),
      field<&RatioAnalysis::ratio_last>("ratioLast"),
      field<&RatioAnalysis::ratio_low>("ratioLow"),
      field<&RatioAnalysis::ratio_high>("ratioHigh"),
      field<&RatioAnalysis::rolling_correlation>("rollingCorrelation"),
      field<&RatioAnalysis::rolling_start>("rollingStart"),
      field<&RatioAnalysis::rolling_unavailable>("rollingUnavailable"),
      field<&RatioAnalysis::scatter>("scatter"),
      field<&RatioAnalysis::regression>("regression"),
      field<&RatioAnalysis::as_of>("asOf"),
      field<&RatioAnalysis::warnings>("warnings"),
  }};
  return record;
}

// Fiscal year and quarter are sent with the end date because they can't be worked out from it
// alone: a fiscal year may end in a month other than December.
const kova::json::Record<StatementTablePeriod>& json_record(std::type_identity<StatementTablePeriod>) {
  using kova::json::field;
  static const kova::json::Record<StatementTablePeriod> record{"StatementTablePeriod", {
      field<&StatementTablePeriod::period_end>("periodEnd"),
      field<&StatementTablePeriod::fiscal_year>("fiscalYear"),
      field<&StatementTablePeriod::fiscal_quarter>("fiscalQuarter"),
  }};
  return record;
}

// Has no date or period key. Its place among a line's points is the only link these tables offer
// to the periods of the StatementTable, so leaving out a point instead of keeping its slot would
// shift the later ones.
const kova::json::Record<StatementPoint>& json_record(std::type_identity<StatementPoint>) {
  using kova::json::field;
  static const kova::json::Record<StatementPoint> record{"StatementPoint", {
      field<&StatementPoint::value>("value"),
      field<&StatementPoint::trailing_twelve_months>("trailingTwelveMonths"),
      field<&StatementPoint::year_over_year>("yearOverYear"),
      field<&StatementPoint::share_of_total>("shareOfTotal"),
      field<&StatementPoint::derived>("derived"),
  }};
  return record;
}

// Lines form a flat list in which "depth" gives the nesting, so their order matters: sorting by
// label would separate children from their parent. "isSubtotal" is explicit and isn't inferred
// from the depth.
const kova::json::Record<StatementLine>& json_record(std::type_identity<StatementLine>) {
  using kova::json::field;
  static const kova::json::Record<StatementLine> record{"StatementLine", {
      field<&StatementLine::key>("key"),
      field<&StatementLine::label>("label"),
      field<&StatementLine::depth>("depth"),
      field<&StatementLine::is_subtotal>("isSubtotal"),
      field<&StatementLine::points>("points"),
  }};
  return record;
}

// Periods are listed once for the table and not repeated in each line. Adding or removing a period
// therefore means changing the points of the lines as well, or columns and headings stop matching.
const kova::json::Record<StatementTable>& json_record(std::type_identity<StatementTable>) {
  using kova::json::field;
  static const kova::json::Record<StatementTable> record{"StatementTable", {
      field<&StatementTable::ticker>("ticker"),
      field<&StatementTable::name>("name"),
      field<&StatementTable::currency>("currency"),
      field<&StatementTable::periods>("periods"),
      field<&StatementTable::lines>("lines"),
      field<&StatementTable::source_url>("sourceUrl"),
      field<&StatementTable::warnings>("warnings"),
  }};
  return record;
}

// A value is addressed by provider and field together, so one provider can have several fields.
// The delete record uses the same two keys to name what to remove.
const json::Record<SetProviderCredentialInput>& json_record(
    std::type_identity<SetProviderCredentialInput>) {
  using json::field;
  // Written as json:: without the kova prefix used above. Inside kova::domain this finds
  // kova::json by looking outward, so a namespace named json added inside kova::domain would hide
  // it and break these last tables.
  static const json::Record<SetProviderCredentialInput> r{
      "SetProviderCredentialInput",
      {
          field<&SetProviderCredentialInput::provider_id>("providerId"),
          field<&SetProviderCredentialInput::field_id>("fieldId"),
          field<&SetProviderCredentialInput::value>("value"),
      }};
  return r;
}

// The address without the value: nothing needs to be known about a stored credential to delete it.
// Because "fieldId" is a row of its own, a request names one field and not the provider as a
// whole.
const json::Record<DeleteProviderCredentialInput>& json_record(
    std::type_identity<DeleteProviderCredentialInput>) {
  using json::field;
  static const json::Record<DeleteProviderCredentialInput> r{
      "DeleteProviderCredentialInput",
      {
          field<&DeleteProviderCredentialInput::provider_id>("providerId"),
          field<&DeleteProviderCredentialInput::field_id>("fieldId"),
      }};
  return r;
}

// Carries the provider id and nothing else. A test is thus asked for per provider, and the request
// has no place for a credential value to try out.
const json::Record<TestProviderInput>& json_record(std::type_identity<TestProviderInput>) {
  using json::field;
  static const json::Record<TestProviderInput> r{
      "TestProviderInput", {field<&TestProviderInput::provider_id>("providerId")}};
  return r;
}

}  // namespace kova::domain
