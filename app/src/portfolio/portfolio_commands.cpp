// The portfolio and paper book commands.
#include "portfolio/portfolio_commands.hpp"

#include <algorithm>


#include "core/error_conversions.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/paper.hpp"
#include "kova/text/utf8.hpp"
#include "portfolio/portfolio.hpp"

namespace kova::app::commands {

namespace {

constexpr std::size_t kLongestNote = 4000;

CommandError market_request_invalid() { return app_error_to_command_error(AppErrorKind::InvalidMarketRequest); }

// After a successful write: the portfolio with no live marks and a fresh Alpaca read. A change to
// the paper book needs nothing of Interactive Brokers, so it does not wait for that link: it
// shows the account the link read last.
async::Task<Result<paper_account::PortfolioSnapshot>> answer(AppState& state) {
  co_return co_await portfolio::build_portfolio(state, {}, true, portfolio::IbkrAccount::Remembered);
}

template <class T>
Result<T> paper_result(Result<std::expected<T, storage::StorageError>> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) return std::unexpected(paper_storage_error_to_command_error(std::move(done->error())));
  return std::move(**done);
}

// The store refuses a fill whose own figures leave the decimal range; one whose effect on the
// book's running sums would leave it is refused here the same way, so that no stored fill is
// left out of the book. The book is only tried: what it leaves out is not logged.
std::expected<void, storage::StorageError> books_within_range(storage::Store& store,
                                                              const storage::paper::PaperFillDraft& fill) {
  if (auto checked = storage::paper::check_fill(fill); !checked) return std::unexpected(checked.error());
  auto listing = storage::paper::read_fills(store);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<storage::paper::PaperFillRow>& fills = listing->fills;
  std::int64_t next_id = 1;
  for (const auto& f : fills) next_id = std::max(next_id, f.id + 1);
  for (const auto& unread : listing->unread) next_id = std::max(next_id, unread.id + 1);
  storage::paper::PaperFillRow row;
  row.id = next_id;
  row.instrument = fill.instrument;
  row.provider_symbol = fill.provider_symbol;
  row.provider_dataset = fill.provider_dataset;
  row.quantity = fill.quantity;
  row.price = fill.price;
  row.fees = fill.fees;
  row.filled_at = fill.filled_at;
  row.origin = fill.origin;
  // Fills left out already (an older build, an edited file) do not count against it.
  const auto quiet = paper_account::LeftOutWarnings::Quiet;
  const auto before = paper_account::aggregate_by_symbol(fills, quiet).left_out;
  fills.push_back(std::move(row));
  for (const std::int64_t id : paper_account::aggregate_by_symbol(fills, quiet).left_out) {
    if (std::find(before.begin(), before.end(), id) == before.end()) {
      return std::unexpected(storage::StorageError::beyond_decimal_range(storage::StorageErrorKind::InvalidPaperFill));
    }
  }
  return {};
}

}  // namespace

async::Task<Result<paper_account::PortfolioSnapshot>> get_portfolio(Context& ctx,
                                                                    const domain::PortfolioRequest& request) {
  co_return co_await portfolio::build_portfolio(ctx.state(), request.live_marks, request.refresh_marks);
}

async::Task<Result<paper_account::PortfolioSnapshot>> save_paper_account(Context& ctx,
                                                                         const domain::SavePaperAccountInput& input) {
  const std::string currency = input.base_currency;
  const Decimal cash = input.opening_cash;
  auto saving = ctx.store_work(
      [currency, cash](storage::Store& store) { return storage::paper::save_account(store, currency, cash); });
  auto saved = paper_result(co_await std::move(saving));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await answer(ctx.state());
}

async::Task<Result<paper_account::PortfolioSnapshot>> record_paper_fill(Context& ctx,
                                                                        const domain::RecordPaperFillInput& input) {
  if (text::trim(input.provider_symbol).empty() || input.note.size() > kLongestNote) {
    co_return std::unexpected(market_request_invalid());
  }
  auto loading = ctx.store_work([](storage::Store& store) { return storage::paper::load_account(store); });
  auto account = paper_result(co_await std::move(loading));
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (!*account) {
    const std::string currency = input.instrument.currency;
    auto creating = ctx.store_work([currency](storage::Store& store) {
      return storage::paper::save_account(store, currency, Decimal::zero());
    });
    auto created = paper_result(co_await std::move(creating));
    if (!created) co_return std::unexpected(std::move(created.error()));
  }
  storage::paper::PaperFillDraft fill;
  fill.instrument = input.instrument;
  fill.provider_symbol = input.provider_symbol;
  fill.provider_dataset = input.provider_dataset;
  fill.quantity = input.quantity;
  fill.price = input.price;
  fill.fees = input.fees;
  fill.filled_at = input.filled_at;
  fill.origin = domain::FillOrigin::Manual;
  fill.note = input.note;
  auto inserting = ctx.store_work([fill](storage::Store& store) -> std::expected<std::int64_t, storage::StorageError> {
    if (auto booked = books_within_range(store, fill); !booked) return std::unexpected(booked.error());
    return storage::paper::record_fill(store, fill);
  });
  auto inserted = paper_result(co_await std::move(inserting));
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return co_await answer(ctx.state());
}

async::Task<Result<paper_account::PortfolioSnapshot>> delete_paper_fill(Context& ctx,
                                                                        const domain::DeletePaperFillInput& input) {
  const std::int64_t id = input.id;
  auto deleting = ctx.store_work([id](storage::Store& store) { return storage::paper::delete_fill(store, id); });
  auto deleted = paper_result(co_await std::move(deleting));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return co_await answer(ctx.state());
}

}  // namespace kova::app::commands
