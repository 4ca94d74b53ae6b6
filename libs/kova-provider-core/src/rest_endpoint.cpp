// The outside-service layer: secrets for their origin, the cap, pacing, retries, the status
// table and the failure log, in that order around each attempt.
#include "kova/provider/rest_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/log_text.hpp"
#include "kova/url/userinfo.hpp"

namespace kova::provider {

namespace {

using Kind = ProviderErrorKind;

// Sends one request as one or more HTTP attempts and turns the outcome into either the response or
// a RestError. send() settles the body cap and the secrets once; each attempt then waits for the
// pacer, goes out, and has its status looked up in the status table. A status listed in the retry
// rule pauses and goes round again while attempts remain, whereas a failure without a usable
// status returns at once. The log helpers cut an address down before it is written.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  // The date form of Retry-After contains spaces, so it is refused here and gives nullopt.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7e; })) return std::nullopt;
  // from_chars takes no plus sign, so one is removed first: "+30" reads as 30, while "+" and "++5"
  // give nullopt.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // A number too large for 64 bits gives nullopt, which leaves retry_pause on its stepped pause.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

// ---- status table ----

StatusTable StatusTable::standard() {
  StatusTable t;
  // error_of lets later rows win, so the broad 100 to 599 row has to come first: 404 ends as
  // InvalidRequest, while 302 and 503 stay Unavailable and retryable.
  t.rows_ = {
      Row{100, 599, ErrorRule{Kind::Unavailable, true}},   Row{200, 299, std::nullopt},
      Row{400, 400, ErrorRule{Kind::InvalidRequest, false}}, Row{404, 404, ErrorRule{Kind::InvalidRequest, false}},
      Row{401, 401, ErrorRule{Kind::Unauthorized, false}},   Row{403, 403, ErrorRule{Kind::Unauthorized, false}},
      Row{429, 429, ErrorRule{Kind::RateLimited, true}},
  };
  t.rows_.reserve(16);
  return t;
}

// Here only 500 to 599 is marked retryable; 429 is still RateLimited but final. The mark is handed
// on in the RestError, while send() picks its own retries from the retry rule's status list.
StatusTable StatusTable::only_server_faults_retryable() {
  StatusTable t;
  t.rows_ = {
      Row{100, 599, ErrorRule{Kind::Unavailable, false}},   Row{500, 599, ErrorRule{Kind::Unavailable, true}},
      Row{200, 299, std::nullopt},                          Row{400, 400, ErrorRule{Kind::InvalidRequest, false}},
      Row{404, 404, ErrorRule{Kind::InvalidRequest, false}}, Row{401, 401, ErrorRule{Kind::Unauthorized, false}},
      Row{403, 403, ErrorRule{Kind::Unauthorized, false}},   Row{429, 429, ErrorRule{Kind::RateLimited, false}},
  };
  t.rows_.reserve(16);
  return t;
}

// The row goes to the end, so it overrides every earlier row for the statuses it covers, the
// built-in ones included.
StatusTable& StatusTable::map(int first, int last, ErrorRule rule) {
  rows_.push_back(Row{first, last, rule});
  return *this;
}

// A row without an error marks the range as a good answer: after answer(404, 404), send() returns
// the 404 response itself.
StatusTable& StatusTable::answer(int first, int last) {
  rows_.push_back(Row{first, last, std::nullopt});
  return *this;
}

std::optional<ErrorRule> StatusTable::error_of(int status) const noexcept {
  // Read from the back so that the latest matching row wins. A nullopt result means the status is
  // an answer, not that no row matched.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (status >= it->first && status <= it->last) return it->error;
  }
  // A status outside every row (below 100 or past 599) is no answer anyone can read.
  return ErrorRule{Kind::Unavailable, true};
}

// attempt counts from 0, so a step of 2 s gives 2 s, 4 s, then 6 s. A readable Retry-After
// replaces the step but is still clamped, so "0" waits min_pause. min_pause must not exceed
// max_pause, as std::clamp requires.
async::Duration retry_pause(const RetryRule& rule, std::optional<std::string_view> retry_after, std::size_t attempt) {
  async::Duration pause = rule.step * static_cast<std::int64_t>(attempt + 1);
  if (rule.retry_after && retry_after) {
    if (auto seconds = retry_after_seconds(*retry_after)) {
      // Anything past the longest pause is the longest pause; no overflow on the way.
      const auto most = std::chrono::duration_cast<std::chrono::seconds>(rule.max_pause).count() + 1;
      // With a max_pause of 60 s, most is 61: a value of 61 or more becomes max_pause before any
      // conversion, and 60 or less fits the signed count.
      pause = *seconds >= static_cast<std::uint64_t>(most) ? rule.max_pause
                                                           : std::chrono::seconds(static_cast<std::int64_t>(*seconds));
    }
  }
  return std::clamp(pause, rule.min_pause, rule.max_pause);
}

// Marks only 5xx statuses and transport failures as worth asking again; cancelled and unreadable
// results are final. Retry and pacing stay at the defaults of the options type.
RestEndpointOptions final_refusal_options(ProviderId provider, std::size_t body_cap) {
  RestEndpointOptions o;
  o.provider = provider;
  o.body_cap = body_cap;
  o.statuses = StatusTable::only_server_faults_retryable();
  o.failures.cancelled = {Kind::Cancelled, false};
  o.failures.transport = {Kind::Unavailable, true};
  o.failures.unreadable_retryable = false;
  return o;
}

// ---- addresses for logs ----

std::string loggable_site(std::string_view url) {
  // Keeps scheme, host and path, and drops userinfo, port, query and fragment: an authority of
  // u@h:81 followed by /a?k=1 is logged as h and /a.
  const auto scheme_end = url.find("://");
  if (url.empty() || scheme_end == std::string_view::npos) return "unknown";
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = without_query(url.substr(scheme_end + 3));
  const auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // Done after the path is split off, so an @ in the path is not mistaken for the end of the
  // userinfo. The last @ counts, since the userinfo may hold one itself.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 host has colons of its own, so it is cut after its bracket: [::1]:80 gives [::1].
    // With no closing bracket, npos + 1 wraps to 0 and the host is logged as unknown.
    host = authority.substr(0, authority.find(']') + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  std::string out(scheme);
  out += "://";
  out += host.empty() ? std::string_view("unknown") : host;
  out += path;
  return out;
}

std::string loggable_url(std::string_view url) { return url::without_userinfo(without_query(url)); }

// ---- the endpoint ----

struct RestEndpoint::State {
  State(http::Client c, std::shared_ptr<const RestEndpointOptions> o)
      : client(std::move(c)), shared(std::move(o)), options(*shared) {
    if (options.pacing) pacer.emplace(*options.pacing);
    const auto& base = client.options().base_url;
    base_is_secret_origin =
        !options.secret_origin.empty() && base && http::origin_of(*base) == options.secret_origin;
  }
  // Whether the credentials belong on this request's first address.
  bool for_secret_origin(const std::string& url) const {
    if (options.secret_headers.empty() || options.secret_origin.empty()) return false;
    // A path has no origin of its own, so the answer worked out once for the client's base address
    // is used.
    if (url.starts_with('/') && client.options().base_url) return base_is_secret_origin;
    // An address whose origin cannot be read gives an empty optional, which equals no string, so
    // it gets no credentials.
    return http::origin_of(url) == options.secret_origin;
  }
  http::Client client;
  std::shared_ptr<const RestEndpointOptions> shared;
  // Refers into *shared, so it has to stay declared after it: members are initialised in
  // declaration order, and shared keeps the object alive.
  const RestEndpointOptions& options;
  // One pacer for all sends through this State, so concurrent requests share its places and its
  // gap.
  std::optional<Pacer> pacer;
  bool base_is_secret_origin = false;  // paths joined to the client's base go to the secrets' origin
};

std::shared_ptr<const RestEndpointOptions> RestEndpoint::shared_options(RestEndpointOptions options) {
  if (!options.secret_origin.empty()) {
    // Given as an address or as an origin; kept as an origin. One that is neither sends the
    // secrets nowhere.
    options.secret_origin = http::origin_of(options.secret_origin).value_or(std::string());
  }
  // Zero counts as one, in line with send(), whose loop makes the first attempt in any case.
  if (options.retry && options.retry->max_attempts == 0) options.retry->max_attempts = 1;
  return std::make_shared<const RestEndpointOptions>(std::move(options));
}

RestEndpoint::RestEndpoint(http::Client client, RestEndpointOptions options)
    : RestEndpoint(std::move(client), shared_options(std::move(options))) {}

// Takes the options as they stand. The origin and the attempt count are normalised in
// shared_options(), so options meant for sharing should be built there.
RestEndpoint::RestEndpoint(http::Client client, std::shared_ptr<const RestEndpointOptions> options)
    : state_(std::make_shared<State>(std::move(client), std::move(options))) {}

std::optional<ProviderId> RestEndpoint::provider() const noexcept { return state_->options.provider; }
std::size_t RestEndpoint::body_cap() const noexcept { return state_->options.body_cap; }
const http::Client& RestEndpoint::client() const noexcept { return state_->client; }
const RestEndpointOptions& RestEndpoint::options() const noexcept { return state_->options; }

// Status stays 0 and the cause empty here; send() fills in the cause, and any detail, where it
// knows them.
RestError RestEndpoint::unreadable() const noexcept {
  return RestError{error(Kind::MalformedResponse, state_->options.failures.unreadable_retryable),
                   RestFailure::Unreadable, 0, std::nullopt, {}};
}

RestError RestEndpoint::cancelled() const noexcept {
  const auto& rule = state_->options.failures.cancelled;
  return RestError{error(rule.kind, rule.retryable), RestFailure::Cancelled, 0, std::nullopt, {}};
}

namespace {

// Declared ahead of its definition because unfollowed_redirect() logs through it.
void log_failure(const RestEndpointOptions& o, const RestCall& call, std::string_view url, const http::Error& failure);

}  // namespace

// The RedirectRefused error made here serves only the log line. The caller gets a Status failure
// whose kind and retryability come from failures.redirected, not from the status table.
RestError RestEndpoint::unfollowed_redirect(std::string_view url, int status, const RestCall& call) const {
  const RestEndpointOptions& o = state_->options;
  const http::Error named{http::ErrorKind::RedirectRefused, "a " + std::to_string(status) + " is not followed", 0};
  log_failure(o, call, url, named);
  const ErrorRule& refused = o.failures.redirected;
  RestError e{error(refused.kind, refused.retryable), RestFailure::Status, status, std::nullopt, {}};
  e.error.redirected = true;
  return e;
}

namespace {

void log_failure(const RestEndpointOptions& o, const RestCall& call, std::string_view url, const http::Error& failure) {
  const std::string& event = call.log_event.empty() ? o.log.event : call.log_event;
  // No event name, from the call or the endpoint, means no log line at all.
  if (event.empty() || call.quiet || !log::enabled(log::Level::Warn)) return;
  std::string line = "event=" + event;
  // Fields given by the call replace the address. Without them the address is added in the form
  // the call chose, or else the endpoint's.
  if (!call.log_fields.empty()) {
    for (const auto& [key, value] : call.log_fields) log::append_field(line, key, value);
  } else if (const auto address = call.log_address.value_or(o.log.address); address == FailureLog::Address::Site) {
    log::append_field(line, o.log.address_key, loggable_site(url));
  } else if (address == FailureLog::Address::Url) {
    log::append_field(line, o.log.address_key, loggable_url(url));
  }
  log::append_field(line, "error", loggable_error_text(failure));
  log::write_line(log::Level::Warn, o.log.target, line);
}

}  // namespace

async::Task<RestResult> RestEndpoint::send(http::Request request, async::CancellationToken token) const {
  return send(std::move(request), std::move(token), RestCall());
}

async::Task<RestResult> RestEndpoint::send(http::Request request, async::CancellationToken token, RestCall call) const {
  // Held by the coroutine so that the State, and the options that o refers to, live across its
  // suspensions.
  const auto state = state_;
  const RestEndpointOptions& o = state->options;
  if (token.is_cancelled()) co_return std::unexpected(cancelled());
  // The call's cap wins, then the request's own, then the endpoint's; the result is written back
  // so that the client works with the same number.
  const std::size_t cap = call.body_cap ? *call.body_cap : request.max_body_bytes.value_or(o.body_cap);
  request.max_body_bytes = cap;
  if (state->for_secret_origin(request.url)) {
    // Beside the request's own secrets (a per-user token), bound to the same origin.
    for (const auto& [name, value] : o.secret_headers.items()) request.secret_headers.add(name, value);
    request.secret_origin = o.secret_origin;
  }
  const StatusTable& table = call.statuses ? *call.statuses : o.statuses;
  const std::size_t attempts = o.retry ? o.retry->max_attempts : 1;
  // Copied because the last attempt moves the request away, while the log lines still need its
  // address.
  const std::string url = request.url;
  for (std::size_t attempt = 0;; ++attempt) {
    // Each attempt takes a new slot, so a retry queues for a place and for the gap like any other
    // request.
    std::optional<PacerSlot> slot;
    if (state->pacer) {
      auto admitted = co_await state->pacer->admit(token);
      if (!admitted) co_return std::unexpected(cancelled());
      slot.emplace(std::move(*admitted));
    }
    const bool last = attempt + 1 >= attempts;
    http::Request this_attempt;
    // A copy is needed only while another attempt may follow: with three attempts, the first two
    // copy the request and the third moves it.
    if (last) {
      this_attempt = std::move(request);
    } else {
      this_attempt = request;
    }
    // Arming the slot has to come before the send, because the next admission waits only for an
    // armed slot to report that its request has left.
    if (slot && slot->sent_marker()) {
      // The gap to the next start counts from when this one leaves, past its connection's set-up.
      slot->will_mark_sent();
      if (this_attempt.on_sending) {
        // Both hooks run, the pacer's mark first, so that the time the request's own hook takes
        // does not shift the recorded start.
        this_attempt.on_sending = [mark = slot->sent_marker(), own = std::move(this_attempt.on_sending)] {
          mark();
          own();
        };
      } else {
        this_attempt.on_sending = slot->sent_marker();
      }
    }
    auto sent = co_await state->client.send(std::move(this_attempt), token);
    // Gives the place back before any retry pause, and settles a slot whose request did not go
    // out, so the next admission stops waiting for it.
    slot.reset();
    int status = 0;
    std::optional<ErrorRule> rule;
    if (!sent) {
      const http::Error& failure = sent.error();
      const http::ErrorKind kind = failure.kind;
      // The token is asked as well, because a cancelled request may surface as some other kind of
      // failure.
      if (kind == http::ErrorKind::Cancelled || token.is_cancelled()) co_return std::unexpected(cancelled());
      if (kind == http::ErrorKind::TooLarge || kind == http::ErrorKind::Decode) {
        RestError e = unreadable();
        e.cause = kind;
        if (kind == http::ErrorKind::TooLarge) {
          e.failure = RestFailure::TooLarge;
          if (!call.quiet && log::enabled(log::Level::Warn)) {
            log::warn(o.log.target.empty() ? std::string_view("kova.providers") : std::string_view(o.log.target),
                      "response_too_large",
                      {{"provider", o.provider ? display_name(*o.provider) : std::string_view("none")},
                       {"cap", cap}});
          }
        }
        co_return std::unexpected(std::move(e));
      }
      // The status decides first: a server fault whose body broke off or stalled is still that
      // fault, with its retry and its own words.
      if (failure.in_body && failure.answer_status != 0) {
        status = failure.answer_status;
        // A status the table counts as an answer, such as a 200 whose body broke off, leaves rule
        // empty, and the code below treats it as a body or transport failure.
        rule = table.error_of(status);
      }
      if (!rule) {
        if (failure.in_body && o.failures.broken_body_unreadable) {
          RestError e = unreadable();
          e.cause = kind;
          e.detail = loggable_error_text(failure);
          co_return std::unexpected(std::move(e));
        }
        log_failure(o, call, url, failure);
        // Only a refused redirect to another origin takes the redirected rule; one refused for
        // another reason takes the transport rule.
        const bool redirected = kind == http::ErrorKind::RedirectRefused && failure.other_origin;
        const ErrorRule& rule = redirected ? o.failures.redirected : o.failures.transport;
        RestError e{error(rule.kind, rule.retryable), RestFailure::Transport, 0, kind, {}};
        e.error.redirected = redirected;
        e.in_body = failure.in_body;
        e.sent = failure.sent;
        e.userinfo = failure.userinfo;
        e.detail = loggable_error_text(failure);
        if (failure.library_unopened) e.unopened_library = failure.detail;
        co_return std::unexpected(std::move(e));
      }
    } else {
      status = sent->status;
      rule = table.error_of(status);
      // Comes before the redirect test, so a table that maps a 3xx status as an answer gets that
      // response back.
      if (!rule) co_return std::move(*sent);
      if (sent->redirect()) {
        // A redirect the client did not follow (a 300, 305 or 399, or one the request declined)
        // is named as one, as a refused one is: asking again leads there again.
        co_return std::unexpected(unfollowed_redirect(url, status, call));
      }
    }
    // When the status came from a broken body there is no response to read headers from, so a
    // retry uses the stepped pause.
    const std::optional<std::string> retry_after = sent ? sent->header("Retry-After") : std::nullopt;
    // last has to be tested first: without a retry rule attempts is 1, so last is true and the
    // empty o.retry is not dereferenced.
    if (!last && std::find(o.retry->statuses.begin(), o.retry->statuses.end(), status) != o.retry->statuses.end()) {
      const auto pause = retry_pause(*o.retry, retry_after, attempt);
      auto slept = co_await token.run_until_cancelled(async::sleep_for(pause));
      if (!slept) co_return std::unexpected(cancelled());
      continue;
    }
    RestError e{error(rule->kind, rule->retryable), RestFailure::Status, status, std::nullopt, {}};
    if (retry_after) e.retry_after = std::string(*retry_after);
    co_return std::unexpected(std::move(e));
  }
}

}  // namespace kova::provider
