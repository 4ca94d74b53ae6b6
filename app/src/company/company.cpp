// The company commands.
#include "company/company.hpp"

#include "company/company_earnings.hpp"
#include "company/company_financials_loader.hpp"
#include "company/company_frame.hpp"
#include "company/company_ownership.hpp"
#include "company/company_peer_table.hpp"
#include "commands/provider_operation.hpp"
#include "company/company_peers.hpp"
#include "core/credential_vault.hpp"
#include "providers/edgar_clients.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/profile.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::commands {

// Serves the company requests: each command checks the ticker, obtains its provider client and
// runs a fetch or loader under a child of the shutdown token, passing on the result or the error.
// The ticker check comes first, so a bad ticker costs no client or vault access. Earnings,
// financials and ownership hand their loader a cache taken from the app state by type; the profile
// is fetched directly, and peers get the store instead. LSE access is optional for ownership but
// required for peers.
async::Task<std::expected<domain::CompanyOverview, AppError>> get_company_profile(
    Context& ctx, const domain::CompanyProfileRequest& request) {
  // The context and the request are held by reference, so the caller must keep both alive until
  // the task has finished.
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  auto session = yfinance_profile_client(state);
  if (!session) co_return std::unexpected(session.error());
  const auto token = state.shutdown_token().child_token();
  auto overview = co_await provider::yfinance::profile::fetch_profile(**session, request.ticker, token);
  if (!overview) co_return std::unexpected(app::provider_error_to_app_error(overview.error()));
  co_return std::move(*overview);
}

async::Task<std::expected<domain::CompanyEarnings, AppError>> get_company_earnings(
    Context& ctx, const domain::CompanyEarningsRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  auto session = yfinance_profile_client(state);
  if (!session) co_return std::unexpected(session.error());
  auto cache = state.ttl_caches().get<company_earnings::EarningsCache>();
  const auto token = state.shutdown_token().child_token();
  // Awaited here and not handed back as a task: the cache and session locals stay in this frame
  // while the loader works on the objects they point to.
  co_return co_await company_earnings::load_earnings(request.ticker, *cache, **session, token);
}

async::Task<std::expected<domain::CompanyFinancials, AppError>> get_company_financials(
    Context& ctx, const domain::CompanyFinancialsRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  auto client = edgar_client(state);
  if (!client) co_return std::unexpected(client.error());
  // The cache is picked by its type, so the financials have entries of their own, apart from the
  // chart overlay's.
  auto cache = state.ttl_caches().get<company_financials::FinancialsCache>();
  const auto token = state.shutdown_token().child_token();
  co_return co_await company_financials::load_financials(request.ticker, *cache, **client, token);
}

namespace {

// Tells three cases apart: no key (no client, false), a key with its client, and a key whose
// client could not be had (no client, true). The client alone would not separate the first from
// the last.
struct LseAccess {
  std::shared_ptr<const provider::lse::LseClient> client;
  bool key_stored = false;
};

// The stored LSE key's client, when one is stored and a client can be had for it.
std::expected<LseAccess, AppError> lse_access(AppState& state) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  // An error means the vault could not be read; a successful read without a value means no key is
  // stored, which is not a failure here.
  auto stored = credential_vault::read_secret(*vault, "lse.apiKey");
  if (!stored) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  LseAccess access;
  // A stored key made only of blanks counts as no key.
  access.key_stored = stored->has_value() && !kova::text::trim((*stored)->view()).empty();
  if (!access.key_stored) return access;
  // A client that cannot be had leaves the loader on Yahoo's rows, without a note.
  if (auto provider = lse_client(state, provider::ProviderCapability::Quote)) {
    // The cast gives null when the provider is of another type, which then counts as a client that
    // could not be had.
    access.client = std::dynamic_pointer_cast<const provider::lse::LseClient>(*provider);
  }
  return access;
}

}  // namespace

async::Task<std::expected<domain::CompanyOwnership, AppError>> get_company_ownership(
    Context& ctx, const domain::CompanyOwnershipRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  auto session = yfinance_profile_client(state);
  if (!session) co_return std::unexpected(session.error());
  // A vault that cannot be opened or read fails the whole command, while a missing key does not.
  auto lse = lse_access(state);
  if (!lse) co_return std::unexpected(lse.error());
  auto cache = state.ttl_caches().get<company_ownership::OwnershipCache>();
  const auto token = state.shutdown_token().child_token();
  // The client may be null here; key_stored goes along so that the loader can tell why.
  co_return co_await company_ownership::load_ownership(request.ticker, **session, lse->client, *cache, token,
                                                       lse->key_stored);
}

async::Task<std::expected<domain::CompanyPeers, AppError>> get_company_peers(
    Context& ctx, const domain::CompanyPeersRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  // Asked even for a ticker the table does not cover: no key, no peers.
  auto lse = lse_client(state, provider::ProviderCapability::Quote);
  if (!lse) co_return std::unexpected(lse.error());
  std::shared_ptr<provider::MarketDataProvider> yahoo;
  // Yahoo and the store are optional: when either cannot be had its pointer stays null and the
  // load goes ahead, unlike the LSE client above.
  if (auto session = yfinance_session(state)) yahoo = std::move(*session);
  std::shared_ptr<storage::Store> store;
  if (state.has_store()) {
    if (auto opened = state.store()) store = std::move(*opened);
  }
  const auto& table = company_peers::peer_table();
  auto token = state.shutdown_token().child_token();
  // The load runs under a child of the token that run_provider_operation receives, so cancelling
  // that token reaches the load as well. The LSE client, Yahoo session and store are moved in, so
  // the load owns them from here.
  auto load = company_peers::load_peers(table, request.ticker, std::move(*lse), std::move(yahoo), std::move(store),
                                        token.child_token());
  co_return co_await run_provider_operation<domain::CompanyPeers>(kProviderOperationTimeout, "company_peers", token,
                                                                  std::move(load));
}

}  // namespace kova::app::commands
