// The ticker directory: load, first-visited rule per key, one-day reuse, CIK resolution.
#include "kova/provider/edgar/directory.hpp"

#include <algorithm>
#include <chrono>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::edgar {

namespace {

// Maps ticker symbols to 10-digit CIKs from one downloaded company list. A lookup runs from
// resolve_cik, which normalizes the symbol, to ticker_directory, which returns the client's cached
// copy or fetches and parses a new one, and then to a binary search. The cache slot in the client
// is the shared state; it holds a pointer to a const directory, so a refresh swaps the pointer and
// leaves earlier holders with the copy they have. Parsing must sort both tables before a search
// can work.
constexpr std::int64_t kDirectoryLifetimeSeconds = 86'400;

// A non-negative integer literal as a 10-digit CIK; none for anything else or a longer number.
std::optional<std::string> cik_of_number(const json::Value& v) {
  // Works on the literal's text rather than a converted number, so "-5", "1.0" and "1e3" fail the
  // digit test. Leading zeros are dropped before the length check and padding is added after it:
  // 1234 becomes "0000001234" and 0 becomes ten zeros.
  if (!v.is_number()) return std::nullopt;
  std::string_view digits = v.number_text();
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  if (digits.size() > 10) return std::nullopt;
  return std::string(10 - digits.size(), '0') + std::string(digits);
}

}  // namespace

std::string normalize_ticker(std::string_view text) { return text::to_ascii_upper(text::trim(text)); }

bool has_no_exchange_suffix(std::string_view symbol) { return symbol.find('.') == std::string_view::npos; }

// Needs by_ticker sorted, and a ticker already passed through normalize_ticker, since the
// comparison is exact. The pointer refers into the vector, so it lasts no longer than the
// directory; null means no match.
const TickerEntry* TickerDirectory::find_ticker(std::string_view ticker) const {
  auto it = std::lower_bound(by_ticker.begin(), by_ticker.end(), ticker,
                             [](const TickerEntry& e, std::string_view t) { return e.ticker < t; });
  return it != by_ticker.end() && it->ticker == ticker ? &*it : nullptr;
}

const CompanyEntry* TickerDirectory::find_cik(std::string_view cik) const {
  auto it = std::lower_bound(by_cik.begin(), by_cik.end(), cik,
                             [](const CompanyEntry& e, std::string_view c) { return e.cik < c; });
  return it != by_cik.end() && it->cik == cik ? &*it : nullptr;
}

ProviderResult<TickerDirectory> parse_ticker_directory(const json::Value& document) {
  if (!document.is_object()) return std::unexpected(edgar_error(ProviderErrorKind::MalformedResponse, true));
  TickerDirectory dir;
  // The object keeps its members in byte order of the keys: the visiting order of the rules.
  for (const auto& member : document.as_object()) {
    const auto* ticker = member.value.find("ticker");
    const auto* number = member.value.find("cik_str");
    if (ticker == nullptr || !ticker->is_string() || number == nullptr) continue;
    auto cik = cik_of_number(*number);
    if (!cik) continue;
    auto normalized = normalize_ticker(ticker->as_string());
    if (normalized.empty()) continue;
    const auto* title = member.value.find("title");
    // This copy must come before the move of normalized into the company entry below.
    dir.by_ticker.push_back(TickerEntry{normalized, *cik});
    dir.by_cik.push_back(CompanyEntry{*cik, std::move(normalized),
                                      title != nullptr && title->is_string() ? title->as_string() : std::string()});
  }
  // An empty result counts as malformed, so ticker_directory returns before it could overwrite a
  // cached directory with nothing.
  if (dir.by_ticker.empty()) return std::unexpected(edgar_error(ProviderErrorKind::MalformedResponse, true));
  // The sort has to be stable: equal tickers stay in visiting order and unique keeps the first of
  // each run, so the first visited entry wins. The same holds for by_cik, where a company with
  // several tickers keeps the first visited one, while by_ticker still lists them all.
  std::stable_sort(dir.by_ticker.begin(), dir.by_ticker.end(),
                   [](const TickerEntry& a, const TickerEntry& b) { return a.ticker < b.ticker; });
  dir.by_ticker.erase(std::unique(dir.by_ticker.begin(), dir.by_ticker.end(),
                                  [](const TickerEntry& a, const TickerEntry& b) { return a.ticker == b.ticker; }),
                      dir.by_ticker.end());
  std::stable_sort(dir.by_cik.begin(), dir.by_cik.end(),
                   [](const CompanyEntry& a, const CompanyEntry& b) { return a.cik < b.cik; });
  dir.by_cik.erase(std::unique(dir.by_cik.begin(), dir.by_cik.end(),
                               [](const CompanyEntry& a, const CompanyEntry& b) { return a.cik == b.cik; }),
                   dir.by_cik.end());
  return dir;
}

async::Task<ProviderResult<std::shared_ptr<const TickerDirectory>>> ticker_directory(const EdgarClient& client,
                                                                                       async::CancellationToken token) {
  {
    // The inner block ends the life of cached before the download and before write() is requested
    // on the same cache. The slot may still be empty, hence the test.
    auto cached = co_await client.directory_cache().read();
    if (*cached) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(async::now() - (*cached)->fetched_at);
      // The comparison is strict and age is cut to whole seconds: 86,399 is reused, 86,400 is
      // fetched again.
      if (age.count() < kDirectoryLifetimeSeconds) co_return *cached;
    }
  }
  std::string url = client.archive_url("/files/company_tickers.json");
  auto document = co_await get_json(client, std::move(url), std::move(token));
  if (!document) co_return std::unexpected(document.error());
  if (!*document) co_return std::unexpected(edgar_error(ProviderErrorKind::Unavailable, true));
  auto parsed = parse_ticker_directory(**document);
  if (!parsed) co_return std::unexpected(parsed.error());
  // Stamped while the directory is still mutable; the next line makes it const.
  parsed->fetched_at = async::now();
  auto fresh = std::make_shared<const TickerDirectory>(std::move(*parsed));
  {
    auto slot = co_await client.directory_cache().write();
    *slot = fresh;
  }
  co_return fresh;
}

// An empty optional means the ticker has no CIK here; an error means the directory could not be
// loaded. Empty symbols and those with a dot, such as "ABC.L", are answered before any load.
async::Task<ProviderResult<std::optional<std::string>>> resolve_cik(const EdgarClient& client, std::string ticker,
                                                                    async::CancellationToken token) {
  using Answer = std::optional<std::string>;
  const auto normalized = normalize_ticker(ticker);
  if (normalized.empty() || !has_no_exchange_suffix(normalized)) co_return Answer();
  auto dir = co_await ticker_directory(client, std::move(token));
  if (!dir) co_return std::unexpected(dir.error());
  const auto* entry = (*dir)->find_ticker(normalized);
  if (entry == nullptr) co_return Answer();
  // Copies the CIK out, because entry points into the directory that dir keeps alive only until
  // this coroutine ends.
  co_return Answer(entry->cik);
}

}  // namespace kova::provider::edgar
