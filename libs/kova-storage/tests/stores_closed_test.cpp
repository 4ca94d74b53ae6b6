// After close, every operation of the order, paper, journal and research stores answers Closed
// without a log line.
#include <functional>

#include "kova/storage/journal_attachments.hpp"
#include "kova/storage/journal_trades.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/research.hpp"
#include "test_support.hpp"

namespace kova::storage {
namespace {

// Closes a freshly opened store, then runs one call per table entry against it and expects the
// error kind Closed from each. kind_of reduces results of different value types to one optional
// kind, which lets lambdas over unrelated operations share a single std::function signature and
// one loop. A log capture spans the whole loop and is examined once after it.
template <typename T>
std::optional<StorageErrorKind> kind_of(const std::expected<T, StorageError>& result) {
  // Success becomes nullopt, so an operation that still works after close shows up as a mismatch;
  // calling error() on a result that holds a value would be undefined.
  if (result) return std::nullopt;
  return result.error().kind();
}

class ClosedStoresTest : public testing::StoreTest {};

TEST_F(ClosedStoresTest, EveryOperationAnswersClosedAfterClose) {
  // The Store object stays in the fixture after close, so s() remains usable as an argument below.
  ASSERT_TRUE(close(s()).has_value());
  // Started after close, so only lines written by the refused calls are counted.
  kova::log::Capture capture;
  const std::pair<const char*, std::function<std::optional<StorageErrorKind>()>> operations[] = {
      {"claim_submission", [&] { return kind_of(orders::claim_submission(s(), {"r", "ibkr", "paper", "a", "X", "1", "MKT", "t", {}})); }},
      {"open_submissions", [&] { return kind_of(orders::open_submissions(s(), "ibkr", "a")); }},
      {"recent_broker_orders", [&] { return kind_of(orders::recent_broker_orders(s(), 10)); }},
      {"list_fills", [&] { return kind_of(paper::list_fills(s())); }},
      {"load_account", [&] { return kind_of(paper::load_account(s())); }},
      {"order_fill_progress", [&] { return kind_of(paper::order_fill_progress(s(), "b")); }},
      {"list_notes", [&] { return kind_of(journal::list_notes(s(), {})); }},
      {"list_folders", [&] { return kind_of(journal::list_folders(s())); }},
      {"set_trade_tags", [&] { return kind_of(journal::set_trade_tags(s(), {1, {}})); }},
      {"load_review_data", [&] { return kind_of(journal::load_review_data(s())); }},
      {"list_attachments", [&] { return kind_of(journal::list_attachments(s(), {journal::JournalSubjectKind::Day, "d"})); }},
      {"delete_attachment", [&] { return kind_of(journal::delete_attachment(s(), "att-1")); }},
      {"list_reports", [&] { return kind_of(research::list_reports(s())); }},
      {"delete_report", [&] { return kind_of(research::delete_report(s(), "res-1")); }},
      {"search_reports", [&] { return kind_of(research::search_reports(s(), {})); }},
      {"apply_catalog", [&] { return kind_of(research::apply_catalog(s(), {}, {}, std::nullopt, std::nullopt)); }},
      {"sync_cursors", [&] { return kind_of(research::sync_cursors(s())); }},
      {"unpinned_published_files", [&] { return kind_of(research::unpinned_published_files(s())); }},
  };
  for (const auto& [name, run] : operations) {
    // Names the table entry in a failure message, since all entries share one expectation.
    SCOPED_TRACE(name);
    EXPECT_EQ(run(), std::optional<StorageErrorKind>(StorageErrorKind::Closed));
  }
  EXPECT_TRUE(testing::storage_failures(capture).empty());
}

}  // namespace
}  // namespace kova::storage
