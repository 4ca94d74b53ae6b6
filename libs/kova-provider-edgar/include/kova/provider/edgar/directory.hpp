// The SEC company ticker directory, kept by the client for a day: tickers to 10-digit CIKs and
// CIKs to ticker and company name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/edgar/client.hpp"

namespace kova::provider::edgar {

struct TickerEntry {
  std::string ticker;
  std::string cik;
};

struct CompanyEntry {
  std::string cik;
  std::string ticker;
  std::string title;
};

struct TickerDirectory {
  std::vector<TickerEntry> by_ticker;  // sorted by ticker, one entry per ticker
  std::vector<CompanyEntry> by_cik;    // sorted by CIK, one entry per CIK
  async::Instant fetched_at{};

  const TickerEntry* find_ticker(std::string_view ticker) const;
  const CompanyEntry* find_cik(std::string_view cik) const;
};

// Surrounding white space removed, ASCII letters upper-cased.
std::string normalize_ticker(std::string_view text);
bool has_no_exchange_suffix(std::string_view symbol);

// The directory of a company_tickers.json document; MalformedResponse (retryable) when the
// document is not an object or holds no usable member.
ProviderResult<TickerDirectory> parse_ticker_directory(const json::Value& document);

// The cached directory while younger than a day, else a fresh load.
async::Task<ProviderResult<std::shared_ptr<const TickerDirectory>>> ticker_directory(const EdgarClient& client,
                                                                                       async::CancellationToken token);
// The CIK of a ticker; none for an empty ticker, one with '.', or one the directory lacks.
async::Task<ProviderResult<std::optional<std::string>>> resolve_cik(const EdgarClient& client, std::string ticker,
                                                                    async::CancellationToken token);

}  // namespace kova::provider::edgar
