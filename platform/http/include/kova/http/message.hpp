// Requests and responses of the HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/http/error.hpp"

namespace kova::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete, Head };

std::string_view method_text(Method method) noexcept;

// Headers that carry a credential (an API key, a token, a session cookie). The client sends
// them only to the origin they belong to, on every redirect hop compared with that origin;
// their values are wiped from memory when the list is dropped, and nothing logs them.
class SecretHeaders {
 public:
  SecretHeaders() = default;
  SecretHeaders(const SecretHeaders& other) = default;
  SecretHeaders(SecretHeaders&& other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
  SecretHeaders& operator=(const SecretHeaders& other);
  SecretHeaders& operator=(SecretHeaders&& other) noexcept;
  ~SecretHeaders();

  void add(std::string name, std::string value);
  const Headers& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept;

 private:
  Headers items_;
};

// Overwrites the bytes of the text's buffer (its whole capacity) so the compiler keeps the
// stores.
void wipe(std::string& text) noexcept;

// "scheme://host:port" of an absolute http(s) URL, the port always written (80 or 443 when the
// URL has none) and scheme and host in lower case; none for anything else.
std::optional<std::string> origin_of(std::string_view url);

// The value of a field as HTTP reads one given on several lines: the values of its lines (names
// compared case-insensitively), in their order, joined with ", "; none when no line names it.
// Set-Cookie, the one field whose lines are never joined, is its first line here (each is read
// apart, see Response::header_values).
std::optional<std::string> field_value(const Headers& headers, std::string_view name);

// How long the host says it keeps an idle connection open: the `timeout` of the answer's
// Keep-Alive field (all its lines), in whole seconds; none without one that reads. A parameter
// given twice counts at its smaller reading: the connection is held past neither.
std::optional<std::chrono::seconds> keep_alive_timeout(const Headers& headers);

// How many requests the host says the connection carries, counting the one just answered: the
// `max` of the answer's Keep-Alive field, read as its timeout is (a host counts it down answer by
// answer; at 1 it takes no more); none without one that reads.
std::optional<std::uint32_t> keep_alive_max(const Headers& headers);

// A media type as the Fetch standard's "extract a MIME type" reads a Content-Type value (the
// field's lines joined, see field_value): the value split at the commas outside quoted strings,
// each part parsed as a MIME type, the last that parses (and is not */*) kept; its charset is its
// own, else that of the part before it of the same essence that set one. None when no part parses.
struct MimeType {
  std::string essence;                 // "type/subtype", in lower case
  std::optional<std::string> charset;  // the parameter's value, unquoted, as written
};
std::optional<MimeType> extract_mime_type(std::string_view content_type);

struct Request {
  Method method = Method::Get;
  // Absolute "http(s)://host:port/path", or a path starting with "/" resolved against the
  // client's base URL.
  std::string url;
  // Appended to the URL form-URL-encoded, in this order.
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;  // override the client's default headers of the same name
  // Sent only while the hop's origin is `secret_origin` (when unset: the origin of the first
  // URL). Authorization, Proxy-Authorization and Cookie in `headers` or in the client's
  // default headers follow the same rule.
  SecretHeaders secret_headers;
  std::optional<std::string> secret_origin;  // as origin_of() writes it
  std::string body;
  // Per-request overrides of the client's settings.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_body_bytes;
  // Addresses to connect to instead of asking the resolver, each "host:port:address[,address]"
  // (an IPv6 address in brackets): a caller that checked a host's addresses pins the
  // connection to them, so a second lookup cannot lead elsewhere. A pin stays in the client's
  // name cache for its later requests: pin with a client of its own. A host that is an address
  // is connected to as written, without a lookup, and takes no pin (the libcurl of this system
  // reads no IPv6 address as a pin's host).
  std::vector<std::string> resolve;
  // Where the final answer's body goes, piece by piece as it arrives, instead of into
  // Response::body: called on the client's driver thread, in order, and never once the result
  // is in. False stops the transfer there (failing it with Transfer). The body cap counts the
  // pieces given; a redirect's body is never given (a 3xx that is the answer keeps its short body
  // in Response::body).
  std::function<bool(std::string_view)> body_sink;
  // Called on the client's driver thread each time the request is about to be written on its
  // connection, once that connection is set up (its TLS handshake done) or taken from the pool:
  // when the service starts to see it. A followed redirect's hop and a copy the transport sends
  // again go out again. Quick and non-throwing; a libcurl too old to tell never calls it.
  std::function<void()> on_sending;
  // The body holds a secret (a token in a JSON body): its bytes are wiped when the request ends.
  bool secret_body = false;
  // The query holds a credential (a key or a token in the address): like a secret header, it
  // keeps the request at its first origin.
  bool secret_query = false;
  // False: a redirect is this request's answer whatever the client's policy says (a request that
  // must not be carried out at another address).
  bool follow_redirects = true;
  // A request that carries a credential (a secret header, a secret body or query, an
  // Authorization or Cookie header) or a body follows redirects within the origin of its first
  // URL only; a redirect elsewhere fails with RedirectRefused, and the other host gets nothing.
  // True lets a request with a body but no credential follow one to another origin.
  bool body_may_leave_origin = false;
  // Whether the transport may send this request a second time by itself. libcurl sends a request
  // again on a new connection when the kept-alive connection it reused closes before any byte of
  // the answer, although the server may have read the first copy and carried it out. A request
  // that may not be resent goes on a kept-alive connection as any other (a dead one is seen and
  // dropped before it is used, and one whose host has said it takes no more is never used), but
  // is written once at most: when that connection dies before any byte of the answer, the
  // request fails as sent (Error::sent) and only the caller decides what that means (an order is
  // looked up, not sent again). In a host's bound it goes ahead of the host's reads.
  // Unset: GET and HEAD may be resent, every other method may not. True for a POST that only
  // reads (a search), false for a GET that changes something.
  std::optional<bool> resend_allowed;
  // A read an order or a cancel needs on its way (the order list a cancel finds its order in, the
  // lookup of an order whose answer never came): in a host's bound it goes in the lane of requests
  // that may not be resent, ahead of the host's reads, and may still be resent as any read.
  bool ahead_of_reads = false;

  static Request get(std::string url);
  static Request post(std::string url, std::string body, std::string content_type);
  // POST with an application/x-www-form-urlencoded body made of the pairs.
  static Request post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs);
  Request&& with_header(std::string name, std::string value) &&;
  Request&& with_query(std::string name, std::string value) &&;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, in arrival order
  std::string body;
  std::string url;  // the address that gave this answer (after redirects)
  std::size_t redirects = 0;

  bool ok() const noexcept { return status >= 200 && status <= 299; }
  // The field of that name, all its lines joined as HTTP reads them (see field_value).
  std::optional<std::string> header(std::string_view name) const;
  // Every line of that name as it came, e.g. each Set-Cookie.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The first Location line that is not blank: an address is never a list, so a second line is
  // not joined to it, as the client reads a redirect's.
  std::optional<std::string_view> location() const;
  // Status kind error for a status outside 2xx.
  std::expected<void, Error> error_for_status() const;
  // The answer is a redirect (see is_redirect).
  bool redirect() const;
};

// The one rule for what a redirect is, wherever an answer is named: a 3xx other than 304 Not
// Modified that carries a Location (300, 305 and 399 as much as 307). The client follows only
// 301, 302, 303, 307 and 308; any other such answer comes back as it is, and is still a redirect.
bool is_redirect(int status, const Headers& headers);

using Result = std::expected<Response, Error>;

// The request's resend_allowed, or by its method when unset: only GET and HEAD.
bool may_resend(const Request& request) noexcept;

// "a=1&b=x%20y": each name and value percent-encoded (unreserved characters kept).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string percent_encode(std::string_view text);
// The base without a trailing "/" joined with a path that starts with "/".
std::string join_url(std::string_view base, std::string_view path);
// True when the value may go into a header: no CR, LF or NUL and no other control byte
// except tab.
bool valid_header_value(std::string_view value) noexcept;
bool valid_header_name(std::string_view name) noexcept;

}  // namespace kova::http
