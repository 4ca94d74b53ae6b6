// The filings wire's test fixture: a runtime on a manual clock, a wire, and a feed that answers
// from a script and records each call.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filings/filings_wire.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app::filings_test {

// Rows built here differ only in their accession number, so a test can name a row by that one text
// and compare lists through accessions().
inline FilingsFeedEntry row(std::string accession) {
  FilingsFeedEntry e;
  e.accession_number = std::move(accession);
  e.form = "8-K";
  e.base_form = "8-K";
  e.filer_name = "Example Holdings Inc.";
  e.cik = "0000123456";
  e.filed_at = "2026-12-17T09:00:00-05:00";
  e.url = "https://www.sec.gov/Archives/edgar/data/123456/x-index.htm";
  return e;
}

inline std::vector<std::string> accessions(const std::vector<FilingsFeedEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.accession_number);
  return out;
}

// A feed that answers from a script and records each call's form and instant.
class ScriptedFeed final : public FilingsSource {
 public:
  async::Task<provider::ProviderResult<std::vector<FilingsFeedEntry>>> current_filings(std::string form,
                                                                             async::CancellationToken) override {
    // Held to the end of the body. Nothing is awaited under it, so the lock never spans a
    // suspension.
    std::lock_guard lock(mu_);
    // Logged before the failure check, so a failing call counts in calls() and log() too.
    calls_.push_back({std::move(form), async::now()});
    if (failing_) co_return std::unexpected(provider::edgar::edgar_error(provider::ProviderErrorKind::Unavailable, true));
    co_return rows_;
  }
  async::Task<provider::ProviderResult<std::optional<provider::edgar::CompanySubmissions>>> recent_filings(
      std::string, async::CancellationToken) override {
    std::lock_guard lock(mu_);
    ++recent_calls_;
    if (recent_failing_)
      co_return std::unexpected(provider::edgar::edgar_error(provider::ProviderErrorKind::Unavailable, true));
    co_return submissions_;
  }
  // Sets the answer and its failure under one lock, so no call sees half a change. Leaving out the
  // flag clears an earlier failure.
  void submissions(std::optional<provider::edgar::CompanySubmissions> s, bool failing = false) {
    std::lock_guard lock(mu_);
    submissions_ = std::move(s);
    recent_failing_ = failing;
  }
  std::size_t recent_calls() const {
    std::lock_guard lock(mu_);
    return recent_calls_;
  }
  void answer(std::vector<FilingsFeedEntry> rows, bool failing = false) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
    failing_ = failing;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::vector<std::pair<std::string, async::Instant>> log() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Tasks on the runtime call the feed while the test thread scripts and reads it; mutable lets
  // the const readers lock.
  mutable std::mutex mu_;
  std::vector<FilingsFeedEntry> rows_;
  bool failing_ = false;
  std::vector<std::pair<std::string, async::Instant>> calls_;
  std::optional<provider::edgar::CompanySubmissions> submissions_;
  bool recent_failing_ = false;
  std::size_t recent_calls_ = 0;
};

struct WireFixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // Declared after the clock because it is built from it; members are initialised in declaration
  // order.
  async::Runtime runtime{async::RuntimeOptions{2, 2, clock}};
  std::shared_ptr<FilingsWire> wire = std::make_shared<FilingsWire>();
  std::shared_ptr<ScriptedFeed> feed = std::make_shared<ScriptedFeed>();
  async::CancellationToken app_token;

  // Runs before the members are destroyed, so tasks holding this token are told to stop while the
  // wire and feed still exist.
  ~WireFixture() { app_token.cancel(); }

  FilingsFeedSubscription subscribe(std::string id, std::optional<std::string> form) {
    // The values go in as parameters, which live in the coroutine's frame; captures would live in
    // the closure object instead.
    auto sub = runtime.block_on([](FilingsWire& w, std::string i, std::optional<std::string> f,
                                   std::shared_ptr<FilingsSource> s,
                                   async::CancellationToken t) -> async::Task<std::expected<FilingsFeedSubscription, AppError>> {
      co_return w.subscribe_feed(std::move(i), std::move(f), std::move(s), t);
    }(*wire, std::move(id), std::move(form), feed, app_token));
    // Two layers: the outer result is the runtime's, the inner one the subscription's own.
    EXPECT_TRUE(sub && *sub);
    return std::move(**sub);
  }
  bool poller_running(std::string_view form) {
    auto hub = wire->hub(form);
    std::lock_guard lock(hub->poller_mutex);
    return hub->poller.has_value();
  }
  // Advances to the poller's next wake-up and waits for the cycle it starts.
  void next_cycle(async::Duration by) {
    // Time advanced before the poller sleeps would wake nobody, and the sleep would then count
    // from the later instant.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // Read before the advance, or a fast cycle could be counted already and the wait below would
    // never end well.
    const auto before = feed->calls();
    clock->advance(by);
    // The feed logs a call before answering, so the cycle's event may not be published yet when
    // this returns.
    ASSERT_TRUE(testkit::wait_until([&] { return feed->calls() > before; }));
  }
};

}  // namespace kova::app::filings_test
