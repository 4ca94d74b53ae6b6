// The option chain loader and the steps it runs on the chain it builds.
#include "options/options_chain.hpp"

#include <algorithm>
#include <map>

#include "brokers/ibkr_link.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/decimal/checked.hpp"
#include "kova/domain/decimal_float.hpp"
#include "kova/domain/option_fields.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/market_data.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/lse/options_chain.hpp"
#include "kova/provider/yfinance/options.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "options/option_chain_session.hpp"
#include "options/option_pricing.hpp"

namespace kova::app::options_chain {

namespace oc = domain::options_chain;
using broker::ibkr::options::IbkrOptionSnapshot;
using broker::ibkr::options::OccContract;
using domain::OptionChain;
using domain::OptionContract;
using domain::OptionContractSide;
using domain::ProviderId;
using provider::alpaca::AlpacaOptionSnapshot;

namespace {

void add_supplemental(OptionChain& chain, ProviderId id) {
  if (chain.provider == id) return;
  if (std::find(chain.supplemental_providers.begin(), chain.supplemental_providers.end(), id) ==
      chain.supplemental_providers.end()) {
    chain.supplemental_providers.push_back(id);
  }
}

void merge_side(std::vector<OptionContract>& lse, const std::vector<OptionContract>& yahoo) {
  std::map<std::string, const OptionContract*> by_symbol;
  std::map<Decimal, const OptionContract*> by_strike;
  for (const auto& c : yahoo) {
    if (c.occ_symbol) by_symbol[*c.occ_symbol] = &c;
    by_strike[c.strike] = &c;
  }
  for (auto& c : lse) {
    const OptionContract* partner = nullptr;
    if (c.occ_symbol && !by_symbol.empty()) {
      if (auto it = by_symbol.find(*c.occ_symbol); it != by_symbol.end()) partner = it->second;
    }
    if (!partner && !by_strike.empty()) {
      if (auto it = by_strike.find(c.strike); it != by_strike.end()) partner = it->second;
    }
    if (!partner) continue;
    if (c.open_interest.is_zero()) c.open_interest = partner->open_interest;
    if (c.volume.is_zero()) c.volume = partner->volume;
    if (!c.last_price) c.last_price = partner->last_price;
    if (!c.implied_volatility) {
      c.implied_volatility = partner->implied_volatility;
      c.implied_volatility_source = partner->implied_volatility_source;
    }
    if (!c.occ_symbol) c.occ_symbol = partner->occ_symbol;
  }
}

std::string_view error_kind_name(provider::ProviderErrorKind kind) {
  using K = provider::ProviderErrorKind;
  switch (kind) {
    case K::Cancelled: return "Cancelled";
    case K::Unavailable: return "Unavailable";
    case K::Unauthorized: return "Unauthorized";
    case K::RateLimited: return "RateLimited";
    case K::InvalidRequest: return "InvalidRequest";
    case K::InstrumentNotFound: return "InstrumentNotFound";
    case K::MalformedResponse: return "MalformedResponse";
    case K::CapabilityUnavailable: return "CapabilityUnavailable";
    case K::DuplicateRegistration: return "DuplicateRegistration";
    case K::Internal: return "Internal";
  }
  return "Internal";
}

bool valid_lse_ticker(std::string_view ticker) {
  if (ticker.empty() || ticker.size() > 24) return false;
  return std::all_of(ticker.begin(), ticker.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<double> to_double(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return domain::decimal_to_finite_f64(*d);
}

}  // namespace

void merge_supplement(OptionChain& lse, const OptionChain& yahoo) {
  if (lse.expiration != yahoo.expiration) return;
  if (!lse.underlying_price) lse.underlying_price = yahoo.underlying_price;
  if (!lse.dividend_yield) lse.dividend_yield = yahoo.dividend_yield;
  merge_side(lse.calls, yahoo.calls);
  merge_side(lse.puts, yahoo.puts);
}

void paint_alpaca_quotes(OptionChain& chain, const std::vector<AlpacaOptionSnapshot>& rows,
                         domain::AlpacaOptionFeed feed) {
  std::map<std::string, const AlpacaOptionSnapshot*> by_symbol;
  std::map<std::pair<bool, Decimal>, const AlpacaOptionSnapshot*> by_strike;
  for (const auto& row : rows) {
    by_symbol[row.symbol] = &row;
    if (auto rs = oc::occ_right_and_strike(row.symbol)) by_strike[*rs] = &row;
  }
  const bool indicative = feed == domain::AlpacaOptionFeed::Indicative;
  bool painted = false;
  const auto paint = [&](OptionContract& c) {
    const AlpacaOptionSnapshot* row = nullptr;
    if (!c.occ_symbol) {
      if (!by_strike.empty()) {
        if (auto it = by_strike.find({c.side == OptionContractSide::Call, c.strike}); it != by_strike.end()) {
          row = it->second;
          c.occ_symbol = row->symbol;
        }
      }
    } else if (!by_symbol.empty()) {
      if (auto it = by_symbol.find(*c.occ_symbol); it != by_symbol.end()) row = it->second;
    }
    if (!row) return;
    if (row->quote) {
      c.bid = row->quote->bid;
      c.ask = row->quote->ask;
      c.bid_size = row->quote->bid_size;
      c.ask_size = row->quote->ask_size;
      c.quote_provider = ProviderId::Alpaca;
      c.quote_indicative = indicative;
      c.quote_delayed = false;
      c.quote_observed_at = row->quote->observed_at;
      painted = true;
    }
    if (row->last_price) c.last_price = row->last_price;
    if (row->volume) c.volume = *row->volume;
    if (row->implied_volatility) {
      c.implied_volatility = row->implied_volatility;
      c.implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
    }
  };
  for (auto& c : chain.calls) paint(c);
  for (auto& c : chain.puts) paint(c);
  if (!painted) return;
  chain.quote_provider = ProviderId::Alpaca;
  chain.quote_indicative = indicative;
  chain.quote_delayed = false;
  chain.quote_notice.reset();
  add_supplemental(chain, ProviderId::Alpaca);
}

void paint_ibkr_quotes(OptionChain& chain, const std::vector<IbkrOptionSnapshot>& rows) {
  std::map<std::string, const IbkrOptionSnapshot*> by_symbol;
  for (const auto& row : rows) by_symbol[row.symbol] = &row;
  bool painted = false;
  bool delayed = false;
  const auto paint = [&](OptionContract& c) {
    if (!c.occ_symbol) return;
    auto it = by_symbol.find(*c.occ_symbol);
    if (it == by_symbol.end()) return;
    const IbkrOptionSnapshot& row = *it->second;
    if (row.bid || row.ask) {
      c.bid = row.bid;
      c.ask = row.ask;
      c.bid_size = row.bid_size;
      c.ask_size = row.ask_size;
      c.quote_provider = ProviderId::InteractiveBrokers;
      c.quote_indicative = false;
      c.quote_delayed = row.delayed;
      c.quote_observed_at = row.taken_at;
      painted = true;
      delayed = delayed || row.delayed;
    }
    if (row.last_price) c.last_price = row.last_price;
    if (row.volume) c.volume = *row.volume;
    if (row.model && row.model->implied_volatility) {
      c.implied_volatility = row.model->implied_volatility;
      c.implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
    }
  };
  for (auto& c : chain.calls) paint(c);
  for (auto& c : chain.puts) paint(c);
  if (!painted) return;
  chain.quote_provider = ProviderId::InteractiveBrokers;
  chain.quote_indicative = false;
  chain.quote_delayed = delayed;
  chain.quote_notice.reset();
  add_supplemental(chain, ProviderId::InteractiveBrokers);
}

void apply_model_greeks(OptionChain& chain, std::chrono::sys_time<std::chrono::nanoseconds> now) {
  const auto spot = to_double(chain.underlying_price);
  if (!spot || *spot <= 0) return;
  const auto years = option_visuals::years_to_expiry(chain.expiration, now);
  if (!years) return;
  double q = 0;
  if (auto yield = to_double(chain.dividend_yield); yield && *yield >= 0) q = *yield;
  const auto model = [&](OptionContract& c) {
    const auto strike = domain::decimal_to_finite_f64(c.strike);
    if (!strike) return;
    const option_visuals::PricingInputs inputs{*spot, *strike, *years, option_visuals::kRiskFreeRate, q,
                                               static_cast<std::uint8_t>(c.side == OptionContractSide::Call ? 0 : 1)};
    const auto bid = to_double(c.bid);
    const auto ask = to_double(c.ask);
    if (bid && ask && *bid > 0 && *ask >= *bid) {
      const double mid = (*bid + *ask) * 0.5;
      if (const auto sigma = option_visuals::implied_volatility(inputs, mid)) {
        if (auto greeks = option_visuals::option_greeks(inputs, *sigma)) {
          c.implied_volatility = option_visuals::decimal6(*sigma);
          c.implied_volatility_source = domain::ImpliedVolatilitySource::Quote;
          c.greeks = std::move(*greeks);
          return;
        }
      }
    }
    const auto provided = to_double(c.implied_volatility);
    if (provided && *provided > 0) {
      c.implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
      if (auto greeks = option_visuals::option_greeks(inputs, *provided)) c.greeks = std::move(*greeks);
    }
  };
  for (auto& c : chain.calls) model(c);
  for (auto& c : chain.puts) model(c);
}

std::optional<RankedContract> ibkr_contract_row(const Decimal& underlying, const OptionContract& contract) {
  if (!contract.occ_symbol) return std::nullopt;
  auto parsed = broker::ibkr::options::parse_occ_symbol(*contract.occ_symbol);
  if (!parsed) return std::nullopt;
  // A strike the spot cannot be subtracted from cannot be ranked.
  auto distance = (CheckedDecimal(contract.strike) - underlying).abs();
  if (!distance) return std::nullopt;
  return RankedContract{*distance, std::move(*parsed)};
}

// How long Interactive Brokers may price a chain or a quote list, from the start of the load: the
// commands are cut at 45 s and 30 s, and the answer still has to be painted and written.
constexpr std::chrono::seconds kChainSnapshotBudget{40};
constexpr std::chrono::seconds kQuotesSnapshotBudget{25};

std::vector<OccContract> ibkr_snapshot_contracts(const OptionChain& chain) {
  const Decimal underlying = chain.underlying_price.value_or(Decimal::zero());
  std::vector<RankedContract> ranked;
  ranked.reserve(chain.calls.size() + chain.puts.size());
  for (const auto* side : {&chain.calls, &chain.puts})
    for (const auto& c : *side)
      if (auto row = ibkr_contract_row(underlying, c)) ranked.push_back(std::move(*row));
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedContract& a, const RankedContract& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.contract.symbol < b.contract.symbol;
  });
  if (ranked.size() > kMaxIbkrContracts) ranked.resize(kMaxIbkrContracts);
  std::vector<OccContract> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.contract));
  return out;
}

namespace {

std::string secret_text(const std::shared_ptr<const secret_store::SecretBytes>& bytes) {
  return bytes ? std::string(bytes->view()) : std::string();
}

// The Alpaca client of a resolved source; the key texts are wiped once the client holds them.
std::expected<provider::alpaca::AlpacaDataClient, std::string> alpaca_client_for(const AppState& state,
                                                                                 const OptionQuoteSource& source,
                                                                                 std::chrono::milliseconds timeout) {
  std::string id = secret_text(source.credentials.key_id);
  std::string secret = secret_text(source.credentials.secret);
  auto client = provider::alpaca::alpaca_data_client(id, secret, timeout,
                                                     state.config().endpoints.base_url("alpaca.data"));
  secret_store::wipe_memory(id.data(), id.size());
  secret_store::wipe_memory(secret.data(), secret.size());
  return client;
}

}  // namespace

async::Task<std::expected<OptionChain, AppError>> load_chain(std::string ticker, std::optional<std::string> expiry,
                                                             OptionQuoteSource source,
                                                             std::optional<std::string> caller_notice, AppState& state,
                                                             std::shared_ptr<OptionChainSession> session,
                                                             std::optional<Decimal> spot) {
  const auto token = state.shutdown_token().child_token();
  const auto started = async::now();
  const auto now = async::wall_now();
  const auto today = oc::utc_date(now);
  std::vector<std::string> notices;
  std::optional<OptionChain> lse_chain;

  auto key = load_lse_api_key(state);
  if (!key) co_return std::unexpected(key.error());
  if (!*key) {
    notices.emplace_back("LSE is not configured; using the keyless fallback chain.");
  } else {
    auto client = lse_client_for_key(state, (**key)->view());
    if (!client) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    const std::string lse_ticker = text::to_ascii_upper(text::trim(ticker));
    std::optional<provider::ProviderErrorKind> failed;
    std::vector<json::Value> rows;
    if (!valid_lse_ticker(lse_ticker)) {
      failed = provider::ProviderErrorKind::InvalidRequest;
    } else {
      provider::lse::QueryPairs query{{"underlying", lse_ticker}, {"limit", "30000"}};
      if (expiry) query.emplace_back("expiry", *expiry);
      // Not raced against shutdown: the client's own time limits bound it.
      async::CancellationToken unraced;
      auto answer = co_await (*client)->get("/options/chain", std::move(query), unraced);
      if (answer) {
        rows = provider::lse::unwrap_row_envelope(std::move(*answer));
      } else {
        failed = answer.error().kind;
      }
    }
    if (!failed && !rows.empty()) {
      std::optional<Decimal> underlying = spot;
      auto read = provider::lse::chain_from_lse_rows(ticker, expiry, std::move(rows), underlying, today, now);
      if (read) {
        lse_chain = std::move(*read);
      } else {
        failed = read.error();
      }
    }
    if (failed) notices.push_back("LSE option chain unavailable (" + std::string(error_kind_name(*failed)) + ").");
  }

  std::optional<OptionChain> yahoo_chain;
  std::string yahoo_failure;
  {
    auto fetched = co_await provider::yfinance::options::fetch_yahoo_chain(session->yahoo, ticker, expiry, token);
    if (fetched) {
      auto built = provider::yfinance::options::chain_from_yahoo(ticker, fetched->option_chain.result, today, now);
      if (built) {
        yahoo_chain = std::move(*built);
      } else {
        yahoo_failure = std::move(built.error());
      }
    } else {
      yahoo_failure = std::move(fetched.error());
    }
  }

  OptionChain chain;
  if (!lse_chain) {
    if (!yahoo_chain) {
      log::warn("kova.options", "chain_failed", {{"ticker", ticker}, {"reason", yahoo_failure}});
      co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    }
    chain = std::move(*yahoo_chain);
  } else {
    chain = std::move(*lse_chain);
    if (!yahoo_chain) {
      notices.emplace_back("yfinance supplement is temporarily unavailable.");
    } else {
      merge_supplement(chain, *yahoo_chain);
      add_supplemental(chain, ProviderId::YFinance);
    }
  }
  for (auto& n : notices) chain.warnings.push_back(std::move(n));
  if (!chain.underlying_price) chain.underlying_price = spot;
  if (caller_notice) chain.warnings.push_back(*caller_notice);

  switch (source.kind) {
    case OptionQuoteSource::Kind::Unavailable:
      chain.warnings.push_back(source.reason);
      chain.quote_notice = source.reason;
      break;
    case OptionQuoteSource::Kind::Alpaca: {
      auto client = alpaca_client_for(state, source, std::chrono::seconds(20));
      std::expected<std::vector<AlpacaOptionSnapshot>, std::string> rows = std::unexpected(std::string());
      if (!client) {
        provider::alpaca::log_chain_snapshots_failed(ticker, source.feed, client.error());
        rows = std::unexpected(client.error());
      } else {
        rows = co_await provider::alpaca::fetch_alpaca_snapshots(*client, source.feed, ticker, chain.expiration, token);
      }
      if (!rows) {
        chain.warnings.push_back(rows.error());
        chain.quote_notice = rows.error();
      } else {
        paint_alpaca_quotes(chain, *rows, source.feed);
      }
      break;
    }
    case OptionQuoteSource::Kind::InteractiveBrokers: {
      auto contracts = ibkr_snapshot_contracts(chain);
      const std::size_t asked = contracts.size();
      auto link = ibkr_link(state);
      auto rows = co_await ibkr::option_chain_snapshot(std::move(link), std::move(contracts),
                                                       started + kChainSnapshotBudget);
      if (!rows) {
        std::string sentence =
            "Interactive Brokers could not quote the chain: " + broker::ibkr::error_user_message(rows.error());
        log::warn("kova.options", "chain_ibkr_quotes_failed", {{"ticker", ticker}, {"reason", sentence}});
        chain.warnings.push_back(sentence);
        chain.quote_notice = std::move(sentence);
      } else {
        std::size_t delayed = 0;
        for (const auto& r : rows->rows)
          if (r.delayed) ++delayed;
        log::info("kova.options", "chain_ibkr_quotes_loaded",
                  {{"ticker", ticker}, {"expiry", chain.expiration}, {"legs", asked}, {"quoted", rows->rows.size()},
                   {"delayed", delayed}});
        paint_ibkr_quotes(chain, rows->rows);
        if (rows->unpriced != 0) {
          chain.quote_notice = ibkr::unpriced_sentence(*rows);
          chain.warnings.push_back(*chain.quote_notice);
        } else if (!chain.quote_provider) {
          chain.quote_notice = "Interactive Brokers answered with no market for these contracts.";
        }
      }
      break;
    }
  }

  apply_model_greeks(chain, async::wall_now());
  auto totals = oc::chain_totals(chain.calls, chain.puts);
  if (!totals) {
    // Volumes or open interest whose sum leaves the decimal range: the answer is malformed.
    log::warn("kova.options", "chain_failed", {{"ticker", ticker}, {"reason", "totals beyond the decimal range"}});
    co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  }
  chain.totals = *totals;
  log::info("kova.options", "chain_loaded",
            {{"ticker", chain.ticker},
             {"expiry", chain.expiration},
             {"provider", chain.provider == ProviderId::LondonStrategicEdge ? "LondonStrategicEdge" : "YFinance"},
             {"calls", chain.calls.size()},
             {"puts", chain.puts.size()},
             {"expirations", chain.expirations.size()},
             {"indicative_quotes", chain.quote_indicative}});
  co_return chain;
}

async::Task<domain::OptionQuoteSnapshot> fetch_latest_quotes(AppState& state, OptionQuoteSource source,
                                                             std::vector<std::string> symbols) {
  domain::OptionQuoteSnapshot out;
  if (source.kind == OptionQuoteSource::Kind::Unavailable) {
    out.configured = false;
    out.warnings.push_back(source.reason);
    co_return out;
  }
  out.configured = true;
  if (source.kind == OptionQuoteSource::Kind::InteractiveBrokers) {
    const auto started = async::now();
    std::vector<OccContract> contracts;
    for (const auto& s : symbols)
      if (auto parsed = broker::ibkr::options::parse_occ_symbol(s)) contracts.push_back(std::move(*parsed));
    auto link = ibkr_link(state);
    auto rows = co_await ibkr::option_chain_snapshot(std::move(link), std::move(contracts),
                                                     started + kQuotesSnapshotBudget);
    if (!rows) {
      out.warnings.push_back("Interactive Brokers could not quote the contracts: " +
                             broker::ibkr::error_user_message(rows.error()));
      co_return out;
    }
    for (const auto& row : rows->rows)
      if (auto q = broker::ibkr::options::quote_from_snapshot(row)) out.quotes.push_back(std::move(*q));
    if (rows->unpriced != 0) out.warnings.push_back(ibkr::unpriced_sentence(*rows));
    co_return out;
  }

  const auto token = state.shutdown_token().child_token();
  if (symbols.empty()) co_return out;
  auto client = alpaca_client_for(state, source, std::chrono::seconds(15));
  if (!client) {
    out.warnings.push_back(client.error());
    co_return out;
  }
  const std::string url = client->base_url + "/v1beta1/options/quotes/latest";
  std::vector<domain::OptionQuote> gathered;
  for (std::size_t start = 0; start < symbols.size(); start += kLatestQuotesChunk) {
    const std::size_t end = std::min(symbols.size(), start + kLatestQuotesChunk);
    std::string joined;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) joined.push_back(',');
      joined += symbols[i];
    }
    auto request = http::Request::get(url)
                       .with_query("symbols", std::move(joined))
                       .with_query("feed", std::string(provider::alpaca::feed_word(source.feed)));
    auto answer = co_await provider::alpaca::send_alpaca_quote_request(*client, std::move(request), source.feed, token);
    if (!answer) {
      out.warnings.push_back(std::move(answer.error()));
      co_return out;
    }
    if (const auto* quotes = answer->find("quotes"); quotes && quotes->is_object()) {
      for (const auto& member : quotes->as_object())
        if (auto q = provider::alpaca::read_option_quote(member.key, member.value, source.feed))
          gathered.push_back(std::move(*q));
    }
  }
  out.quotes = std::move(gathered);
  co_return out;
}

}  // namespace kova::app::options_chain
