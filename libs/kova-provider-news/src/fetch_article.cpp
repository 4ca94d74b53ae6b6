// The guarded article fetch: only http(s) on the standard ports, named hosts whose registrable
// domain is a catalogue domain, every address of the host public and the connection pinned to
// those addresses, every redirect hop checked the same way, consent pages answered once.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <chrono>
#include <string>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/http/message.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/url/userinfo.hpp"
#include "fetch_cookies.hpp"
#include "page_read.hpp"
#include "page_share.hpp"
#include "reader_pool.hpp"
#include "reader_wire.hpp"

namespace kova::provider::news {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotHttp = "an article URL must use http or https";
constexpr std::string_view kBadPort = "an article URL must use standard web ports";
constexpr std::string_view kNoHost = "an article URL is missing a hostname";
constexpr std::string_view kCredentials = "an article URL must not carry embedded credentials";
constexpr std::string_view kRefusedHost = "that host is not one this application will fetch";
constexpr std::string_view kUnresolved = "that host could not be resolved";
constexpr std::string_view kNoClient = "the article client could not be created";
constexpr std::string_view kUnreachable = "that publisher could not be reached";
constexpr std::string_view kTooManyRedirects = "that link redirected too many times";
constexpr std::string_view kRedirectNowhere = "that publisher redirected us nowhere";
constexpr std::string_view kUnreadable = "that page could not be read";
constexpr std::string_view kTooLarge = "that page is too large to read here";
constexpr std::string_view kNotPage = "that link is not a web page";
constexpr std::string_view kReaderBusy = "the page reader is busy; ask for that page again";
constexpr std::string_view kCancelled = "cancelled";

std::unexpected<std::string> refuse(std::string_view reason) { return std::unexpected(std::string(reason)); }

// The parts of an address the guard looks at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, after any user info; brackets kept for IPv6
  std::string port;  // as written; empty when none
  std::string authority_lower;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = text::to_ascii_lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.size(), authority.find_first_of("/?#")));
  p.authority_lower = text::to_ascii_lower(authority);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    p.host = std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      p.port = std::string(authority.substr(close + 2));
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    p.host = std::string(authority.substr(0, colon));
    p.port = std::string(authority.substr(colon + 1));
  } else {
    p.host = std::string(authority);
  }
  return p;
}

std::string host_of(std::string_view url) {
  const auto p = split_url(url);
  return p ? text::to_ascii_lower(p->host) : std::string();
}

bool loopback_host(std::string_view host) {
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

bool admitted(const UrlParts& p, const NewsClient& client) {
  if (client.options().admit_loopback && loopback_host(p.host)) return true;
  // The authority without user information, as the test hooks list it.
  std::string hostport = p.authority_lower;
  if (const auto at = hostport.rfind('@'); at != std::string::npos) hostport.erase(0, at + 1);
  const auto& list = client.options().admitted_authorities;
  return std::find(list.begin(), list.end(), hostport) != list.end();
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with("[")) return true;
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  // Numeric forms resolvers also take ("2130706433", "127.1", "0x7f.1").
  return !host.empty() && host.find_first_not_of("0123456789.xXabcdefABCDEF") == std::string_view::npos &&
         host.find_first_of("0123456789") == 0;
}

bool public_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;   // shared address space
  if (b[0] == 169 && b[1] == 254) return false;           // link local
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;   // private
  if (b[0] == 192 && b[1] == 168) return false;           // private
  if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;
  if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;  // benchmarking
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
  return true;
}

bool public_unicast(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_site_local() || v6.is_multicast()) {
    return false;
  }
  const auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return false;  // unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return false;  // translated v4
  if (b[0] == 0x20 && b[1] == 0x02) return false;  // 6to4 carries a v4 address of any kind
  return (b[0] & 0xE0) == 0x20;                    // global unicast 2000::/3
}

// A checked address: where to connect and the pins that hold the connection there.
struct Checked {
  std::vector<std::string> resolve;
};

async::Task<std::expected<Checked, std::string>> check_and_resolve(std::string url, const NewsClient& client) {
  if (auto refusal = article_url_refusal(url, client)) co_return refuse(*refusal);
  const UrlParts p = *split_url(url);
  const bool test_authority = admitted(p, client);
  const std::string port = p.port.empty() ? (p.scheme == "https" ? "443" : "80") : p.port;
  std::string host = p.host;
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return refuse(kUnresolved);
  Checked checked;
  std::string pin = text::to_ascii_lower(host) + ":" + port + ":";
  bool first = true;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (!test_authority && !public_unicast(address)) co_return refuse(kRefusedHost);
    if (!first) pin.push_back(',');
    first = false;
    pin += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  }
  // A host that is an address is connected to as written, with no lookup to pin (and an IPv6 one
  // cannot be a pin's host here): only a name is held to the addresses just checked.
  boost::system::error_code literal;
  (void)asio::ip::make_address(host, literal);
  if (literal) checked.resolve.push_back(std::move(pin));
  co_return checked;
}

bool is_consent_host(std::string_view url) {
  const auto p = split_url(url);
  if (!p) return false;
  const std::string host = text::to_ascii_lower(p->host);
  return host.starts_with("consent.") || host.starts_with("guce.");
}

bool is_web_page(const http::Response& r, std::string_view body_start) {
  if (const auto field = r.header("Content-Type")) {
    const auto type = http::extract_mime_type(*field);
    return type && (type->essence == "text/html" || type->essence == "application/xhtml+xml");
  }
  return !body_start.starts_with("%PDF");
}

// Page fetches at once, and of one host at once: a slow host holds only its own share, inside the
// bound on all. A fetch holds its connection, and its body goes on into its frame as it arrives
// (in memory only while it is small), so that fetches in flight cost kova's memory little
// whatever their number or size.
constexpr std::size_t kPageFetchesAtOnce = 48;
constexpr std::size_t kPageFetchesPerHost = 2;

const async::Semaphore& page_fetches() {
  static const async::Semaphore fetches(kPageFetchesAtOnce);
  return fetches;
}

// Pages asked and not answered yet, whatever they wait for (a place among the fetches, their
// fetch, a reader), so that what waits costs kova little. A host alone may fill the line. While it
// is full, a page of a host that holds less than its share (the line divided among the hosts with
// pages in it) takes the place of the newest page of the host that holds most, which is answered
// busy: one host's pages never keep another host's page out. Otherwise a page past the line is
// answered busy at once.
constexpr std::size_t kPagesInLine = 256;

class PageLine {
 public:
  struct Place {
    std::string host;
    async::CancellationToken token;   // the page's fetch and read, ended when its place is given up
    std::atomic<bool> given_up{false};
  };

  std::shared_ptr<Place> enter(std::string host, async::CancellationToken token) {
    auto place = std::make_shared<Place>(std::move(host), std::move(token));
    std::shared_ptr<Place> given_up;
    {
      std::lock_guard lock(mu_);
      auto& own = hosts_[place->host];
      if (in_line_ < kPagesInLine) {
        own.push_back(place);
        ++in_line_;
        return place;
      }
      // The host that holds most; it gives a place only when it keeps more than this one's host
      // will hold (two hosts alike trade no places).
      std::vector<std::shared_ptr<Place>>* most = nullptr;
      for (auto& [name, pages] : hosts_) {
        if (&pages != &own && (most == nullptr || pages.size() > most->size())) most = &pages;
      }
      const bool under_share = own.size() * hosts_.size() < kPagesInLine;
      if (!under_share || most == nullptr || most->size() < own.size() + 2) {
        if (own.empty()) hosts_.erase(place->host);
        return nullptr;
      }
      given_up = std::move(most->back());
      most->pop_back();
      own.push_back(place);
    }
    given_up->given_up = true;
    given_up->token.cancel();
    return place;
  }

  void leave(const std::shared_ptr<Place>& place) {
    std::lock_guard lock(mu_);
    const auto it = hosts_.find(place->host);
    if (it == hosts_.end()) return;
    auto& pages = it->second;
    const auto at = std::find(pages.begin(), pages.end(), place);
    // A place given up was counted out when it was.
    if (at == pages.end()) return;
    pages.erase(at);
    --in_line_;
    if (pages.empty()) hosts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Place>>> hosts_;  // each in its order of asking
  std::size_t in_line_ = 0;
};

PageLine& page_line() {
  static auto* line = new PageLine;
  return *line;
}

class PlaceInLine {
 public:
  PlaceInLine(std::string host, async::CancellationToken token)
      : place_(page_line().enter(std::move(host), std::move(token))) {}
  ~PlaceInLine() {
    if (place_) page_line().leave(place_);
  }
  PlaceInLine(const PlaceInLine&) = delete;
  PlaceInLine& operator=(const PlaceInLine&) = delete;
  explicit operator bool() const { return place_ != nullptr; }
  // Its place went to another host's page.
  bool given_up() const { return place_ && place_->given_up.load(); }

 private:
  std::shared_ptr<PageLine::Place> place_;
};

// The line of each host that is fetched from, while a fetch of it waits or runs.
class HostLines {
 public:
  std::shared_ptr<const async::Semaphore> of(const std::string& host) {
    std::lock_guard lock(mu_);
    if (lines_.size() >= prune_at_) {
      std::erase_if(lines_, [](const auto& entry) { return entry.second.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * lines_.size());
    }
    auto& slot = lines_[host];
    auto line = slot.lock();
    if (!line) {
      line = std::make_shared<const async::Semaphore>(kPageFetchesPerHost);
      slot = line;
    }
    return line;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const async::Semaphore>> lines_;
  std::size_t prune_at_ = 64;
};

HostLines& host_lines() {
  static auto* lines = new HostLines;
  return *lines;
}

// A fetch's place: of its host's line, then of all fetches.
struct FetchSlot {
  std::shared_ptr<const async::Semaphore> line;
  async::SemaphorePermit of_host;
  async::SemaphorePermit of_all;

  void release() {
    of_all.release();
    of_host.release();
    line.reset();
  }
};

// The fetches under way, cancelled kReadsEndWithin after the end of the application's input, as
// the reads still waiting then are; a fetch that begins later is cancelled at once.
class LiveFetches {
 public:
  class Entry {
   public:
    Entry(LiveFetches& all, async::CancellationToken token) : all_(all), token_(std::move(token)) {
      std::lock_guard lock(all_.mu_);
      if (all_.ended_) token_.cancel();
      at_ = all_.tokens_.insert(all_.tokens_.end(), token_);
    }
    ~Entry() {
      std::lock_guard lock(all_.mu_);
      all_.tokens_.erase(at_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const async::CancellationToken& token() const { return token_; }

   private:
    LiveFetches& all_;
    async::CancellationToken token_;
    std::list<async::CancellationToken>::iterator at_;
  };

  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (const auto& token : tokens_) token.cancel();
  }

 private:
  std::mutex mu_;
  std::list<async::CancellationToken> tokens_;
  bool ended_ = false;
};

LiveFetches& live_fetches() {
  static auto* fetches = new LiveFetches;
  return *fetches;
}

// One checked request and its redirects, each hop checked and pinned.
struct HopResult {
  http::Response response;  // its body is in `body`
  reader::FrameBody body;   // as it arrived, for the read's frame
  std::string url;          // the address that answered
  FetchSlot slot;           // held while its body is
};

// A page's frame in the share, from its making to its read's end.
struct PageInShare {
  PageInShare(PageShare& share, std::shared_ptr<PageShare::Page> page) : share(share), page(std::move(page)) {}
  ~PageInShare() { share.leave(*page); }
  PageInShare(const PageInShare&) = delete;
  PageInShare& operator=(const PageInShare&) = delete;
  PageShare& share;
  const std::shared_ptr<PageShare::Page> page;
};

// Runs `read(deadline, token)` as a page of `host` in the share: it waits until its host's turn to
// wait for the next reader comes, then for that reader, for what is left of `wait` in all (the time
// it waited is taken from it); while it waits, another host's page may take its frame (it is then
// answered Busy) or go before it (it steps back and waits for its host's turn again). `frame` is
// what it holds while it waits, none when it waits as what kova holds anyway.
template <class Read>
async::Task<std::invoke_result_t<Read&, std::chrono::steady_clock::time_point, const async::CancellationToken&>>
read_in_share(std::string host, std::shared_ptr<const reader::Frame> frame, Read read,
              std::chrono::milliseconds& wait, async::CancellationToken token) {
  using Result =
      std::invoke_result_t<Read&, std::chrono::steady_clock::time_point, const async::CancellationToken&>;
  PageShare& share = page_share();
  const PageInShare shared(share, share.enter(std::move(host), std::move(frame), token.child_token()));
  const std::shared_ptr<PageShare::Page>& in_share = shared.page;
  auto shared_read = std::make_shared<Read>(std::move(read));
  for (;;) {
    // Of the hosts with pages waiting, those with the fewest pages reading wait for the next reader.
    auto queuing = share.wait_to_be_queued(in_share, wait);
    const bool queued = co_await std::move(queuing);
    if (!queued) {
      if (token.is_cancelled() && !share.given_up(*in_share)) co_return Result(std::unexpected(reader::Failure::Cancelled));
      co_return Result(std::unexpected(reader::Failure::Busy));
    }
    std::optional<async::CancellationToken> turn = share.turn_of(*in_share);
    if (!turn) continue;
    const auto asked = std::chrono::steady_clock::now();
    auto turn_at = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto in_turn = [shared_read, turn_at, in_share](std::chrono::steady_clock::time_point deadline,
                                                    const async::CancellationToken& turn_token) -> Result {
      *turn_at = deadline - kArticleReadLimit;
      switch (page_share().begin_read(*in_share, turn_token)) {
        case PageShare::Begun::Reading: return (*shared_read)(deadline, turn_token);
        case PageShare::Begun::GivenUp: return Result(std::unexpected(reader::Failure::Busy));
        case PageShare::Begun::SteppedBack: break;
      }
      return Result(std::unexpected(reader::Failure::Cancelled));
    };
    auto reading = reader::read_in_turn(reader::page_turns(), kArticleReadLimit, std::move(in_turn), *turn, wait);
    auto result = co_await std::move(reading);
    const auto waited =
        std::chrono::ceil<std::chrono::milliseconds>(turn_at->value_or(std::chrono::steady_clock::now()) - asked);
    wait = std::max(wait - waited, std::chrono::milliseconds::zero());
    // A page whose frame went to another host's page was never read.
    if (!result && share.given_up(*in_share)) co_return Result(std::unexpected(reader::Failure::Busy));
    // One that stepped back for another host's page waits to be queued again.
    const bool stepped_back = !result && result.error() == reader::Failure::Cancelled && share.waiting(*in_share) &&
                              !token.is_cancelled() && !reader::page_turns().is_closed();
    if (!stepped_back) co_return std::move(result);
  }
}

// The page is read in a reader process, once for the consent form and the reader view alike;
// nothing when the read failed there or ran out of time. The body is given up here: while the read
// waits for its turn, its frame is what is kept of it, and it waits for what is left of `wait`;
// the time it waited is taken from `wait`, which a consent answer and its article go on with.
// Its frame is one of the page room's, or the frame of another host's waiting page that it takes
// by the share; while it waits, another host's page may take its frame in turn (it is then
// answered busy).
async::Task<std::expected<PageRead, reader::Failure>> read_page(PageToRead to_read, HopResult& page,
                                                                std::chrono::milliseconds& wait,
                                                                async::CancellationToken token) {
  std::string host = host_of(to_read.url);
  reader::FramePlace place = reader::FramePlace::take(reader::page_room());
  if (!place) place = page_share().trade(host);
  auto frame = std::make_shared<const reader::Frame>(
      reader::page_frame(to_read, std::move(page.body), std::move(place)));
  page.slot.release();
  if (!frame->held()) co_return std::unexpected(reader::Failure::Busy);
  auto read = [frame, to_read](std::chrono::steady_clock::time_point deadline, const async::CancellationToken& token) {
    return reader::read_page_frame(*frame, to_read, deadline, token);
  };
  auto reading = read_in_share(std::move(host), frame, std::move(read), wait, std::move(token));
  co_return co_await std::move(reading);
}

// Pages are read through the shared outside-service layer: every status is an answer here (the
// redirects are walked below, hop by hop), the body is capped at 4 MiB.
provider::RestEndpointOptions page_endpoint_options() {
  provider::RestEndpointOptions o;
  // Pages belong to no provider: the layer's errors name none and are turned into reason texts.
  o.body_cap = kArticleBodyCap;
  o.statuses = provider::StatusTable::standard().answer(100, 599);
  o.log = provider::FailureLog{.target = "kova.news"};
  return o;
}

// A fetch's client for a hop or a few: the fetch keeps its cookies itself, and redirects are walked
// here, hop by hop, under the guard.
std::expected<provider::RestEndpoint, std::string> page_endpoint(const NewsClient& client) {
  clients::ClientProfile profile{.user_agent = std::string(clients::kBrowserAgent140),
                                 .connect_timeout = std::chrono::seconds(5),
                                 .timeout = std::chrono::seconds(12)};
  auto builder = clients::builder(profile, clients::ClientEnvironment{.ca_pem = client.options().ca_pem});
  builder.redirect(http::RedirectPolicy::none()).max_body_bytes(kArticleBodyCap);
  auto http = builder.build();
  if (!http) return refuse(kNoClient);
  return provider::RestEndpoint(std::move(*http), page_endpoint_options());
}

// Whether a page client can be made depends only on the CA the news client trusts: made once for
// each, rather than for every fetch before it waits (a client holds descriptors from its making).
bool page_client_possible(const NewsClient& client) {
  static std::mutex mu;
  static auto* tried = new std::map<std::optional<std::string>, bool>;
  const auto& ca = client.options().ca_pem;
  {
    std::lock_guard lock(mu);
    if (const auto it = tried->find(ca); it != tried->end()) return it->second;
  }
  const bool possible = page_endpoint(client).has_value();
  std::lock_guard lock(mu);
  tried->insert_or_assign(ca, possible);
  return possible;
}

// The redirects a page's fetch follows, as every other road does.
bool followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class Fetcher {
 public:
  Fetcher(const NewsClient& client, async::CancellationToken token) : client_(client), token_(std::move(token)) {}

  // Follows the redirects from `request` until an answer that is not one it follows.
  async::Task<std::expected<HopResult, std::string>> follow(http::Request request) {
    for (;;) {
      const std::string url = request.url;
      auto checked = co_await check_and_resolve(url, client_);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      request.resolve = std::move(checked->resolve);
      set_aside();
      auto placing = place(host_of(url));
      auto slot = co_await std::move(placing);
      if (!slot) co_return refuse(slot.error());
      if (!pages_) {
        auto pages = page_endpoint(client_);
        if (!pages) co_return std::unexpected(std::move(pages.error()));
        pages_.emplace(std::move(*pages));
      }
      request.secret_headers.clear();
      if (auto cookies = cookies_.header_for(url)) request.secret_headers.add("Cookie", std::move(*cookies));
      // The answer's body goes into what its frame will hold as it arrives. Shared with the
      // transfer, which may still write to it a moment after a cancelled fetch has gone.
      auto body = std::make_shared<reader::FrameBody>();
      request.body_sink = [body](std::string_view piece) { return body->append(piece); };
      provider::RestCall call;
      call.quiet = true;
      auto sending = pages_->send(request, token_, std::move(call));
      auto answer = co_await std::move(sending);
      if (!answer) {
        if (token_.is_cancelled()) co_return refuse(kCancelled);
        // No room for the body to wait in: as for a read that could not wait.
        if (body->refused()) co_return refuse(kReaderBusy);
        switch (answer.error().failure) {
          case provider::RestFailure::TooLarge: co_return refuse(kTooLarge);
          case provider::RestFailure::Unreadable: co_return refuse(kUnreadable);
          default:
            if (!answer.error().unopened_library.empty()) co_return refuse(answer.error().unopened_library);
            co_return refuse(kUnreachable);
        }
      }
      cookies_.take(url, answer->header_values("Set-Cookie"));
      const int status = answer->status;
      if (status < 300 || status > 399 || status == 304) {
        // A 3xx that is the answer keeps its short body in the response.
        if (!answer->body.empty() && !body->append(answer->body)) co_return refuse(kReaderBusy);
        std::string().swap(answer->body);
        co_return HopResult{std::move(*answer), std::move(*body), url, std::move(*slot)};
      }
      // Any other 3xx is an answer that names its status, as a feed's is: its Location is not asked.
      if (!followed_redirect(status)) co_return std::unexpected("that page answered " + std::to_string(status));
      const auto location = answer->location();
      if (!location || text::trim(*location).empty()) co_return refuse(kRedirectNowhere);
      // Judged as written: a resolution could read its name and password as a path on this host.
      if (url::carries_userinfo(*location, url)) co_return refuse(kCredentials);
      if (++hops_ > kArticleRedirects) co_return refuse(kTooManyRedirects);
      const std::string next = parse::resolve_url(url, *location);
      // 303, and 301/302 after a form post, go on as a GET without the body.
      if (status == 303 || ((status == 301 || status == 302) && request.method == http::Method::Post)) {
        request = http::Request::get(next);
      } else {
        request.url = next;
      }
    }
  }

  // While it waits (for its place, or its read for a reader), nothing of the fetch is kept but the
  // cookies it was given: its client (and connection) is given up, and made again when the fetch
  // goes on.
  void set_aside() { pages_.reset(); }

  // What is left of the read's wait, for a fetch and for its turn to be read together.
  std::chrono::milliseconds& wait_left() { return wait_left_; }

 private:
  // Waits for a place among the fetches of the host and of all, within what is left of the wait.
  async::Task<std::expected<FetchSlot, std::string_view>> place(std::string host) {
    FetchSlot slot;
    slot.line = host_lines().of(host);
    auto host_wait = wait_for(*slot.line);
    auto of_host = co_await std::move(host_wait);
    if (!of_host) co_return std::unexpected(of_host.error());
    slot.of_host = std::move(*of_host);
    auto all_wait = wait_for(page_fetches());
    auto of_all = co_await std::move(all_wait);
    if (!of_all) co_return std::unexpected(of_all.error());
    slot.of_all = std::move(*of_all);
    co_return std::move(slot);
  }

  async::Task<std::expected<async::SemaphorePermit, std::string_view>> wait_for(const async::Semaphore& line) {
    if (token_.is_cancelled()) co_return std::unexpected(kCancelled);
    if (auto free = line.try_acquire()) co_return std::move(*free);
    if (wait_left_ <= std::chrono::milliseconds::zero()) co_return std::unexpected(kReaderBusy);
    const auto began = std::chrono::steady_clock::now();
    auto waiting = token_.run_until_cancelled(async::with_timeout(line.acquire(), wait_left_));
    auto permit = co_await std::move(waiting);
    const auto waited = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    wait_left_ = std::max(wait_left_ - waited, std::chrono::milliseconds::zero());
    if (!permit) co_return std::unexpected(kCancelled);
    if (!*permit) co_return std::unexpected(kReaderBusy);
    if (!**permit) co_return std::unexpected(kCancelled);
    co_return std::move(***permit);
  }

  const NewsClient& client_;
  std::optional<provider::RestEndpoint> pages_;
  async::CancellationToken token_;
  std::chrono::milliseconds wait_left_ = std::chrono::duration_cast<std::chrono::milliseconds>(reader::kTurnWait);
  FetchCookies cookies_;
  std::size_t hops_ = 0;
};

http::Request page_request(std::string url) {
  return http::Request::get(std::move(url))
      .with_header("Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.5")
      .with_header("Accept-Language", "en-US,en;q=0.8");
}

}  // namespace

std::optional<std::string> article_url_refusal(std::string_view url, const NewsClient& client) {
  const auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return std::string(kNotHttp);
  const UrlParts& p = *parts;
  const bool test_authority = admitted(p, client);
  if (!test_authority && !p.port.empty() && p.port != "80" && p.port != "443") return std::string(kBadPort);
  const std::string_view bare_host = p.host.starts_with("[") ? std::string_view(p.host).substr(1) : p.host;
  if (bare_host.empty() || bare_host == "]") return std::string(kNoHost);
  if (url::carries_userinfo(url)) return std::string(kCredentials);
  if (!test_authority) {
    if (is_ip_literal(p.host)) return std::string(kRefusedHost);
    std::string host = text::to_ascii_lower(p.host);
    while (host.ends_with(".")) host.pop_back();
    const std::string domain = registrable_domain(host);
    if (!std::binary_search(client.domains().begin(), client.domains().end(), domain)) {
      return std::string(kRefusedHost);
    }
  }
  return std::nullopt;
}

namespace {

// The stream's texts take the page readers as the pages of one host of their own, whatever their
// stories' addresses: a burst of them waits as one host's pages do, and a host with nothing reading
// takes the next reader beside them. No host is named so.
constexpr std::string_view kStreamTexts = "news stream";

// Kept texts read beside the page frames when those are full: each waits as its text, which kova
// holds anyway, and past these they are answered busy.
constexpr std::size_t kKeptTextsBesideFrames = 16;

std::atomic<std::size_t>& kept_texts_beside_frames() {
  static std::atomic<std::size_t> reads{0};
  return reads;
}

}  // namespace

async::Task<std::optional<domain::NewsArticleView>> read_wire_text(std::string html, std::string url,
                                                                   async::CancellationToken token) {
  auto frame = std::make_shared<const reader::Frame>(reader::wire_text_frame(html, url));
  std::string().swap(html);
  if (!frame->held()) co_return std::nullopt;
  auto read = [frame, url = std::move(url)](std::chrono::steady_clock::time_point deadline,
                                            const async::CancellationToken& token) {
    return reader::read_wire_text_frame(*frame, url, deadline, token);
  };
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(reader::kTurnWait);
  auto reading = read_in_share(std::string(kStreamTexts), frame, std::move(read), wait, std::move(token));
  auto view = co_await std::move(reading);
  if (!view) co_return std::nullopt;
  co_return std::move(*view);
}

async::Task<std::expected<std::optional<domain::NewsArticleView>, std::string>> read_kept_text(
    std::shared_ptr<const std::string> html, std::string url, async::CancellationToken token) {
  using Read = std::expected<std::optional<domain::NewsArticleView>, reader::Failure>;
  std::optional<Read> result;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(reader::kTurnWait);
  auto frame = std::make_shared<const reader::Frame>(reader::wire_text_frame(*html, url));
  if (frame->held()) {
    html.reset();
    auto read = [frame, url](std::chrono::steady_clock::time_point deadline, const async::CancellationToken& token) {
      return reader::read_wire_text_frame(*frame, url, deadline, token);
    };
    auto reading = read_in_share(std::string(kStreamTexts), frame, std::move(read), wait, std::move(token));
    result = co_await std::move(reading);
  } else {
    frame.reset();
    auto& beside = kept_texts_beside_frames();
    if (beside.fetch_add(1) < kKeptTextsBesideFrames) {
      auto read = [html, url](std::chrono::steady_clock::time_point deadline, const async::CancellationToken& token) {
        return reader::read_wire_text_held(*html, url, deadline, token);
      };
      // It holds no frame another host's page could take.
      auto reading = read_in_share(std::string(kStreamTexts), nullptr, std::move(read), wait, std::move(token));
      result = co_await std::move(reading);
    } else {
      result = Read(std::unexpected(reader::Failure::Busy));
    }
    beside.fetch_sub(1);
  }
  if (!*result && result->error() == reader::Failure::Busy) co_return refuse(kReaderBusy);
  if (!*result && result->error() == reader::Failure::Cancelled) co_return refuse(kCancelled);
  if (!*result && result->error() == reader::Failure::Unfound) co_return std::unexpected(reader::unfound_text("that text"));
  if (!*result && result->error() == reader::Failure::Unable) co_return std::unexpected(reader::unable_text("that text"));
  if (!*result) co_return std::nullopt;
  co_return std::move(**result);
}

bool on_loopback(std::string_view url) {
  const auto parts = split_url(url);
  return parts && loopback_host(parts->host);
}

void end_waiting_reads() {
  reader::end_waiting_reads([] { live_fetches().end(); });
}

std::chrono::steady_clock::time_point reads_end_by() { return reader::reads_end_by(); }

std::optional<domain::NewsArticleView> read_wire_text_now(std::string_view html, std::string_view url) {
  return reader::read_wire_text_through(html, url, std::chrono::steady_clock::now() + kArticleReadLimit,
                                        async::CancellationToken());
}

namespace {

// The fetch and read of a page that has its place in the line, under the place's token.
async::Task<std::expected<domain::NewsArticleView, std::string>> fetch_in_line(std::string url,
                                                                                const NewsClient& client,
                                                                                async::CancellationToken token) {
  // A client that cannot be made fails the fetch before anything is asked; the fetch makes its
  // own once it has its place, so that a fetch waiting for one holds none.
  if (!page_client_possible(client)) co_return refuse(kNoClient);
  const LiveFetches::Entry live(live_fetches(), std::move(token));
  Fetcher fetcher(client, live.token());

  bool consent_answered = false;
  for (;;) {
    http::Request request = page_request(url);
    auto page = co_await fetcher.follow(std::move(request));
    if (!page) co_return std::unexpected(std::move(page.error()));
    const bool ok = page->response.status >= 200 && page->response.status <= 299;
    // A refusal page that is a bot check says so; any other failing status is unreadable.
    const bool web_page = is_web_page(page->response, page->body.start());
    if (!ok && !web_page) co_return refuse(kUnreadable);
    if (ok && !web_page) co_return refuse(kNotPage);
    const bool consent_host = ok && !consent_answered && is_consent_host(page->url);
    const std::string charset = parse::content_type_charset(page->response.header("Content-Type").value_or(""));
    PageToRead to_read{.url = url,
                       .page_url = page->url,
                       .consent_wanted = ok && !consent_answered,
                       .consent_host = consent_host,
                       .charset = charset};
    fetcher.set_aside();
    auto waiting = read_page(std::move(to_read), *page, fetcher.wait_left(), live.token());
    auto reading = co_await std::move(waiting);
    // A read that never had its turn is no answer about the page.
    if (!reading && reading.error() == reader::Failure::Busy) co_return refuse(kReaderBusy);
    if (!reading && reading.error() == reader::Failure::Cancelled) co_return refuse(kCancelled);
    if (!reading && reading.error() == reader::Failure::Unfound) co_return std::unexpected(reader::unfound_text("that page"));
    if (!reading && reading.error() == reader::Failure::Unable) co_return std::unexpected(reader::unable_text("that page"));
    PageRead read = reading ? std::move(*reading) : PageRead{};
    if (!ok) {
      if (read.view && read.view->blocked && read.view->notes.size() == 1 &&
          read.view->notes[0] == article::kBotCheckNote) {
        co_return std::move(*read.view);
      }
      co_return refuse(kUnreadable);
    }
    if (read.consent) {
      consent_answered = true;
      const ConsentForm& form = *read.consent;
      http::Request answer = form.post ? http::Request::post_form(form.action, form.fields)
                                       : page_request(form.action + (form.action.find('?') == std::string::npos
                                                                         ? "?"
                                                                         : "&") +
                                                      http::form_encode(form.fields));
      auto answered = co_await fetcher.follow(std::move(answer));
      if (!answered) co_return std::unexpected(std::move(answered.error()));
      continue;  // the article again, with the consent cookies
    }
    if (!read.undecoded.empty()) co_return std::unexpected(std::move(read.undecoded));
    if (consent_host) co_return refuse(kUnreadable);
    if (!read.view) co_return refuse(kUnreadable);  // the read ran past its time limit
    co_return std::move(*read.view);
  }
}

}  // namespace

async::Task<std::expected<domain::NewsArticleView, std::string>> fetch_article(std::string url,
                                                                               const NewsClient& client,
                                                                               async::CancellationToken token) {
  if (auto refusal = article_url_refusal(url, client)) co_return std::unexpected(std::move(*refusal));
  // A page that could not wait for its read is not fetched (and takes no other page's place for
  // nothing): every frame is taken and none would be traded to its host.
  const std::string host = host_of(url);
  if (reader::frames_full() && !page_share().would_trade(host)) co_return refuse(kReaderBusy);
  const auto in_line = token.child_token();
  const PlaceInLine place(host, in_line);
  if (!place) co_return refuse(kReaderBusy);
  auto fetching = fetch_in_line(std::move(url), client, in_line);
  auto fetched = co_await std::move(fetching);
  // A page whose place went to another host's page was never read, not failed.
  if (!fetched && place.given_up()) co_return refuse(kReaderBusy);
  co_return fetched;
}

}  // namespace kova::provider::news
