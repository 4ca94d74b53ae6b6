// The order side's hot paths, peak memory with each:
// - a ticket prepared directly and `preview_order` through the dispatcher with the instrument
//   already cached: p50 and p99 per call (no outside peer prepares tickets, so they stand alone);
// - the event pass over 10,000 Alpaca orders of this application (5,000 with a fill not booked
//   yet, 5,000 booked by an earlier pass) on a SQLite file, beside the same statements through the
//   SQLite C API on a file of the same schema ("of_sqlite": their time over ours), then a pass that
//   finds nothing new.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/app/test_support/headless_app.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/domain/values.hpp"
#include "kova/json/parse.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "orders/event_pass.hpp"
#include "orders/order_service.hpp"
#include "orders/tickets.hpp"

namespace {

using namespace kova;
using Clock = std::chrono::steady_clock;
namespace test_support = app::test_support;

// 2025-01-10T15:30:00Z
constexpr auto kNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

// Creates the directory first, because the event benchmarks pass subdirectories that don't exist
// yet. Failure throws, since no caller can measure anything without a store.
std::shared_ptr<storage::Store> open_store(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto opened = storage::open(dir / std::string(storage::database_file_name));
  if (!opened) throw std::runtime_error("the bench database did not open");
  return std::make_shared<storage::Store>(std::move(*opened));
}

domain::Instrument apple() {
  domain::Instrument i;
  i.id = "alpaca:AAPL";
  i.symbol = "AAPL";
  i.display_name = "Apple";
  i.currency = "USD";
  return i;
}

// The same quantity, kind and limit price as the JSON arguments of the dispatcher benchmark, so
// both prepare a comparable ticket.
domain::OrderIntent intent() {
  domain::OrderIntent in;
  in.symbol = "AAPL";
  in.quantity = domain::parse_decimal("10").value();
  in.order_type = domain::OrderKind::Limit;
  in.limit_price = domain::parse_decimal("190.25").value();
  return in;
}

// Sorts the caller's samples in place. With no samples it returns before setting any counter, peak
// memory included.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // The position is rounded down: for 1,000 samples the 99th percentile is 0.99 * 999 = 989.01, so
  // element 989.
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  benchkit::report_peak_memory(state);
}

void PrepareTicket(benchmark::State& state) {
  // Declared before the service so that the directory outlives the store opened in it.
  test_support::TempDir scratch{"kova-orders-bench"};
  app::orders::OrderService service(open_store(scratch.path()));
  const auto in = intent();
  const auto instrument = apple();
  std::vector<double> micros;
  std::uint64_t random = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto preview = app::orders::prepare_ticket(service, in, domain::BrokerId::Alpaca, instrument, std::nullopt, kNow,
                                               ++random);
    const auto t1 = Clock::now();
    // Checked after the second clock reading, which keeps the check and the bookkeeping out of the
    // time.
    if (!preview.token) state.SkipWithError("no ticket");
    benchmark::DoNotOptimize(preview);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report_percentiles(state, micros);
}
BENCHMARK(PrepareTicket)->UseManualTime()->Unit(benchmark::kMicrosecond);

// `preview_order` as the shell calls it: arguments read, the body run on the runtime, the answer
// written, waited for by the caller.
void PreviewOrderThroughTheDispatcher(benchmark::State& state) {
  test_support::TempDir scratch{"kova-orders-bench"};
  app::AppState app_state{app::AppConfig{}};
  // The store has to be in place before the order service is asked for on the next lines.
  if (!app_state.install_store(open_store(scratch.path()))) {
    state.SkipWithError("no store");
    return;
  }
  auto service = app::orders::order_service(app_state).value();
  // Cached once before the loop under the key of the symbol that the arguments name, so the first
  // timed call is like the later ones.
  service->cache_instrument(app::orders::ticket_key("AAPL"), apple());
  async::Runtime rt{async::RuntimeOptions{2, 2, nullptr}};
  app::CommandEnv env;
  // The environment holds plain pointers, so the state and the runtime must outlive every
  // dispatched call.
  env.state = &app_state;
  env.runtime = &rt;
  const auto args = json::parse(R"({"intent":{"symbol":"AAPL","quantity":"10","orderType":"limit",)"
                                R"("timeInForce":"day","limitPrice":"190.25"}})")
                        .value();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> micros;
  for (auto _ : state) {
    bool answered = false;
    bool ok = false;
    shell::Invocation call;
    call.window = "main";
    call.webview = "main";
    call.command = "preview_order";
    call.args = args;
    // The reply may run on a runtime thread and writes to this iteration's locals by reference.
    // The wait below keeps them alive until it has answered.
    call.reply = shell::Reply([&](bool good, std::string text) {
      benchmark::DoNotOptimize(text);
      std::lock_guard lock(mu);
      ok = good;
      answered = true;
      cv.notify_all();
    });
    const auto t0 = Clock::now();
    if (!app::dispatch_command(env, call)) state.SkipWithError("not dispatched");
    {
      std::unique_lock lock(mu);
      // The predicate covers a reply that arrives before the wait begins, as well as spurious
      // wakeups.
      cv.wait(lock, [&] { return answered; });
    }
    // Read after the wait, so the time includes handing the answer back and waking this thread.
    const auto t1 = Clock::now();
    if (!ok) state.SkipWithError("preview refused");
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report_percentiles(state, micros);
  // Stops the workers while the state that the environment points to still exists.
  rt.shutdown();
}
BENCHMARK(PreviewOrderThroughTheDispatcher)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- The event pass ---

constexpr int kOrders = 10'000;

// The number fills 16 hex digits, so client_id(255) ends in 00000000000000ff and each order has
// its own id.
std::string client_id(int n) { return fmt::format("kova-20250110T150000-{:016x}", n); }

// Order n: 4 filled, or 10 (the earlier pass booked 4; this one books 6), an old fill time so
// that nothing is alerted.
domain::BrokerOrder order(int n, bool done) {
  domain::BrokerOrder o;
  o.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
  o.client_order_id = client_id(n);
  // 500 symbols over 10,000 orders, so 20 orders share each symbol.
  o.symbol = fmt::format("S{:03d}", n % 500);
  o.quantity = domain::parse_decimal("10").value();
  o.filled_quantity = domain::parse_decimal(done ? "10" : "4").value();
  // The average covers the whole filled quantity. Going from 4 at 100.25 to 10 at 101.5 means the
  // new 6 cost (1015 - 401) / 6 = 102.3333 each.
  o.filled_average_price = domain::parse_decimal(done ? "101.5" : "100.25").value();
  o.order_type = "limit";
  o.time_in_force = "day";
  o.status = done ? "filled" : "partially_filled";
  o.open = !done;
  o.filled_at = "2025-01-09T15:30:00Z";
  return o;
}

// The statements the pass runs, prepared once, on a plain connection.
class RawPass {
 public:
  // Opens without the create flag, so the file and its schema must already exist. A PassFixture on
  // the same directory has to be built first.
  explicit RawPass(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("raw open");
    // Foreign keys and the busy timeout are settings of a connection, not of the file, so they are
    // set here. The timeout matters because the fixture's store has the same file open.
    exec("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
    // Ordered by id so that the last row read is the latest recorded step.
    progress_ = prepare(
        "SELECT cumulative_quantity, cumulative_average_price FROM paper_order_fills WHERE broker_order_id = ?1 "
        "ORDER BY id");
    // The fill's id is stored as 0 at first, because the fill is inserted after its step. The link
    // statement then sets the real one.
    step_ = prepare(
        "INSERT OR IGNORE INTO paper_order_fills(broker_order_id, client_order_id, cumulative_quantity, "
        "cumulative_average_price, paper_fill_id, recorded_at) VALUES (?1, ?2, ?3, ?4, 0, ?5)");
    fill_ = prepare(
        "INSERT INTO paper_fills(instrument_id, symbol, display_name, asset_class, currency, exchange, "
        "contract_multiplier, provider_symbol, provider_dataset, quantity, price, fees, filled_at, origin, note, "
        "broker, broker_mode, broker_account) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?15, ?16, ?17, ?18)");
    link_ = prepare("UPDATE paper_order_fills SET paper_fill_id=?1 WHERE id=?2");
    event_ = prepare(
        "INSERT INTO broker_orders(client_order_id, broker_order_id, event, symbol, quantity, order_type, "
        "time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    // Keeps the newest ?1 rows. With a limit of 3 and ids 1 to 5, the subquery finds id 2 and rows
    // 1 and 2 go. With no more rows than the limit it finds nothing, the comparison is null and no
    // row is deleted.
    trim_ = prepare(
        "DELETE FROM broker_orders WHERE id <= (SELECT id FROM broker_orders ORDER BY id DESC LIMIT 1 OFFSET ?1)");
  }
  ~RawPass() {
    // Statements are finalized before the close, because sqlite3_close refuses a connection that
    // still has some. Finalizing a null statement does nothing.
    for (auto* s : {progress_, step_, fill_, link_, event_, trim_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // The object owns its connection and statements, so a copy would finalize and close them a
  // second time.
  RawPass(const RawPass&) = delete;
  RawPass& operator=(const RawPass&) = delete;

  // The same work per order as the pass: its progress read, and when the cumulative quantity is
  // new, the step, the fill and their link in one transaction, then the blotter row and its trim.
  std::size_t run(const std::vector<domain::BrokerOrder>& orders) {
    std::size_t booked = 0;
    for (const auto& o : orders) {
      const std::string cumulative = o.filled_quantity.to_string();
      bool seen = false;
      text(progress_, 1, o.id);
      while (sqlite3_step(progress_) == SQLITE_ROW) {
        // Overwritten for each row, so after the loop it speaks for the latest step alone. The
        // comparison is on text: an odd order has "4" stored and "4" now and is skipped, while an
        // even one has "4" against "10" and is booked.
        seen = cumulative == reinterpret_cast<const char*>(sqlite3_column_text(progress_, 0));
      }
      // A statement must be reset before it can be bound again for the next order. It also ends
      // the read before the transaction begins.
      sqlite3_reset(progress_);
      if (seen) continue;
      // The step, its fill and the link are committed together, so no other connection sees a step
      // whose fill id is still 0.
      exec("BEGIN");
      text(step_, 1, o.id);
      text(step_, 2, *o.client_order_id);
      text(step_, 3, cumulative);
      text(step_, 4, o.filled_average_price->to_string());
      text(step_, 5, "2025-01-10T15:30:00Z");
      run_once(step_);
      // Must be read before the fill is inserted, since that insert replaces the connection's last
      // row id.
      const auto step_id = sqlite3_last_insert_rowid(db_);
      // One entry for each of the 18 parameters, in their order, with nullptr standing for SQL
      // NULL. The texts are the same for every order: 6 is the newly filled quantity and
      // 102.3333333333 its price.
      const char* fill_texts[] = {"alpaca:S000", "S000", "S000", "equity", "USD", nullptr, "1", "S000", nullptr,
                                  "6", "102.3333333333", "0", "2025-01-09T15:30:00Z", "order",
                                  "Paper order kova-20250110T150000", "alpaca", "paper", nullptr};
      for (int i = 0; i < 18; ++i) {
        if (fill_texts[i] == nullptr) {
          sqlite3_bind_null(fill_, i + 1);
        } else {
          // SQLite numbers parameters from 1, hence the i + 1.
          text(fill_, i + 1, fill_texts[i]);
        }
      }
      run_once(fill_);
      // By now the last row id is the fill's, and step_id still holds the step's.
      sqlite3_bind_int64(link_, 1, sqlite3_last_insert_rowid(db_));
      sqlite3_bind_int64(link_, 2, step_id);
      run_once(link_);
      exec("COMMIT");
      // Runs after the COMMIT, so the blotter row and the trim are each a transaction of their own
      // and add to the cost of a booking.
      const std::string event_texts[] = {*o.client_order_id, o.id, "filled", "S000", "10", "limit", "day",
                                         "101.5", "6", "102.3333333333",
                                         "Recorded in the blotter as an order fill of 6.", "2025-01-10T15:30:00Z"};
      for (int i = 0; i < 12; ++i) text(event_, i + 1, event_texts[i]);
      run_once(event_);
      sqlite3_bind_int64(trim_, 1, storage::orders::blotter_row_limit);
      run_once(trim_);
      ++booked;
    }
    return booked;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  // The persistent flag tells SQLite that the statement will be kept and reused many times.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  static void text(sqlite3_stmt* s, int i, const std::string& t) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers pass temporaries, such as the
    // result of to_string(), that are gone before the statement is stepped.
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  }
  // For statements that return no rows, so anything but SQLITE_DONE is an error. The reset and the
  // clearing come before the throw, which leaves the statement ready for reuse either way.
  void run_once(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* progress_ = nullptr;
  sqlite3_stmt* step_ = nullptr;
  sqlite3_stmt* fill_ = nullptr;
  sqlite3_stmt* link_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* trim_ = nullptr;
};

// Every order booked at 4 by an earlier pass; the timed pass finds 10 filled on the even ones.
// The rows written after the earlier pass are removed between iterations, outside the timing.
struct PassFixture {
  explicit PassFixture(const std::filesystem::path& dir) : store(open_store(dir)), service(store) {
    std::vector<domain::BrokerOrder> earlier;
    for (int n = 0; n < kOrders; ++n) earlier.push_back(order(n, false));
    // Books a first step of 4 for all 10,000 orders, the progress that the timed pass later
    // compares with.
    pass(earlier);
    // Even orders come back filled at 10 and odd ones unchanged at 4, which leaves exactly 5,000
    // to book.
    for (int n = 0; n < kOrders; ++n) orders.push_back(order(n, n % 2 == 0));
    // The highest ids after the earlier pass. A row with a greater id was written by a timed pass;
    // an empty table gives 0.
    marks = store
                ->with_connection([](storage::Connection& db) -> std::expected<std::array<std::int64_t, 3>, storage::StorageError> {
                  const auto last = [&](const char* table) {
                    return db.query_one(fmt::format("SELECT coalesce(max(id), 0) FROM {}", table), {},
                                        [](storage::Row& row) { return row.integer(0); })
                        .value();
                  };
                  return std::array<std::int64_t, 3>{last("paper_order_fills"), last("paper_fills"), last("broker_orders")};
                })
                .value();
  }
  // The pass over these orders: the fills it booked.
  std::size_t pass(const std::vector<domain::BrokerOrder>& over) {
    return app::orders::order_event_pass(service, domain::BrokerId::Alpaca, std::nullopt, domain::BrokerMode::Paper,
                                         over, kNow);
  }
  // Takes the progress back to 4 for all orders, so the next iteration books the same 5,000 again.
  // It works on the tables, so it also removes what RawPass wrote to this fixture's file.
  void roll_back() {
    (void)store->with_connection([&](storage::Connection& db) -> std::expected<void, storage::StorageError> {
      (void)db.execute("DELETE FROM paper_order_fills WHERE id > ?1", {marks[0]});
      (void)db.execute("DELETE FROM paper_fills WHERE id > ?1", {marks[1]});
      return {};
    });
  }

  // Must stay declared before the service, which is constructed from it.
  std::shared_ptr<storage::Store> store;
  app::orders::OrderService service;
  std::vector<domain::BrokerOrder> orders;
  std::array<std::int64_t, 3> marks{};
};

void EventPassOver10000Orders(benchmark::State& state) {
  test_support::TempDir scratch{"kova-orders-bench"};
  PassFixture ours(scratch.path() / "ours");
  // Supplies the file and the orders for the raw side. Its own pass runs just once, in the
  // constructor, so both files start from the same progress.
  PassFixture theirs_data(scratch.path() / "raw");
  RawPass raw(scratch.path() / "raw" / std::string(storage::database_file_name));
  double ours_s = 0;
  double raw_s = 0;
  std::size_t booked = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    booked = ours.pass(ours.orders);
    const auto t1 = Clock::now();
    const auto raw_booked = raw.run(theirs_data.orders);
    const auto t2 = Clock::now();
    // If either side booked another number, the two times would not stand for the same work.
    if (booked != kOrders / 2 || raw_booked != kOrders / 2) state.SkipWithError("not 5,000 fills booked");
    const double k = std::chrono::duration<double>(t1 - t0).count();
    ours_s += k;
    raw_s += std::chrono::duration<double>(t2 - t1).count();
    // The iteration's time is the application's pass alone. The raw time goes only into the ratio.
    state.SetIterationTime(k);
    ours.roll_back();
    theirs_data.roll_back();
  }
  state.counters["booked"] = static_cast<double>(booked);
  // Raw time over ours: 2 s against 4 s gives 0.5, and a value above 1 means the application's
  // pass was the faster one.
  state.counters["of_sqlite"] = ours_s > 0 ? raw_s / ours_s : 0;
  benchkit::report_peak_memory(state);
}
BENCHMARK(EventPassOver10000Orders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void EventPassWithNothingNew(benchmark::State& state) {
  test_support::TempDir scratch{"kova-orders-bench"};
  PassFixture ours(scratch.path() / "ours");
  // Books the 5,000 new fills untimed, so each timed pass reads all the orders and finds their
  // progress up to date.
  ours.pass(ours.orders);
  std::size_t booked = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    booked = ours.pass(ours.orders);
    const auto t1 = Clock::now();
    if (booked != 0) state.SkipWithError("a second pass booked fills");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Counts orders examined, not fills booked, so the rate is orders checked per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kOrders);
  benchkit::report_peak_memory(state);
}
BENCHMARK(EventPassWithNothingNew)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
