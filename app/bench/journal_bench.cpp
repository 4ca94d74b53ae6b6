// The journal view of 10k, 100k and 1M fills beside the Python reference (decimal module, the
// same fills in the same run), and the trades table of 20,000 trades as CSV beside Python's csv
// module; each reports the ratio and the peak memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "journal/journal_analytics.hpp"
#include "journal/journal_report.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/process/process.hpp"
#include "portfolio/portfolio.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
namespace ja = journal_analytics;

// KOVA_TEST_DIR has to come from the build as a string literal. Both benchmarks run this one
// script and pick its work by the mode argument, --bench or --csv.
const fs::path kScript = fs::path(KOVA_TEST_DIR) / "journal" / "make_journal_tables.py";

// Round trips of two to four fills over six symbols and three offsets, a year back from the run.
std::vector<storage::paper::PaperFillRow> make_fills(std::size_t n) {
  static constexpr const char* symbols[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMZN", "META"};
  static constexpr const char* offsets[] = {"Z", "-05:00", "+09:00"};
  std::vector<storage::paper::PaperFillRow> out;
  out.reserve(n);
  // The seed is fixed, so a given n yields the same fills on each run and timings stay comparable.
  std::uint64_t seed = 42;
  auto next = [&](std::uint64_t m) {
    // The multiplication wraps modulo 2^64, which is defined for unsigned integers. The low bits
    // of such a generator repeat quickly, so the shift drops 33 of them and the remainder is taken
    // from the upper 31.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % m;
  };
  auto t = std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2024) / 4 / 1));
  while (out.size() < n) {
    const char* symbol = symbols[next(6)];
    // One or two opening fills; the closing fill appended below makes a trip of two or three.
    const int legs = 1 + static_cast<int>(next(2));
    const bool long_side = next(3) != 0;
    const std::uint64_t base = 50 + next(400);
    std::vector<long> quantities;
    long total = 0;
    for (int i = 0; i < legs; ++i) quantities.push_back(1 + static_cast<long>(next(20))), total += quantities.back();
    // The closing fill undoes the sum of the opening ones, so the position ends flat: 5 and 12 are
    // followed by -17. A short trip flips all three signs when the quantity is set below.
    quantities.push_back(-total);
    for (long q : quantities) {
      // Stops at exactly n fills, so the last trip may be cut off and stay open.
      if (out.size() == n) break;
      // Time moves on by 30 to 929 seconds per fill, so the rows come out in strict time order
      // with no two at the same instant.
      t += std::chrono::seconds(30 + next(900));
      storage::paper::PaperFillRow f;
      f.id = static_cast<std::int64_t>(out.size() + 1);
      f.instrument.id = std::string("equity:X:") + symbol;
      f.instrument.symbol = symbol;
      f.instrument.currency = "USD";
      f.quantity = Decimal(long_side ? q : -q);
      // Built from whole cents to stay exact: a base of 50 gives prices from 50.00 to 69.99.
      f.price = *Decimal::from_scaled(static_cast<std::int64_t>(base * 100 + next(2000)), 2);
      f.fees = *Decimal::from_scaled(static_cast<std::int64_t>(next(300)), 2);
      const auto offset = offsets[next(3)];
      // The clock time is shifted by the same offset that is written after it, so the text still
      // names the instant t: 14:30:00Z becomes 09:30:00-05:00 or 23:30:00+09:00. The texts
      // therefore don't sort in time order, though the instants do.
      const int shift = offset[0] == 'Z' ? 0 : (offset[0] == '-' ? -5 : 9);
      f.filled_at = fmt::format("{:%Y-%m-%dT%H:%M:%S}{}", t + std::chrono::hours(shift), offset);
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Runs the reference script; answers the seconds it reports, or a negative number.
double python_seconds(const char* mode, const fs::path& input) {
  process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {kScript.string(), mode, input.string()};
  auto child = process::spawn(c);
  if (!child) return -1;
  auto out = child->take_stdout();
  std::string text;
  char buf[256];
  // Reads to the end of the output before waiting for the child. In the other order a child that
  // fills the pipe would block on its write and never exit.
  for (ssize_t got; (got = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  if (!child->wait().success()) return -1;
  try {
    // stod skips the newline after the number, and throws on empty or non-numeric output, which
    // the catch turns into -1.
    return std::stod(text);
  } catch (...) {
    return -1;
  }
}

// The process id keeps two benchmark runs on one machine from writing to each other's input file.
fs::path scratch(const char* name) { return fs::temp_directory_path() / fmt::format("kova-journal-bench-{}-{}", ::getpid(), name); }

void BM_JournalBuildView(benchmark::State& state) {
  const auto fills = make_fills(static_cast<std::size_t>(state.range(0)));
  const fs::path input = scratch("fills.tsv");
  {
    // The inner block closes the stream, and so flushes it, before the script opens the file.
    std::ofstream f(input);
    for (const auto& x : fills) {
      f << x.id << '\t' << x.instrument.symbol << '\t' << x.instrument.currency << "\t1\t" << x.quantity.to_string() << '\t'
        << x.price.to_string() << '\t' << x.fees.to_string() << '\t' << x.filled_at << '\n';
    }
  }
  ja::TradeAnnotations annotations;
  annotations.rules.push_back({"r", storage::journal::JournalRuleKind::MaxLossPerDay, "x", Decimal(500), true, ""});
  paper_account::PortfolioSnapshot snapshot;
  snapshot.account.base_currency = "USD";
  const domain::JournalScope local{domain::JournalScopeTag::Local, std::nullopt, std::nullopt};
  const auto descriptor = portfolio::connection_descriptor(local, snapshot.broker);
  // A fixed instant rather than the clock, so the one-year window covers the same fills whenever
  // this runs.
  const auto now = timetext::parse_rfc3339("2025-03-31T12:00:00Z").value();
  double ours = 0, python = 0;
  std::size_t trades = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto view = ja::build_view(domain::JournalWindow::OneYear, descriptor, snapshot, fills, annotations, now);
    // The clock stops before the trades are counted and before Python starts, so neither is part
    // of our time.
    const double k = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    trades = view.trades.size();
    benchmark::DoNotOptimize(view);
    state.SetIterationTime(k);
    ours += k;
    python += python_seconds("--bench", input);
  }
  fs::remove(input);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["python_s"] = python;
  // A failed script adds -1 to a single iteration, which leaves the sum negative; the ratio then
  // reads 0 instead of a made-up figure.
  state.counters["python_over_ours"] = ours > 0 && python > 0 ? python / ours : 0;
  benchkit::report_peak_memory(state);
}
// One iteration per size, because each one also runs the script over the same file.
BENCHMARK(BM_JournalBuildView)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JournalTradesCsv(benchmark::State& state) {
  // At two or three fills a trip, this makes about 36,000 round trips before the window is
  // applied, well above the 20,000 rows wanted below.
  const auto fills = make_fills(90'000);
  ja::TradeAnnotations annotations;
  paper_account::PortfolioSnapshot snapshot;
  snapshot.account.base_currency = "USD";
  const domain::JournalScope local{domain::JournalScopeTag::Local, std::nullopt, std::nullopt};
  auto view = ja::build_view(domain::JournalWindow::OneYear, portfolio::connection_descriptor(local, snapshot.broker), snapshot,
                             fills, annotations, timetext::parse_rfc3339("2025-03-31T12:00:00Z").value());
  // The min matters: resize with a larger number would pad the view with empty trades.
  view.trades.resize(std::min<std::size_t>(view.trades.size(), 20'000));
  const fs::path input = scratch("trades.tsv");
  {
    std::ofstream f(input);
    for (const auto& t : view.trades) {
      // A missing net ROI is written as an empty field, and two more fields are left blank, so the
      // later columns keep their places.
      f << t.id << '\t' << t.symbol << '\t' << (t.long_side ? "long" : "short") << '\t' << t.entry_at << '\t' << t.exit_at
        << '\t' << t.quantity.to_plain_string() << '\t' << t.entry_price.to_plain_string() << '\t'
        << t.exit_price.to_plain_string() << '\t' << t.fees.to_plain_string() << '\t' << t.profit_loss.to_plain_string()
        << '\t' << t.currency << '\t' << (t.net_roi ? t.net_roi->to_plain_string() : "") << "\t\t" << t.hold_seconds
        << "\t\n";
    }
  }
  double ours = 0, python = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto csv = journal::render_journal_csv(view, domain::JournalExportTable::Trades);
    // Covers the rendering alone; the view was built once before the loop.
    const double k = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(csv);
    state.SetIterationTime(k);
    ours += k;
    python += python_seconds("--csv", input);
  }
  fs::remove(input);
  state.counters["trades"] = static_cast<double>(view.trades.size());
  // Sum over sum across the five iterations, so a slow iteration weighs by its length.
  state.counters["python_over_ours"] = ours > 0 && python > 0 ? python / ours : 0;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_JournalTradesCsv)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app
