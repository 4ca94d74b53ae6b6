// End to end: every command that waits on an outside service, through the real executable, while
// every service it may reach accepts the connection and never answers. Each call answers within
// its overall limit with the unavailable kind of its catalogue, however many calls it chains.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/command_limits.hpp"
#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app {
namespace {

// A listening socket that is never accepted from: the kernel completes every connection, the
// request is read by nobody and no answer ever comes.
class SilentServer {
 public:
  // A constructor cannot use the ASSERT macros, so a failed socket, bind or listen is recorded
  // with ADD_FAILURE and the object stays as built, with port_ still 0. The long backlog lets many
  // connections queue up, because no code here calls accept to take one off.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port, so runs side by side do not collide. The number is
    // known only after bind, which is why getsockname reads it back below.
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4096) != 0) {
      ADD_FAILURE() << "the silent stand-in could not listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor: a copy would close the same number a second time in its
  // destructor.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The same port as http(). A TLS client connects, sends its first handshake message and waits,
  // so an https call hangs in the handshake rather than after a request.
  std::string https() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ws() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  // -1 means no socket was made, and the destructor then closes nothing. If bind or listen fails,
  // the descriptor is already open and is still closed there.
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Must stay above chart_history_json, whose initialiser reads it: strings at namespace scope in
// one file are built in the order they are written, so the other order would read a string not yet
// constructed.
const std::string instrument_json =
    R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
    R"("currency":"USD","exchange":null,"contractMultiplier":"1"})";
const std::string chart_history_json =
    R"({"instrument":)" + instrument_json + R"(,"providerSymbol":"AAPL","providerDataset":"stocks",)"
    R"("interval":"oneDay","window":{"kind":"daily","range":"ytd"},"includeHeikinAshi":false})";

// The args text is a finished JSON object. The test pastes it unquoted into the message it sends,
// so it has to be valid JSON on its own; "{}" stands for a command without arguments.
struct NetworkCall {
  std::string command;
  std::string args;
};

// One call of every command that waits on the network, with arguments that pass every check.
std::vector<NetworkCall> network_calls(const std::filesystem::path& scratch, const std::string& silent,
                                       const std::string& silent_tls) {
  // Commands that take an address in their request get the silent server's own, plain http for the
  // report and filing pages and https for the transcript and document files. The export's
  // destinationPath must be the path later given to choose_save_path, which is why the app's
  // folder is passed in. A new network command needs a row here to be covered, since the test
  // walks only this list.
  return {
      {"get_quote", R"({"request":{"instrument":)" + instrument_json + R"(,"providerSymbol":"AAPL"}})"},
      {"get_history", R"({"request":{"instrument":)" + instrument_json +
                          R"(,"providerSymbol":"AAPL","interval":"oneDay","start":"2026-01-01T00:00:00Z",)"
                          R"("end":"2026-02-01T00:00:00Z","limit":10}})"},
      {"search_instruments", R"({"request":{"query":"AAPL","limit":10}})"},
      {"get_market_overview",
       R"({"request":{"items":[{"section":"index","symbol":"SPY","label":"S&P 500","assetClass":"etf"}]}})"},
      {"get_market_movers", R"({"request":{"category":"gainers","limit":25}})"},
      {"get_equity_screener",
       R"({"request":{"requestId":"r1","universe":"sp500","filters":[],"sort":"marketCap","direction":"descending",)"
       R"("page":1,"pageSize":50,"currency":"USD","primaryOnly":true,"hideNoTrades":true}})"},
      {"get_intraday_market_map", R"({"request":{"index":"dow"}})"},
      {"get_forex_matrix", "{}"},
      {"get_sector_rotation", "{}"},
      {"get_chart_history", R"({"request":)" + chart_history_json + "}"},
      {"export_price_history", R"({"request":{"history":)" + chart_history_json + R"(,"destinationPath":")" +
                                   (scratch / "prices.csv").string() + R"("}})"},
      {"get_chart_comparisons",
       R"({"request":{"instrument":)" + instrument_json + R"(,"providerSymbol":"AAPL","providerDataset":null,)"
       R"("interval":"oneDay","window":{"kind":"daily","range":"ytd"},"comparisons":[],"macros":[],)"
       R"("normalization":"rebase100","expressions":[]}})"},
      {"search_chart_macro", R"({"request":{"query":"cpi","limit":10,"includeSlow":true}})"},
      {"get_chart_events", R"({"request":{"ticker":"AAPL","types":["earnings","dividend","split","filing",)"
                           R"("insider"],"start":null,"end":null}})"},
      {"get_company_profile", R"({"request":{"ticker":"AAPL"}})"},
      {"get_company_earnings", R"({"request":{"ticker":"AAPL"}})"},
      {"get_company_ownership", R"({"request":{"ticker":"AAPL"}})"},
      {"get_company_financials", R"({"request":{"ticker":"AAPL"}})"},
      {"get_company_peers", R"({"request":{"ticker":"AAPL"}})"},
      {"get_company_statistics", R"({"request":{"ticker":"AAPL","window":{"kind":"trailing","months":12}}})"},
      {"get_ratio_analysis", R"({"request":{"ticker":"AAPL","benchmark":"SPY","period":"oneYear","rollingWindow":60}})"},
      {"get_company_dividends", R"({"request":{"ticker":"AAPL"}})"},
      {"get_chart_fundamentals", R"({"request":{"ticker":"AAPL"}})"},
      {"get_revenue_segments", R"({"request":{"ticker":"AAPL"}})"},
      {"get_earnings_calendar", R"({"request":{"weekStart":"2024-05-01"}})"},
      {"get_earnings_calls_board", "{}"},
      {"get_earnings_call_detail", R"({"request":{"reportUrl":")" + silent + R"(/earnings/reports/x/"}})"},
      {"get_earnings_call_transcript", R"({"request":{"transcriptUrl":")" + silent_tls + R"(/t.jsonl"}})"},
      {"fetch_earnings_call_document", R"({"request":{"documentUrl":")" + silent_tls + R"(/d.pdf"}})"},
      {"get_filing_document",
       R"({"request":{"url":")" + silent + R"(/Archives/edgar/data/320193/000032019325000001/a.htm"}})"},
      {"get_thirteen_f_holdings", R"({"request":{"cik":"0001067983"}})"},
      {"search_thirteen_f_filers", R"({"request":{"query":"Berkshire"}})"},
      {"get_option_chain", R"({"request":{"ticker":"AAPL"}})"},
      {"get_option_quotes", R"({"request":{"symbols":["AAPL270115C00150000"]}})"},
      {"get_option_gamma_exposure",
       R"({"request":{"ticker":"AAPL","scope":"expiry","rangePct":10,"chartStrikes":20,"convention":"longCalls"}})"},
      {"get_option_strike_flow",
       R"({"request":{"ticker":"AAPL","scope":"all","rangePct":10,"chartStrikes":20,"metric":"both","side":"both"}})"},
      {"get_option_volatility_surface", R"({"request":{"ticker":"AAPL","metric":"iv","axis":"strike"}})"},
      {"get_economic_calendar", R"({"request":{"start":"2025-03-10T14:00:00Z","end":"2025-03-12T09:00:00Z"}})"},
      {"get_cot_history", R"({"request":{"displaySymbol":"6E","limit":52}})"},
      {"get_cot_symbols", "{}"},
  };
}

TEST(CommandLimitsEndToEnd, EveryNetworkCommandAnswersWithinItsLimitWhenNoServiceAnswers) {
  // It waits out the longest limit (90 s), then the shutdown.
  testkit::extend_test_limit(std::chrono::minutes(5));
  // Declared before the app so that it is destroyed after it: the port stays open for as long as
  // the process may still be connected.
  SilentServer silent;
  std::map<std::string, std::string> endpoints;
  for (const char* group : {"yahoo", "marketmap", "lse", "alpaca", "sec", "cftc", "dolthub", "marketbeat", "finnhub"}) {
    endpoints[group] = silent.http();
  }
  // The dotted keys name one address within a group. The two streams need a ws address where the
  // rest of their group has http; all of them lead to the same silent port.
  endpoints["lse.stream"] = silent.ws();
  endpoints["alpaca.stream"] = silent.ws();
  endpoints["marketbeat.media"] = silent.https();  // call files are fetched over https only
  test_support::HeadlessApp kova({.endpoints = endpoints});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // One field for the first provider and two for the second. The values are made up, and nobody
  // compares them, since the silent server does not read a request. Each is stored with call,
  // which waits for the answer, so all three are in place before the first network command is
  // sent.
  for (const auto& [provider, field, value] :
       {std::tuple{"londonStrategicEdge", "apiKey", "lse-key"}, std::tuple{"alpaca", "apiKeyId", "alpaca-id"},
        std::tuple{"alpaca", "secretKey", "alpaca-secret"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + provider +
                                                           R"(","fieldId":")" + field + R"(","value":")" + value +
                                                           R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }

  // Built only now because the export row needs the running app's folder. It must also outlive the
  // waiting map below, which holds pointers to its elements.
  const auto calls = network_calls(kova.folder(), silent.http(), silent.https());
  // The export goes only where the save dialog pointed.
  ASSERT_TRUE(kova.choose_save_path((kova.folder() / "prices.csv").string()).ok);
  std::chrono::seconds longest{0};
  // Keyed by the id as text, since that is how number_text() gives it back from an answer. An
  // entry stands for a call still open: it is added when sent and erased on its first answer.
  std::map<std::string, const NetworkCall*> waiting;
  // Each call gets its own id, get_quote 1000, get_history 1001 and so on. Answers come back in
  // the order the commands finish, so the id is what ties a line to its command.
  int id = 1000;
  for (const auto& call : calls) {
    // The limit comes from the same function the application offers, so the test follows a changed
    // limit by itself. A command without one has an empty optional, and the test stops there
    // instead of waiting for an answer that might not come.
    const auto limit = commands::network_limit(call.command);
    ASSERT_TRUE(limit) << call.command << " has no overall limit";
    longest = std::max(longest, *limit);
    // send does not wait for the answer, unlike call. With call the limits would add up one after
    // another; this way they run side by side and the whole wait is about the longest one.
    kova.send("{\"id\":" + std::to_string(id) + ",\"window\":\"main\",\"cmd\":\"" + call.command +
              "\",\"args\":" + call.args + "}");
    waiting[std::to_string(id++)] = &call;
  }

  // All were sent at once, so all are answered by the longest limit (with room for a slow machine).
  const auto started = std::chrono::steady_clock::now();
  // With a longest limit of 90 s the loop gives up after 120 s. Adding the 60 s allowed for the
  // exit below makes 180 s, which stays within the five minutes asked for at the start.
  const auto wait_end = started + longest + std::chrono::seconds(30);
  std::map<std::string, std::string> answers;
  while (!waiting.empty() && std::chrono::steady_clock::now() < wait_end) {
    // The wait is cut into pieces of 5 s so that the loop comes back to check wait_end even when
    // the process prints nothing.
    auto line = kova.next_line(std::chrono::seconds(5));
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    // The output may carry lines that answer no call, so a line counts only if it is an object
    // with a numeric id that is still waiting. The order of the checks matters: find is asked only
    // of an object, and is_number only of an id that exists.
    if (!parsed || !parsed->is_object() || !parsed->find("id")) continue;
    if (!parsed->find("id")->is_number()) continue;
    const auto found = waiting.find(parsed->find("id")->number_text());
    if (found == waiting.end()) continue;
    answers[found->second->command] = line;
    // Once erased, a second line with the same id is no longer found and is skipped, so the first
    // answer is the one judged.
    waiting.erase(found);
  }
  // Every entry left over is a call without an answer. ADD_FAILURE does not end the test, so all
  // silent commands are named in one run.
  for (const auto& [unanswered, call] : waiting) ADD_FAILURE() << call->command << " did not answer";

  // Outages answer the unavailable kinds; never a missing instrument, never a hang.
  const std::set<std::string> unavailable = {"provider_unavailable", "earnings_call_unavailable"};
  for (const auto& [command, line] : answers) {
    SCOPED_TRACE(command + ": " + line);
    // Dereferenced without a check because only lines that already parsed were put into answers.
    auto parsed = *json::parse(line);
    // An answer holds either ok with the result or error with an object whose code names the kind.
    // The presence of the key decides, not its value.
    if (parsed.find("ok") != nullptr) {
      // Views that answer with what loaded (rows or fields marked unavailable) may answer ok.
      EXPECT_TRUE(command == "get_market_overview" || command == "get_forex_matrix" ||
                  command == "get_sector_rotation" || command == "test_provider" || command == "get_company_peers" ||
                  command == "get_option_quotes" || command == "get_chart_events")
          << "answered ok";
      continue;
    }
    const auto* error = parsed.find("error");
    ASSERT_TRUE(error && error->is_object());
    EXPECT_TRUE(unavailable.contains(error->find("code")->as_string()));
  }
  // Closing the input tells the process to end. It must then leave with code 0 within a minute,
  // even though no service it called has ever answered.
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace kova::app
