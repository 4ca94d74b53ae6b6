// The journal view of a generated record (160 round trips over five offsets and two currencies,
// a reversing fill, plans, tags, notes, pictures and every kind of rule) against the figures
// Python's decimal module worked out at 28 digits (make_journal_tables.py, data/).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "journal/journal_analytics.hpp"
#include "kova/decimal/checked.hpp"
#include "kova/domain/enum_traits.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
#include "portfolio/portfolio.hpp"

namespace kova::app::journal_analytics {
namespace {

// Opened in binary so the bytes arrive unchanged on every platform. A file that can't be opened
// gives an empty text, which is not valid JSON, so the ASSERT_TRUE after the parse stops the test
// there.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decimals travel as JSON strings, so no digit passes through a double. An absent key (null
// pointer) and a JSON null both give nullopt; callers that dereference the result at once
// therefore require the field to be present.
std::optional<Decimal> dec(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return Decimal::parse(v->as_string()).value();
}

// Turns a JSON tree into one entry per leaf, keyed by its dotted path: {"a":[{"b":"1"}]} gives
// "a.0.b" = "1". Types are dropped on the way, so the number 5 and the string "5" compare equal.
void flatten(const json::Value& v, const std::string& path, std::map<std::string, std::string>& out) {
  if (v.is_object()) {
    for (const auto& m : v.as_object()) flatten(m.value, path.empty() ? m.key : path + "." + m.key, out);
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    // An empty array has no leaves, so it gets an entry of its own; without it an expected empty
    // list could not be told from a missing one. An empty object leaves no entry.
    if (a.empty()) out[path] = "[]";
    for (std::size_t i = 0; i < a.size(); ++i) flatten(a[i], path + "." + std::to_string(i), out);
  } else if (v.is_null()) {
    out[path] = "null";
  } else if (v.is_bool()) {
    out[path] = v.as_bool() ? "true" : "false";
  } else if (v.is_number()) {
    out[path] = v.number_text();
  } else {
    out[path] = v.as_string();
  }
}

// Equal texts, or decimals that differ only past the 20th significant digit (a quotient that
// does not end is cut at 28 digits by Python and at 96 bits here).
bool same(const std::string& want, const std::string& got) {
  if (want == got) return true;
  auto a = Decimal::parse(want);
  auto b = Decimal::parse(got);
  // Texts that are not decimals, such as names, dates or true and false, have to match exactly.
  if (!a || !b) return false;
  // The tolerance is relative above 1 and absolute below it: a wanted 250 allows a gap of 250 *
  // 1e-20 = 2.5e-18, while a wanted 0.003 allows 1e-20.
  const Decimal scale = std::max(Decimal::one(), a->abs());
  const CheckedDecimal gap = (CheckedDecimal(*a) - *b).abs();
  const CheckedDecimal allowed = CheckedDecimal(scale) * Decimal::parse("0.00000000000000000001").value();
  // A gap or tolerance that could not be computed counts as a mismatch.
  return gap && allowed && *gap <= *allowed;
}

TEST(JournalReferenceTables, TheViewMatchesPythonsDecimalFigures) {
  auto input = json::parse(read_all(KOVA_TEST_DIR "/journal/data/journal_input.json"));
  ASSERT_TRUE(input);
  std::vector<storage::paper::PaperFillRow> fills;
  for (const auto& f : input->find("fills")->as_array()) {
    storage::paper::PaperFillRow row;
    // Ids are converted from the number's own text, which keeps all 64 bits where a double would
    // round beyond 2^53.
    row.id = std::stoll(f.find("id")->number_text());
    row.instrument.id = f.find("instrument")->as_string();
    row.instrument.symbol = f.find("symbol")->as_string();
    row.instrument.currency = f.find("currency")->as_string();
    row.instrument.contract_multiplier = *dec(f.find("multiplier"));
    row.quantity = *dec(f.find("quantity"));
    row.price = *dec(f.find("price"));
    row.fees = *dec(f.find("fees"));
    row.filled_at = f.find("filled_at")->as_string();
    // The presence of the key is what counts: its value is not read, and each such fill is
    // attributed to the same broker and mode.
    if (const auto* broker = f.find("broker")) {
      row.broker = domain::BrokerId::Ibkr;
      row.broker_mode = domain::BrokerMode::Paper;
      (void)broker;
    }
    fills.push_back(row);
  }
  TradeAnnotations a;
  for (const auto& t : input->find("tags")->as_array()) {
    // The input supplies the id and the name; the kind, colour and last field are the same
    // constants for each tag.
    a.tags.push_back({t.find("id")->as_string(), t.find("name")->as_string(), domain::JournalTagKind::Setup, "red", 0});
  }
  for (const auto& p : input->find("playbooks")->as_array()) {
    storage::journal::JournalPlaybookRow row;
    row.id = p.find("id")->as_string();
    row.name = p.find("name")->as_string();
    a.playbooks.push_back(row);
  }
  for (const auto& r : input->find("rules")->as_array()) {
    storage::journal::JournalRuleRow row;
    row.id = r.find("id")->as_string();
    // The kind must be a camelCase name the enum knows, because the result is dereferenced
    // directly.
    row.kind = *domain::from_camel<domain::JournalRuleKind>(r.find("kind")->as_string());
    // A rule without a condition carries null here and keeps an empty optional.
    row.condition = dec(r.find("condition"));
    row.active = r.find("active")->as_bool();
    a.rules.push_back(row);
  }
  for (const auto& m : input->find("meta")->as_array()) {
    storage::journal::JournalTradeMetaRow row;
    row.trade_key = std::stoll(m.find("tradeKey")->number_text());
    // Stop, target and risk are independently optional, so a plan may have some of them and lack
    // others.
    row.planned_stop = dec(m.find("stop"));
    row.planned_target = dec(m.find("target"));
    row.planned_risk = dec(m.find("risk"));
    // The key itself must be present; a null value leaves the trade without a playbook.
    if (!m.find("playbook")->is_null()) row.playbook_id = m.find("playbook")->as_string();
    a.trade_meta.push_back(row);
  }
  for (const auto& t : input->find("tradeTags")->as_array()) {
    // Each entry is a two-element array: the trade key as a number, then the tag id as a string.
    a.trade_tags.emplace_back(std::stoll(t.as_array()[0].number_text()), t.as_array()[1].as_string());
  }
  for (const auto& n : input->find("noted")->as_array()) a.noted_trades.push_back(std::stoll(n.number_text()));
  for (const auto& c : input->find("attachments")->as_array()) {
    a.attachment_counts.emplace_back(std::stoll(c.as_array()[0].number_text()),
                                     static_cast<std::uint32_t>(std::stoul(c.as_array()[1].number_text())));
  }
  // Orders the pairs by trade key, whatever order the input lists them in.
  std::sort(a.attachment_counts.begin(), a.attachment_counts.end());

  // Apart from the base currency the snapshot keeps its defaults, so the figures come from the
  // fills and annotations.
  paper_account::PortfolioSnapshot snapshot;
  snapshot.account.base_currency = input->find("baseCurrency")->as_string();
  const domain::JournalScope local{domain::JournalScopeTag::Local, std::nullopt, std::nullopt};
  // The current time is read from the input, which keeps the three-month window over the same
  // fills whatever day the test runs.
  const auto view = build_view(domain::JournalWindow::ThreeMonths, portfolio::connection_descriptor(local, snapshot.broker),
                               snapshot, fills, a, timetext::parse_rfc3339(input->find("now")->as_string()).value());
  std::map<std::string, std::string> got;
  // The view is written to JSON and parsed again, so the comparison covers the serialised field
  // names and number texts and not just the structs.
  flatten(*json::parse(json::to_json(view)), "", got);

  std::ifstream expected(KOVA_TEST_DIR "/journal/data/journal_expected.tsv");
  std::string line;
  std::size_t checked = 0;
  while (std::getline(expected, line)) {
    // Each line is a path, a tab and the wanted text. Splitting at the first tab leaves later tabs
    // in the value.
    const auto tab = line.find('\t');
    const std::string path = line.substr(0, tab);
    const std::string want = line.substr(tab + 1);
    auto it = got.find(path);
    // A missing path is reported and the loop goes on, so one run lists all the differences. The
    // expected file drives the comparison: a path found only in the view is not compared.
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_TRUE(same(want, it->second)) << path << ": want " << want << ", got " << it->second;
    ++checked;
  }
  // With an expected file that is missing or cut short the loop would pass having compared little
  // or nothing; this floor makes that a failure.
  EXPECT_GT(checked, 5000u);
}

}  // namespace
}  // namespace kova::app::journal_analytics
