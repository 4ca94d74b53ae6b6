// Bodies of the portfolio command and the paper book commands; each paper book command answers
// the whole portfolio after its change.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/orders.hpp"
#include "orders/paper_account.hpp"

namespace kova::app::commands {

async::Task<Result<paper_account::PortfolioSnapshot>> get_portfolio(Context& ctx,
                                                                    const domain::PortfolioRequest& request);
async::Task<Result<paper_account::PortfolioSnapshot>> save_paper_account(Context& ctx,
                                                                         const domain::SavePaperAccountInput& input);
async::Task<Result<paper_account::PortfolioSnapshot>> record_paper_fill(Context& ctx,
                                                                        const domain::RecordPaperFillInput& input);
async::Task<Result<paper_account::PortfolioSnapshot>> delete_paper_fill(Context& ctx,
                                                                        const domain::DeletePaperFillInput& input);

}  // namespace kova::app::commands
