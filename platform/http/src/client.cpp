// libcurl's multi-socket interface on Asio. A client has a lane on each driver thread it uses;
// a lane's multi, share and sockets live on that thread's io_context (curl handles are not
// thread-safe), so no curl call needs a lock; a transfer's own handle is set up by the sending
// thread before the driver takes it. Results are posted back to the awaiting coroutine's executor.
#include "kova/http/client.hpp"
#include "kova/http/library.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "kova/async/notify.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/url/userinfo.hpp"
#include "curl_library.hpp"
#include "host_pool.hpp"

namespace kova::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using detail::curl;

namespace {

// The driver threads, each running one io_context of curl work. A client's transfers start on
// the first lane and spill to the next ones only while a burst keeps the lanes before busy, so
// one thread no longer carries every socket, callback and copy of a busy process. Lanes start on
// first use and are never destroyed: at process exit the threads are stopped and joined, and
// pending work is simply dropped.
class Driver {
 public:
  // At most this many driver threads: a quarter of the cores, between one and four.
  static std::size_t max_lanes() {
    static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, kMaxLanes);
    return n;
  }
  static constexpr std::size_t kMaxLanes = 4;

  static asio::io_context& lane(std::size_t i) {
    static std::mutex mu;
    static std::array<std::unique_ptr<Driver>, kMaxLanes> drivers;
    std::lock_guard lock(mu);
    auto& d = drivers[std::min(i, kMaxLanes - 1)];
    if (!d) d.reset(new Driver());
    return *d->ioc_;
  }

  ~Driver() {
    guard_.reset();
    ioc_->stop();
    thread_.join();
  }

 private:
  Driver() : ioc_(new asio::io_context(1)), guard_(asio::make_work_guard(*ioc_)) {
    thread_ = std::thread([this] {
      // A handler that throws ends run() only: logged, and the lane goes on serving.
      for (;;) {
        try {
          ioc_->run();
          break;
        } catch (const std::exception& e) {
          log::error("kova.http", "lane_handler_failed", {{"error", e.what()}});
        } catch (...) {
          log::error("kova.http", "lane_handler_failed", {{"error", "unknown failure"}});
        }
      }
    });
  }
  asio::io_context* ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Url {
  std::string scheme, host, port;
};

// Parses an absolute http(s) URL; none when it is not one.
std::optional<Url> parse_url(const std::string& text) {
  CURLU* u = curl().url();
  if (!u) return std::nullopt;
  std::optional<Url> out;
  if (curl().url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl().url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl().url_get(u, CURLUPART_HOST, &host, 0);
    curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    // libcurl takes a host with a fullwidth or small at sign as it is, and would quote it in
    // its errors: no host has one.
    if (scheme && host && !url::holds_at_sign(host)) {
      std::string s(scheme);
      if (s == "http" || s == "https") out = Url{s, host, port ? port : ""};
    }
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
  }
  curl().url_cleanup(u);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Error curl_error(CURLcode code, const char* message) {
  std::string detail = message && *message ? message : curl().easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {ErrorKind::TimedOut, detail, 0};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {ErrorKind::Connect, detail, 0};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED: return {ErrorKind::Tls, detail, 0};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return {ErrorKind::InvalidUrl, detail, 0};
    case CURLE_FILESIZE_EXCEEDED: return {ErrorKind::TooLarge, detail, 0};
    case CURLE_TOO_MANY_REDIRECTS: return {ErrorKind::TooManyRedirects, detail, 0};
    case CURLE_BAD_CONTENT_ENCODING: return {ErrorKind::Decode, detail, 0};
    default: return {ErrorKind::Transfer, detail, 0};
  }
}

// The redirects that are followed; any other 3xx is the answer.
bool followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header lines may hold credentials: their bytes are wiped before the list is freed.
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) OPENSSL_cleanse(item->data, std::strlen(item->data));
    }
    curl().slist_free_all(list);
  }
};

// Headers that only ever go to the origin the request was made for.
bool credential_header(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie");
}

// Whether the request must stay at the origin of its first URL: it carries a credential in any
// part, or a body its caller did not let go elsewhere.
bool kept_at_origin(const Request& r, const Headers& default_headers) {
  auto any_credential = [](const Headers& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return credential_header(h.first); });
  };
  if (!r.secret_headers.empty() || r.secret_body || r.secret_query) return true;
  if (any_credential(r.headers) || any_credential(default_headers)) return true;
  const bool body = !r.body.empty() || r.method == Method::Post || r.method == Method::Put || r.method == Method::Patch;
  return body && !r.body_may_leave_origin;
}

// The Content-Length value when it is a plain decimal count.
std::optional<std::uint64_t> declared_length(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::numeric_limits<std::uint64_t>::max();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

struct Transfer;
struct Lane;

namespace detail {

// What a streamed transfer shares with its BodyStream: the final answer's head, the chunks not
// taken yet, and the end. Written on the driver thread, read by the awaiting task.
struct StreamState {
  static constexpr std::size_t kPauseBytes = 4u * 1024 * 1024;
  std::mutex mu;
  bool head = false;  // status and headers are in
  int status = 0;
  Headers headers;
  std::string url;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;  // the transfer waits for the reader
  bool done = false;
  std::optional<Error> error;
  async::Notify notify;
  std::weak_ptr<Transfer> transfer;
  asio::io_context* ioc = nullptr;

  void cancel_transfer();
  void resume_transfer();
};

}  // namespace detail

// One request from send to result, across its redirect hops.
struct Transfer {
  std::shared_ptr<Lane> owner;  // set while the transfer runs
  CURL* easy = nullptr;
  Request request;
  std::string url;  // of the current hop
  std::vector<std::string> visited;
  std::optional<std::string> secret_origin;  // where credentials may go; none: nowhere
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  Response response;
  std::size_t cap = 0;
  Clock::time_point deadline = Clock::time_point::max();
  bool too_large = false;
  bool cancelled = false;
  bool done = false;
  bool head_in = false;  // this hop's final status and headers are in
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<const std::string> extra_anchor;  // kept alive for the TLS set-up callback
  // Takes the result and the transfer itself, whose last reference it may drop where it likes.
  std::move_only_function<void(Result, std::shared_ptr<Transfer>)> complete;
  // Streamed answers: the body goes here as it arrives instead of into the response.
  std::shared_ptr<detail::StreamState> stream;
  std::size_t streamed = 0;
  // The current hop's redirect, judged when its head came in: followed to `location` (its body
  // drained up to redirect_drain() bytes and never kept), or the failure the request ends with.
  bool follow = false;
  std::string location;
  std::optional<Error> refused;
  // A 3xx that is the request's answer (not followed: no policy, the hook stopped, nowhere to go):
  // its body is kept only while it fits in redirect_drain() bytes, and a longer one is left unread
  // there, the answer then its status and headers alone.
  bool redirect_answer = false;
  std::size_t drained = 0;
  bool drain_cut = false;  // the redirect's body was cut here, not by the connection
  // Ends the redirect's body once kRedirectDrainTime has passed since its head (driver thread).
  std::unique_ptr<asio::steady_timer> drain_timer;
  RedirectPolicy::Kind redirect_kind = RedirectPolicy::Kind::Limited;
  std::optional<std::string> first_origin;  // of the first URL
  // A body or a credential: redirects are followed within first_origin only.
  bool kept_at_origin = false;
  // A request that may not be resent: how often libcurl has been about to write this hop's
  // request, and whether it was stopped from writing it a second time.
  bool write_once = false;
  int writes = 0;
  bool second_copy_stopped = false;
  // The host's bound: the host this hop counts against, whether the transfer waits for a turn
  // there (its time limit running) or holds one.
  std::string host_key;
  bool waiting = false;
  bool holds_turn = false;
  bool turn_ahead = false;  // the turn is one that goes ahead of the host's reads
  std::unique_ptr<asio::steady_timer> wait_timer;
  bool reserved = false;  // counted open at the host before its socket opens
  // The idle connection it was given when it went (curl may hand it another).
  curl_socket_t claimed = CURL_SOCKET_BAD;
  std::uint64_t claimed_serial = 0;
  // The connection this hop is written on, and whether it was stopped from writing on one its
  // host had said carries no more (it then goes on another).
  curl_socket_t conn = CURL_SOCKET_BAD;
  std::uint64_t conn_serial = 0;  // of that connection: its descriptor may be another's later
  bool spent_refused = false;

  ~Transfer() {
    if (easy) curl().easy_cleanup(easy);
    if (request.secret_body) wipe(request.body);
  }
};

namespace {

std::atomic<std::shared_ptr<const std::string>>& extra_trust_anchor() {
  static std::atomic<std::shared_ptr<const std::string>> anchor;
  return anchor;
}

// Adds the extra anchor's certificates to the connection's trust store, beside the CA bundle.
CURLcode add_extra_anchor(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a certificate already there is not an error
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text leaves a "no start line" error behind
  return CURLE_OK;
}

// The trust store of every connection that brings no CA of its own: the CA bundle libcurl would
// read, with the extra anchor, parsed once for the process. libcurl reads the whole bundle again
// for each new connection otherwise: some 30 ms of processor with OpenSSL 3, on the one thread
// that drives every transfer, which on a busy machine ran TLS connections past their limits.
// None when the bundle cannot be read: libcurl then reads it itself, as before.
X509_STORE* shared_trust_store(const std::shared_ptr<const std::string>& anchor) {
  struct Built {
    std::shared_ptr<const std::string> anchor;
    X509_STORE* store;  // kept for the process: connections of any lane may still hold it
  };
  static std::mutex mutex;
  static std::vector<Built> built;
  std::lock_guard lock(mutex);
  for (const auto& b : built) {
    if (b.anchor == anchor) return b.store;
  }
  const curl_version_info_data* version = curl().version_info(CURLVERSION_NOW);
  X509_STORE* store = nullptr;
  if (version != nullptr && version->age >= CURLVERSION_NINTH && version->cainfo != nullptr) {
    store = X509_STORE_new();
    if (store != nullptr && X509_STORE_load_file(store, version->cainfo) != 1) {
      X509_STORE_free(store);
      store = nullptr;
    }
  }
  if (store != nullptr) {
    // Looked up there by name as libcurl's own store does; nothing is read until asked.
    if (version->capath != nullptr) (void)X509_STORE_load_path(store, version->capath);
    if (anchor) {
      BIO* bio = BIO_new_mem_buf(anchor->data(), static_cast<int>(anchor->size()));
      while (X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    // As libcurl sets its own store: an intermediate in the store is trusted as an anchor.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  ERR_clear_error();
  built.push_back(Built{anchor, store});
  return store;
}

// The connection verifies against the shared store instead of one of its own.
CURLcode use_shared_trust(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

// At most this much of a redirect's body is read, followed or the answer (never more than the
// request's cap): a redirect says what it is in its head.
constexpr std::size_t kRedirectDrainBytes = 64 * 1024;

std::size_t redirect_drain(const Transfer& t) { return std::min(t.cap, kRedirectDrainBytes); }

// And only this long after its head: a short body sent slowly (a byte a second) would otherwise
// hold the answer, or the next hop, until the request's own limit.
constexpr std::chrono::milliseconds kRedirectDrainTime{250};

// A connection is reused only until this long before the keep-alive its host announced: the
// host may close it at that second, as a request is being written on it.
constexpr std::chrono::seconds kKeepAliveMargin{1};

// Starts the time limit of the redirect's body whose head has just come in (defined with the
// lanes, which own the timers): once it passes, the body is cut as a long one is.
void limit_drain(Transfer& t);

// The transfer has its connection, new or reused: a connection counted for it ahead is its own
// or, when it reused one, no one's (defined with the lanes, which keep the count).
void settle_reservation(Transfer& t);

// Notes which of the lane's connections (by its local port) the hop is about to be written on;
// true when its host has said it carries no more requests (defined with the lanes, which hold
// the connections).
bool written_on(Transfer& t, int local_port);

// The hop's final head is in: one more answer on its connection, which may say how many more
// requests the host takes on it.
void answered_on(Transfer& t);

// Judges the redirect whose head has come in (defined with the lanes, which hold the policy):
// sets t.follow and t.location when it is to be followed, answers the request's failure when it
// is refused, and leaves both alone when the redirect is the answer.
std::optional<Error> judge_redirect(Transfer& t, int status, std::string target);

// The detail of a redirect refused for the name or password its address carries.
constexpr std::string_view kCarriesUserinfo = "to an address carrying a name or password";

// This hop's first Location as written; none without one. A Location is one address, never a
// list, so a second line is not joined to it (libcurl too reads the first).
std::optional<std::string_view> location_of(const Transfer& t) {
  for (const auto& [name, value] : t.response.headers) {
    if (!iequals(name, "location")) continue;
    std::string_view location = value;
    while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
    if (location.empty()) continue;  // an empty one counts as none, as for libcurl
    return location;
  }
  return std::nullopt;
}

// The redirect target of this hop's head: its first Location, resolved against the hop's
// address as libcurl resolves it (kept as written when it cannot be); none without one.
std::optional<std::string> redirect_target(const Transfer& t) {
  const auto location = location_of(t);
  if (!location) return std::nullopt;
  std::string out(*location);
  CURLU* u = curl().url();
  if (!u) return out;
  if (curl().url_set(u, CURLUPART_URL, t.url.c_str(), 0) == CURLUE_OK &&
      curl().url_set(u, CURLUPART_URL, out.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* resolved = nullptr;
    if (curl().url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK && resolved) out = resolved;
    curl().free(resolved);
  }
  curl().url_cleanup(u);
  return out;
}

// Gets the decoded body: the cap counts what the caller would hold, so a small compressed
// answer that inflates past the cap stops there.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t->follow || t->redirect_answer) {
    // Nobody reads a followed redirect's body: a short one is drained so that its connection
    // can serve the next hop; a longer one is cut and the redirect followed at once. A redirect
    // that is the answer keeps a short body and is answered without a longer one.
    if (len > redirect_drain(*t) - t->drained) {
      t->drain_cut = true;
      return 0;
    }
    t->drained += len;
    if (t->redirect_answer) t->response.body.append(data, len);
    return len;
  }
  if (t->request.body_sink) {
    if (len > t->cap - t->streamed) {
      t->too_large = true;
      return 0;
    }
    t->streamed += len;
    return t->request.body_sink(std::string_view(data, len)) ? len : 0;
  }
  if (t->stream) {
    if (t->streamed + len > t->cap) {
      t->too_large = true;
      return 0;
    }
    auto& st = *t->stream;
    std::lock_guard lock(st.mu);
    if (st.buffered >= detail::StreamState::kPauseBytes) {
      // curl keeps these bytes and hands them over again once the reader has caught up.
      st.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    st.chunks.emplace_back(data, len);
    st.buffered += len;
    t->streamed += len;
    st.notify.notify_one();
    return len;
  }
  if (len > t->cap - t->response.body.size()) {
    // The cap is crossed: abort now, the rest is never read or decoded.
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

// Called by libcurl each time it is about to write the hop's request on a connection, new or
// reused (its TLS handshake done): the request's listener hears that it goes out. The first write
// of a request that may not be resent goes ahead, a second one (libcurl's own retry after a reused
// connection died before any byte of the answer) is refused, so the request fails there instead
// of going out again; and it never goes on a connection whose host has said it takes no more.
int on_prerequest(void* user, char*, char*, int, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  settle_reservation(*t);
  // curl may hand a connection whose last answer said it carries no more to a request that came
  // while that answer was being read: one that may not be resent goes on another instead.
  if (written_on(*t, local_port) && t->write_once) {
    t->spent_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->write_once && ++t->writes > 1) {
    t->second_copy_stopped = true;
    return CURL_PREREQFUNC_ABORT;
  }
  try {
    if (t->request.on_sending) t->request.on_sending();
  } catch (...) {
    // A notice only: the request goes out whatever its listener did.
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after 100 Continue or on a new hop)
    t->head_in = false;
  } else if (line.empty()) {
    long code = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool trailers = t->head_in;  // the end of a chunked body's trailers, not of a head
    t->head_in = code >= 200;
    // A redirect is judged now, before any of its body is read: a refused one ends the
    // request here, a followed one only has its body drained.
    if (code >= 200) {
      if (!trailers) answered_on(*t);
      t->drain_timer.reset();
      t->follow = false;
      t->redirect_answer = false;
      t->location.clear();
      t->drained = 0;
      t->drain_cut = false;
      if (followed_status(code) && t->redirect_kind != RedirectPolicy::Kind::None) {
        // A Location naming a user or password is never followed, whatever the policy: libcurl
        // would hand them to the host it names as Basic authorization. It is judged as written,
        // before libcurl's resolution can read it otherwise, and the failure does not quote it.
        if (const auto location = location_of(*t); location && url::carries_userinfo(*location, t->url)) {
          Error refused{ErrorKind::RedirectRefused, std::string(kCarriesUserinfo), 0};
          refused.other_origin = true;
          refused.userinfo = true;
          t->refused = std::move(refused);
          return 0;
        }
        if (auto target = redirect_target(*t)) {
          if (auto failed = judge_redirect(*t, static_cast<int>(code), std::move(*target))) {
            t->refused = std::move(*failed);
            return 0;
          }
        }
      }
      t->redirect_answer = !t->follow && code >= 300 && code <= 399;
      if ((t->follow || t->redirect_answer) && t->request.method != Method::Head) limit_drain(*t);
    }
    // End of the headers. A plain body whose declared length is past the cap (past the drain of
    // a redirect) is not read at all; an encoded one is judged by its decoded bytes as they come.
    if (t->request.method != Method::Head) {
      const bool encoded = std::any_of(t->response.headers.begin(), t->response.headers.end(), [](const auto& h) {
        return iequals(h.first, "content-encoding") && !iequals(h.second, "identity");
      });
      for (const auto& [name, value] : t->response.headers) {
        if (encoded || !iequals(name, "content-length")) continue;
        const auto n = declared_length(value);
        if (t->follow || t->redirect_answer) {
          if (n && *n > redirect_drain(*t)) {
            t->drain_cut = true;
            return 0;
          }
          continue;
        }
        if (n && *n > t->cap) {
          t->too_large = true;
          return 0;
        }
        // The body is then read into one allocation instead of a string grown as it comes.
        if (n && !t->stream && !t->request.body_sink && code >= 200 && code != 204 && code != 304) t->response.body.reserve(static_cast<std::size_t>(*n));
      }
    }
    if (t->stream) {
      // A streamed transfer announces the final answer's head now; a redirect that is the answer
      // once its short body is in (or cut), with that body as its one piece.
      long status = 0;
      curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 || status < 100) {
        if (!t->follow && !t->redirect_answer) {
          auto& st = *t->stream;
          std::lock_guard lock(st.mu);
          st.head = true;
          st.status = static_cast<int>(status);
          st.headers = t->response.headers;
          st.url = t->url;
          st.notify.notify_one();
        }
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (t->response.headers.capacity() == 0) t->response.headers.reserve(8);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

}  // namespace

struct Lane : detail::PoolMember, std::enable_shared_from_this<Lane> {
  struct Socket {
    explicit Socket(asio::io_context& ioc) : sd(ioc) {}
    ~Socket() {
      // curl owns the descriptor: hand it back instead of closing it.
      if (sd.is_open()) sd.release();
    }
    asio::posix::stream_descriptor sd;
    int want = 0;
    CURL* easy = nullptr;  // the transfer that asked for it last
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  ClientOptions options;
  asio::io_context& ioc;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  asio::steady_timer timer;
  std::optional<Clock::time_point> curl_due;  // when curl wants its timeout action; none: never
  Clock::time_point timer_at;                 // where the Asio timer waits, while timer_armed
  bool timer_armed = false;
  bool due_now_posted = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  std::unordered_map<const Transfer*, std::shared_ptr<Transfer>> waiting;  // for a turn at their host
  std::unordered_map<const Transfer*, std::shared_ptr<Transfer>> room_pending;  // for a connection closed elsewhere
  // Handles of finished transfers, reset and kept for the next ones: a fresh handle is a few
  // large allocations and frees per request on this thread.
  std::mutex spare_mu;
  std::vector<CURL*> spare_handles;  // reset, under spare_mu
  static constexpr std::size_t kMaxSpareHandles = 64;
  static constexpr std::size_t kDefaultIdleConnections = 64;
  struct Ready {
    asio::any_io_executor target;
    std::move_only_function<void()> handler;
  };
  std::vector<Ready> ready;  // answers not yet handed to their executors
  bool flush_posted = false;
  std::atomic<std::size_t> active{0};

  // The lane's connections, by socket: the host each was opened for and, while it waits between
  // requests, until when it may be reused (the client's idle limit, or a second before the
  // keep-alive the host announced, whichever is sooner). One past that is shut down here: curl
  // then finds it dead and opens a new one, and the host is not left holding it either.
  struct Conn {
    std::string key;
    std::uint64_t serial = 0;
    bool idle = false;
    bool claimed = false;  // idle, and taken for a transfer just launched
    bool shut = false;
    Clock::time_point reusable_until = Clock::time_point::max();
    Clock::time_point claimed_until = Clock::time_point::max();  // reusable_until when claimed
    // The requests the host still takes on it, once an answer has said (Keep-Alive max); at 0
    // it is spent: closed as it goes idle, and never written on by a request that may not be
    // resent.
    std::optional<std::uint32_t> requests_left;
    std::uint16_t local_port = 0;  // read when first asked
  };
  std::unordered_map<curl_socket_t, Conn> conns;
  std::uint64_t next_serial = 0;
  asio::steady_timer idle_timer;
  // Set when the client joins the host's bound (requests in flight and idle connections counted
  // over every client of the process that joins it).
  std::optional<std::size_t> host_transfers;
  std::size_t host_idle = kDefaultIdleConnections;

  Lane(ClientOptions o, asio::io_context& context)
      : options(std::move(o)), ioc(context), timer(context), idle_timer(context) {
    multi = curl().multi_init();
    curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::on_socket);
    curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::on_timer);
    curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // curl's own limit is four per transfer in flight, so the connections of a burst are closed
    // as it drains and the next burst connects again; a fixed limit keeps them.
    curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(options.max_idle_connections.value_or(kDefaultIdleConnections)));
    if (options.cookie_store) {
      share = curl().share_init();
      curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
  }

  ~Lane() {
    timer.cancel();
    idle_timer.cancel();
    for (CURL* e : spare_handles) curl().easy_cleanup(e);
    if (multi) curl().multi_cleanup(multi);  // closes pooled connections through on_close
    if (share) curl().share_cleanup(share);
    sockets.clear();
  }

  static void destroy(Lane* impl) {
    // Always on the driver thread, and never inside one of the impl's own calls.
    asio::post(impl->ioc, [impl] { delete impl; });
  }

  // --- curl callbacks -------------------------------------------------------------------

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Lane*>(user);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets.end()) it->second->want = 0;
      return 0;
    }
    if (auto c = self->conns.find(fd); c != self->conns.end() && (c->second.idle || c->second.claimed)) {
      self->reused(fd, c->second);
    }
    std::shared_ptr<Socket> sock;
    if (it == self->sockets.end()) {
      sock = std::make_shared<Socket>(self->ioc);
      boost::system::error_code ec;
      sock->sd.assign(fd, ec);
      if (ec) return -1;
      self->sockets.emplace(fd, sock);
    } else {
      sock = it->second;
    }
    sock->want = what;
    sock->easy = easy;
    self->arm(fd, sock);
    return 0;
  }

  // A new connection's socket: noted with the host it is for.
  static int on_sockopt(void* user, curl_socket_t fd, curlsocktype purpose) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || !t->owner) return CURL_SOCKOPT_OK;
    Lane& self = *t->owner;
    Conn& c = self.conns[fd];
    c = Conn{t->host_key, ++self.next_serial};
    if (auto r = self.reservations.find(c.key); r != self.reservations.end() && r->second > 0) {
      --r->second;  // counted when its transfer went
    } else if (self.host_transfers) {
      detail::HostPool::instance().opened(c.key);
    }
    return CURL_SOCKOPT_OK;
  }

  static int on_close(void* user, curl_socket_t fd) {
    auto* self = static_cast<Lane*>(user);
    if (auto c = self->conns.find(fd); c != self->conns.end()) {
      if (self->host_transfers) detail::HostPool::instance().closed(c->second.key, self, fd, !c->second.shut);
      self->conns.erase(c);
    }
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
      it->second->closed = true;
      it->second->sd.release();
      self->sockets.erase(it);
    }
    return ::close(fd);
  }

  // curl moves its timer on nearly every call, to "now" whenever a transfer is added, and each
  // move of an Asio timer to the front of the queue reprograms the reactor's timerfd (a system
  // call, twice a request). So "now" is a posted call and the Asio timer only ever moves
  // earlier: when it fires before curl's time it waits again for the rest.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Lane*>(user);
    if (timeout_ms < 0) {
      self->curl_due.reset();
    } else if (timeout_ms == 0) {
      self->curl_due = Clock::time_point::min();
      if (!self->due_now_posted) {
        self->due_now_posted = true;
        asio::post(self->ioc, [weak = self->weak_from_this()] {
          if (auto me = weak.lock()) {
            me->due_now_posted = false;
            me->on_curl_due();
          }
        });
      }
    } else {
      const auto due = Clock::now() + std::chrono::milliseconds(timeout_ms);
      self->curl_due = due;
      if (!self->timer_armed || due < self->timer_at) self->arm_timer(due);
    }
    return 0;
  }

  void arm_timer(Clock::time_point due) {
    timer_armed = true;
    timer_at = due;
    timer.expires_at(due);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;  // moved (a newer wait is pending) or cancelled
      if (auto me = weak.lock()) {
        me->timer_armed = false;
        me->on_curl_due();
      }
    });
  }

  void on_curl_due() {
    if (!curl_due) return;
    if (*curl_due > Clock::now()) {
      if (!timer_armed || *curl_due < timer_at) arm_timer(*curl_due);
      return;
    }
    curl_due.reset();  // curl sets the next one while it runs
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& sock) {
    if ((sock->want & CURL_POLL_IN) && !sock->reading) {
      sock->reading = true;
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                          [weak = weak_from_this(), fd, sock](boost::system::error_code ec) {
                            sock->reading = false;
                            if (sock->closed || ec == asio::error::operation_aborted) return;
                            auto me = weak.lock();
                            if (!me || !(sock->want & CURL_POLL_IN)) return;
                            me->action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                            if (!sock->closed) me->arm(fd, sock);
                          });
    }
    if ((sock->want & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                          [weak = weak_from_this(), fd, sock](boost::system::error_code ec) {
                            sock->writing = false;
                            if (sock->closed || ec == asio::error::operation_aborted) return;
                            auto me = weak.lock();
                            if (!me || !(sock->want & CURL_POLL_OUT)) return;
                            me->action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                            if (!sock->closed) me->arm(fd, sock);
                          });
    }
  }

  void action(curl_socket_t fd, int mask) {
    int still_running = 0;
    curl().multi_socket_action(multi, fd, mask, &still_running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = running.find(easy);
      if (it == running.end()) continue;
      auto t = it->second;
      running.erase(it);
      // The connection it leaves in curl's cache, unless another transfer took it up already;
      // noted once the transfer is done, so that a transfer its end lets go may take it first.
      curl_socket_t left = CURL_SOCKET_BAD;
      if (curl().easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &left) == CURLE_OK && left != CURL_SOCKET_BAD) {
        auto s = sockets.find(left);
        if (s != sockets.end() && s->second->want != 0 && s->second->easy != easy) left = CURL_SOCKET_BAD;
      }
      const auto announced = keep_alive_timeout(t->response.headers);
      curl().multi_remove_handle(multi, easy);
      on_done(t, code);
      if (left != CURL_SOCKET_BAD) went_idle(left, announced);
    }
  }

  // --- kept connections -----------------------------------------------------------------

  // A connection curl keeps for reuse, after an answer that may say how long the host keeps it.
  void went_idle(curl_socket_t fd, std::optional<std::chrono::seconds> announced) {
    auto it = conns.find(fd);
    if (it == conns.end() || it->second.shut) return;
    Conn& c = it->second;
    if (c.requests_left == 0u) return shut_down(fd, c);
    const auto now = Clock::now();
    std::optional<Clock::duration> limit;
    if (options.max_idle_age) limit = *options.max_idle_age;
    if (announced) {
      const Clock::duration before = *announced - kKeepAliveMargin;
      if (!limit || before < *limit) limit = before;
    }
    if (limit && *limit <= Clock::duration::zero()) return shut_down(fd, c);
    c.idle = true;
    c.claimed = false;
    c.reusable_until = limit ? now + *limit : Clock::time_point::max();
    arm_idle_timer();
    if (!host_transfers) return;
    detail::HostPool::instance().went_idle(c.key, shared_from_this(), fd, c.serial, host_idle);
    // Held to the host's idle bound after the turns this end gave are taken up: a connection a
    // waiting transfer takes next is not closed in between.
    asio::post(ioc, [key = c.key] { detail::HostPool::instance().trim(key); });
  }

  // An idle connection of this lane to the host, taken for a transfer about to go (curl takes
  // one of them); false when there is none.
  bool claim_idle(Transfer& t) {
    for (auto& [fd, c] : conns) {
      if (!c.idle || c.key != t.host_key) continue;
      c.idle = false;
      c.claimed = true;
      c.claimed_until = c.reusable_until;
      c.reusable_until = Clock::time_point::max();
      t.claimed = fd;
      t.claimed_serial = c.serial;
      detail::HostPool::instance().busy(t.host_key, this, fd);
      return true;
    }
    return false;
  }

  // The transfer is over: a connection claimed for it that curl never took up (it reused another)
  // is idle again, with the time it had.
  void unclaim(Transfer& t) {
    const curl_socket_t fd = std::exchange(t.claimed, CURL_SOCKET_BAD);
    auto it = conns.find(fd);
    if (fd == CURL_SOCKET_BAD || it == conns.end()) return;
    Conn& c = it->second;
    if (!c.claimed || c.serial != t.claimed_serial || c.shut) return;
    c.claimed = false;
    c.idle = true;
    c.reusable_until = c.claimed_until;
    arm_idle_timer();
    detail::HostPool::instance().went_idle(c.key, shared_from_this(), fd, c.serial, host_idle);
    asio::post(ioc, [key = c.key] { detail::HostPool::instance().trim(key); });
  }

  // The lane's connection to `key` whose local port this is; none when it has none such.
  Conn* conn_at(const std::string& key, int local_port, curl_socket_t& fd) {
    if (local_port <= 0) return nullptr;
    for (auto& [socket, c] : conns) {
      if (c.shut || c.key != key) continue;
      if (c.local_port == 0) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.ss_family == AF_INET) {
          c.local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        } else if (address.ss_family == AF_INET6) {
          c.local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
        }
      }
      if (c.local_port == local_port) {
        fd = socket;
        return &c;
      }
    }
    return nullptr;
  }

  bool written_on(Transfer& t, int local_port) {
    t.conn = CURL_SOCKET_BAD;
    const Conn* c = conn_at(t.host_key, local_port, t.conn);
    t.conn_serial = c ? c->serial : 0;
    return c && c->requests_left == 0u;
  }

  // The connection the transfer's hop was written on, while it is still the one it was.
  Conn* conn_of(const Transfer& t) {
    auto it = conns.find(t.conn);
    return it != conns.end() && it->second.serial == t.conn_serial ? &it->second : nullptr;
  }

  // Each answer takes one of the requests the connection had left, and one that says how many
  // it carries (counting itself) may lower that, never raise it.
  void answered_on(Transfer& t) {
    Conn* conn = conn_of(t);
    if (!conn) return;
    Conn& c = *conn;
    if (c.requests_left && *c.requests_left > 0) --*c.requests_left;
    if (const auto max = keep_alive_max(t.response.headers)) {
      const std::uint32_t after = *max > 0 ? *max - 1 : 0;
      c.requests_left = std::min(c.requests_left.value_or(after), after);
    }
  }

  // The hop was stopped before writing on a spent connection: that connection is closed, and the
  // hop goes again, on an idle one with requests left or a new one.
  void write_elsewhere(const std::shared_ptr<Transfer>& t) {
    t->spent_refused = false;
    if (Conn* c = conn_of(*t)) shut_down(t->conn, *c);
    t->conn = CURL_SOCKET_BAD;
    unclaim(*t);
    launch(t);
  }

  void reused(curl_socket_t fd, Conn& c) {
    c.idle = false;
    c.claimed = false;
    c.reusable_until = Clock::time_point::max();
    if (host_transfers) detail::HostPool::instance().busy(c.key, this, fd);
  }

  // Closes the idle connection towards the host (the descriptor stays curl's to close), counted
  // off unless its count goes to another connection.
  void shut_down(curl_socket_t fd, Conn& c, bool counted = true) {
    if (c.shut) return;
    c.shut = true;
    c.idle = false;
    ::shutdown(fd, SHUT_RDWR);
    if (!host_transfers) return;
    if (counted) {
      detail::HostPool::instance().shut(c.key, this, fd);
    } else {
      detail::HostPool::instance().busy(c.key, this, fd);
    }
  }

  // Shuts every idle connection whose time is up by `by` (of one host, or of all).
  void shut_expired(Clock::time_point by, const std::string* key = nullptr) {
    for (auto& [fd, c] : conns) {
      if (c.idle && c.reusable_until <= by && (!key || c.key == *key)) shut_down(fd, c);
    }
  }

  void arm_idle_timer() {
    auto next = Clock::time_point::max();
    for (const auto& [fd, c] : conns) {
      if (c.idle) next = std::min(next, c.reusable_until);
    }
    if (next == Clock::time_point::max()) return;
    idle_timer.expires_at(next);
    idle_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) {
        me->shut_expired(Clock::now());
        me->arm_idle_timer();
      }
    });
  }

  void post_drop_idle(int fd, std::uint64_t serial, std::function<void(bool)> handed_over) override {
    asio::post(ioc, [weak = weak_from_this(), fd, serial, handed_over = std::move(handed_over)] {
      auto me = weak.lock();
      bool dropped = false;
      if (me) {
        if (auto c = me->conns.find(fd); c != me->conns.end() && c->second.idle && c->second.serial == serial) {
          me->shut_down(fd, c->second, !handed_over);
          dropped = true;
        }
      }
      if (handed_over) handed_over(dropped);
    });
  }

  // --- the host's bound ------------------------------------------------------------------

  // The hop goes when the host has room for it, or waits for its turn until its time limit.
  void admit(const std::shared_ptr<Transfer>& t) {
    t->host_key = origin_of(t->url).value_or(std::string());
    if (!host_transfers) return launch(t);
    // A request that may not be resent (an order, a cancel), or a read one of them needs, is never
    // held behind the host's reads.
    t->turn_ahead = t->write_once || t->request.ahead_of_reads;
    if (detail::HostPool::instance().acquire(t->host_key, *host_transfers, shared_from_this(), t, t->turn_ahead)) {
      t->holds_turn = true;
      return launch(t);
    }
    t->waiting = true;
    waiting.emplace(t.get(), t);
    limit_hold(t, [](Lane&, Transfer& held) {
      // False when its turn is already on the way.
      if (!held.waiting || !detail::HostPool::instance().leave(held.host_key, &held)) return false;
      held.waiting = false;
      return true;
    });
  }

  // A transfer held back before it joins the multi (for a turn, for room at the host) still ends
  // at its time limit: `release` takes it from where it is held, false when it was not there.
  void limit_hold(const std::shared_ptr<Transfer>& t, bool (*release)(Lane&, Transfer&)) {
    if (t->deadline == Clock::time_point::max()) return;
    t->wait_timer = std::make_unique<asio::steady_timer>(ioc, t->deadline);
    t->wait_timer->async_wait([weak = std::weak_ptr<Transfer>(t), release](boost::system::error_code ec) {
      if (ec) return;
      auto held = weak.lock();
      if (!held || held->done || !held->owner || !release(*held->owner, *held)) return;
      held->owner->finish(held, std::unexpected(Error{ErrorKind::TimedOut, {}, 0}));
    });
  }

  void post_grant(const std::string& key, std::weak_ptr<void> transfer, bool ahead) override {
    asio::post(ioc, [weak = weak_from_this(), key, transfer = std::move(transfer), ahead] {
      auto t = std::static_pointer_cast<Transfer>(transfer.lock());
      auto me = weak.lock();
      if (!me || !t || t->done || !t->waiting) {
        detail::HostPool::instance().release(key, ahead);
        return;
      }
      t->waiting = false;
      t->wait_timer.reset();
      t->holds_turn = true;
      me->waiting.erase(t.get());
      me->launch(t);
    });
  }

  // Into the multi, its time limit counted from its call (a wait for a turn included).
  void launch(const std::shared_ptr<Transfer>& t) {
    if (t->cancelled) return finish(t, std::unexpected(Error{ErrorKind::Cancelled, {}, 0}));
    if (t->deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now());
      if (left.count() <= 0) return finish(t, std::unexpected(Error{ErrorKind::TimedOut, {}, 0}));
      curl().easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // A request that may not be resent never goes on a connection about to be closed.
    if (t->write_once) shut_expired(Clock::now() + kKeepAliveMargin / 4, &t->host_key);
    if (host_transfers && !claim_idle(*t)) {
      auto then = [weak = weak_from_this(), transfer = std::weak_ptr<Transfer>(t), key = t->host_key](bool handed) {
        auto me = weak.lock();
        if (!me) {
          if (handed) detail::HostPool::instance().unreserve(key);
          return;
        }
        asio::post(me->ioc, [me, transfer, key, handed] {
          auto t = transfer.lock();
          if (!t || t->done) {
            if (handed) detail::HostPool::instance().unreserve(key);
            return;
          }
          me->resume(t, handed);
        });
      };
      switch (detail::HostPool::instance().make_room(t->host_key, this, *host_transfers, std::move(then))) {
        case detail::HostPool::Room::Reserved: reserve(*t); break;
        case detail::HostPool::Room::HandedOver: room_pending.emplace(t.get(), t); return;
        case detail::HostPool::Room::Wait: wait_for_room(t); return;
      }
    }
    add(t);
  }

  // Connections counted at the host ahead of their sockets, and the transfers they were counted
  // for that have no connection yet: whichever of them opens a socket takes one of the first; one
  // left over once they all have a connection was not needed (they reused idle ones).
  std::unordered_map<std::string, std::size_t> reservations, connecting;

  void reserve(Transfer& t) {
    t.reserved = true;
    ++reservations[t.host_key];
    ++connecting[t.host_key];
  }

  void settle(Transfer& t) {
    if (!t.reserved) return;
    t.reserved = false;
    std::size_t& still = connecting[t.host_key];
    if (still > 0) --still;
    std::size_t& counted = reservations[t.host_key];
    while (counted > still) {
      --counted;
      detail::HostPool::instance().unreserve(t.host_key);
    }
  }

  // Until a connection of the host is let go, or the transfer's time limit.
  void wait_for_room(const std::shared_ptr<Transfer>& t) {
    room_pending.emplace(t.get(), t);
    limit_hold(t, [](Lane& lane, Transfer& held) { return lane.room_pending.contains(&held); });
  }

  // The other lane's idle connection is closed, and its count is this transfer's (handed), or it
  // was no longer idle, or a connection was let go: room is looked for again.
  void resume(const std::shared_ptr<Transfer>& t, bool handed) {
    room_pending.erase(t.get());
    t->wait_timer.reset();
    if (!handed) return launch(t);
    reserve(*t);
    if (t->cancelled) return finish(t, std::unexpected(Error{ErrorKind::Cancelled, {}, 0}));
    add(t);
  }

  // --- transfers ----------------------------------------------------------------------

  template <typename Handler>
  void start(Request request, Handler handler) {
    auto t = std::make_shared<Transfer>();
    t->owner = shared_from_this();
    t->request = std::move(request);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    t->complete = [this, h = std::move(handler), work = asio::make_work_guard(ex), slot](
                      Result r, std::shared_ptr<Transfer> done) mutable {
      auto target = work.get_executor();
      // The transfer goes along and ends on the sending thread, which allocated most of it:
      // freed there, its memory goes back to that thread's heap without a lock on this one's.
      deliver(std::move(target),
              [h = std::move(h), slot, r = std::move(r), work = std::move(work), done = std::move(done)]() mutable {
                slot.clear();
                std::move(h)(std::move(r));
              });
    };
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t), &ioc = ioc](asio::cancellation_type) {
        asio::post(ioc, [weak] {
          auto t = weak.lock();
          if (!t || t->done || !t->owner) return;
          t->owner->cancel(t);
        });
      });
    }
    ++active;
    auto failed = prepare(t);
    asio::post(ioc, [self = shared_from_this(), t, failed = std::move(failed)]() mutable { self->begin(t, std::move(failed)); });
  }

  // Answers wait here until the driver has run the socket events that are ready with them;
  // then each executor gets one post for all of its answers, so a burst of answers wakes the
  // awaiting thread once rather than once an answer.
  void deliver(asio::any_io_executor target, std::move_only_function<void()> handler) {
    ready.push_back({std::move(target), std::move(handler)});
    if (flush_posted) return;
    flush_posted = true;
    asio::post(ioc, [self = shared_from_this()] { self->flush(); });
  }

  void flush() {
    flush_posted = false;
    std::vector<Ready> batch = std::move(ready);
    ready.clear();
    for (std::size_t first = 0; first < batch.size(); ++first) {
      if (!batch[first].handler) continue;
      std::vector<std::move_only_function<void()>> mine;
      for (std::size_t i = first; i < batch.size(); ++i) {
        if (!batch[i].handler || batch[i].target != batch[first].target) continue;
        mine.push_back(std::move(batch[i].handler));
        batch[i].handler = nullptr;
        if (i != first) batch[i].target = {};
      }
      post_all(std::move(batch[first].target), std::move(mine));
    }
  }

  // Once a handler has run, its owner may destroy the executor's context (a runtime at the end
  // of a test), so this thread must be done with every copy of the executor before the first
  // handler starts: each handler holds a work guard, and they all wait until the post has fully
  // returned. A handler that throws leaves the ones after it posted again.
  static void post_all(asio::any_io_executor target, std::vector<std::move_only_function<void()>> handlers) {
    auto posted = std::make_shared<std::atomic<bool>>(false);
    {
      const auto here = std::move(target);
      asio::post(here, [handlers = std::move(handlers), posted, again = here]() mutable {
        while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::size_t i = 0; i < handlers.size(); ++i) {
          try {
            handlers[i]();
          } catch (...) {
            for (std::size_t j = i + 1; j < handlers.size(); ++j) asio::post(again, std::move(handlers[j]));
            throw;
          }
        }
      });
    }
    posted->store(true, std::memory_order_release);
  }

  // A transfer whose body goes to the stream state; its end is recorded there.
  void start_streamed(Request request, const std::shared_ptr<detail::StreamState>& state) {
    auto t = std::make_shared<Transfer>();
    t->owner = shared_from_this();
    t->request = std::move(request);
    t->stream = state;
    state->transfer = t;
    state->ioc = &ioc;
    t->complete = [state](Result r, std::shared_ptr<Transfer>) {
      std::lock_guard lock(state->mu);
      if (!r) {
        state->error = std::move(r.error());
      } else if (!state->head) {
        state->head = true;
        state->status = r->status;
        state->headers = std::move(r->headers);
        state->url = std::move(r->url);
        if (!r->body.empty()) {
          state->buffered += r->body.size();
          state->chunks.push_back(std::move(r->body));
        }
      }
      state->done = true;
      state->notify.notify_one();
    };
    ++active;
    auto failed = prepare(t);
    asio::post(ioc, [self = shared_from_this(), t, failed = std::move(failed)]() mutable { self->begin(t, std::move(failed)); });
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    t->cancelled = true;
    if (t->waiting && detail::HostPool::instance().leave(t->host_key, t.get())) {
      t->waiting = false;
      return finish(t, std::unexpected(Error{ErrorKind::Cancelled, {}, 0}));
    }
    if (room_pending.contains(t.get())) return finish(t, std::unexpected(Error{ErrorKind::Cancelled, {}, 0}));
    if (auto it = running.find(t->easy); t->easy && it != running.end()) {
      running.erase(it);
      curl().multi_remove_handle(multi, t->easy);
      finish(t, std::unexpected(Error{ErrorKind::Cancelled, {}, 0}));
    }
  }

  void finish(const std::shared_ptr<Transfer>& t, Result result) {
    if (t->done) return;
    t->done = true;
    t->drain_timer.reset();
    t->wait_timer.reset();
    if (t->waiting) t->waiting = !detail::HostPool::instance().leave(t->host_key, t.get());
    waiting.erase(t.get());
    if (t->holds_turn) {
      t->holds_turn = false;
      detail::HostPool::instance().release(t->host_key, t->turn_ahead);
    }
    settle(*t);
    unclaim(*t);
    room_pending.erase(t.get());
    --active;
    // The handle is out of the multi by now; the next transfer takes it with every option reset.
    if (t->easy) {
      // libcurl 7.88's reset drops the list CURLOPT_COOKIEFILE appends to without freeing it,
      // two small blocks lost for every request of a cookie-keeping client. Clearing the option
      // frees the list; the cookies stay in the share.
      if (share) curl().easy_setopt(t->easy, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
      curl().easy_reset(t->easy);
      give_back(t->easy);
      t->easy = nullptr;
    }
    auto complete = std::move(t->complete);
    auto keep = std::move(t->owner);  // released after the callback is queued
    complete(std::move(result), t);
  }

  // Spare handles go to the sending threads and come back from the driver.
  CURL* take_handle() {
    {
      std::lock_guard lock(spare_mu);
      if (!spare_handles.empty()) {
        CURL* e = spare_handles.back();
        spare_handles.pop_back();
        return e;
      }
    }
    return curl().easy_init();
  }

  void give_back(CURL* e) {
    {
      std::lock_guard lock(spare_mu);
      if (spare_handles.size() < kMaxSpareHandles) {
        spare_handles.push_back(e);
        return;
      }
    }
    curl().easy_cleanup(e);
  }

  std::string target_url(const Request& r) const {
    std::string url = r.url;
    if (url.starts_with("/") && options.base_url) url = join_url(*options.base_url, url);
    if (!r.query.empty()) {
      url += url.find('?') == std::string::npos ? '?' : '&';
      url += form_encode(r.query);
    }
    return url;
  }

  // Checks the request and sets the handle's options up for its first hop, on the thread that
  // sends it: the handle is this transfer's alone until the driver takes it, which keeps that
  // work off the driver's thread, where every client's transfers meet. Touches nothing of the
  // multi, the share or the sockets. A failure is kept for the driver to finish with.
  std::optional<Error> prepare(const std::shared_ptr<Transfer>& t) {
    t->url = target_url(t->request);
    if (!parse_url(t->url)) return Error{ErrorKind::InvalidUrl, url::without_userinfo(t->url), 0};
    for (const Headers* headers : {static_cast<const Headers*>(&t->request.headers), &t->request.secret_headers.items()}) {
      for (const auto& [k, v] : *headers) {
        if (!valid_header_name(k) || !valid_header_value(v)) return Error{ErrorKind::Build, "invalid header " + k, 0};
      }
    }
    t->cap = t->request.max_body_bytes.value_or(options.max_body_bytes);
    t->redirect_kind = t->request.follow_redirects ? options.redirect.kind : RedirectPolicy::Kind::None;
    t->first_origin = origin_of(t->url);
    t->kept_at_origin = kept_at_origin(t->request, options.default_headers);
    if (auto limit = t->request.timeout ? t->request.timeout : options.timeout) t->deadline = Clock::now() + *limit;
    t->easy = take_handle();
    if (!t->easy) return Error{ErrorKind::Build, "no transfer handle", 0};
    CURL* e = t->easy;
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Lane::on_close);
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Lane::on_sockopt);
    curl().easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed here, under the policy
    // A kept-alive connection is reused only while it has been idle for less than this: a host
    // closes idle connections after a while of its own, and one closed just as a request is
    // written on it leaves that request's fate unknown.
    if (options.max_idle_age) curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_idle_age->count()));
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.user_agent) curl().easy_setopt(e, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (!t->request.resolve.empty()) {
      curl_slist* pins = nullptr;
      for (const auto& entry : t->request.resolve) pins = curl().slist_append(pins, entry.c_str());
      t->resolve_list.reset(pins);
      curl().easy_setopt(e, CURLOPT_RESOLVE, pins);
    }
    if (options.compression) curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (options.ca_pem) {
      curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(), CURL_BLOB_COPY};
      curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    t->extra_anchor = extra_trust_anchor().load();
    X509_STORE* shared_trust = options.ca_pem ? nullptr : shared_trust_store(t->extra_anchor);
    if (shared_trust != nullptr) {
      // libcurl loads nothing of its own; the set-up callback hands the connection the store.
      curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust);
      curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, shared_trust);
    } else if (t->extra_anchor) {
      curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_anchor);
      curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(t->extra_anchor.get()));
    }
    t->secret_origin = origin_of(t->request.secret_origin ? *t->request.secret_origin : t->url);
    return set_hop(t);
  }

  // On the driver: the prepared transfer joins the multi, unless it failed or was cancelled
  // before it got here.
  void begin(const std::shared_ptr<Transfer>& t, std::optional<Error> failed) {
    if (t->cancelled) return finish(t, std::unexpected(Error{ErrorKind::Cancelled, {}, 0}));
    if (failed) return finish(t, std::unexpected(std::move(*failed)));
    if (share) {
      // The share is the driver's: curl locks it for no other thread.
      curl().easy_setopt(t->easy, CURLOPT_SHARE, share);
      curl().easy_setopt(t->easy, CURLOPT_COOKIEFILE, "");
    }
    admit(t);
  }

  // Sets the per-hop options: the time left, the address, the method, the headers.
  std::optional<Error> set_hop(const std::shared_ptr<Transfer>& t) {
    CURL* e = t->easy;
    if (t->deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now());
      if (left.count() <= 0) return Error{ErrorKind::TimedOut, {}, 0};
      curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl().easy_setopt(e, CURLOPT_URL, t->url.c_str());
    const Request& r = t->request;
    // libcurl writes a request a second time, on a new connection, when the reused connection it
    // went on died before any byte of the answer (7.88 has no switch for that retry alone). A
    // request that may not be resent still takes a kept-alive connection, and the retry is
    // refused just before it would write (on_prerequest): the request then fails as sent.
    t->write_once = !may_resend(r);
    t->writes = 0;
    // Every hop is heard there: which connection it goes on (whose answers may say how many more
    // requests it carries), and, in a host's bound, the connection counted for it is settled.
    t->conn = CURL_SOCKET_BAD;
    t->spent_refused = false;
    curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
    curl().easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(t.get()));
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl().easy_setopt(e, CURLOPT_NOBODY, 0L);
    switch (r.method) {
      case Method::Get: curl().easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
      case Method::Head: curl().easy_setopt(e, CURLOPT_NOBODY, 1L); break;
      case Method::Post:
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        break;
      case Method::Put:
      case Method::Patch:
      case Method::Delete:
        curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_text(r.method)).c_str());
        if (!r.body.empty() || r.method != Method::Delete) {
          curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
          curl().easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        }
        break;
    }
    // Request headers replace default headers of the same name. Credentials go only to the
    // origin they were given for, compared on every hop (never just with the previous hop).
    const bool credentials = t->secret_origin && origin_of(t->url) == t->secret_origin;
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& k, const std::string& v) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list = curl().slist_append(list, line.c_str());
      wipe(line);
    };
    auto named_in = [](const Headers& headers, std::string_view name) {
      return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
    };
    for (const auto& [k, v] : options.default_headers) {
      if (named_in(r.headers, k) || named_in(r.secret_headers.items(), k)) continue;
      if (!credentials && credential_header(k)) continue;
      append(k, v);
    }
    for (const auto& [k, v] : r.headers) {
      if (named_in(r.secret_headers.items(), k)) continue;
      if (!credentials && credential_header(k)) continue;
      append(k, v);
    }
    if (credentials) {
      for (const auto& [k, v] : r.secret_headers.items()) append(k, v);
    }
    t->header_list.reset(list);
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, list);
    t->visited.push_back(t->url);
    return std::nullopt;
  }

  void add(const std::shared_ptr<Transfer>& t) {
    if (curl().multi_add_handle(multi, t->easy) != CURLM_OK) {
      return finish(t, std::unexpected(Error{ErrorKind::Build, "transfer not added", 0}));
    }
    running.emplace(t->easy, t);
  }

  void on_done(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->spent_refused && code == CURLE_ABORTED_BY_CALLBACK) return write_elsewhere(t);
    if (t->refused) return finish(t, std::unexpected(std::move(*t->refused)));
    if (t->too_large) return finish(t, std::unexpected(Error{ErrorKind::TooLarge, {}, 0}));
    if (t->follow && (code == CURLE_OK || t->drain_cut)) return next_hop(t);
    if (t->redirect_answer && t->drain_cut) {
      // The redirect is the answer; its long body is no part of it.
      t->response.body.clear();
      code = CURLE_OK;
    }
    if (code != CURLE_OK) {
      Error failed = curl_error(code, t->error_buffer);
      failed.in_body = t->head_in;
      // This hop's request reached the socket whole (its head, then every byte of its body), or
      // an earlier hop was answered. A body cut short by the failure cannot have been acted on.
      long request_size = 0;
      curl().easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &request_size);
      curl_off_t body_sent = 0;
      curl().easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &body_sent);
      const bool whole = request_size > 0 && body_sent >= 0 &&
                         static_cast<std::size_t>(body_sent) >= t->request.body.size();
      failed.sent = t->head_in || whole || t->response.redirects > 0;
      if (t->second_copy_stopped) {
        // The first copy went out on a connection that died before answering: the host may have
        // read it and acted on it.
        failed = Error{ErrorKind::Transfer, "the connection closed before any answer; the request was not sent again", 0};
        failed.sent = true;
      }
      if (t->head_in) {
        long status = 0;
        curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        failed.answer_status = static_cast<int>(status);
      }
      return finish(t, std::unexpected(std::move(failed)));
    }
    long status = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    t->response.url = t->url;
    finish(t, std::move(t->response));
  }

  // Decides a redirect under the policy and the origin rules (see judge_redirect).
  std::optional<Error> judge(Transfer& t, int status, std::string target) {
    RedirectHop hop{status, t.url, std::move(target), t.response.redirects + 1, t.visited};
    // A failure names the target as every outside address is written: without its user info.
    auto written = [&hop] { return url::without_userinfo(hop.to); };
    if (options.redirect.guard) {
      if (auto refusal = options.redirect.guard(hop)) return Error{ErrorKind::RedirectRefused, std::move(*refusal), 0};
    }
    switch (options.redirect.kind) {
      case RedirectPolicy::Kind::Limited:
        if (hop.hop > options.redirect.max_hops) return Error{ErrorKind::TooManyRedirects, written(), 0};
        break;
      case RedirectPolicy::Kind::Custom: {
        const RedirectAction act = options.redirect.hook ? options.redirect.hook(hop) : RedirectAction::Follow;
        if (act == RedirectAction::Stop) return std::nullopt;
        if (act == RedirectAction::Refuse) return Error{ErrorKind::RedirectRefused, written(), 0};
        break;
      }
      case RedirectPolicy::Kind::None: break;
    }
    const auto from = parse_url(t.url);
    const auto to = parse_url(hop.to);
    if (!to) return Error{ErrorKind::InvalidUrl, written(), 0};
    // Never down from TLS to plain text, whatever the policy says.
    if (from && from->scheme == "https" && to->scheme == "http") {
      Error refused{ErrorKind::RedirectRefused, written(), 0};
      refused.other_origin = true;
      return refused;
    }
    // A body is not carried to a host it was not written for, and a host that never saw the
    // credential cannot answer for the service. The detail names the origin only: the target's
    // path or query may repeat what the request carried.
    if (t.kept_at_origin) {
      const auto origin = origin_of(hop.to);
      if (!origin || origin != t.first_origin) {
        Error refused{ErrorKind::RedirectRefused,
                      "to another origin " + url::without_userinfo(origin.value_or("(unknown)")), 0};
        refused.other_origin = true;
        return refused;
      }
    }
    t.follow = true;
    t.location = std::move(hop.to);
    return std::nullopt;
  }

  // The redirect's body took too long after its head: cut there, as a long one is, so that the
  // redirect is followed or answered now.
  void drain_expired(const std::shared_ptr<Transfer>& t) {
    auto it = running.find(t->easy);
    if (t->done || !t->easy || it == running.end() || !(t->follow || t->redirect_answer)) return;
    running.erase(it);
    curl().multi_remove_handle(multi, t->easy);
    t->drain_cut = true;
    on_done(t, CURLE_WRITE_ERROR);
  }

  // Goes on to the followed redirect's target.
  void next_hop(const std::shared_ptr<Transfer>& t) {
    long status = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // 303 always, and 301/302 after a POST, continue as GET without the body.
    if ((status == 303 && t->request.method != Method::Head) ||
        ((status == 301 || status == 302) && t->request.method == Method::Post)) {
      t->request.method = Method::Get;
      t->request.body.clear();
      std::erase_if(t->request.headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    }
    t->url = std::move(t->location);
    t->follow = false;
    t->drain_timer.reset();
    const std::size_t hops = t->response.redirects + 1;
    t->response = Response{};
    t->response.redirects = hops;
    if (auto failed = set_hop(t)) {
      failed->sent = true;  // the hop before it went out and was answered
      return finish(t, std::unexpected(std::move(*failed)));
    }
    if (t->holds_turn) {
      t->holds_turn = false;
      detail::HostPool::instance().release(t->host_key, t->turn_ahead);
    }
    settle(*t);
    admit(t);
  }
};

namespace {

std::optional<Error> judge_redirect(Transfer& t, int status, std::string target) {
  return t.owner->judge(t, status, std::move(target));
}

void settle_reservation(Transfer& t) {
  if (t.owner) t.owner->settle(t);
}

bool written_on(Transfer& t, int local_port) { return t.owner && t.owner->written_on(t, local_port); }

void answered_on(Transfer& t) {
  if (t.owner) t.owner->answered_on(t);
}

void limit_drain(Transfer& t) {
  Lane& lane = *t.owner;
  const auto it = lane.running.find(t.easy);
  if (it == lane.running.end()) return;
  t.drain_timer = std::make_unique<asio::steady_timer>(lane.ioc, kRedirectDrainTime);
  t.drain_timer->async_wait([weak = std::weak_ptr<Transfer>(it->second)](boost::system::error_code ec) {
    if (ec) return;  // the body ended, or the transfer did
    if (auto held = weak.lock(); held && !held->done && held->owner) held->owner->drain_expired(held);
  });
}

}  // namespace

// A client's lanes: one per driver thread it has used, each with its own multi, connections and
// spare handles. Transfers go to the first lane with fewer than kSpill in flight; when every
// lane is that busy the next driver's lane starts, and once all have started the least busy
// takes the transfer. Lanes fill in order, so a burst of the same size lands the same way.
struct Client::Impl {
  static constexpr std::size_t kSpill = 8;

  ClientOptions options;
  std::size_t lane_limit = 1;
  std::mutex mu;  // taken only to start a lane
  std::array<std::shared_ptr<Lane>, Driver::kMaxLanes> lanes;
  std::atomic<std::size_t> started{0};

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    // A cookie jar is one lane's share, and a client keeping no idle connection has none to
    // spread; a client's idle connections are divided among its lanes, two at least to a lane: a
    // lane that keeps one opens a new connection whenever two of its requests overlap (a list
    // read beside an order), and closes one again after.
    lane_limit = options.cookie_store ? 1 : Driver::max_lanes();
    if (options.max_idle_connections) {
      lane_limit = std::clamp<std::size_t>(*options.max_idle_connections / 2, 1, lane_limit);
    }
  }

  // Loads libcurl and starts the first lane, on the first request: a client that is built but
  // never sends (those of the providers set up at start-up) costs neither. The failure is then
  // that request's, and every later one's.
  std::optional<Error> ready() {
    if (started.load(std::memory_order_acquire) > 0) return std::nullopt;
    if (auto opened = open_library(); !opened) return std::move(opened.error());
    std::lock_guard lock(mu);
    if (started.load(std::memory_order_relaxed) == 0 && !start_lane(0)) return Error{ErrorKind::Build, "no multi handle", 0};
    return std::nullopt;
  }

  // Starts lane i (the caller holds mu); false when curl gives it no multi handle.
  bool start_lane(std::size_t i) {
    ClientOptions mine = options;
    const std::size_t total = options.max_idle_connections.value_or(Lane::kDefaultIdleConnections);
    mine.max_idle_connections = total / lane_limit + (i < total % lane_limit ? 1 : 0);
    std::shared_ptr<Lane> lane(new Lane(std::move(mine), Driver::lane(i)), &Lane::destroy);
    if (!lane->multi) return false;
    lane->host_transfers = options.max_host_transfers;
    lane->host_idle = total;
    if (options.max_host_transfers && *options.max_host_transfers > *lane->options.max_idle_connections) {
      // curl would close each connection of a burst as it finishes, past its cache's size, and
      // the next request would open another: the host's bound trims the idle ones instead.
      curl().multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(*options.max_host_transfers));
    }
    lanes[i] = std::move(lane);
    started.store(i + 1, std::memory_order_release);
    return true;
  }

  Lane& next_lane() {
    std::size_t n = started.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (lanes[i]->active.load(std::memory_order_relaxed) < kSpill) return *lanes[i];
    }
    if (n < lane_limit) {
      std::lock_guard lock(mu);
      n = started.load(std::memory_order_relaxed);
      if (n < lane_limit && start_lane(n)) return *lanes[n];
      n = started.load(std::memory_order_relaxed);
    }
    Lane* least = lanes[0].get();
    for (std::size_t i = 1; i < n; ++i) {
      if (lanes[i]->active.load(std::memory_order_relaxed) < least->active.load(std::memory_order_relaxed)) {
        least = lanes[i].get();
      }
    }
    return *least;
  }

  std::size_t active() const noexcept {
    std::size_t sum = 0;
    const std::size_t n = started.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) sum += lanes[i]->active.load(std::memory_order_relaxed);
    return sum;
  }
};

std::expected<void, Error> open_library() {
  if (const auto& lib = detail::load_curl_library(); !lib) {
    Error unopened{ErrorKind::Build, detail::unopened_text(lib.error()), 0};
    unopened.library_unopened = true;
    return std::unexpected(std::move(unopened));
  }
  return {};
}

std::optional<std::string> library_failure() {
  const std::string* reason = detail::curl_load_failure();
  if (reason == nullptr) return std::nullopt;
  return detail::unopened_text(*reason);
}

void set_extra_trust_anchor(std::optional<std::string> pem) {
  extra_trust_anchor().store(pem ? std::make_shared<const std::string>(std::move(*pem)) : nullptr);
}

std::expected<Client, Error> Client::create(ClientOptions options) {
  auto bad = [](std::string what) { return std::unexpected(Error{ErrorKind::Build, std::move(what), 0}); };
  if (options.user_agent && !valid_header_value(*options.user_agent)) return bad("invalid user agent");
  for (const auto& [k, v] : options.default_headers) {
    if (!valid_header_name(k)) return bad("invalid header name " + k);
    if (!valid_header_value(v)) return bad("invalid value of header " + k);
  }
  // The base is parsed as its requests' addresses will be, by libcurl: only a client that has
  // one loads the library here.
  if (options.base_url) {
    if (auto opened = open_library(); !opened) return std::unexpected(std::move(opened.error()));
    if (!parse_url(*options.base_url)) return bad("invalid base url");
  }
  if (options.ca_pem && options.ca_pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return bad("invalid CA certificate");
  }
  if (options.redirect.kind == RedirectPolicy::Kind::Custom && !options.redirect.hook) {
    return bad("redirect hook missing");
  }
  return Client(std::make_shared<Impl>(std::move(options)));
}

Task<Result> Client::send(Request request) const {
  auto impl = impl_;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [impl, request = std::move(request)](auto handler) mutable {
        if (auto failed = impl->ready()) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler), e = std::move(*failed)]() mutable { std::move(h)(Result(std::unexpected(std::move(e)))); });
          return;
        }
        impl->next_lane().start(std::move(request), std::move(handler));
      },
      asio::use_awaitable);
}

Task<Result> Client::get(std::string url) const { return send(Request::get(std::move(url))); }

Task<Result> Client::send(Request request, async::CancellationToken token) const {
  auto outcome = co_await token.run_until_cancelled(send(std::move(request)));
  if (!outcome) co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0});
  co_return std::move(*outcome);
}

void detail::StreamState::cancel_transfer() {
  if (ioc == nullptr) return;
  asio::post(*ioc, [weak = transfer] {
    auto t = weak.lock();
    if (!t || t->done || !t->owner) return;
    t->owner->cancel(t);
  });
}

void detail::StreamState::resume_transfer() {
  if (ioc == nullptr) return;
  asio::post(*ioc, [weak = transfer] {
    auto t = weak.lock();
    if (!t || t->done || !t->easy) return;
    curl().easy_pause(t->easy, CURLPAUSE_CONT);
  });
}

Task<std::expected<BodyStream, Error>> Client::send_streamed(Request request, async::CancellationToken token) const {
  if (auto failed = impl_->ready()) co_return std::unexpected(std::move(*failed));
  auto state = std::make_shared<detail::StreamState>();
  impl_->next_lane().start_streamed(std::move(request), state);
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->error) co_return std::unexpected(*state->error);
      if (state->head) break;
    }
    auto woken = co_await token.run_until_cancelled(state->notify.notified());
    if (!woken) {
      state->cancel_transfer();
      co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0});
    }
  }
  co_return BodyStream(std::move(state));
}

BodyStream::~BodyStream() {
  if (!state_) return;
  bool running;
  {
    std::lock_guard lock(state_->mu);
    running = !state_->done;
  }
  if (running) state_->cancel_transfer();
}

int BodyStream::status() const { return state_->status; }
const Headers& BodyStream::headers() const { return state_->headers; }
const std::string& BodyStream::url() const { return state_->url; }
std::optional<std::string> BodyStream::header(std::string_view name) const { return field_value(state_->headers, name); }

Task<std::expected<std::optional<std::string>, Error>> BodyStream::next_chunk(async::CancellationToken token) {
  auto state = state_;
  for (;;) {
    if (token.is_cancelled()) {
      state->cancel_transfer();
      co_return std::unexpected(Error{ErrorKind::Cancelled, {}, 0});
    }
    bool resume = false;
    std::optional<std::string> chunk;
    {
      std::lock_guard lock(state->mu);
      if (!state->chunks.empty()) {
        chunk.emplace(std::move(state->chunks.front()));
        state->chunks.pop_front();
        state->buffered -= chunk->size();
        if (state->paused && state->buffered < detail::StreamState::kPauseBytes / 2) {
          state->paused = false;
          resume = true;
        }
      } else if (state->done) {
        if (state->error) co_return std::unexpected(*state->error);
        co_return std::optional<std::string>();
      }
    }
    if (resume) state->resume_transfer();
    if (chunk) co_return std::move(chunk);
    auto woken = co_await token.run_until_cancelled(state->notify.notified());
    (void)woken;
  }
}

std::size_t Client::active_transfers() const noexcept { return impl_->active(); }
const ClientOptions& Client::options() const noexcept { return impl_->options; }

}  // namespace kova::http
