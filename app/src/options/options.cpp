// The option commands' bodies.
#include "options/options.hpp"

#include <algorithm>

#include "kova/async/task.hpp"
#include "kova/domain/option_fields.hpp"
#include "options/option_quote_source.hpp"
#include "options/options_chain.hpp"

namespace kova::app::commands {

namespace {
constexpr std::size_t kMaxQuoteSymbols = 200;
}  // namespace

async::Task<std::expected<domain::OptionChain, AppError>> get_option_chain(Context& ctx,
                                                                          const domain::OptionChainRequest& request) {
  domain::OptionChainRequest copy = request;
  co_return co_await option_quote_source::chain_with_last_good(std::move(copy), ctx.state(), false);
}

async::Task<std::expected<domain::OptionQuoteSnapshot, AppError>> get_option_quotes(
    Context& ctx, const domain::OptionQuotesRequest& request) {
  std::vector<std::string> symbols;
  symbols.reserve(request.symbols.size());
  for (const auto& s : request.symbols)
    if (auto normal = domain::options_chain::normalize_contract_symbol(s)) symbols.push_back(std::move(*normal));
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  // A dropped or merged symbol refuses the whole request rather than answering fewer quotes.
  if (request.symbols.size() > kMaxQuoteSymbols || symbols.size() != request.symbols.size()) {
    co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  }
  auto source = co_await option_quote_source::quote_source(ctx.state());
  if (!source) co_return std::unexpected(source.error());
  co_return co_await options_chain::fetch_latest_quotes(ctx.state(), std::move(*source), std::move(symbols));
}

}  // namespace kova::app::commands
