// The GET of the resource, the status table and the rows of followed contracts.
#include "kova/provider/cftc/client.hpp"

#include <algorithm>

#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/cftc/convert.hpp"
#include "kova/provider/http_clients.hpp"

namespace kova::provider::cftc {

namespace {

// Asks the service for rows of followed contracts and turns the answer into domain rows. Both
// public calls build a query and pass it to fetch, which sends the GET and gives the body to
// read_followed_rows; latest_report then keeps one row for each contract. Contract codes in a
// query come from the followed table, even when the caller supplied one, so they are quoted
// without escaping. A client comes from create, and its calls do not change its fields.
constexpr std::string_view kTarget = "kova.cot";

ProviderError error(ProviderErrorKind kind, bool retryable) { return ProviderError{retryable, ProviderId::Cftc, kind}; }

std::string select_list() {
  std::string out;
  for (auto name : wire_columns()) {
    if (!out.empty()) out.push_back(',');
    out.append(name);
  }
  return out;
}

// The descending order matters together with the limit: a cut answer loses its oldest rows, not
// its newest.
QueryPairs query(std::string where, std::size_t limit) {
  return {
      {"$select", select_list()},
      {"$where", std::move(where)},
      {"$order", std::string(column::kReportDate) + " DESC"},
      {"$limit", std::to_string(limit)},
  };
}

}  // namespace

// Two codes A and B would give in('A','B'). The limit grows with the table: 20 contracts would ask
// for 80 rows.
QueryPairs latest_report_query() {
  std::string where = std::string(column::kContractCode) + " in(";
  bool first = true;
  for (const auto& contract : followed_contracts()) {
    if (!first) where.push_back(',');
    first = false;
    where.append("'").append(contract.code).append("'");
  }
  where.push_back(')');
  return query(std::move(where), followed_contracts().size() * kLatestReportWeeks);
}

QueryPairs contract_history_query(const FollowedContract& contract, std::uint16_t limit) {
  return query(std::string(column::kContractCode) + "='" + std::string(contract.code) + "'", limit);
}

// A body that is not an array fails the whole call, while a bad row only costs itself. The result
// can therefore be an empty list and still be a success.
ProviderResult<std::vector<domain::CotSymbolRow>> read_followed_rows(std::string_view body) {
  auto answer = read_cot_answer(body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->skipped > 0 && log::enabled(log::Level::Warn)) {
    log::warn(kTarget, "cot_rows_skipped", {{"count", answer->skipped}});
  }
  std::vector<domain::CotSymbolRow> rows;
  rows.reserve(answer->rows.size());
  // Rows that do not convert are named once for the answer: the count and the first of them.
  std::size_t unconverted = 0;
  std::string first_contract;
  std::string first_reason;
  for (const auto& wire : answer->rows) {
    // A row without a code takes the same path as one of an unfollowed contract: it is dropped
    // without being counted.
    const auto* contract = wire.contract_code ? find_by_code(*wire.contract_code) : nullptr;
    if (contract == nullptr) continue;  // not a followed contract
    auto row = to_symbol_row(wire, *contract);
    if (!row) {
      // The old value is compared, so only the first failure stores its contract and reason; later
      // ones just raise the count.
      if (unconverted++ == 0) {
        first_contract = std::string(contract->code);
        first_reason = std::move(row.error());
      }
      continue;
    }
    rows.push_back(std::move(*row));
  }
  if (unconverted > 0 && log::enabled(log::Level::Warn)) {
    log::warn(kTarget, "cot_row_skipped",
              {{"count", unconverted}, {"contract", first_contract}, {"reason", first_reason}});
  }
  return rows;
}

RestEndpointOptions cftc_endpoint_options(std::size_t max_body_bytes) {
  RestEndpointOptions o;
  o.provider = ProviderId::Cftc;
  o.body_cap = max_body_bytes;
  o.statuses = StatusTable::standard();
  // Cancellation and transport failures say nothing about the request itself, so both may be tried
  // again.
  o.failures.cancelled = {ProviderErrorKind::Cancelled, true};
  o.failures.transport = {ProviderErrorKind::Unavailable, true};
  o.failures.unreadable_retryable = false;  // the same answer would be as unreadable again
  o.log = {std::string(kTarget), "cftc_request_failed", {}, FailureLog::Address::None};
  return o;
}

// endpoint_ is declared before options_, so the size cap is read before options is moved from.
CftcClient::CftcClient(http::Client http, CftcClientOptions options)
    : endpoint_(std::move(http), cftc_endpoint_options(options.max_body_bytes)), options_(std::move(options)) {}

ProviderResult<std::shared_ptr<CftcClient>> CftcClient::create(CftcClientOptions options) {
  clients::ClientEnvironment env;
  // Copied, not moved, because options goes on whole to the client below.
  env.ca_pem = options.ca_pem;
  auto http = clients::build_client(clients::cftc(), env);
  if (!http) return std::unexpected(error(ProviderErrorKind::Unavailable, true));
  return std::make_shared<CftcClient>(std::move(*http), std::move(options));
}

// One request covers all contracts, and the rows are then reduced in the table's order. A contract
// with no row in the answer is left out, so the result can be shorter than the table or empty.
async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> CftcClient::latest_report(async::CancellationToken token) {
  auto rows = co_await fetch(latest_report_query(), std::move(token));
  if (!rows) co_return std::unexpected(rows.error());
  // Each contract's newest row; the earliest of equal dates, as the answer is newest first.
  std::vector<domain::CotSymbolRow> out;
  for (const auto& contract : followed_contracts()) {
    domain::CotSymbolRow* newest = nullptr;
    for (auto& row : *rows) {
      if (row.contract_code != contract.code) continue;
      // Dates written as YYYY-MM-DD sort as text in date order: "2024-10-01" is greater than
      // "2024-09-24". The strict comparison keeps the first of two equal dates.
      if (newest == nullptr || row.report_date > newest->report_date) newest = &row;
    }
    // The row can be moved out because later passes look for other codes.
    if (newest != nullptr) out.push_back(std::move(*newest));
  }
  co_return out;
}

async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> CftcClient::contract_history(
    std::string contract_code, std::uint16_t limit, async::CancellationToken token) {
  const auto* contract = find_by_code(contract_code);
  // An unknown code or a zero limit is refused before anything is sent, and repeating the call
  // would not help.
  if (contract == nullptr || limit == 0) co_return std::unexpected(error(ProviderErrorKind::InvalidRequest, false));
  auto query = contract_history_query(*contract, limit);
  co_return co_await fetch(std::move(query), std::move(token));
}

async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> CftcClient::fetch(QueryPairs query,
                                                                                async::CancellationToken token) {
  auto request = http::Request::get(http::join_url(options_.base_url, kResourcePath));
  request.query = std::move(query);
  request.headers.emplace_back("Accept", "application/json");
  auto result = co_await endpoint_.send(std::move(request), std::move(token));
  // Only the provider error is passed on; the endpoint's other failure details stop here.
  if (!result) co_return std::unexpected(result.error().error);
  co_return read_followed_rows(result->body);
}

}  // namespace kova::provider::cftc
