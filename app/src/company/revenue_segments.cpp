// Revenue segments split.
#include "company/revenue_segments.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "company/calendar.hpp"

namespace kova::app::revenue_segments {

namespace {

using analytics::Date;
using kova::Decimal;

// The bounds leave room for fiscal years counted in weeks: 52 weeks are 364 days and 53 weeks are
// 371.
bool year_long(Date start, Date end) {
  const auto days = analytics::days_between(start, end);
  return days >= 330 && days <= 400;
}

// Thirteen weeks are 91 days and fourteen are 98, so both pass, while a half year of about 181
// does not.
bool quarter_long(Date start, Date end) {
  const auto days = analytics::days_between(start, end);
  return days >= 80 && days <= 100;
}

// One member's revenue for a quarter; `derived` marks a value obtained by subtracting two
// year-to-date figures instead of one filed as such.
struct Quarter {
  Decimal value;
  bool derived = false;
};

// The year is the calendar year of the end date, so a period ending in January 2024 counts as
// 2024.
struct AnnualPeriod {
  Date start;
  Date end;
  int year;
};

struct FiscalQuarter {
  int year;
  std::uint8_t quarter;
};

// Places a quarter end in a fiscal year and numbers it by its distance from that year's start.
// `annual` must not be empty, since its last element is read, and must ascend by end date so that
// the last element is the latest year.
std::optional<FiscalQuarter> fiscal_quarter_of(Date d, const std::vector<AnnualPeriod>& annual) {
  std::optional<std::pair<int, Date>> fiscal;  // year and the fiscal year's start
  for (const auto& a : annual) {
    if (a.start < d && d <= a.end) {
      fiscal = std::pair{a.year, a.start};
      break;
    }
  }
  // Quarters newer than the last annual report get projected years of twelve months. With the last
  // year ending 2023-12-31, the date 2024-06-30 falls in the year 2024 that starts on 2023-12-31.
  if (!fiscal && d > annual.back().end) {
    Date stepped = annual.back().end;
    int year = annual.back().year;
    while (stepped < d) {
      const auto next = analytics::add_months(stepped, 12);
      if (!next) return std::nullopt;
      fiscal = std::pair{year + 1, stepped};
      stepped = *next;
      ++year;
    }
  }
  // The date lies before the first annual period or in a gap between two of them.
  if (!fiscal) return std::nullopt;
  // Adding 45 rounds to the nearest quarter of 91 days: 182 days give 227 / 91 = 2. The clamp
  // turns a very early date, such as 10 days in, from 0 into 1.
  const std::int64_t q = (analytics::days_between(fiscal->second, d) + 45) / 91;
  return FiscalQuarter{fiscal->first, static_cast<std::uint8_t>(std::clamp<std::int64_t>(q, 1, 4))};
}

// Sums the quarter at `date` and the three before it. An overflowing sum gives none.
std::optional<Decimal> trailing_twelve_months(const std::map<Date, Quarter>& quarters, Date date) {
  std::vector<const std::pair<const Date, Quarter>*> latest;
  for (auto it = std::make_reverse_iterator(quarters.upper_bound(date)); it != quarters.rend() && latest.size() < 4; ++it) {
    latest.push_back(&*it);
  }
  if (latest.size() < 4) return std::nullopt;
  // Four consecutive quarter ends span three quarters, for example 275 days from 2023-03-31 to
  // 2023-12-31. A missing quarter stretches the span to about a year and is refused, so the sum
  // cannot hide a hole.
  const auto span = analytics::days_between(latest.back()->first, date);
  if (span < 240 || span > 310) return std::nullopt;
  Decimal sum;
  for (const auto* q : latest) {
    auto next = sum.checked_add(q->second.value);
    if (!next) return std::nullopt;
    sum = *next;
  }
  return sum;
}

// Walks back from the quarter just before `date` to the first one about a year older. The result
// is a fraction: 120 after 100 gives 0.2. A base that is not positive gives none, as growth from
// it has no useful meaning.
std::optional<Decimal> year_over_year(const std::map<Date, Quarter>& quarters, Date date, Decimal value) {
  for (auto it = std::make_reverse_iterator(quarters.lower_bound(date)); it != quarters.rend(); ++it) {
    const auto days = analytics::days_between(it->first, date);
    if (days < 330 || days > 400) continue;
    const Decimal before = it->second.value;
    if (!before.is_positive()) return std::nullopt;
    auto change = value.checked_sub(before);
    if (!change) return std::nullopt;
    auto ratio = change->checked_div(before);
    if (!ratio) return std::nullopt;
    return *ratio;
  }
  return std::nullopt;
}

void flatten(const std::vector<kova::domain::PresentationMember>& nodes, const std::optional<std::string>& parent,
             std::uint8_t depth, std::vector<PresentationRow>& out, std::set<std::string>& listed) {
  std::vector<const kova::domain::PresentationMember*> children;
  for (const auto& node : nodes) {
    if (node.parent == parent) children.push_back(&node);
  }
  // Equal orders fall back to the member name, which makes the row order repeatable.
  std::stable_sort(children.begin(), children.end(), [](const auto* a, const auto* b) {
    return std::tie(a->order, a->member) < std::tie(b->order, b->member);
  });
  for (const auto* child : children) {
    // A member listed twice (under two parents, or through a cycle) is walked once.
    if (!listed.insert(child->member).second) continue;
    const bool has_children = std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.parent == child->member; });
    out.push_back({child->member, depth, has_children});
    // The depth stops at its maximum; wrapping round to 0 would make a deep row look top-level and
    // count towards the totals.
    flatten(nodes, child->member, depth == UINT8_MAX ? depth : static_cast<std::uint8_t>(depth + 1), out, listed);
  }
}

}  // namespace

void flatten_presentation(const std::vector<kova::domain::PresentationMember>& nodes,
                          const std::optional<std::string>& parent, std::uint8_t depth,
                          std::vector<PresentationRow>& out) {
  std::set<std::string> listed;
  // Rows already in `out` count as listed, so a call that appends to them adds no repeats.
  for (const auto& row : out) listed.insert(row.member);
  flatten(nodes, parent, depth, out, listed);
}

// Works in passes: pick one value per member and period, turn periods into quarters, number the
// quarters from the annual periods, choose the columns, then build a line per presented member.
// The maps filled by the early passes are left unchanged later, because later passes hold pointers
// into them.
kova::domain::StatementTable split_revenue_segments(SegmentFilingData data) {
  kova::domain::StatementTable table;
  table.ticker = std::move(data.ticker);
  table.name = std::move(data.name);
  table.source_url = std::move(data.source_url);
  table.warnings = std::move(data.warnings);
  if (!data.presentation) {
    table.currency = "USD";
    table.warnings.emplace_back(kNoProductSplit);
    return table;
  }
  table.currency = data.currency.empty() ? std::string("USD") : std::move(data.currency);

  // (member, start, end) -> (preference, value); a strictly smaller preference replaces.
  std::map<std::tuple<std::string, Date, Date>, std::pair<std::size_t, Decimal>> facts;
  // With equal dimension counts the value read first stays, so the order of the facts matters.
  // Counts 2, 1, 1 keep the second value.
  for (auto& fact : data.facts) {
    auto key = std::tuple{fact.member, fact.period_start, fact.period_end};
    auto it = facts.find(key);
    if (it == facts.end()) {
      facts.emplace(std::move(key), std::pair{fact.dimension_count, fact.value});
    } else if (fact.dimension_count < it->second.first) {
      it->second = {fact.dimension_count, fact.value};
    }
  }

  // Putting the end first sorts the periods by end date, the order fiscal_quarter_of needs, and
  // the set drops periods repeated across members.
  std::set<std::pair<Date, Date>> annual_keys;  // (end, start)
  for (const auto& [key, entry] : facts) {
    const auto& [member, start, end] = key;
    if (year_long(start, end)) annual_keys.insert({end, start});
  }
  std::vector<AnnualPeriod> annual;
  for (const auto& [end, start] : annual_keys) annual.push_back({start, end, static_cast<int>(end.year())});

  // Member -> quarter end -> quarter. The fact map is ordered by member, then start, then end.
  std::map<std::string, std::map<Date, Quarter>> member_quarters;
  for (auto it = facts.begin(); it != facts.end();) {
    const std::string& member = std::get<0>(it->first);
    auto member_end = it;
    while (member_end != facts.end() && std::get<0>(member_end->first) == member) ++member_end;
    std::map<Date, Quarter> quarters;
    // Filed quarters go in before derived ones, so a subtraction cannot displace a filed figure.
    for (auto f = it; f != member_end; ++f) {
      const auto& [m, start, end] = f->first;
      if (quarter_long(start, end)) quarters.insert_or_assign(end, Quarter{f->second.second, false});
    }
    // Year-to-date figures sharing a start give the quarters between their ends.
    for (auto f = it; f != member_end;) {
      const Date start = std::get<1>(f->first);
      auto start_end = f;
      while (start_end != member_end && std::get<1>(start_end->first) == start) ++start_end;
      // Neighbouring ends are subtracted: 100 to March, 230 to June and 390 to September from one
      // start give 130 for the second quarter and 160 for the third. A full-year figure after the
      // nine-month one gives the fourth. Ends that are not a quarter apart are skipped.
      for (auto a = f, b = std::next(f); b != start_end; ++a, ++b) {
        const Date e1 = std::get<2>(a->first);
        const Date e2 = std::get<2>(b->first);
        if (!quarter_long(e1, e2) || quarters.contains(e2)) continue;
        if (auto diff = b->second.second.checked_sub(a->second.second)) quarters.emplace(e2, Quarter{*diff, true});
      }
      f = start_end;
    }
    if (!quarters.empty()) member_quarters.emplace(member, std::move(quarters));
    it = member_end;
  }

  // Without an annual period no quarter can be numbered; the calendar stays empty and the table
  // ends with no lines and a warning.
  std::map<Date, FiscalQuarter> calendar;
  if (!annual.empty()) {
    for (const auto& [member, quarters] : member_quarters) {
      for (const auto& [end, quarter] : quarters) {
        if (calendar.contains(end)) continue;
        if (auto fq = fiscal_quarter_of(end, annual)) calendar.emplace(end, *fq);
      }
    }
  }

  std::vector<PresentationRow> rows;
  flatten_presentation(*data.presentation, std::nullopt, 0, rows);
  // Totals use top-level rows alone, since a child's revenue would be counted again beside its
  // parent's.
  std::vector<const std::map<Date, Quarter>*> top_level;
  for (const auto& row : rows) {
    if (row.depth != 0) continue;
    if (auto it = member_quarters.find(row.member); it != member_quarters.end()) top_level.push_back(&it->second);
  }

  std::optional<int> cut_off;
  if (!annual.empty()) {
    std::set<int> years;
    for (const auto& a : annual) years.insert(a.year);
    // The columns start at the second-latest fiscal year: 2021, 2022 and 2023 give 2022. A single
    // year is its own cut-off.
    cut_off = years.size() >= 2 ? *std::next(years.rbegin()) : *years.rbegin();
  }
  std::map<Date, std::size_t> reporting;
  std::size_t peak = 0;
  for (const auto& [date, fq] : calendar) {
    const auto count = static_cast<std::size_t>(
        std::count_if(top_level.begin(), top_level.end(), [&](const auto* q) { return q->contains(date); }));
    reporting[date] = count;
    peak = std::max(peak, count);
  }
  // A date needs at least half the peak number of top-level members, rounded up: a peak of 5 asks
  // for 3. The floor of 1 keeps out dates on which none of them reported.
  const std::size_t threshold = std::max<std::size_t>(1, (peak + 1) / 2);
  std::vector<Date> chosen;
  for (const auto& [date, fq] : calendar) {
    if (cut_off && fq.year < *cut_off) continue;
    if (reporting[date] < threshold) continue;
    chosen.push_back(date);
    table.periods.push_back({date, fq.year, fq.quarter});
  }

  std::vector<std::optional<Decimal>> totals;
  for (const auto& date : chosen) {
    // Once an addition overflows, the total stays empty and that column shows no shares.
    std::optional<Decimal> total = Decimal();
    for (const auto* quarters : top_level) {
      auto it = quarters->find(date);
      if (it == quarters->end() || !total) continue;
      auto next = total->checked_add(it->second.value);
      total = next ? std::optional(*next) : std::nullopt;
    }
    totals.push_back(total);
  }

  for (const auto& row : rows) {
    auto found = member_quarters.find(row.member);
    if (found == member_quarters.end()) continue;
    const auto& quarters = found->second;
    kova::domain::StatementLine line;
    bool any = false;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      auto it = quarters.find(chosen[i]);
      if (it == quarters.end()) {
        // An empty entry keeps the points aligned with the table's periods.
        line.points.emplace_back();
        continue;
      }
      kova::domain::StatementPoint point;
      point.value = it->second.value;
      point.derived = it->second.derived;
      // Both figures look at the member's whole history, including quarters before the cut-off
      // that have no column.
      point.trailing_twelve_months = trailing_twelve_months(quarters, chosen[i]);
      point.year_over_year = year_over_year(quarters, chosen[i], point.value);
      if (totals[i] && !totals[i]->is_zero()) {
        if (auto share = point.value.checked_div(*totals[i])) point.share_of_total = *share;
      }
      line.points.emplace_back(std::move(point));
      any = true;
    }
    if (!any) continue;
    line.key = row.member;
    auto label = data.labels.find(row.member);
    line.label = label != data.labels.end() ? label->second : kova::domain::member_display_name(row.member);
    line.depth = row.depth;
    line.is_subtotal = row.has_children;
    table.lines.push_back(std::move(line));
  }
  if (table.lines.empty()) table.warnings.emplace_back(kNoProductRevenue);
  return table;
}

}  // namespace kova::app::revenue_segments
