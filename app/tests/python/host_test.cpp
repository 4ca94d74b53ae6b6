// The widget data bridge's entry: kinds this build does not know are answered with their text,
// whatever the arguments, and the kind is compared exactly; a history load under way when the
// application shuts down ends as "cancelled"; a fundamentals table never has more than four
// overview loads in flight and keeps its rows in the asked order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "held_history.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/company_overview.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python/host.hpp"
#include "python/host/kinds.hpp"

namespace kova::app::python_host {
namespace {

// A kernel's data request waits its command's overall limit and 30 s more; kinds whose loads
// have no such limit are left to the kernel's own default.
TEST(HostCallWaits, EachKindWaitsItsCommandsLimitAndThirtySecondsMore) {
  auto waits = json::parse(host_call_waits());
  ASSERT_TRUE(waits.has_value());
  const std::map<std::string, std::int64_t> expected = {
      {"quote", 60},        {"history", 60},       {"search", 60},   {"movers", 55},
      {"calendar", 60},     {"profile", 75},       {"financials", 90}, {"ownership", 75},
      {"earnings", 75},     {"statistics", 75},    {"dividends", 75}, {"segments", 90},
      {"fundamentalsHistory", 75}, {"optionChain", 75}, {"optionSurface", 75}, {"screen", 60},
      {"members", 65}};
  std::map<std::string, std::int64_t> seen;
  for (const auto& [kind, wait] : waits->as_object()) seen[kind] = std::stoll(wait.number_text());
  EXPECT_EQ(seen, expected);
}

TEST(PythonHost, UnknownKindsAreAnsweredWithTheirText) {
  AppState state{AppConfig{}};
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  struct Case {
    std::string kind;
    json::Value args;
    std::string expected;
  };
  const Case cases[] = {
      {"History", json::Value(json::Object{{"symbol", "AAPL"}}), "kova.History is not something this build can answer"},
      {"quote ", json::Value(), "kova.quote  is not something this build can answer"},
      {"fundamentals_history", json::Value(json::Array{}), "kova.fundamentals_history is not something this build can answer"},
      {"", json::Value(5), "kova. is not something this build can answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto answer = runtime.block_on(handle_widget_request(state, c.kind, c.args));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), c.expected);
  }
}

TEST(PythonHost, AHistoryLoadUnderWayAtShutdownIsCancelled) {
  AppState state{AppConfig{}};
  auto lse = std::make_shared<python_test::HeldHistory>();
  ASSERT_TRUE(state.provider_registry().register_provider(lse).has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  auto request = runtime.spawn(handle_widget_request(state, "history", json::Value(json::Object{{"symbol", "AAPL"}})));
  ASSERT_TRUE(testkit::wait_until([&] { return lse->came.load() == 1; }, std::chrono::seconds(10)));
  state.cancel_shutdown_token();
  auto answer = request.join_blocking();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), "cancelled");
  EXPECT_EQ(lse->ended.load(), 1);
}

// Overview loads that each wait at their own gate until the test opens it: the loads under way,
// in the order they came, and the most that were ever under way at once.
class GatedOverviews {
 public:
  OverviewLoad loader() {
    return [this](std::string symbol, async::CancellationToken) { return load(this, std::move(symbol)); };
  }

  std::vector<std::string> under_way() const {
    std::lock_guard lock(mutex_);
    return under_way_;
  }
  int most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  int ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void open(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    gates_.at(symbol)->add_permits(1);
  }

 private:
  static async::Task<std::expected<domain::CompanyOverview, std::string>> load(GatedOverviews* self,
                                                                                std::string symbol) {
    auto gate = std::make_shared<async::Semaphore>(0);
    {
      std::lock_guard lock(self->mutex_);
      self->gates_[symbol] = gate;
      self->under_way_.push_back(symbol);
      self->most_ = std::max(self->most_, static_cast<int>(self->under_way_.size()));
    }
    auto permit = co_await gate->acquire();
    if (permit) permit->forget();
    {
      std::lock_guard lock(self->mutex_);
      std::erase(self->under_way_, symbol);
      ++self->ended_;
    }
    if (symbol.ends_with("X")) co_return std::unexpected(std::string("market instrument was not found"));
    domain::CompanyOverview overview;
    overview.ticker = symbol;
    overview.name = "Company " + symbol;
    co_return overview;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<async::Semaphore>> gates_;
  std::vector<std::string> under_way_;
  int most_ = 0;
  int ended_ = 0;
};

TEST(PythonHost, FundamentalsNeverHaveMoreThanFourLoadsInFlightAndKeepTheAskedOrder) {
  async::Runtime runtime(async::RuntimeOptions{4, 1, nullptr});
  std::vector<std::string> symbols;
  for (int i = 0; i < 11; ++i) symbols.push_back("S" + std::to_string(i) + (i % 4 == 2 ? "X" : ""));
  GatedOverviews overviews;
  auto table = runtime.spawn(fundamentals_table(symbols, overviews.loader(), async::CancellationToken()));

  // Each round lets the newest load go, so the loads end in another order than the asked one.
  for (std::size_t done = 0; done < symbols.size(); ++done) {
    const auto in_flight = std::min<std::size_t>(4, symbols.size() - done);
    ASSERT_TRUE(testkit::wait_until([&] { return overviews.under_way().size() == in_flight; },
                                    std::chrono::seconds(20)))
        << "round " << done << ": " << overviews.under_way().size() << " under way";
    overviews.open(overviews.under_way().back());
    ASSERT_TRUE(testkit::wait_until([&] { return overviews.ended() == static_cast<int>(done) + 1; },
                                    std::chrono::seconds(20)));
  }
  auto answer = table.join_blocking();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(overviews.most_at_once(), 4);

  std::vector<std::string> firsts;
  for (const auto& row : (*answer)->find("rows")->as_array()) {
    ASSERT_EQ(row.as_array().size(), 26u);
    firsts.push_back(row.as_array()[0].as_string() + "|" + row.as_array()[1].as_string());
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"S0|Company S0", "S1|Company S1", "S2X|", "S3|Company S3",
                                              "S4|Company S4", "S5|Company S5", "S6X|", "S7|Company S7",
                                              "S8|Company S8", "S9|Company S9", "S10X|"}));
  EXPECT_EQ(json::to_string(*(*answer)->find("warnings")),
            R"(["S2X: market instrument was not found","S6X: market instrument was not found",)"
            R"("S10X: market instrument was not found"])");
}

}  // namespace
}  // namespace kova::app::python_host
